#pragma once

// An in-process stand-in for the relay's agent endpoint: a real HTTP server
// that upgrades "GET /agent" to a WebSocket and hands each connection to the
// test, which then plays the relay's part message by message.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "net/http.h"
#include "net/ws.h"
#include "proto/wire.h"

namespace tarvo::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class FakeRelay {
 public:
  FakeRelay()
      : server_(io_.executor(),
                [this](net::HttpRequest& req) { return Handle(this, req); }) {
    auto st = server_.Listen("127.0.0.1:0");
    if (!st) throw std::runtime_error("listen: " + st.error().message);
    serving_ =
        asio::co_spawn(io_.executor(), server_.Serve(), asio::use_future);
  }

  ~FakeRelay() {
    {
      std::lock_guard lk(mu_);
      for (auto& c : all_) c->Drop();
    }
    asio::co_spawn(io_.executor(), server_.Shutdown(2s), asio::use_future)
        .wait();
    serving_.wait();
  }

  // The address the agent is given.
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(server_.Port());
  }
  std::string AgentUrl() const { return "ws" + Url().substr(4) + "/agent"; }

  // While set, upgrade requests are answered 503 and the dial fails.
  void Refuse(bool on) { refuse_ = on; }
  int Attempts() const { return attempts_; }

  // The next accepted connection, or nullptr after `limit`.
  net::WsConnPtr Accept(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !pending_.empty(); }))
      return nullptr;
    auto c = pending_.front();
    pending_.pop_front();
    return c;
  }

 private:
  static asio::awaitable<net::HttpResponse> Handle(FakeRelay* self,
                                                   net::HttpRequest& req) {
    ++self->attempts_;
    if (self->refuse_ || req.path() != "/agent") {
      co_return net::TextResponse(req, net::http::status::service_unavailable,
                                  "refused");
    }
    auto ws = co_await req.AcceptWebSocket();
    if (ws) {
      std::lock_guard lk(self->mu_);
      self->pending_.push_back(*ws);
      self->all_.push_back(*ws);
      self->cv_.notify_all();
    }
    co_return net::HttpResponse{};
  }

  net::IoThread io_;
  net::HttpServer server_;
  std::future<Status> serving_;
  std::atomic<bool> refuse_{false};
  std::atomic<int> attempts_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<net::WsConnPtr> pending_;
  std::vector<net::WsConnPtr> all_;
};

// Relay-side helpers, bounded so a broken agent fails the test instead of
// hanging it.
inline StatusOr<proto::Envelope> ReadEnv(const net::WsConnPtr& c,
                                       std::chrono::milliseconds limit = 10s) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  auto env = c->ReadEnvelopeSync(ctx);
  cancel();
  return env;
}

inline void SendRaw(const net::WsConnPtr& c, std::string text) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto st = c->WriteSync(ctx, std::move(text));
  cancel();
  ASSERT_TRUE(st) << st.error().message;
}

inline void SendEnv(const net::WsConnPtr& c, const std::string& type,
                    const std::string& id, json::Ordered body) {
  SendRaw(c, proto::Encode(proto::Envelope{type, id, std::move(body)}));
}

inline json::Ordered WelcomeBody(std::string sid = "sid-1",
                                 std::string key = "key-1",
                                 std::string code = "ABCD-EFGH-JKMN-PQRS") {
  return proto::ToJson(proto::Welcome{std::move(sid), std::move(code),
                                      std::move(key),
                                      "https://relay.example/mcp"});
}

inline json::Ordered CallBody(const std::string& tool,
                              json::Ordered args = json::Ordered::object()) {
  return proto::ToJson(proto::Call{tool, std::move(args)});
}

// Collects log lines from any thread.
class Logs {
 public:
  void Add(const std::string& s) {
    std::lock_guard lk(mu_);
    lines_.push_back(s);
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  int Count(const std::string& s) {
    std::lock_guard lk(mu_);
    return int(std::count(lines_.begin(), lines_.end(), s));
  }
  bool WaitFor(const std::string& s, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      return std::find(lines_.begin(), lines_.end(), s) != lines_.end();
    });
  }
  std::function<void(const std::string&)> Func() {
    return [this](const std::string& s) { Add(s); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A console held by an open approval prompt: every entry waits until Release
// (bounded, so a broken agent fails the test instead of hanging it), then
// goes to `logs`.
class HeldConsole {
 public:
  explicit HeldConsole(Logs& logs) : logs_(logs) {}
  std::function<void(const std::string&)> Func() {
    return [this](const std::string& s) {
      {
        std::unique_lock lk(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait_for(lk, 20s, [&] { return released_; });
      }
      logs_.Add(s);
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return waiting_ >= n; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Logs& logs_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

}  // namespace tarvo::testing
