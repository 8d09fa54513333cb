// The session table: configuration, the hello decision, lookups, grace and
// expiry, the disconnect step, the sweeper and Close.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes.h"
#include "proto/code.h"
#include "relay/server.h"

namespace tarvo::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;

// Advance moves both clocks, as time passing does; StepWall only resets the
// wall clock, as an operator or NTP may.
struct FakeClock {
  Clock::time_point base = Clock::now();
  SteadyClock::time_point steady_base = SteadyClock::now();
  std::atomic<int64_t> offset_ns{0};
  std::atomic<int64_t> wall_step_ns{0};
  Clock::time_point Now() const {
    return base + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::nanoseconds(offset_ns + wall_step_ns));
  }
  SteadyClock::time_point Steady() const {
    return steady_base + std::chrono::nanoseconds(offset_ns.load());
  }
  void Advance(Duration d) { offset_ns += d.count(); }
  void StepWall(Duration d) { wall_step_ns += d.count(); }
};

class TableTest : public ::testing::Test {
 protected:
  std::shared_ptr<Server> Make(int64_t max_sessions = 0, Duration grace = 0s,
                               Duration sweep = 0s) {
    Config c;
    c.public_url = "https://relay.example.com";
    c.max_sessions = max_sessions;
    c.grace = grace;
    c.sweep_interval = sweep;
    c.now = [clock = clock_] { return clock->Now(); };
    c.steady_now = [clock = clock_] { return clock->Steady(); };
    auto s = Server::New(io_.get_executor(), c);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return *s;
  }

  std::shared_ptr<FakeConn> Conn() {
    return std::make_shared<FakeConn>(io_.get_executor());
  }

  // Each hello comes from an address of its own unless `source` is given.
  StatusOr<std::shared_ptr<Session>> Attach(
      Server& s, int64_t version, std::optional<proto::Resume> resume,
      std::optional<Clock::time_point> expires, net::WsConnPtr conn,
      std::string source = "") {
    if (source.empty()) source = "198.51.100." + std::to_string(++sources_);
    return s.table().attach(version, resume, expires, std::move(conn),
                            std::move(source));
  }
  StatusOr<std::shared_ptr<Session>> New(Server& s, std::string source = "") {
    return Attach(s, 1, std::nullopt, std::nullopt, Conn(), std::move(source));
  }
  StatusOr<std::shared_ptr<Session>> Resume(Server& s, const Session& session) {
    return Attach(s, 1, proto::Resume{session.id, session.resume}, std::nullopt,
                  Conn(), session.agent_source);
  }
  void Drop(Server& s, const std::shared_ptr<Session>& session) {
    auto conn = s.table().StateOf(*session).conn;
    s.table().Disconnect(session, conn, Failure{"reset"});
  }

  std::shared_ptr<Session> Lookup(Server& s, std::string_view code) {
    return s.table().Lookup(code);
  }

  // A waiting call's slot, entered the way the MCP side enters it.
  std::shared_ptr<Slot> AddPending(Server& s, Session& session) {
    auto slot = std::make_shared<Slot>(io_.get_executor());
    auto entered =
        s.table().Enter(session.code, "192.0.2.1", proto::Secret(), slot);
    EXPECT_TRUE(entered.has_value()) << entered.error().message;
    return slot;
  }

  asio::io_context io_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  int sources_ = 0;
};

TEST_F(TableTest, ConfigurationDefaultsAndRefusals) {
  Config c;
  c.public_url = "https://relay.example.com/";
  auto s = Server::New(io_.get_executor(), c);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->config().public_url, "https://relay.example.com");
  EXPECT_EQ((*s)->config().grace, Duration(120s));
  EXPECT_EQ((*s)->config().max_sessions, 1000);

  struct Row {
    std::string url;
    Duration grace;
    int64_t max;
    std::string error;  // empty: accepted
  } rows[] = {
      {"https://relay.example.com", -1s, 0, kBadLimits},
      {"https://relay.example.com", 0s, -1, kBadLimits},
      {"http://127.0.0.1:8080", 0s, 0, ""},
      {"http://localhost", 0s, 0, ""},
      {"http://relay.example.com", 0s, 0, proto::kBaseURLError},
      {"", 0s, 0, "?"},  // the URL parser's own error
  };
  for (const auto& r : rows) {
    Config rc;
    rc.public_url = r.url;
    rc.grace = r.grace;
    rc.max_sessions = r.max;
    auto got = Server::New(io_.get_executor(), rc);
    if (r.error.empty()) {
      EXPECT_TRUE(got.has_value()) << r.url;
    } else {
      ASSERT_FALSE(got.has_value()) << r.url;
      if (r.error != "?") {
        EXPECT_EQ(got.error().message, r.error) << r.url;
      }
    }
  }
}

