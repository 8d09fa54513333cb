// The HTTP server's request reading: bytes already in the read buffer go to
// the parser before any read (FeedBuffered). Checked against the library's
// own reads over the same byte stream, cut into reads of the same sizes:
// same requests, same errors, same bytes left over, up to three requests
// kept alive on one connection.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/http_feed.h"

namespace tarvo::fuzz {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A connection whose reads give at most `chunk` bytes each.
class ChunkStream {
 public:
  ChunkStream(std::string_view data, size_t chunk)
      : data_(data), chunk_(chunk) {}
  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    ec = {};
    if (pos_ == data_.size()) {
      ec = asio::error::eof;
      return 0;
    }
    const size_t n =
        asio::buffer_copy(b, asio::buffer(data_.substr(
                                 pos_, std::min(chunk_, data_.size() - pos_))));
    pos_ += n;
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    beast::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  size_t chunk_;
  size_t pos_ = 0;
};

struct Outcome {
  std::vector<std::string> requests;  // each one's method, target, fields, body
  std::string error;
  size_t left = 0, read = 0;
  bool operator==(const Outcome&) const = default;
};

std::string Describe(const http::request<http::string_body>& m) {
  std::string d = std::string(m.method_string()) + " " +
                  std::string(m.target()) + " " + std::to_string(m.version());
  for (const auto& f : m) {
    d += "\n";
    d += f.name_string();
    d += ":";
    d += f.value();
  }
  return d + "\n\n" + m.body();
}

Outcome Read(std::string_view data, size_t chunk, uint32_t header_limit,
             bool feed) {
  ChunkStream s(data, chunk);
  beast::flat_buffer buf(4096);
  Outcome out;
  beast::error_code ec;
  for (int i = 0; i < 3 && !ec; ++i) {
    http::request_parser<http::string_body> p;
    p.header_limit(header_limit);
    p.body_limit(1024);
    if (feed) ec = net::FeedBuffered(p, buf, /*header_only=*/true);
    if (!ec && !p.is_header_done()) http::read_header(s, buf, p, ec);
    while (!ec && !p.is_done()) {
      if (feed) ec = net::FeedBuffered(p, buf, /*header_only=*/false);
      if (!ec && !p.is_done()) http::read_some(s, buf, p, ec);
    }
    if (ec) {
      out.error = ec.message();
    } else {
      out.requests.push_back(Describe(p.get()));
    }
  }
  out.left = buf.size();
  out.read = s.pos();
  return out;
}

}  // namespace
}  // namespace tarvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + (size_t{data[0]} * 37) % 4096;
  const uint32_t header_limit = 64 + uint32_t{data[1]} * 16;
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  tarvo::fuzz::Outcome lib, ours;
  FUZZ_NO_THROW(lib = tarvo::fuzz::Read(bytes, chunk, header_limit, false));
  FUZZ_NO_THROW(ours = tarvo::fuzz::Read(bytes, chunk, header_limit, true));
  FUZZ_CHECK(lib == ours);
  return 0;
}
