#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/budget.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "net/ws.h"
#include "proto/wire.h"
#include "relay/mcp.h"
#include "relay/session_table.h"

namespace tarvo::relay {

namespace asio = boost::asio;

// Texts of the endpoints.
inline constexpr const char* kBadLimits = "会话上限和续接宽限期必须大于零";
inline constexpr const char* kSendFailed = "发送调用失败，连接已中断";
inline constexpr const char* kCancelled = "调用已取消或超时";

// The largest first message of an agent connection. A hello is a few hundred
// bytes; a larger one is closed with 1009 before any session exists.
inline constexpr size_t kMaxHelloBytes = 64 * 1024;

struct Config {
  std::string public_url;  // canonicalised by New
  std::string assets;
  Duration grace{0};         // 0: 120 s
  int64_t max_sessions = 0;  // 0: 1000

  // Timing; zero values take the production defaults. Tests shorten them.
  // The wall clock only dates the hello's expires_at; grace and every other
  // relative limit run on the steady clock.
  std::function<Clock::time_point()> now;
  std::function<SteadyClock::time_point()> steady_now;
  Duration hello_timeout{0};   // 10 s
  Duration ping_interval{0};   // 15 s
  Duration pong_timeout{0};    // 10 s
  Duration call_timeout{0};    // 900 s
  Duration sweep_interval{0};  // 1 s

  // Memory that outside input can make the relay hold, drawn from one
  // budget; zero values take the production defaults, tests lower them.
  // Waiting MCP calls hold their id, tool name, machine text and arguments
  // (refused with JSON-RPC -32603 when the budget cannot take them), agent
  // connections hold upgrade_charge from the upgrade until their hello is
  // decided (refused with HTTP 503), and every incoming agent message holds
  // its buffer until it has been read (dropping the connection when the
  // budget cannot take it).
  int64_t memory_budget = 0;   // 1 GiB
  int64_t upgrade_charge = 0;  // 64 KiB
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Validates the configuration, builds the routes and the MCP server and
  // starts the sweeper.
  static StatusOr<std::shared_ptr<Server>> New(asio::any_io_executor ex,
                                               Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Every request of the relay (the server must outlive the HTTP server).
  asio::awaitable<net::HttpResponse> ServeHTTP(net::HttpRequest& req);
  net::Handler Handler();

  // Ends all sessions and stops the sweeper; only the first call acts.
  void Close();

  const Config& config() const { return config_; }

  // The session table (for tests).
  SessionTable& table() { return *table_; }

  // Forwards one tool call to the agent holding `code` and waits for it;
  // `args` is the call's argument object as JSON text.
  asio::awaitable<proto::Result> call(ContextPtr ctx, std::string code,
                                      std::string source, std::string tool,
                                      std::string args);

  // The relay's memory budget (for tests and measurements).
  const Budget& budget() const { return *budget_; }

 private:
  Server(asio::any_io_executor ex, Config config);

  asio::awaitable<net::HttpResponse> Front(net::HttpRequest& req);
  asio::awaitable<net::HttpResponse> agent(net::HttpRequest& req);
  // An agent's session after its welcome, until its connection ends.
  asio::awaitable<void> ServeAgent(std::shared_ptr<Server> keep,
                                   net::WsConnPtr conn,
                                   std::shared_ptr<Session> s, ContextPtr ctx,
                                   CancelFunc cancel);
  asio::awaitable<net::HttpResponse> Mcp(net::HttpRequest& req);
  void sweep();

  asio::any_io_executor ex_;
  Config config_;
  std::string authority_;  // the public URL after "://"

  std::unique_ptr<SessionTable> table_;

  net::Router outer_;
  net::Router inner_;
  std::unique_ptr<McpServer> mcp_;
  std::shared_ptr<Budget> budget_;
  // Agent connections hang from it; Close ends it.
  ContextPtr life_;
  CancelFunc end_life_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread sweeper_;  // joined: the "done" signal
  std::once_flag close_once_;
};

}  // namespace tarvo::relay
