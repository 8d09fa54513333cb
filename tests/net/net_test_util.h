#pragma once

// Helpers shared by the net tests (and the relay's over real sockets): run
// awaitables from the test thread, a blocking queue, a blocking HTTP client
// and a server built on HttpServer.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "net/http.h"
#include "net/ws.h"

namespace tarvo::net::testing {

using namespace std::chrono_literals;

// Runs an awaitable on ex and waits for it from the test thread.
template <class T>
T Await(asio::any_io_executor ex, asio::awaitable<T> op) {
  return asio::co_spawn(ex, std::move(op), asio::use_future).get();
}

// A queue that the test thread can wait on with a safety limit.
template <class T>
class Queue {
 public:
  void Push(T v) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::optional<T> Pop(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !q_.empty(); }))
      return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A blocking client on its own socket; every read gives up after 10 s so a
// server that fails to answer or to close shows as a failure, not a hang.
class RawClient {
 public:
  // A receive buffer set here stays that size: the kernel does not grow it
  // while the client is not reading.
  explicit RawClient(uint16_t port, int receive_buffer = 0) : sock_(io_) {
    if (receive_buffer > 0) {
      sock_.open(tcp::v4());
      sock_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void Send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }
  // Reads one response; HEAD responses carry no body.
  http::response<http::string_body> Response(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(64 << 20);
    p.skip(head);
    Reader r{sock_};
    http::read(r, buf_, p);
    return p.release();
  }
  // True when the server has closed the connection.
  bool Closed() {
    beast::error_code ec;
    char c;
    if (buf_.size() > 0) return false;
    Reader{sock_}.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  void Close() { sock_.close(); }
  // Raw bytes, up to n: what Response left over first, then one read. At
  // the connection's end `ec` tells how it ended (eof, connection_reset).
  size_t ReadSome(size_t n, beast::error_code& ec) {
    if (buf_.size() > 0) {
      const size_t m = std::min(n, buf_.size());
      buf_.consume(m);
      return m;
    }
    thread_local std::vector<char> scratch;
    scratch.resize(n);
    return Reader{sock_}.read_some(asio::buffer(scratch), ec);
  }

 private:
  // The socket's reads with the time limit (asio waits out SO_RCVTIMEO).
  struct Reader {
    tcp::socket& s;
    template <class Buffers>
    size_t read_some(const Buffers& b, beast::error_code& ec) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (poll(&p, 1, 10'000) != 1) {
        ec = asio::error::timed_out;
        return 0;
      }
      return s.read_some(b, ec);
    }
    template <class Buffers>
    size_t read_some(const Buffers& b) {
      beast::error_code ec;
      size_t n = read_some(b, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  asio::io_context io_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

// An HTTP server on 127.0.0.1 whose handler is set per test.
class ServerFixture {
 public:
  explicit ServerFixture(asio::any_io_executor ex, Handler h,
                         HttpServerOptions opts = {})
      : ex_(ex), server_(std::make_unique<HttpServer>(ex, std::move(h), opts)) {
    auto st = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
    serve_ = asio::co_spawn(ex, server_->Serve(), asio::use_future);
  }
  ~ServerFixture() {
    if (server_) Stop(2s);
  }
  Status Stop(std::chrono::nanoseconds limit) {
    auto st = Await(ex_, server_->Shutdown(limit));
    if (serve_.valid()) serve_.wait_for(5s);
    return st;
  }
  uint16_t Port() const { return server_->Port(); }
  HttpServer& server() { return *server_; }
  std::future<Status>& serve() { return serve_; }

 private:
  asio::any_io_executor ex_;
  std::unique_ptr<HttpServer> server_;
  std::future<Status> serve_;
};

}  // namespace tarvo::net::testing