TEST_F(TableTest, NewSessionHasCredentialsAndIsFoundByAnySpellingOfItsCode) {
  auto srv = Make();
  auto conn = Conn();
  auto s = Attach(*srv, 1, std::nullopt, std::nullopt, conn);
  ASSERT_TRUE(s.has_value());
  const auto& session = **s;
  EXPECT_EQ(session.id.size(), 43u);
  EXPECT_EQ(session.resume.size(), 43u);
  EXPECT_NE(session.id, session.resume);
  EXPECT_EQ(session.code.size(), 16u);
  EXPECT_FALSE(session.expires.has_value());

  std::string display = proto::FormatCode(session.code);
  std::string lower = display;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  std::string spaced = display;
  for (auto& ch : spaced)
    if (ch == '-') ch = ' ';
  std::string typo = session.code;
  for (auto& ch : typo) {
    if (ch == '0') ch = 'o';
    if (ch == '1') ch = 'I';
  }
  for (const auto& spelling : {session.code, display, lower, spaced, typo})
    EXPECT_EQ(Lookup(*srv, spelling), *s) << spelling;
  EXPECT_EQ(Lookup(*srv, "0000-0000-0000-0000"), nullptr);
  EXPECT_EQ(Lookup(*srv, "not a code"), nullptr);
}

TEST_F(TableTest, AttachChecksRunInOrder) {
  auto srv = Make(/*max_sessions=*/2);
  auto first = Attach(*srv, 1, std::nullopt, std::nullopt, Conn());
  ASSERT_TRUE(first.has_value());
  auto second = Attach(*srv, 1, std::nullopt, std::nullopt, Conn());
  ASSERT_TRUE(second.has_value());
  proto::Resume good{(*first)->id, (*first)->resume};
  proto::Resume wrong_key{(*first)->id,
                          std::string((*first)->resume.size(), 'A')};
  proto::Resume short_key{(*first)->id, "x"};
  proto::Resume unknown{proto::Secret(), (*first)->resume};
  auto past = clock_->Now() - 1s;
  auto now = clock_->Now();

  struct Row {
    const char* name;
    int64_t version;
    std::optional<proto::Resume> resume;
    std::optional<Clock::time_point> expires;
    const char* error;
    bool fatal;
  } rows[] = {
      // version first, even with good credentials
      {"version 2 with resume", 2, good, std::nullopt, kVersionMismatch, true},
      {"version 0 new", 0, std::nullopt, std::nullopt, kVersionMismatch, true},
      // bad credentials before busy (the first session is still connected)
      {"wrong key", 1, wrong_key, std::nullopt, kBadResume, true},
      {"short key", 1, short_key, std::nullopt, kBadResume, true},
      {"unknown id", 1, unknown, std::nullopt, kBadResume, true},
      {"busy", 1, good, std::nullopt, kBusy, false},
      // a past or present limit before the full table (two of two held)
      {"expired new", 1, std::nullopt, past, kExpiredHello, true},
      {"expiring now", 1, std::nullopt, now, kExpiredHello, true},
      {"full", 1, std::nullopt, std::nullopt, kTableFull, true},
  };
  for (const auto& r : rows) {
    auto got = Attach(*srv, r.version, r.resume, r.expires, Conn());
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().message, r.error) << r.name;
    EXPECT_EQ(got.error().fatal, r.fatal) << r.name;
  }
}

