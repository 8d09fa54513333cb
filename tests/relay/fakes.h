#pragma once

// In-process stand-ins for a request and a WebSocket, so the relay's table and
// MCP layer can be driven without sockets.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <string>

#include "net/http.h"
#include "net/ws.h"

namespace tarvo::relay::testing {

namespace asio = boost::asio;
namespace http = net::http;

class FakeRequest : public net::HttpRequest {
 public:
  FakeRequest(http::verb method, std::string target, std::string body = "") {
    msg.method(method);
    msg.target(target);
    msg.version(11);
    msg.body() = std::move(body);
  }
  const http::request<http::string_body>& message() const override {
    return msg;
  }
  http::request<http::string_body>& message() override { return msg; }
  const std::string& remote_address() const override { return remote; }
  const ContextPtr& context() const override { return ctx; }
  std::string path() const override {
    std::string t(msg.target());
    return t.substr(0, t.find('?'));
  }
  std::string query() const override {
    std::string t(msg.target());
    auto q = t.find('?');
    return q == std::string::npos ? "" : t.substr(q + 1);
  }
  std::string PathValue(const std::string& name) const override {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  }
  void SetPathValue(const std::string& name, std::string value) override {
    values[name] = std::move(value);
  }
  asio::awaitable<StatusOr<net::WsConnPtr>> AcceptWebSocket() override {
    co_return Fail("not a WebSocket");
  }

  http::request<http::string_body> msg;
  std::string remote = "127.0.0.1:40000";
  ContextPtr ctx = Context::Background();
  std::map<std::string, std::string> values;
};

// A connection that only records whether it was dropped.
class FakeConn : public net::WsConn {
 public:
  explicit FakeConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor executor() override { return ex_; }
  void SetReadLimit(size_t) override {}
  void SetReadBudget(std::shared_ptr<Budget>) override {}
  asio::awaitable<StatusOr<std::string>> Read(ContextPtr) override {
    co_return Fail("closed");
  }
  asio::awaitable<Status> Write(ContextPtr, std::string) override {
    co_return Status{};
  }
  SendTicket Send(std::string, std::chrono::nanoseconds,
                  SendDone done) override {
    asio::post(ex_, [done = std::move(done)] { done(Status{}); });
    return {};
  }
  void Withdraw(SendTicket) override {}
  asio::awaitable<Status> Ping(std::chrono::nanoseconds) override {
    co_return Status{};
  }
  asio::awaitable<Status> Close(uint16_t, std::string) override {
    co_return Status{};
  }
  void Drop() override { dropped = true; }
  std::string RemoteAddress() const override { return "127.0.0.1:1"; }

  std::atomic<bool> dropped{false};

 private:
  asio::any_io_executor ex_;
};

// Runs one coroutine to completion on a private io_context.
template <class F>
auto RunAwaitable(F make) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, make(), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace tarvo::relay::testing
