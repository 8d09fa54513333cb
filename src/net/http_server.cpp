// HTTP/1.1 server: one coroutine per connection on a strand of its own, the
// handler of each request run inside it.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include "base/clock.h"
#include "base/scope.h"
#include "net/client.h"
#include "net/ctx_wait.h"
#include "net/http.h"
#include "net/http_feed.h"
#include "net/ws_impl.h"

namespace tarvo::net {
namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kShutdownTimedOut = "http: shutdown timed out";
constexpr const char* kNotListening = "http: server is not listening";
constexpr const char* kTakenOver = "http: connection already taken over";

// After an error reply the connection is read (and discarded) a little so
// that the client sees the reply rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;
constexpr auto kErrorReplyTime = std::chrono::seconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);
// Connections beyond the cap being answered 503 at once; beyond these, a
// connection is closed without a word.
constexpr size_t kMaxRefusals = 64;
// The most of a file body held in memory at once, per connection.
constexpr uint64_t kFilePiece = 64 * 1024;
// A handler still running after one to two of these gets a read that notices
// its client going away. Most answers come far sooner, and watching each of
// them would cost a read and several hand-offs per request.
constexpr auto kWatchAfter = std::chrono::milliseconds(100);

// Holders of at most `max` slots at once.
struct Slots {
  explicit Slots(size_t m) : max(m) {}
  const size_t max;
  std::atomic<size_t> used{0};
};

// A slot, or null when all are taken; it is free again when the last copy
// of the token is gone.
std::shared_ptr<void> TakeSlot(const std::shared_ptr<Slots>& slots) {
  if (slots->used.fetch_add(1) >= slots->max) {
    slots->used.fetch_sub(1);
    return nullptr;
  }
  return std::shared_ptr<void>(slots.get(),
                               [slots](void*) { slots->used.fetch_sub(1); });
}

// Three quarters of the open-file limit: the rest is left for the listener,
// the refusals and whatever else the process opens.
size_t DefaultMaxConnections() {
  size_t files = 1 << 20;
#ifndef _WIN32
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    files = std::min<size_t>(files, rl.rlim_cur);
#endif
  return std::max<size_t>(1, files / 4 * 3);
}

// The unsent bytes the kernel holds for a response written piece by piece.
constexpr int kUnsentLimit = 128 * 1024;

// For a response written piece by piece (on) and after it (off). A give-up
// resets the connection: an orderly close would wait behind the data still
// queued for the client, keeping the socket and its buffers for as long as
// the client trickles, and the client would never learn of the end. And the
// kernel holds little unsent data, so that writes complete as the client
// takes the bytes: the pace seen here is the client's, not that of a send
// buffer of megabytes waking the writer once a third of it has gone.
void WatchSends(tcp::socket& s, bool on) {
  beast::error_code ec;
  s.set_option(asio::socket_base::linger(on, 0), ec);
#ifdef TCP_NOTSENT_LOWAT
  const int unsent = on ? kUnsentLimit : 0;  // 0: the system's default
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent,
               sizeof unsent);
#endif
}

// The bytes a response must move in each window of the minimum rate; 0 for
// no minimum.
uint64_t RateQuota(const HttpServerOptions& o) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      o.response_rate_window)
                      .count();
  if (ms <= 0) return 0;
  return static_cast<uint64_t>(o.min_response_rate) *
         static_cast<uint64_t>(ms) / 1000;
}

class Conn;

