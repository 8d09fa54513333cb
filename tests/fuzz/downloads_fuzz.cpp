// A download's request headers (input: header lines "Name: value"; names
// outside the validators and Range are skipped) over a fixed file. Whatever
// they say, the answer is one of the download's statuses, and a part lies
// inside the file and says so in Content-Range.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "../relay/fakes.h"
#include "base/timefmt.h"
#include "fuzz_check.h"
#include "relay/downloads.h"

namespace tarvo::fuzz {
namespace {

namespace http = net::http;
using relay::testing::FakeRequest;

constexpr uint64_t kSize = 1000;

const std::string& Assets() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("tarvo-fuzz-downloads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::ofstream(d / "SHA256SUMS") << std::string(kSize, 's');
    return d.string();
  }();
  return dir;
}

void Check(std::string_view in) {
  FakeRequest req(http::verb::get, "/downloads/SHA256SUMS");
  req.values["name"] = "SHA256SUMS";
  for (size_t start = 0; start < in.size();) {
    const size_t nl = std::min(in.find('\n', start), in.size());
    const auto line = in.substr(start, nl - start);
    start = nl + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos ||
        line.find('\r') != std::string_view::npos)
      continue;
    const auto name = line.substr(0, colon);
    for (auto f : {http::field::range, http::field::if_range,
                   http::field::if_match, http::field::if_none_match,
                   http::field::if_modified_since,
                   http::field::if_unmodified_since}) {
      if (name == http::to_string(f))
        req.msg.insert(f, line.substr(colon + 1));
    }
  }
  // Every date read back prints as itself.
  if (auto t = ParseHttpDate(req.msg[http::field::if_modified_since]))
    FUZZ_CHECK(ParseHttpDate(FormatHttpDate(*t)) == *t);

  auto res = relay::ServeDownload(req, Assets());
  const std::string range(res[http::field::content_range]);
  switch (res.result_int()) {
    case 200:
      FUZZ_CHECK(res.file && res.file->offset == 0 &&
                 res.file->length == kSize && range.empty());
      break;
    case 206:
      FUZZ_CHECK(res.file && res.file->length > 0 &&
                 res.file->offset + res.file->length <= kSize);
      FUZZ_CHECK(range == "bytes " + std::to_string(res.file->offset) + "-" +
                              std::to_string(res.file->offset +
                                             res.file->length - 1) +
                              "/" + std::to_string(kSize));
      break;
    case 416:
      FUZZ_CHECK(!res.file && range == "bytes */" + std::to_string(kSize));
      break;
    case 304:
    case 412:
      FUZZ_CHECK(!res.file && range.empty());
      break;
    default:
      FUZZ_CHECK(false);
  }
}

}  // namespace
}  // namespace tarvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_NO_THROW(tarvo::fuzz::Check(tarvo::fuzz::AsText(data, size)));
  return 0;
}