TEST_F(TableTest, ResumeKeepsIdentityAndWorksOnAFullTable) {
  auto srv = Make(/*max_sessions=*/1);
  auto c1 = Conn();
  auto expires = clock_->Now() + 1h;
  auto s = Attach(*srv, 1, std::nullopt, expires, c1);
  ASSERT_TRUE(s.has_value());
  auto session = *s;
  std::string id = session->id, code = session->code, key = session->resume;
  // An AI has used the code, so the session keeps its place while away.
  ASSERT_EQ(Lookup(*srv, code), session);

  srv->table().Disconnect(session, c1, Failure{"connection reset"});
  {
    auto state = srv->table().StateOf(*session);
    EXPECT_EQ(state.conn, nullptr);
    ASSERT_TRUE(state.disconnected.has_value());
    EXPECT_EQ(srv->table().Size(), 1u);  // disconnected sessions count
  }
  EXPECT_EQ(Attach(*srv, 1, std::nullopt, std::nullopt, Conn()).error().message,
            kTableFull);

  auto c2 = Conn();
  // The hello's own expires_at does not matter on resume.
  auto again = Attach(*srv, 1, proto::Resume{id, key}, clock_->Now() - 1s, c2);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, session);
  EXPECT_EQ(session->id, id);
  EXPECT_EQ(session->code, code);
  EXPECT_EQ(session->resume, key);
  EXPECT_EQ(session->expires, expires);
  auto state = srv->table().StateOf(*session);
  EXPECT_EQ(state.conn, c2);
  EXPECT_FALSE(state.disconnected.has_value());
}

TEST_F(TableTest, FullTableEvictsTheOldestUnnamedDisconnectedSession) {
  auto srv = Make(/*max_sessions=*/4);
  auto older = *New(*srv);
  auto named = *New(*srv);
  auto newer = *New(*srv);
  auto connected = *New(*srv);
  Drop(*srv, older);
  clock_->Advance(1s);
  Drop(*srv, named);
  ASSERT_EQ(Lookup(*srv, named->code), named);  // asked while reconnecting
  clock_->Advance(1s);
  Drop(*srv, newer);

  auto first = New(*srv);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(Resume(*srv, *older).error().message, kBadResume);
  ASSERT_TRUE(Resume(*srv, *newer).has_value());
  // Now only the named session is away, and it keeps its place.
  auto full = New(*srv);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message, kTableFull);
  EXPECT_TRUE(full.error().fatal);
  EXPECT_TRUE(Resume(*srv, *named).has_value());
  EXPECT_EQ(srv->table().Size(), 4u);
  EXPECT_EQ(Lookup(*srv, connected->code), connected);
}

// An eighth of the table, but never fewer than 16 places (an office behind
// one NAT address) and never more than the table.
TEST_F(TableTest, OneSourceShareHasAFloorAndTheTableAsItsCeiling) {
  struct Row {
    int64_t max, share;
  } rows[] = {{1, 1}, {2, 2}, {16, 16}, {64, 16}, {200, 25}, {1000, 125}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.max);
    auto srv = Make(r.max);
    int64_t held = 0;
    while (held <= r.share && New(*srv, "203.0.113.7").has_value()) ++held;
    EXPECT_EQ(held, r.share);
    auto refused = New(*srv, "203.0.113.7");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              held == r.max ? kTableFull : kSourceFull);
    EXPECT_EQ(New(*srv).has_value(), held < r.max);
  }
}