// Everything the server's coroutines share.
struct Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor e, Handler h, HttpServerOptions o)
      : ex(std::move(e)),
        handler(std::move(h)),
        opts(o),
        acc_ex(NewStrand(ex)),
        acceptor(acc_ex),
        conn_slots(std::make_shared<Slots>(
            o.max_connections ? o.max_connections : DefaultMaxConnections())),
        refusal_slots(std::make_shared<Slots>(kMaxRefusals)),
        rate_quota(RateQuota(o)) {
    std::tie(base_ctx, cancel_base) =
        Context::WithCancel(Context::Background());
  }

  asio::awaitable<Status> AcceptLoop(std::shared_ptr<Core> self);
  void StartConn(tcp::socket sock);
  void Remove(const std::shared_ptr<Conn>& c);
  // A connection's handler starts or ends; see kWatchAfter.
  void HandlerStarts(Conn* c, uint64_t serial);
  void HandlerEnds(Conn* c);
  void ArmSweepLocked();
  void Sweep();
  std::vector<std::shared_ptr<Conn>> Snapshot() {
    std::lock_guard lk(mu);
    return {conns.begin(), conns.end()};
  }

  asio::any_io_executor ex;
  Handler handler;
  HttpServerOptions opts;
  asio::any_io_executor acc_ex;  // strand of the acceptor
  tcp::acceptor acceptor;
  std::atomic<uint16_t> port{0};
  // Held by every connection (and by the WebSocket that takes one over) and
  // by every file being sent, each a descriptor; and by the connections
  // being refused.
  std::shared_ptr<Slots> conn_slots, refusal_slots;
  const uint64_t rate_quota;  // see RateQuota
  // Request contexts hang from here; it ends when shutdown gives up.
  ContextPtr base_ctx;
  CancelFunc cancel_base;

  std::atomic<bool> shutting_down{false};
  std::mutex mu;                          // guards the members below
  std::set<std::shared_ptr<Conn>> conns;  // live connections not taken over
  ContextPtr drained;  // ends when conns empties after shutdown began
  CancelFunc drained_cancel;

  std::mutex run_mu;             // guards the members below
  Conn* running = nullptr;       // connections in a handler, a list
  asio::steady_timer sweep{ex};  // armed while the list is not empty
  bool sweep_armed = false;
};

std::string Remote(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return detail::FormatHostPort(addr.to_string(), ep.port());
}

// A request target split into the authority of the absolute form
// ("http://host:port/p?q") and the rest, in origin form but for a path that
// may be empty ("?q"). Other forms have no authority.
struct Target {
  std::optional<std::string_view> authority;
  std::string_view rest;
};
Target SplitTarget(std::string_view t) {
  auto p = t.find("://");
  if (p == 0 || p == std::string_view::npos || t.find_first_of("/?") != p + 1)
    return {std::nullopt, t};
  auto end = std::min(t.find_first_of("/?", p + 3), t.size());
  return {t.substr(p + 3, end - p - 3), t.substr(end)};
}

// At most one Host header, naming the target's authority where the target
// has one: the front handler looks at Host alone.
bool HostAgrees(const http::request_header<>& h) {
  if (h.count(http::field::host) > 1) return false;
  auto authority = SplitTarget(h.target()).authority;
  return !authority || beast::iequals(*authority, h[http::field::host]);
}

class Conn;

class RequestImpl final : public HttpRequest {
 public:
  RequestImpl(Conn& c, http::request<http::string_body> msg, std::string remote,
              ContextPtr ctx)
      : conn_(c),
        msg_(std::move(msg)),
        remote_(std::move(remote)),
        ctx_(std::move(ctx)) {}

  const http::request<http::string_body>& message() const override {
    return msg_;
  }
  http::request<http::string_body>& message() override { return msg_; }
  const std::string& remote_address() const override { return remote_; }
  const ContextPtr& context() const override { return ctx_; }
  std::string path() const override {
    auto t = SplitTarget(msg_.target()).rest;
    t = t.substr(0, t.find('?'));
    return t.empty() ? "/" : std::string(t);
  }
  std::string query() const override {
    auto t = SplitTarget(msg_.target()).rest;
    auto q = t.find('?');
    return q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  }
  std::string PathValue(const std::string& name) const override {
    auto it = values_.find(name);
    return it == values_.end() ? "" : it->second;
  }
  void SetPathValue(const std::string& name, std::string value) override {
    values_[name] = std::move(value);
  }
  asio::awaitable<StatusOr<WsConnPtr>> AcceptWebSocket() override;

