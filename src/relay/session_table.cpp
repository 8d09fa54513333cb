#include "relay/session_table.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "proto/code.h"

namespace tarvo::relay {
namespace {

constexpr const char* kNoticeFirst = "AI 已通过会话码接入，来源地址：%s";
constexpr const char* kNoticeNew =
    "会话码被新的来源地址使用：%s；如非预期，请按 Ctrl+C 结束授权";
constexpr const char* kNoticeMore =
    "会话码已被多个来源地址使用，后续新来源不再逐一提示；如非预期，请按 "
    "Ctrl+C 结束授权";
// Sources announced one by one per session; the operator's console and the
// session's memory stay bounded whatever the AI side does.
constexpr size_t kMaxListedSources = 8;
// The fewest places one source address may hold, whatever the table's size.
constexpr int64_t kMinSourceShare = 16;

// Compares secrets in time independent of where they differ.
bool SecretEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool SessionTable::aliveLocked(const Session& s, Clock::time_point t,
                               SteadyClock::time_point steady) const {
  if (s.expires && !(t < *s.expires)) return false;
  if (s.disconnected) return steady - *s.disconnected < options_.grace;
  return true;
}

std::shared_ptr<Session> SessionTable::Lookup(std::string_view code) {
  std::lock_guard lk(mu_);
  return lookupLocked(code);
}

std::shared_ptr<Session> SessionTable::lookupLocked(std::string_view input) {
  auto code = proto::NormalizeCodeText(input);
  if (!code) return nullptr;
  auto c = codes_.find(code->view());
  if (c == codes_.end()) return nullptr;
  auto s = sessions_.find(c->second);
  if (s == sessions_.end() ||
      !aliveLocked(*s->second, options_.now(), options_.steady_now()))
    return nullptr;
  s->second->named = true;
  return s->second;
}

void SessionTable::AnswerAllLocked(Session& s, const char* text) {
  for (auto& [id, slot] : s.pending) slot->Answer(proto::Result{text, true});
  s.pending.clear();
}

void SessionTable::removeLocked(const std::shared_ptr<Session>& s) {
  auto it = sessions_.find(s->id);
  if (it != sessions_.end() && it->second == s) {
    sessions_.erase(it);
    codes_.erase(s->code);
    auto held = per_source_.find(s->agent_source);
    if (held != per_source_.end() && --held->second == 0)
      per_source_.erase(held);
  }
  AnswerAllLocked(*s, kSessionEnded);
  if (s->conn) {
    s->conn->Drop();
    s->conn.reset();
  }
}

void SessionTable::RemoveEnded() {
  std::lock_guard lk(mu_);
  auto t = options_.now();
  auto steady = options_.steady_now();
  std::vector<std::shared_ptr<Session>> dead;
  for (auto& [id, s] : sessions_)
    if (!aliveLocked(*s, t, steady)) dead.push_back(s);
  for (auto& s : dead) removeLocked(s);
}

void SessionTable::RemoveAll() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [id, s] : sessions_) all.push_back(s);
  for (auto& s : all) removeLocked(s);
}

size_t SessionTable::Size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

SessionState SessionTable::StateOf(const Session& s) const {
  std::lock_guard lk(mu_);
  return {s.conn, s.disconnected, s.pending.size(), s.sources.size()};
}

StatusOr<std::shared_ptr<Session>> SessionTable::attach(
    int64_t version, const std::optional<proto::Resume>& resume,
    std::optional<Clock::time_point> expires, net::WsConnPtr conn,
    std::string source) {
  if (version != proto::kProtocolVersion) return Fail(kVersionMismatch, true);
  std::lock_guard lk(mu_);
  auto t = options_.now();
  auto steady = options_.steady_now();
  if (resume) {
    auto it = sessions_.find(resume->session_id);
    if (it == sessions_.end() ||
        !SecretEqual(it->second->resume, resume->key) ||
        !aliveLocked(*it->second, t, steady))
      return Fail(kBadResume, true);
    auto& s = it->second;
    if (s->conn) return Fail(kBusy, false);
    s->conn = std::move(conn);
    s->disconnected.reset();
    return s;
  }
  if (expires && !(t < *expires)) return Fail(kExpiredHello, true);
  auto victim = MakeRoomLocked(source, t, steady);
  if (!victim) return Fail(std::move(victim.error()));
  if (*victim) removeLocked(*victim);
  auto s = std::make_shared<Session>();
  do s->code = proto::NewCode();
  while (codes_.contains(s->code));
  do s->id = proto::Secret();
  while (sessions_.contains(s->id));
  s->resume = proto::Secret();
  s->expires = expires;
  s->conn = std::move(conn);
  ++per_source_[source];
  s->agent_source = std::move(source);
  sessions_.emplace(s->id, s);
  codes_.emplace(s->code, s->id);
  return s;
}