TEST_F(TableTest, AtItsShareASourceGivesWayOnlyToItself) {
  auto srv = Make(/*max_sessions=*/64);  // 16 places per address
  const std::string x = "203.0.113.7";
  std::vector<std::shared_ptr<Session>> held;
  for (int i = 0; i < 16; ++i) {
    auto s = New(*srv, x);
    ASSERT_TRUE(s.has_value()) << i;
    held.push_back(*s);
  }
  auto refused = New(*srv, x);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kSourceFull);
  EXPECT_TRUE(refused.error().fatal);
  auto elsewhere = *New(*srv);
  Drop(*srv, elsewhere);
  clock_->Advance(1s);
  EXPECT_TRUE(New(*srv).has_value());  // other addresses are unaffected

  // The address's own unnamed session gives way, not an older one elsewhere.
  auto a = held[0], b = held[1];
  Drop(*srv, a);
  Drop(*srv, b);
  ASSERT_EQ(Lookup(*srv, b->code), b);
  ASSERT_TRUE(New(*srv, x).has_value());
  EXPECT_EQ(Resume(*srv, *a).error().message, kBadResume);
  EXPECT_EQ(New(*srv, x).error().message, kSourceFull);
  // Resumes are never refused for the address's share.
  EXPECT_TRUE(Resume(*srv, *b).has_value());
  EXPECT_TRUE(Resume(*srv, *elsewhere).has_value());
}

TEST_F(TableTest, GraceFollowsTheSteadyClockAndExpiryTheWallClock) {
  auto srv = Make(0, /*grace=*/30s, /*sweep=*/1h);
  struct Row {
    const char* name;
    Duration advance;    // time passing: both clocks
    Duration wall_step;  // the wall clock set forward or back
    bool expiring;       // the hello's expires_at lies 10 s ahead
    bool alive;
  } rows[] = {
      {"wall clock an hour ahead", 0s, 1h, false, true},
      {"grace over, wall clock an hour back", 31s, -1h, false, false},
      {"grace over, wall clock held back", 30s, -30s, false, false},
      {"wall clock past expires_at", 0s, 1h, true, false},
  };
  for (const auto& r : rows) {
    std::optional<Clock::time_point> expires;
    if (r.expiring) expires = clock_->Now() + 10s;
    auto s = Attach(*srv, 1, std::nullopt, expires, Conn());
    ASSERT_TRUE(s.has_value()) << r.name;
    Drop(*srv, *s);
    clock_->Advance(r.advance);
    clock_->StepWall(r.wall_step);
    EXPECT_EQ(Lookup(*srv, (*s)->code) != nullptr, r.alive) << r.name;
    EXPECT_EQ(Resume(*srv, **s).has_value(), r.alive) << r.name;
    clock_->offset_ns = 0;
    clock_->wall_step_ns = 0;
  }
}

TEST_F(TableTest, ExpiredSessionIsGoneBeforeTheSweeperRuns) {
  auto srv = Make(0, 0s, /*sweep=*/1h);  // the sweeper never gets to it
  auto conn = Conn();
  auto s = Attach(*srv, 1, std::nullopt, clock_->Now() + 10s, conn);
  ASSERT_TRUE(s.has_value());
  srv->table().Disconnect(*s, conn, Failure{"reset"});
  EXPECT_EQ(Lookup(*srv, (*s)->code), *s);
  clock_->Advance(10s);
  EXPECT_EQ(Lookup(*srv, (*s)->code), nullptr);
  auto resumed = Attach(*srv, 1, proto::Resume{(*s)->id, (*s)->resume},
                        std::nullopt, Conn());
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().message, kBadResume);
  EXPECT_EQ(srv->table().Size(), 1u);  // still in the table
}

TEST_F(TableTest, GraceEdges) {
  auto srv = Make(0, /*grace=*/30s, /*sweep=*/1h);
  struct Row {
    Duration after;
    bool alive;
  } rows[] = {{0s, true}, {30s - 1ns, true}, {30s, false}, {31s, false}};
  for (const auto& r : rows) {
    auto conn = Conn();
    auto s = Attach(*srv, 1, std::nullopt, std::nullopt, conn);
    ASSERT_TRUE(s.has_value());
    srv->table().Disconnect(*s, conn, Failure{"reset"});
    auto t0 = clock_->offset_ns.load();
    clock_->Advance(r.after);
    EXPECT_EQ(Lookup(*srv, (*s)->code) != nullptr, r.alive) << r.after.count();
    auto resumed = Attach(*srv, 1, proto::Resume{(*s)->id, (*s)->resume},
                          std::nullopt, Conn());
    EXPECT_EQ(resumed.has_value(), r.alive) << r.after.count();
    clock_->offset_ns = t0;
  }
}

