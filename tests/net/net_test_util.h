#pragma once

// Helpers shared by the net tests: run awaitables from the test thread, a
// blocking queue, and a WebSocket echo-less server built on HttpServer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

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