 private:
  Conn& conn_;
  http::request<http::string_body> msg_;
  std::string remote_;
  ContextPtr ctx_;
  std::map<std::string, std::string> values_;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Without a connection slot (`refuse`), the connection is only answered
  // 503 and closed.
  Conn(std::shared_ptr<Core> srv, tcp::socket sock, std::shared_ptr<void> slot,
       bool refuse)
      : srv_(std::move(srv)),
        ex_(sock.get_executor()),
        remote_(Remote(sock)),
        stream_(std::move(sock)),
        buf_(
            std::max(srv_->opts.max_buffer_bytes, srv_->opts.max_header_bytes)),
        slot_(std::move(slot)),
        refuse_(refuse),
        watch_done_(ex_) {}

  const asio::any_io_executor& executor() const { return ex_; }

  asio::awaitable<void> Run(std::shared_ptr<Conn> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
      if (refuse_) {
        co_await ReplyError(http::status::service_unavailable);
      } else {
        co_await Loop();
      }
    } catch (const std::exception&) {
      // A broken connection never concerns the server.
    }
    if (!taken_) {
      beast::error_code ec;
      stream_.socket().close(ec);
    }
    srv_->Remove(self);
  }

  // On the strand: shutdown closes connections that wait for a request.
  void CloseIfWaiting() {
    if (!taken_ && !busy_) {
      beast::error_code ec;
      stream_.socket().close(ec);
    }
  }
  // On the strand: shutdown gave up.
  void ForceClose() {
    if (!taken_) {
      beast::error_code ec;
      stream_.socket().close(ec);
    }
  }

  asio::awaitable<StatusOr<WsConnPtr>> TakeOver(
      std::shared_ptr<Conn> self, const http::request<http::string_body>& req) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (taken_) co_return Fail(kTakenOver);
    co_await StopWatch();
    taken_ = true;
    srv_->HandlerEnds(this);  // no watch for a WebSocket
    srv_->Remove(self);       // its owner ends it, not the server's shutdown
    stream_.expires_never();
    TcpWs ws(std::move(stream_));
    ConfigureWs(ws);
    auto [ec] =
        co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The library has answered the bad upgrade already.
      beast::error_code ig;
      beast::get_lowest_layer(ws).socket().close(ig);
      co_return Fail("websocket: " + ec.message());
    }
    co_return NewWsConn(std::move(ws), remote_, slot_);
  }

 private:
  // A handler's answer, ready to be written.
  struct Reply {
    HttpResponse res;
    bool head = false;  // the headers only
    bool keep = false;  // another request may follow on the connection
  };

  // Serves requests one after another until the connection ends.
  asio::awaitable<void> Loop() {
    for (bool first = true;; first = false) {
      // The flag and busy_ change in one step on the strand, so shutdown's
      // CloseIfWaiting cannot miss this connection.
      if (srv_->shutting_down.load()) co_return;
      busy_ = false;
      if (!first && buf_.size() == 0) {
        const bool arrived = co_await WaitForRequest();
        if (!arrived) co_return;
      }
      auto msg = co_await ReadRequest();
      if (!msg) co_return;
      auto reply = co_await RunHandler(std::move(*msg));
      if (!reply) co_return;
      const bool written = co_await WriteResponse(*reply);
      if (!written || !reply->keep) co_return;
    }
  }

  // Kept alive: waits for the first byte of the next request.
  asio::awaitable<bool> WaitForRequest() {
    stream_.expires_after(srv_->opts.idle_timeout);
    auto [ec, n] = co_await stream_.async_read_some(
        buf_.prepare(beast::read_size(buf_, 4096)),
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    buf_.commit(n);
    co_return true;
  }

  // Reads one whole request; nothing when the connection is to end (answered
  // already where an answer makes sense).
  asio::awaitable<std::optional<http::request<http::string_body>>>
  ReadRequest() {
    const auto& o = srv_->opts;
    // The header must arrive within the limit of its first byte (or of the
    // connection's start).
    stream_.expires_after(o.header_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(
        o.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(static_cast<std::uint64_t>(o.max_body_bytes));
    {
      auto ec = FeedBuffered(parser, buf_, /*header_only=*/true);
      if (!ec && !parser.is_header_done()) {
        auto [rec, n] = co_await http::async_read_header(
            stream_, buf_, parser, asio::as_tuple(asio::use_awaitable));
        ec = rec;
      }
      if (ec) {
        co_await ReplyReadError(ec);
        co_return std::nullopt;
      }
    }
    busy_ = true;
    if (!HostAgrees(parser.get())) {
      co_await ReplyError(http::status::bad_request);
      co_return std::nullopt;
    }
    if (!parser.is_done() && parser.get().version() >= 11 &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue =
          "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(o.stall_timeout);
      auto [ec, n] =
          co_await asio::async_write(stream_, asio::buffer(kContinue),
                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
    // No limit on a whole body, only on a pause in it.
    while (!parser.is_done()) {
      auto ec = FeedBuffered(parser, buf_, /*header_only=*/false);
      if (!ec && !parser.is_done()) {
        stream_.expires_after(o.stall_timeout);
        auto [rec, n] = co_await http::async_read_some(
            stream_, buf_, parser, asio::as_tuple(asio::use_awaitable));
        ec = rec;
      }
      if (ec) {
        co_await ReplyReadError(ec);
        co_return std::nullopt;
      }
    }
    stream_.expires_never();  // handlers take their time
    co_return parser.release();
  }

  // Runs the handler while watching for the client going away; nothing when
  // the connection is no longer the server's to answer on (taken over as a
  // WebSocket, or the client gone).
  asio::awaitable<std::optional<Reply>> RunHandler(
      http::request<http::string_body> msg) {
    Reply reply;
    reply.head = msg.method() == http::verb::head;
    const unsigned version = msg.version();
    bool keep = msg.keep_alive();
    auto [rctx, rcancel] = Context::WithCancel(srv_->base_ctx);
    RequestImpl req(*this, std::move(msg), remote_, rctx);
    req_cancel_ = std::move(rcancel);
    peer_gone_ = false;
    bool failed = false;
    {
      in_handler_ = true;
      srv_->HandlerStarts(this, ++handler_serial_);
      // Also when the coroutine is destroyed without ending.
      ScopeExit running([this] {
        srv_->HandlerEnds(this);
        in_handler_ = false;
      });
      try {
        reply.res = co_await srv_->handler(req);
      } catch (const std::exception&) {
        failed = true;
      }
    }
    std::exchange(req_cancel_, nullptr)();
    if (taken_) co_return std::nullopt;  // the WebSocket owns the socket now
    co_await StopWatch();
    if (peer_gone_) co_return std::nullopt;
    if (failed) {
      reply.res = TextResponse(req, http::status::internal_server_error,
                               "Internal Server Error");
      keep = false;
    }
    reply.keep = keep && reply.res.keep_alive() && !srv_->shutting_down.load();
    reply.res.version(version);
    reply.res.keep_alive(reply.keep);
    co_return reply;
  }

  // Writes the reply, then ends the sending side unless another request may
  // follow; false when the connection is to end at once.
  asio::awaitable<bool> WriteResponse(Reply& reply) {
    HttpResponse& res = reply.res;
    const bool head = reply.head;
    try {
      if (res.file) {
        res.content_length(res.file->length);
      } else if (head) {
        // The headers the GET would have had, without the body.
        const int code = res.result_int();
        if (res.find(http::field::content_length) == res.end() &&
            !res.chunked() && code >= 200 && code != 204 && code != 304)
          res.content_length(res.body().size());
      } else {
        res.prepare_payload();
      }
      // No limit on a whole response either, only on a pause in it.
      if (!res.file && !head && !res.chunked())
        co_return co_await WritePlain(res) && Finish(reply);
      std::shared_ptr<void> file_slot;
      if (res.file && !head && res.file->length > 0) {
        file_slot = TakeSlot(srv_->conn_slots);
        if (!file_slot) {
          co_await ReplyError(http::status::service_unavailable);
          co_return false;
        }
      }
      if (!head) WatchSends(stream_.socket(), true);
      StartPace(0);
      http::response_serializer<http::string_body> sr(res);
      const bool header_only = head || res.file;
      sr.split(header_only);
      while (header_only ? !sr.is_header_done() : !sr.is_done()) {
        ArmWrite();
        auto [ec, n] = co_await http::async_write_some(
            stream_, sr, asio::as_tuple(asio::use_awaitable));
        if (ec || !Wrote(n)) co_return false;
      }
      if (res.file && !head && !co_await WriteFile(*res.file)) co_return false;
      if (!head) WatchSends(stream_.socket(), false);
    } catch (const std::exception&) {
      co_return false;  // e.g. a body on a 204
    }
    co_return Finish(reply);
  }

  // Ends the sending side unless another request may follow.
  bool Finish(const Reply& reply) {
    if (!reply.keep) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    return true;
  }

  // A response whose body is all in memory goes out as header and body in
  // one gathered write: the library's serializer costs more than the write
  // itself for small answers.
  asio::awaitable<bool> WritePlain(const HttpResponse& res) {
    using namespace std::string_view_literals;
    std::string head;
    head.reserve(256);
    head += "HTTP/"sv;
    head += static_cast<char>('0' + res.version() / 10);
    head += '.';
    head += static_cast<char>('0' + res.version() % 10);
    head += ' ';
    head += std::to_string(res.result_int());
    head += ' ';
    head += res.reason();
    head += "\r\n"sv;
    for (const auto& f : res) {
      head += f.name_string();
      head += ": "sv;
      head += f.value();
      head += "\r\n"sv;
    }
    head += "\r\n"sv;
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                                  asio::buffer(res.body())};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
    {
      // Most answers fit the socket's buffer: written at once, they need no
      // time limit and no trip through the executor.
      beast::error_code ec;
      const size_t n = stream_.socket().write_some(rest, ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
        co_return false;
      rest.consume(n);
    }
    if (beast::buffer_bytes(rest) == 0) co_return true;
    WatchSends(stream_.socket(), true);
    StartPace(beast::buffer_bytes(parts) - beast::buffer_bytes(rest));
    while (beast::buffer_bytes(rest) > 0) {
      ArmWrite();
      auto [ec, n] = co_await stream_.async_write_some(
          rest, asio::as_tuple(asio::use_awaitable));
      if (ec || !Wrote(n)) co_return false;
      rest.consume(n);
    }
    WatchSends(stream_.socket(), false);
    co_return true;
  }

  // Sends a file range piece by piece, so that a large file never sits in
  // memory; false when the connection is to end (the client stopped reading,
  // or the file could not deliver the promised bytes).
  asio::awaitable<bool> WriteFile(const FileRange& range) {
    std::vector<char> piece(
        static_cast<size_t>(std::min<uint64_t>(range.length, kFilePiece)));
    for (uint64_t done = 0; done < range.length;) {
      const auto want = static_cast<size_t>(
          std::min<uint64_t>(range.length - done, piece.size()));
      auto got = range.file->ReadAt(range.offset + done,
                                    std::span<char>(piece.data(), want));
      if (!got || *got == 0) co_return false;  // shrunk or unreadable
      for (size_t sent = 0; sent < *got;) {
        ArmWrite();
        auto [ec, n] = co_await stream_.async_write_some(
            asio::buffer(piece.data() + sent, *got - sent),
            asio::as_tuple(asio::use_awaitable));
        if (ec || !Wrote(n)) co_return false;
        sent += n;
      }
      done += *got;
    }
    co_return true;
  }

  // A response is written under two limits: no pause longer than the stall
  // limit, and at least the minimum rate over each window from its start (a
  // trickle that keeps a connection and its buffers from others is cut,
  // while a slow link stays far above it). Either ends it with a reset.
  void StartPace(uint64_t written) {
    pace_bytes_ = written;
    pace_end_ = AddDurationSaturated(SteadyClock::now(),
                                     srv_->opts.response_rate_window);
  }

  // Sets the time limit of the next write.
  void ArmWrite() {
    const auto& o = srv_->opts;
    auto limit = AddDurationSaturated(SteadyClock::now(), o.stall_timeout);
    if (srv_->rate_quota > 0) {
      // A window that has its bytes already gives the next one its time.
      limit = std::min(
          limit, pace_bytes_ >= srv_->rate_quota
                     ? AddDurationSaturated(pace_end_, o.response_rate_window)
                     : pace_end_);
    }
    stream_.expires_at(limit);
  }

  // Counts n bytes written now; false when a window ended short of them.
  bool Wrote(size_t n) {
    const uint64_t quota = srv_->rate_quota;
    if (quota == 0) return true;
    for (const auto now = SteadyClock::now(); now >= pace_end_;) {
      if (pace_bytes_ < quota) return false;
      pace_bytes_ = 0;
      pace_end_ =
          AddDurationSaturated(pace_end_, srv_->opts.response_rate_window);
    }
    pace_bytes_ += n;
    return true;
  }

  // Answers a request that could not be read, where an answer makes sense (a
  // chunk line beyond the read buffer is a 400).
  asio::awaitable<void> ReplyReadError(const beast::error_code& ec) {
    http::status st;
    if (ec == http::error::header_limit) {
      st = http::status::request_header_fields_too_large;
    } else if (ec == http::error::body_limit) {
      st = http::status::payload_too_large;
    } else if (ec == http::error::end_of_stream ||
               ec == http::error::partial_message) {
      co_return;  // the client went away
    } else if (ec.category() ==
               http::make_error_code(http::error::bad_method).category()) {
      st = http::status::bad_request;
    } else {
      co_return;  // time-out or network error
    }
    co_await ReplyError(st);
  }

  // Answers with the bare status and ends the connection.
  asio::awaitable<void> ReplyError(http::status st) {
    busy_ = true;
    HttpResponse res{st, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = std::to_string(static_cast<int>(st)) + " " +
                 std::string(http::obsolete_reason(st));
    res.prepare_payload();
    stream_.expires_after(kErrorReplyTime);
    auto [wec, n] = co_await http::async_write(
        stream_, res, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    beast::error_code ig;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ig);
    stream_.expires_after(kLingerTime);
    size_t drained = 0;
    char scratch[16 * 1024];
    while (drained < kLingerBytes) {
      auto [rec, m] = co_await stream_.async_read_some(
          asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      drained += m;
    }
  }

  // While a handler runs, a read on the socket notices the client going away
  // (ending the request's context); bytes of a next request are kept. With
  // the read buffer full, the client's going away is no longer noticed.
  void StartWatch() {
    if (watching_ || taken_) return;
    watching_ = true;
    stop_watch_ = false;
    peer_gone_ = false;
    watch_done_.Reset();
    asio::co_spawn(ex_, Watch(shared_from_this()), asio::detached);
  }

  asio::awaitable<void> Watch(std::shared_ptr<Conn> /*keep*/) {
    while (!stop_watch_ && buf_.size() < buf_.max_size()) {
      auto [ec, n] = co_await stream_.async_read_some(
          buf_.prepare(beast::read_size(buf_, 4096)),
          asio::as_tuple(asio::use_awaitable));
      if (!ec) buf_.commit(n);
      if (stop_watch_) break;
      if (ec) {
        peer_gone_ = true;
        if (req_cancel_) req_cancel_();
        break;
      }
    }
    watching_ = false;
    watch_done_.Set();
  }

  // On the strand, some time after the handler of request `serial` began.
  void WatchIfStillRunning(uint64_t serial) {
    if (in_handler_ && handler_serial_ == serial) StartWatch();
  }

  asio::awaitable<void> StopWatch() {
    if (!watching_) co_return;
    stop_watch_ = true;
    stream_.cancel();
    co_await watch_done_.Wait();
  }

  std::shared_ptr<Core> srv_;
  asio::any_io_executor ex_;
  std::string remote_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::shared_ptr<void> slot_;  // a connection slot, or a refusal's
  const bool refuse_;
  bool busy_ = false;   // between a request's header and its response
  bool taken_ = false;  // the socket belongs to a WebSocket now
  bool watching_ = false;
  bool stop_watch_ = false;
  bool peer_gone_ = false;
  StrandEvent watch_done_;
  CancelFunc req_cancel_;
  SteadyClock::time_point pace_end_;  // of the response's current window
  uint64_t pace_bytes_ = 0;           // written in that window
  bool in_handler_ = false;
  uint64_t handler_serial_ = 0;  // which request in_handler_ is about

  // Under Core::run_mu: the list of running handlers, and how far the sweep
  // has got with the request.
  friend struct Core;
  Conn* run_prev_ = nullptr;
  Conn* run_next_ = nullptr;
  uint64_t run_serial_ = 0;
  bool run_listed_ = false;
  int sweeps_ = 0;
};

asio::awaitable<StatusOr<WsConnPtr>> RequestImpl::AcceptWebSocket() {
  auto c = conn_.shared_from_this();
  try {
    co_return co_await asio::co_spawn(c->executor(), c->TakeOver(c, msg_),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return Fail(std::string("websocket: ") + e.what());
  }
}

asio::awaitable<Status> Core::AcceptLoop(std::shared_ptr<Core> /*keep*/) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!acceptor.is_open()) {
    if (shutting_down.load()) co_return Status{};
    co_return Fail(kNotListening);
  }
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(
        NewStrand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (shutting_down.load() || !acceptor.is_open() ||
          ec == asio::error::operation_aborted)
        co_return Status{};
      // Out of descriptors, a connection reset before accept, ...: pause
      // and go on, like every other per-connection failure.
      co_await Sleep(backoff);
      backoff =
          std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    StartConn(std::move(sock));
  }
}

void Core::StartConn(tcp::socket sock) {
  bool refuse = false;
  auto slot = TakeSlot(conn_slots);
  if (!slot) {
    refuse = true;
    slot = TakeSlot(refusal_slots);
    if (!slot) return;  // the socket closes here
  }
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // For the writes tried at once (WritePlain): they must never wait.
  sock.non_blocking(true, ec);
  if (ec) return;
  auto c = std::make_shared<Conn>(shared_from_this(), std::move(sock),
                                  std::move(slot), refuse);
  {
    std::lock_guard lk(mu);
    if (shutting_down.load()) return;  // the socket closes with c
    conns.insert(c);
  }
  asio::co_spawn(c->executor(), c->Run(c), asio::detached);
}

void Core::HandlerStarts(Conn* c, uint64_t serial) {
  std::lock_guard lk(run_mu);
  c->run_serial_ = serial;
  c->run_listed_ = true;
  c->sweeps_ = 0;
  c->run_prev_ = nullptr;
  c->run_next_ = running;
  if (running) running->run_prev_ = c;
  running = c;
  if (!sweep_armed) ArmSweepLocked();
}

void Core::HandlerEnds(Conn* c) {
  std::lock_guard lk(run_mu);
  if (!c->run_listed_) return;
  c->run_listed_ = false;
  if (c->run_prev_)
    c->run_prev_->run_next_ = c->run_next_;
  else
    running = c->run_next_;
  if (c->run_next_) c->run_next_->run_prev_ = c->run_prev_;
  c->run_prev_ = c->run_next_ = nullptr;
}

void Core::ArmSweepLocked() {
  sweep_armed = true;
  sweep.expires_after(kWatchAfter);
  sweep.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
    if (ec) return;
    if (auto core = weak.lock()) core->Sweep();
  });
}

// Handlers that were running at the previous sweep too get their watch.
void Core::Sweep() {
  std::vector<std::pair<std::shared_ptr<Conn>, uint64_t>> late;
  {
    std::lock_guard lk(run_mu);
    for (Conn* c = running; c; c = c->run_next_)
      if (c->sweeps_ < 2 && ++c->sweeps_ == 2)
        late.emplace_back(c->shared_from_this(), c->run_serial_);
    if (running)
      ArmSweepLocked();
    else
      sweep_armed = false;
  }
  for (auto& [c, serial] : late) {
    auto ex = c->executor();
    asio::post(ex, [c = std::move(c), serial = serial] {
      c->WatchIfStillRunning(serial);
    });
  }
}

void Core::Remove(const std::shared_ptr<Conn>& c) {
  CancelFunc done;
  {
    std::lock_guard lk(mu);
    conns.erase(c);
    if (shutting_down.load() && conns.empty()) done = drained_cancel;
  }
  if (done) done();
}

}  // namespace

HttpResponse TextResponse(const HttpRequest& req, http::status status,
                          std::string_view message) {
  HttpResponse res{status, req.message().version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.message().keep_alive());
  res.body().assign(message);
  res.body() += '\n';
  res.prepare_payload();
  return res;
}

struct HttpServer::Impl : Core {
  using Core::Core;
};

HttpServer::HttpServer(asio::any_io_executor ex, Handler handler,
                       HttpServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(handler), opts)) {}

HttpServer::~HttpServer() {
  auto core = impl_;
  {
    std::lock_guard lk(core->mu);
    core->shutting_down = true;
  }
  asio::post(core->acc_ex, [core] {
    beast::error_code ec;
    core->acceptor.close(ec);
  });
  core->cancel_base();
  for (auto& c : core->Snapshot())
    asio::post(c->executor(), [c] { c->ForceClose(); });
}

Status HttpServer::Listen(const std::string& address) {
  auto fail = [&](const std::string& what) {
    return Fail("listen tcp " + address + ": " + what);
  };
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() ||
        address[close + 1] != ':')
      return fail("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      return fail("too many colons in address");
  }
  if (host.empty()) host = "0.0.0.0";
  try {
    asio::io_context tmp;
    tcp::resolver resolver(tmp);
    beast::error_code ec;
    auto results = resolver.resolve(
        host, port, tcp::resolver::passive | tcp::resolver::numeric_service,
        ec);
    if (ec) return fail(ec.message());
    if (results.empty()) return fail("no address");
    // Prefer IPv4 where a name has both ("localhost").
    tcp::endpoint ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
    auto& acc = impl_->acceptor;
    acc.open(ep.protocol(), ec);
    if (ec) return fail(ec.message());
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) {
      acc.close();
      return fail("bind: " + ec.message());
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acc.close();
      return fail(ec.message());
    }
    impl_->port = acc.local_endpoint().port();
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

uint16_t HttpServer::Port() const { return impl_->port.load(); }

asio::awaitable<Status> HttpServer::Serve() {
  std::shared_ptr<Core> core = impl_;
  try {
    co_return co_await asio::co_spawn(core->acc_ex, core->AcceptLoop(core),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return Fail(std::string("http: ") + e.what());
  }
}

asio::awaitable<Status> HttpServer::Shutdown(std::chrono::nanoseconds limit) {
  std::shared_ptr<Core> core = impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  ContextPtr drained;
  {
    std::lock_guard lk(core->mu);
    core->shutting_down = true;
    if (!core->drained) {
      std::tie(core->drained, core->drained_cancel) =
          Context::WithCancel(Context::Background());
    }
    if (core->conns.empty()) core->drained_cancel();
    drained = core->drained;
    conns.assign(core->conns.begin(), core->conns.end());
  }
  asio::post(core->acc_ex, [core] {
    beast::error_code ec;
    core->acceptor.close(ec);
  });
  for (auto& c : conns) asio::post(c->executor(), [c] { c->CloseIfWaiting(); });
  co_await (WaitDone(drained) || Sleep(limit));
  if (drained->Done()) co_return Status{};
  // Out of time: drop what is left, then end the requests' contexts (in this
  // order, so handlers that wake up find their connection already gone).
  for (auto& c : core->Snapshot())
    asio::post(c->executor(), [c] { c->ForceClose(); });
  core->cancel_base();
  co_return Fail(kShutdownTimedOut);
}

}  // namespace tarvo::net
