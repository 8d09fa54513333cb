#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "relay/signal.h"

namespace tarvo::relay {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// Texts of the session table and the endpoints.
inline constexpr const char* kSessionEnded =
    "授权会话已结束。请让用户在目标机器上重新运行 tarvo，并提供新的会话码";
inline constexpr const char* kConnectionLost =
    "目标机器连接中断；本次操作结果未知，不会自动重放，请续接后核实";
inline constexpr const char* kBadLimits = "会话上限和续接宽限期必须大于零";
inline constexpr const char* kVersionMismatch = "协议版本不匹配";
inline constexpr const char* kBadResume = "续接凭据无效或会话已过期";
inline constexpr const char* kBusy =
    "该会话的旧连接尚未断开，请等待心跳检测后续接";
inline constexpr const char* kExpiredHello = "会话截止时间已过";
inline constexpr const char* kTableFull = "中继会话数已达到上限";
inline constexpr const char* kSourceFull = "该来源地址的会话数已达到上限";
inline constexpr const char* kInvalidCode =
    "会话码无效或会话已结束。请让用户在目标机器上重新运行 "
    "tarvo，并提供新的会话码";
inline constexpr const char* kResuming = "目标机器正在续接，请稍后重试";
inline constexpr const char* kTooManyCalls = "该会话待处理调用过多";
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

// Where a forwarded call's result arrives. `result` is guarded by the
// server's mu; whoever fills it removes the pending entry in the same step.
struct Slot {
  std::optional<proto::Result> result;
  Signal ready;
};

// One agent session. Every mutable member is guarded by the server's mu.
struct Session {
  std::string id;
  std::string code;  // canonical
  std::string resume;
  std::optional<Clock::time_point> expires;
  std::optional<SteadyClock::time_point> disconnected;
  std::string agent_source;  // source of the upgrade that created it
  bool named = false;        // an MCP request has looked its code up
  net::WsConnPtr conn;
  std::map<std::string, std::shared_ptr<Slot>> pending;
  std::set<std::string> sources;  // announced sources, at most 8
  bool sources_capped = false;    // further sources are no longer announced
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

  // The session table, for the endpoints (and tests). The *Locked operations
  // expect mu to be held.
  std::mutex& mu() { return mu_; }
  bool aliveLocked(const Session& s, Clock::time_point now,
                   SteadyClock::time_point steady) const;
  // Finds a live session by any spelling of its code and marks it named.
  std::shared_ptr<Session> lookupLocked(std::string_view code);
  void removeLocked(const std::shared_ptr<Session>& s);
  size_t sessionCountLocked() const { return sessions_.size(); }
  // The hello decision; the error's fatal flag is what the agent is told.
  // `source` is the agent's address as SourceAddress reads its upgrade.
  //
  // A new session needs room, and two rules keep strangers from taking it:
  // - On a full table, the session disconnected longest whose code no MCP
  //   request has named gives way (sessions already past their limits go
  //   first). Nobody relies on such a session yet, so dropping it costs at
  //   most a fresh start of its agent, while keeping it would let
  //   hello-then-drop fill the table. A named session keeps its place while
  //   its agent reconnects.
  // - One address holds at most an eighth of the table, rounded up: eight
  //   addresses can always fill it, a whole office behind one NAT still has
  //   125 of the default 1000, and holding the table with idle connections
  //   or self-named sessions takes at least eight addresses. At its share,
  //   the address's own oldest unnamed disconnected session gives way first.
  // Resumes are never refused by either rule.
  StatusOr<std::shared_ptr<Session>> attachLocked(
      int64_t version, const std::optional<proto::Resume>& resume,
      std::optional<Clock::time_point> expires, net::WsConnPtr conn,
      std::string source);
  // The end of an attached connection: a close with status 1000 from the
  // agent ends the session, anything else leaves it resumable.
  void disconnect(const std::shared_ptr<Session>& s, const net::WsConnPtr& conn,
                  const Failure& reason);

  // Forwards one tool call to the agent holding `code` and waits for it;
  // `args` is the call's argument object as JSON text.
  asio::awaitable<proto::Result> call(ContextPtr ctx, std::string code,
                                      std::string source, std::string tool,
                                      std::string args);

  // The relay's memory budget (for tests and measurements).
  const Budget& budget() const { return *budget_; }

 private:
  Server(asio::any_io_executor ex, Config config);

  asio::awaitable<net::HttpResponse> front(net::HttpRequest& req);
  asio::awaitable<net::HttpResponse> agent(net::HttpRequest& req);
  asio::awaitable<net::HttpResponse> mcp(net::HttpRequest& req);
  void sweep();
  Clock::time_point now() const { return config_.now(); }
  SteadyClock::time_point steadyNow() const { return config_.steady_now(); }
  // The session that must give way for a new one from `source` (none when
  // there is room), or the refusal; see attachLocked.
  StatusOr<std::shared_ptr<Session>> makeRoomLocked(
      const std::string& source, Clock::time_point now,
      SteadyClock::time_point steady);
  // Puts a result into every pending slot and empties pending.
  static void answerAllLocked(Session& s, const char* text);

  asio::any_io_executor ex_;
  Config config_;
  std::string authority_;  // the public URL after "://"

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by id
  std::map<std::string, std::string> codes_;                  // code -> id
  std::map<std::string, int64_t> per_source_;  // sessions by agent_source

  net::Router outer_;
  net::Router inner_;
  std::unique_ptr<McpServer> mcp_;
  std::shared_ptr<Budget> budget_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread sweeper_;  // joined: the "done" signal
  std::once_flag close_once_;
};

}  // namespace tarvo::relay