StatusOr<std::shared_ptr<Session>> SessionTable::MakeRoomLocked(
    const std::string& source, Clock::time_point t,
    SteadyClock::time_point steady) {
  const int64_t max = options_.max_sessions;
  const int64_t share =
      std::min(max, std::max(kMinSourceShare, max / 8 + (max % 8 != 0)));
  auto held = per_source_.find(source);
  const bool table_full = static_cast<int64_t>(sessions_.size()) >= max;
  const bool source_full = held != per_source_.end() && held->second >= share;
  if (!table_full && !source_full) return nullptr;

  // The ended first (waiting for the sweeper), then the one away longest.
  auto before = [&](const Session& a, const Session& b) {
    bool a_ended = !aliveLocked(a, t, steady);
    bool b_ended = !aliveLocked(b, t, steady);
    if (a_ended != b_ended) return a_ended;
    return a.disconnected.value_or(steady) < b.disconnected.value_or(steady);
  };
  std::shared_ptr<Session> any, own;
  for (auto& [id, s] : sessions_) {
    if (aliveLocked(*s, t, steady) && (!s->disconnected || s->named)) continue;
    if (!any || before(*s, *any)) any = s;
    if (s->agent_source == source && (!own || before(*s, *own))) own = s;
  }
  if (table_full && !any) return Fail(kTableFull, true);
  if (source_full && !own) return Fail(kSourceFull, true);
  return source_full ? own : any;
}

StatusOr<SessionTable::Entry> SessionTable::Enter(std::string_view code,
                                                  const std::string& source,
                                                  const std::string& id,
                                                  std::shared_ptr<Slot> slot) {
  std::lock_guard lk(mu_);
  auto s = lookupLocked(code);
  if (!s) return Fail(kInvalidCode);
  if (!s->conn) return Fail(kResuming);
  if (s->pending.size() >= static_cast<size_t>(proto::kMaxCallsInFlight))
    return Fail(kTooManyCalls);
  Entry e{s, s->conn, std::nullopt};
  if (!s->sources_capped && !s->sources.contains(source)) {
    if (s->sources.size() < kMaxListedSources) {
      e.notice = Fill(s->sources.empty() ? kNoticeFirst : kNoticeNew, {source});
      s->sources.insert(source);
    } else {
      e.notice = kNoticeMore;
      s->sources_capped = true;
    }
  }
  s->pending.emplace(id, std::move(slot));
  return e;
}

void SessionTable::Leave(Session& s, const std::string& id, const Slot& slot) {
  std::lock_guard lk(mu_);
  auto it = s.pending.find(id);
  if (it != s.pending.end() && it->second.get() == &slot) s.pending.erase(it);
}

void SessionTable::Deliver(Session& s, const std::string& id,
                           proto::Result result) {
  std::lock_guard lk(mu_);
  auto it = s.pending.find(id);
  if (it == s.pending.end()) return;
  it->second->Answer(std::move(result));
  s.pending.erase(it);
}

void SessionTable::Disconnect(const std::shared_ptr<Session>& s,
                              const net::WsConnPtr& conn,
                              const Failure& reason) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(s->id);
  if (it == sessions_.end() || it->second != s || s->conn != conn) return;
  if (reason.close_status == net::kCloseNormal) {
    removeLocked(s);
    return;
  }
  s->conn.reset();
  s->disconnected = options_.steady_now();
  AnswerAllLocked(*s, kConnectionLost);
}

}  // namespace tarvo::relay
