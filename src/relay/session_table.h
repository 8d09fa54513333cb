#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/ws.h"
#include "proto/wire.h"

namespace tarvo::relay {

namespace asio = boost::asio;

using SteadyClock = std::chrono::steady_clock;

// Texts of the session table.
inline constexpr const char* kSessionEnded =
    "授权会话已结束。请让用户在目标机器上重新运行 tarvo，并提供新的会话码";
inline constexpr const char* kConnectionLost =
    "目标机器连接中断；本次操作结果未知，不会自动重放，请续接后核实";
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

// Where a forwarded call's answer arrives. The first answer counts; it wakes
// the call's coroutine, as does the end of the call itself (Wake).
class Slot {
 public:
  explicit Slot(const asio::any_io_executor& ex) : wake_(ex, 1) {}

  void Answer(proto::Result r) {
    {
      std::lock_guard lk(mu_);
      if (!result_) result_ = std::move(r);
    }
    Wake();
  }
  std::optional<proto::Result> Result() const {
    std::lock_guard lk(mu_);
    return result_;
  }
  // From any thread; the waiter resumes on its own executor.
  void Wake() { wake_.try_send(boost::system::error_code{}); }
  bool Woken() const { return wake_.ready(); }
  // Completes once woken (at once if it has been), or when cancelled.
  asio::awaitable<void> Wait() {
    co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  mutable std::mutex mu_;
  std::optional<proto::Result> result_;  // guarded by mu_
  // One wake-up is kept; more have nothing to add.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// One agent session. What the table changes is private to it.
class Session {
 public:
  // Set before the session enters the table and never changed: read without
  // the lock.
  std::string id;
  std::string code;  // canonical
  std::string resume;
  std::optional<Clock::time_point> expires;
  std::string agent_source;  // source of the upgrade that created it

 private:
  friend class SessionTable;
  std::optional<SteadyClock::time_point> disconnected;  // guarded by mu_
  bool named = false;   // guarded by mu_; an MCP request looked its code up
  net::WsConnPtr conn;  // guarded by mu_
  // By call id; an entry is answered and removed in one step under mu_.
  std::map<std::string, std::shared_ptr<Slot>> pending;  // guarded by mu_
  std::set<std::string> sources;  // guarded by mu_; announced, at most 8
  bool sources_capped = false;    // guarded by mu_; no more announcements
};

// A session's changing part at one moment (for tests and diagnostics).
struct SessionState {
  net::WsConnPtr conn;
  std::optional<SteadyClock::time_point> disconnected;
  size_t pending = 0;
  size_t sources = 0;
};

// The relay's sessions by id and by code, behind the relay's one lock mu_.
// Every public method takes mu_ itself and holds it for its own step only;
// the *Locked helpers expect it held. No network write happens under it:
// dropping a connection only schedules the drop, and answering a slot only
// wakes its waiter.
class SessionTable {
 public:
  struct Options {
    int64_t max_sessions = 0;
    Duration grace{0};
    std::function<Clock::time_point()> now;
    std::function<SteadyClock::time_point()> steady_now;
  };
  explicit SessionTable(Options options) : options_(std::move(options)) {}
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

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
  //   or self-named sessions takes at least eight addresses. Yet never fewer
  //   than 16 places (or the whole table, when it is smaller): an eighth of
  //   a small table would keep a few agents behind one NAT from sharing it,
  //   so there fewer addresses can fill it. At its share, the address's own
  //   oldest unnamed disconnected session gives way first.
  // Resumes are never refused by either rule.
  StatusOr<std::shared_ptr<Session>> attach(
      int64_t version, const std::optional<proto::Resume>& resume,
      std::optional<Clock::time_point> expires, net::WsConnPtr conn,
      std::string source);

  // Finds a live session by any spelling of its code and marks it named.
  std::shared_ptr<Session> Lookup(std::string_view code);

  // A call entered on a session: the connection to send it on, and the
  // operator notice to send first when `source` is new to the session.
  struct Entry {
    std::shared_ptr<Session> session;
    net::WsConnPtr conn;
    std::optional<std::string> notice;
  };
  // Looks `code` up and registers `slot` under `id` as one of its pending
  // calls; fails with the text for the AI when the call cannot be taken.
  StatusOr<Entry> Enter(std::string_view code, const std::string& source,
                        const std::string& id, std::shared_ptr<Slot> slot);
  // Unregisters `slot` unless it has been answered already.
  void Leave(Session& s, const std::string& id, const Slot& slot);
  // Answers the pending call `id`, if it still waits.
  void Deliver(Session& s, const std::string& id, proto::Result result);

  // The end of an attached connection: a close with status 1000 from the
  // agent ends the session, anything else leaves it resumable and answers
  // its waiting calls with kConnectionLost. Nothing happens when `conn` is
  // no longer the session's connection or the session has been removed.
  void Disconnect(const std::shared_ptr<Session>& s, const net::WsConnPtr& conn,
                  const Failure& reason);
  // Removes every session past its expiry or grace (the sweeper's tick).
  void RemoveEnded();
  // Removes every session. Removing ends a session: its calls get
  // kSessionEnded and its connection is dropped.
  void RemoveAll();

  size_t Size() const;
  SessionState StateOf(const Session& s) const;

 private:
  bool aliveLocked(const Session& s, Clock::time_point now,
                   SteadyClock::time_point steady) const;
  std::shared_ptr<Session> lookupLocked(std::string_view code);
  void removeLocked(const std::shared_ptr<Session>& s);
  // The session that must give way for a new one from `source` (none when
  // there is room), or the refusal; see attach.
  StatusOr<std::shared_ptr<Session>> MakeRoomLocked(
      const std::string& source, Clock::time_point now,
      SteadyClock::time_point steady);
  // Puts a result into every pending slot and empties pending.
  static void AnswerAllLocked(Session& s, const char* text);

  const Options options_;

  mutable std::mutex mu_;
  // By id.
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by mu_
  // Canonical code -> id.
  std::map<std::string, std::string, std::less<>> codes_;  // guarded by mu_
  // Sessions held per agent_source.
  std::map<std::string, int64_t> per_source_;  // guarded by mu_
};

}  // namespace tarvo::relay