TEST_F(TableTest, DisconnectStep) {
  auto srv = Make();
  // Normal closure: the session ends and its calls get the session-ended text.
  {
    auto conn = Conn();
    auto s = *Attach(*srv, 1, std::nullopt, std::nullopt, conn);
    auto slot = AddPending(*srv, *s);
    srv->table().Disconnect(s, conn,
                            Failure{"closed", false, net::kCloseNormal});
    auto r = slot->Result();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, kSessionEnded);
    EXPECT_TRUE(r->is_error);
    EXPECT_TRUE(slot->Woken());
    EXPECT_EQ(Lookup(*srv, s->code), nullptr);
    EXPECT_EQ(srv->table().StateOf(*s).pending, 0u);
  }
  // Any other end (here a close with 1001): resumable, calls get
  // connection-lost.
  {
    auto conn = Conn();
    auto s = *Attach(*srv, 1, std::nullopt, std::nullopt, conn);
    auto slot = AddPending(*srv, *s);
    srv->table().Disconnect(s, conn, Failure{"going away", false, 1001});
    auto r = slot->Result();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, kConnectionLost);
    EXPECT_TRUE(r->is_error);
    EXPECT_EQ(Lookup(*srv, s->code), s);
    auto state = srv->table().StateOf(*s);
    EXPECT_EQ(state.conn, nullptr);
    EXPECT_EQ(state.pending, 0u);
  }
  // The end of an old connection after a resume does not touch the new one.
  {
    auto old_conn = Conn();
    auto s = *Attach(*srv, 1, std::nullopt, std::nullopt, old_conn);
    srv->table().Disconnect(s, old_conn, Failure{"reset"});
    auto new_conn = Conn();
    ASSERT_TRUE(Attach(*srv, 1, proto::Resume{s->id, s->resume}, std::nullopt,
                       new_conn));
    auto slot = AddPending(*srv, *s);
    srv->table().Disconnect(s, old_conn,
                            Failure{"closed", false, net::kCloseNormal});
    EXPECT_FALSE(slot->Result().has_value());
    EXPECT_EQ(Lookup(*srv, s->code), s);
  }
}

TEST_F(TableTest, SweeperRemovesEndedSessionsAndDropsTheirConnections) {
  auto srv = Make(0, /*grace=*/5s, /*sweep=*/10ms);
  auto c_expiring = Conn();
  auto expiring =
      *Attach(*srv, 1, std::nullopt, clock_->Now() + 1s, c_expiring);
  auto slot = AddPending(*srv, *expiring);
  auto c_lost = Conn();
  auto lost = *Attach(*srv, 1, std::nullopt, std::nullopt, c_lost);
  srv->table().Disconnect(lost, c_lost, Failure{"reset"});
  auto c_kept = Conn();
  auto kept = *Attach(*srv, 1, std::nullopt, std::nullopt, c_kept);

  clock_->Advance(6s);
  // Generous bound against a hang; the sweeper normally acts within a tick.
  for (int i = 0; i < 2000; ++i) {
    if (srv->table().Size() == 1) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(srv->table().Size(), 1u);
  EXPECT_EQ(Lookup(*srv, kept->code), kept);
  EXPECT_TRUE(c_expiring->dropped);
  EXPECT_FALSE(c_kept->dropped);
  auto r = slot->Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, kSessionEnded);
}

TEST_F(TableTest, CloseEndsEverythingAndIsIdempotent) {
  auto srv = Make();
  auto c1 = Conn();
  auto s1 = *Attach(*srv, 1, std::nullopt, std::nullopt, c1);
  auto slot = AddPending(*srv, *s1);
  auto c2 = Conn();
  auto s2 = *Attach(*srv, 1, std::nullopt, std::nullopt, c2);
  srv->table().Disconnect(s2, c2, Failure{"reset"});

  srv->Close();
  srv->Close();
  EXPECT_EQ(srv->table().Size(), 0u);
  EXPECT_EQ(Lookup(*srv, s1->code), nullptr);
  EXPECT_TRUE(c1->dropped);
  auto r = slot->Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, kSessionEnded);
}

}  // namespace
}  // namespace tarvo::relay
