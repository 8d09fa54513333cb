#include "net/ws.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/client.h"
#include "net/ctx_wait.h"
#include "net/ws_impl.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace tarvo::net {
namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kDropped = "websocket: connection dropped";
constexpr const char* kCloseSent = "websocket: close already sent";
constexpr const char* kConcurrentRead =
    "websocket: another read is in progress";
constexpr const char* kPingBusy =
    "websocket: a ping is already waiting for its pong";
constexpr const char* kPingTimeout = "websocket: no pong within the time limit";
constexpr const char* kCloseTimeout = "websocket: close handshake timed out";
constexpr const char* kReadLimit = "websocket: read limit exceeded";
constexpr const char* kReadBudget =
    "websocket: no memory left for the incoming message";
constexpr const char* kOnIoThread = "net: blocking call on an I/O thread";
constexpr const char* kIoStopped = "net: I/O thread stopped";

// How long Close waits for the peer's close frame, and how long the library
// waits on its own closing handshakes (after 1007/1009).
constexpr auto kCloseWait = std::chrono::seconds(5);
// Largest close reason a frame can carry.
constexpr size_t kMaxReason = 123;
// Largest piece of a message taken in one library read; also what a peer
// that stalls inside a message can make us allocate ahead of its data.
constexpr size_t kReadChunk = 64 * 1024;
// The first piece of a message: most messages fit, and it is what every
// waiting connection holds.
constexpr size_t kFirstPiece = 512;

std::string_view CloseName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
    default:
      return "";
  }
}

// "websocket: close 1000 (normal): reason"
std::string CloseText(int code, std::string_view reason) {
  std::string s = "websocket: close " + std::to_string(code);
  if (auto name = CloseName(code); !name.empty()) {
    s += " (";
    s += name;
    s += ")";
  }
  if (!reason.empty()) {
    s += ": ";
    s += reason;
  }
  return s;
}

// Cuts a close reason to what fits in a frame, on a UTF-8 boundary.
std::string FitReason(std::string r) {
  if (r.size() <= kMaxReason) return r;
  size_t n = kMaxReason;
  while (n > 0 && (static_cast<unsigned char>(r[n]) & 0xC0) == 0x80) --n;
  r.resize(n);
  return r;
}

struct Decorator {
  void operator()(websocket::request_type& req) const {
    req.erase(beast::http::field::user_agent);
  }
  void operator()(websocket::response_type& res) const {
    res.erase(beast::http::field::server);
  }
};

template <class S>
void Configure(websocket::stream<S>& ws) {
  // The read limit is enforced by WsConnImpl itself (see ReadMessage).
  ws.read_message_max(0);
  ws.set_option(websocket::permessage_deflate{});
  ws.set_option(websocket::stream_base::decorator(Decorator{}));
  ws.auto_fragment(false);
}

// True when the calling thread is running an io_context: a blocking wait
// there could stall the very work it waits for.
bool OnIoThread() {
  return asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

// Runs an awaitable on ex and blocks the calling (plain) thread for it.
template <class T>
T RunSync(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  if (OnIoThread()) return Fail(kOnIoThread);
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  try {
    asio::co_spawn(ex, std::move(op), [p](std::exception_ptr e, T v) {
      if (e) {
        p->set_exception(e);
      } else {
        p->set_value(std::move(v));
      }
    });
    return f.get();
  } catch (const std::future_error&) {
    return Fail(kIoStopped);  // the io_context went away with the operation
  } catch (const std::exception& e) {
    return Fail(std::string("net: ") + e.what());
  }
}

// An executor of an io_context that one thread runs: everything on it is
// serialised already.
bool SoleThread(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && asio::use_service<asio::detail::io_context_impl>(io->context())
                       .concurrency_hint() == 1;
}

template <class Stream>
class WsConnImpl final : public WsConn {
 public:
  using Ws = websocket::stream<Stream>;

  WsConnImpl(Ws&& ws, std::string remote, std::shared_ptr<void> keep)
      : ws_(std::move(ws)),
        ex_(ws_.get_executor()),
        remote_(std::move(remote)),
        keep_(std::move(keep)),
        read_ready_(ex_),
        pong_(ex_) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseWait;  // also bounds closing handshakes
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // Only observes pongs; the library answers pings by itself regardless.
    ws_.control_callback(
        [this](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::pong && ping_ && !ping_->ok &&
              payload == ping_->payload) {
            ping_->ok = true;
            pong_.Set();
          }
        });
    if (remote_.empty()) {
      beast::error_code ec;
      auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
      if (!ec)
        remote_ = detail::FormatHostPort(ep.address().to_string(), ep.port());
    }
  }

  asio::any_io_executor executor() override { return ex_; }

  void SetReadLimit(size_t bytes) override {
    asio::dispatch(ex_, [self = Self(), bytes] { self->limit_ = bytes; });
  }

  void SetReadBudget(std::shared_ptr<Budget> budget) override {
    asio::dispatch(ex_, [self = Self(), budget = std::move(budget)]() mutable {
      self->budget_ = std::move(budget);
    });
  }

  asio::awaitable<StatusOr<std::string>> Read(ContextPtr ctx) override {
    try {
      co_return co_await asio::co_spawn(ex_, DoRead(Self(), std::move(ctx)),
                                        asio::use_awaitable);
    } catch (const std::exception& e) {
      co_return Fail(std::string("websocket: ") + e.what());
    }
  }

  asio::awaitable<void> ReadEach(ContextPtr ctx, MessageFunc each) override {
    try {
      // A copy: `each` still hears a failure of the reader itself.
      co_await asio::co_spawn(ex_, DoReadEach(Self(), std::move(ctx), each),
                              asio::use_awaitable);
    } catch (const std::exception& e) {
      (void)each(Fail(std::string("websocket: ") + e.what()));
    }
  }

  asio::awaitable<Status> Write(ContextPtr ctx, std::string text) override {
    try {
      co_return co_await asio::co_spawn(
          ex_, DoWrite(Self(), std::move(ctx), std::move(text)),
          asio::use_awaitable);
    } catch (const std::exception& e) {
      co_return Fail(std::string("websocket: ") + e.what());
    }
  }

  SendTicket Send(std::string text, std::chrono::nanoseconds limit,
                  SendDone done) override {
    auto op = std::make_shared<WriteOp>(ex_, std::move(text));
    op->on_done = std::move(done);
    op->deadline =
        AddDurationSaturated(asio::steady_timer::clock_type::now(), limit);
    // Sends between two turns of the connection's thread share one hand-over:
    // a burst of results from a call thread wakes it once, not once each.
    // Posted under the lock, so that a Withdraw of any message in the batch
    // is posted after it.
    std::unique_lock lk(incoming_mu_);
    if (incoming_.empty() && OnOwnThread() && !write_err_) {
      // Nothing handed over is waiting, so the message keeps its place
      // queued at once; a failure is still told later, never inside Send.
      lk.unlock();
      DoSend(op);
      return op;
    }
    if (incoming_.empty())
      asio::post(ex_, [self = Self()] { self->TakeIncoming(); });
    incoming_.push_back(op);
    return op;
  }

  void Withdraw(SendTicket ticket) override {
    asio::post(ex_, [self = Self(), ticket = std::move(ticket)] {
      auto op = std::static_pointer_cast<WriteOp>(ticket.lock());
      if (!op || op->state != WriteState::kQueued) return;
      std::erase(self->queue_, op);
      Finish(op, Fail(kCanceled));
    });
  }

  asio::awaitable<Status> Ping(std::chrono::nanoseconds timeout) override {
    try {
      co_return co_await asio::co_spawn(ex_, DoPing(Self(), timeout),
                                        asio::use_awaitable);
    } catch (const std::exception& e) {
      co_return Fail(std::string("websocket: ") + e.what());
    }
  }

  asio::awaitable<Status> Close(uint16_t status, std::string reason) override {
    try {
      co_return co_await asio::co_spawn(
          ex_, DoClose(Self(), status, std::move(reason)), asio::use_awaitable);
    } catch (const std::exception& e) {
      co_return Fail(std::string("websocket: ") + e.what());
    }
  }

  void Drop() override {
    asio::post(ex_, [self = Self()] { self->DropNow(); });
  }

  std::string RemoteAddress() const override { return remote_; }

 private:
  enum class WriteState { kQueued, kWriting, kDone };
  struct WriteOp {
    WriteOp(const asio::any_io_executor& ex, std::string t)
        : text(std::move(t)), done(ex) {}
    std::string text;
    WriteState state = WriteState::kQueued;
    bool waiting = false;  // DoWrite waits for it
    Status result;
    StrandEvent done;
    // Set for a Send: told the outcome, and bounded by the send watch.
    SendDone on_done;
    asio::steady_timer::time_point deadline{};  // the timer's own clock
  };
  struct PingState {
    std::string payload;
    bool ok = false;
    std::optional<Failure> err;
  };
  struct CloseState {
    explicit CloseState(const asio::any_io_executor& ex) : done(ex) {}
    beast::error_code ec;
    StrandEvent done;
  };

  std::shared_ptr<WsConnImpl> Self() {
    return std::static_pointer_cast<WsConnImpl>(shared_from_this());
  }

  static std::string CtxErr(const ContextPtr& ctx) {
    return ctx && ctx->Done() ? ctx->Err() : std::string(kCanceled);
  }

  // --- reading (everything below runs on ex_) ---

  // One message read at a time; its message (or error) waits here until a
  // Read takes it, so a Read given up on its context loses nothing.
  void StartRead() {
    if (reading_ || has_msg_ || read_err_) return;
    reading_ = true;
    asio::co_spawn(ex_, ReadMessage(Self()), asio::detached);
  }

  // Reads one message in pieces, never buffering more than the limit plus
  // one byte. The library's own limit is off: on an oversized message it
  // sends its 1009 close but then resets the connection while the sender is
  // still writing, so the sender often never sees the close. Here the
  // oversized message gets a real close handshake (the library discards the
  // rest of the message while it waits for the peer's close frame).
  //
  // The buffer grows only as data arrives, and its whole capacity is drawn
  // from the read budget before it is allocated.
  asio::awaitable<void> ReadMessage(std::shared_ptr<WsConnImpl> /*keep*/) {
    // Goes on to the next message while a ReadEach takes each at once.
    for (bool next = true; next;) {
      next = false;
      beast::error_code ec;
      bool too_big = false;
      bool no_memory = false;
      msg_lease_ = Lease(budget_);
      for (;;) {
        const size_t room = limit_ + 1 - std::min(rbuf_.size(), limit_);
        // What the library will ask the buffer for: a small first piece
        // until the frame header is known, then the rest of the frame. An
        // idle connection waits with only the first piece allocated.
        const size_t want =
            std::min({room, rbuf_.empty() ? kFirstPiece : kReadChunk,
                      ws_.read_size_hint()});
        if (!Reserve(rbuf_.size() + want)) {
          no_memory = true;
          break;
        }
        auto dyn = asio::dynamic_buffer(rbuf_, limit_ + 1);
        auto [e, n] = co_await ws_.async_read_some(
            dyn, want, asio::as_tuple(asio::use_awaitable));
        if (e) {
          ec = e;
          break;
        }
        if (rbuf_.size() > limit_) {
          too_big = true;
          break;
        }
        if (ws_.is_message_done()) break;
      }
      if (too_big || no_memory || ec) {
        std::string().swap(rbuf_);
        msg_lease_.Reset();
      }
      if (too_big) {
        // The reader learns of it once the peer has been told (or the close
        // handshake gave up), so dropping the connection then cuts nothing.
        co_await DoClose(Self(), kCloseTooBig, "");
        read_err_ = Failure{kReadLimit};
      } else if (no_memory) {
        // Half a message is on the way; the stream cannot be resynchronised.
        DropNow();
        read_err_ = Failure{kReadBudget};
      } else if (ec) {
        read_err_ = ReadError(ec);
      } else if (each_ != nullptr) {
        // A ReadEach waits: the message is its own at once.
        std::string m = std::move(rbuf_);
        rbuf_ = std::string();
        msg_lease_.Reset();
        try {
          next = (*each_)(std::move(m));
        } catch (const std::exception&) {
          next = false;  // the reader ends rather than wait forever
        }
        if (!next) {
          each_ = nullptr;
          each_stopped_ = true;
        }
      } else {
        msg_ = std::move(rbuf_);
        rbuf_ = std::string();  // nothing of the message's size stays behind
        has_msg_ = true;
      }
    }
    reading_ = false;
    if (read_err_ && ping_ && !ping_->ok)
      pong_.Set();  // a waiting ping will see no pong
    read_ready_.Set();
  }

  // Makes room for `need` bytes in the read buffer, doubling its capacity at
  // least (up to the limit) so large messages are not copied too often.
  bool Reserve(size_t need) {
    if (need <= rbuf_.capacity()) return true;
    const size_t cap =
        std::max(need, std::min(limit_ + 1, 2 * rbuf_.capacity()));
    if (!msg_lease_.Resize(cap)) return false;
    std::string grown;
    grown.reserve(cap);  // exactly cap: a fresh string grows to what is asked
    grown.append(rbuf_);
    rbuf_.swap(grown);
    return true;
  }

  Failure ReadError(const beast::error_code& ec) {
    // A close frame from the peer, even when the connection failed while
    // answering it (the reason is only ever set from a received frame).
    const auto& cr = ws_.reason();
    if (ec == websocket::error::closed ||
        cr.code != websocket::close_code::none) {
      int code = cr.code == websocket::close_code::none
                     ? 1005
                     : static_cast<int>(cr.code);
      return Failure{
          CloseText(code, std::string_view(cr.reason.data(), cr.reason.size())),
          false, code};
    }
    if (dropped_) return Failure{kDropped};
    if (close_started_) return Failure{kCloseSent};
    return Failure{"websocket: " + ec.message()};
  }

  asio::awaitable<StatusOr<std::string>> DoRead(
      std::shared_ptr<WsConnImpl> /*keep*/, ContextPtr ctx) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (reader_) co_return Fail(kConcurrentRead);
    if (ctx && ctx->Done()) co_return Fail(ctx->Err());
    StartRead();
    if (!has_msg_ && !read_err_) {
      reader_ = true;
      Context::Registration reg = WakeReaderWhenDone(ctx);
      auto cs = co_await asio::this_coro::cancellation_state;
      while (!has_msg_ && !read_err_ && !(ctx && ctx->Done()) &&
             cs.cancelled() == asio::cancellation_type::none) {
        co_await read_ready_.Wait();
        if (!has_msg_ && !read_err_) read_ready_.Reset();
      }
      reader_ = false;
    }
    if (has_msg_) co_return TakeMessage();
    if (read_err_) co_return Fail(*read_err_);
    co_return Fail(CtxErr(ctx));
  }

  // The context's end reaches the reader through the strand: cheaper than
  // racing a second wait, which every idle connection would hold.
  Context::Registration WakeReaderWhenDone(const ContextPtr& ctx) {
    if (!ctx) return {};
    return ctx->OnDone([self = Self()] {
      asio::post(self->ex_, [self] {
        if (self->reader_) self->read_ready_.Set();
      });
    });
  }

  // The message waiting for a reader, now the reader's.
  std::string TakeMessage() {
    has_msg_ = false;
    read_ready_.Reset();
    std::string m = std::move(msg_);
    msg_ = std::string();
    msg_lease_.Reset();
    return m;
  }

  asio::awaitable<void> DoReadEach(std::shared_ptr<WsConnImpl> /*keep*/,
                                   ContextPtr ctx, MessageFunc each) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (reader_) {
      (void)each(Fail(kConcurrentRead));
      co_return;
    }
    reader_ = true;
    each_stopped_ = false;
    Context::Registration reg = WakeReaderWhenDone(ctx);
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      if (ctx && ctx->Done()) {
        (void)each(Fail(ctx->Err()));
        break;
      }
      if (cs.cancelled() != asio::cancellation_type::none) {
        (void)each(Fail(kCanceled));
        break;
      }
      if (has_msg_) {
        if (!each(TakeMessage())) break;
        continue;
      }
      if (read_err_) {
        (void)each(Fail(*read_err_));
        break;
      }
      // ReadMessage hands what it reads to `each` while this waits; it wakes
      // this when reading ends, `each` asks to stop, or ctx ends.
      each_ = &each;
      StartRead();
      if (each_ != nullptr && !each_stopped_) co_await read_ready_.Wait();
      each_ = nullptr;
      if (!has_msg_ && !read_err_) read_ready_.Reset();
      if (each_stopped_) break;
    }
    each_ = nullptr;
    reader_ = false;
  }

  // --- writing ---

  asio::awaitable<Status> DoWrite(std::shared_ptr<WsConnImpl> /*keep*/,
                                  ContextPtr ctx, std::string text) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (ctx && ctx->Done()) co_return Fail(ctx->Err());
    if (write_err_) co_return Fail(*write_err_);
    auto op = std::make_shared<WriteOp>(ex_, std::move(text));
    Enqueue(op);
    {
      // As in DoRead: the context's end wakes the writer through the strand.
      op->waiting = true;
      Context::Registration reg;
      if (ctx)
        reg = ctx->OnDone([ex = ex_, op] {
          asio::post(ex, [op] {
            if (op->waiting) op->done.Set();
          });
        });
      auto cs = co_await asio::this_coro::cancellation_state;
      while (op->state != WriteState::kDone && !(ctx && ctx->Done()) &&
             cs.cancelled() == asio::cancellation_type::none)
        co_await op->done.Wait();
      op->waiting = false;
    }
    if (op->state == WriteState::kDone) co_return op->result;
    op->done.Reset();  // a wake-up by the context is no answer
    if (op->state == WriteState::kQueued) {
      std::erase(queue_, op);
    } else if (ctx && ctx->Err() == kDeadlineExceeded) {
      // The peer stopped reading: half a frame is on the wire and the
      // stream cannot be resynchronised.
      DropNow();
    } else {
      // The caller gave up, not the peer: the frame finishes in the
      // background so the connection, and every other call on it, lives on.
      asio::co_spawn(ex_, FinishAbandoned(Self(), op), asio::detached);
    }
    co_return Fail(CtxErr(ctx));
  }

  // Gives an abandoned frame the write limit to finish, then drops the
  // connection if it still has not.
  asio::awaitable<void> FinishAbandoned(std::shared_ptr<WsConnImpl> /*keep*/,
                                        std::shared_ptr<WriteOp> op) {
    co_await (op->done.Wait() || Sleep(proto::kSendTimeout));
    if (op->state != WriteState::kDone) DropNow();
  }

  static void Finish(const std::shared_ptr<WriteOp>& op, Status st) {
    op->state = WriteState::kDone;
    op->result = std::move(st);
    op->done.Set();
    if (op->on_done) {
      SendDone tell = std::move(op->on_done);
      op->on_done = nullptr;
      tell(op->result);
    }
  }

  // True on a thread that runs the connection's executor now, where its
  // state may be touched. A plain context executor counts only when one
  // thread runs the context.
  bool OnOwnThread() const {
    using IoEx = asio::io_context::executor_type;
    if (sole_thread_) return ex_.target<IoEx>()->running_in_this_thread();
    if (const auto* st = ex_.target<asio::strand<IoEx>>())
      return st->running_in_this_thread();
    return false;
  }

  void TakeIncoming() {
    std::vector<std::shared_ptr<WriteOp>> ops;
    {
      std::lock_guard lk(incoming_mu_);
      ops.swap(incoming_);
    }
    for (const auto& op : ops) DoSend(op);
  }

  void DoSend(const std::shared_ptr<WriteOp>& op) {
    if (write_err_) {
      Finish(op, Fail(*write_err_));
      return;
    }
    Enqueue(op);
    if (!send_watch_running_) {
      send_watch_running_ = true;
      asio::co_spawn(ex_, SendWatch(Self()), asio::detached);
    } else if (op->deadline < send_timer_.expiry()) {
      send_timer_.cancel();  // a shorter limit than the one it waits for
    }
  }

  // Holds every Send to its limit with one timer per connection. It sleeps
  // until the oldest pending Send's deadline, so while messages flow it
  // wakes about once per limit, not once per message.
  asio::awaitable<void> SendWatch(std::shared_ptr<WsConnImpl> /*keep*/) {
    while (!dropped_) {
      std::optional<asio::steady_timer::time_point> first;
      auto consider = [&](const std::shared_ptr<WriteOp>& op) {
        if (op && op->on_done && (!first || op->deadline < *first))
          first = op->deadline;
      };
      consider(writing_);
      for (const auto& op : queue_) consider(op);
      if (!first) break;
      send_timer_.expires_at(*first);
      co_await send_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (dropped_) break;
      const auto now = asio::steady_timer::clock_type::now();
      if (writing_ && writing_->on_done && writing_->deadline <= now) {
        DropNow();  // fails the rest of the queue too
        break;
      }
      std::vector<std::shared_ptr<WriteOp>> late;
      std::erase_if(queue_, [&](const std::shared_ptr<WriteOp>& op) {
        if (!op->on_done || op->deadline > now) return false;
        late.push_back(op);
        return true;
      });
      for (auto& op : late) Finish(op, Fail(kDeadlineExceeded));
    }
    send_watch_running_ = false;
  }

  void Enqueue(const std::shared_ptr<WriteOp>& op) {
    queue_.push_back(op);
    if (!writer_running_) {
      writer_running_ = true;
      WriteNext();
    } else {
      // Messages wait behind the one on the wire: the socket holds what is
      // written until the queue has drained, so that a burst of small
      // messages leaves in a few segments and wakes the peer once, not once
      // per message.
      Cork(true);
    }
  }

  void Cork(bool on) {
#ifdef TCP_CORK
    if (corked_ == on || dropped_) return;
    const int v = on ? 1 : 0;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &v,
                     sizeof v) == 0)
      corked_ = on;
#else
    (void)on;
#endif
  }

  // Writes the queue out one message at a time. Plain completion handlers,
  // not a coroutine: a connection that sends now and then would otherwise
  // start a coroutine for nearly every message.
  void WriteNext() {
    while (!queue_.empty()) {
      auto op = queue_.front();
      queue_.pop_front();
      if (write_err_) {
        Finish(op, Fail(*write_err_));
        continue;
      }
      op->state = WriteState::kWriting;
      writing_ = op;
      ws_.text(true);
      ws_.async_write(asio::buffer(op->text),
                      [self = Self(), op](beast::error_code ec, size_t) {
                        self->writing_.reset();
                        if (ec && !self->write_err_)
                          self->write_err_ = self->WriteError(ec);
                        Finish(op,
                               ec ? Status(Fail(*self->write_err_)) : Status{});
                        self->WriteNext();
                      });
      return;
    }
    Cork(false);
    writer_running_ = false;
  }

  Failure WriteError(const beast::error_code& ec) {
    if (dropped_) return Failure{kDropped};
    if (ec == websocket::error::closed) return Failure{kCloseSent};
    return Failure{"websocket: " + ec.message()};
  }

  // --- ping ---

  asio::awaitable<Status> DoPing(std::shared_ptr<WsConnImpl> self,
                                 std::chrono::nanoseconds timeout) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (write_err_) co_return Fail(*write_err_);
    if (read_err_) co_return Fail(*read_err_);
    // One ping frame at a time: an earlier one may still be stuck in the send.
    if (ping_ || ping_writing_) co_return Fail(kPingBusy);
    auto st = std::make_shared<PingState>();
    st->payload = std::to_string(++ping_seq_);
    ping_ = st;
    pong_.Reset();
    StartRead();  // pongs are only seen while reading
    ping_writing_ = true;
    ws_.async_ping(websocket::ping_data(st->payload.data(), st->payload.size()),
                   [self, st](beast::error_code ec) {
                     self->ping_writing_ = false;
                     if (ec && !st->ok) {
                       st->err = self->WriteError(ec);
                       if (self->ping_ == st) self->pong_.Set();
                     }
                   });
    co_await (pong_.Wait() || Sleep(timeout));
    ping_.reset();
    if (st->ok) co_return Status{};
    if (st->err) co_return Fail(*st->err);
    if (read_err_) co_return Fail(*read_err_);
    co_return Fail(kPingTimeout);
  }

  // --- closing ---

  asio::awaitable<Status> DoClose(std::shared_ptr<WsConnImpl> /*keep*/,
                                  uint16_t status, std::string reason) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (dropped_) co_return Fail(kDropped);
    if (close_started_) co_return Fail(kCloseSent);
    close_started_ = true;
    auto st = std::make_shared<CloseState>(ex_);
    websocket::close_reason cr;
    cr.code = status;
    cr.reason = FitReason(std::move(reason));
    ws_.async_close(cr, [st](beast::error_code ec) {
      st->ec = ec;
      st->done.Set();
    });
    co_await (st->done.Wait() || Sleep(kCloseWait));
    bool finished = st->done.IsSet();
    DropNow();
    if (!finished) co_return Fail(kCloseTimeout);
    if (st->ec) co_return Fail("websocket: " + st->ec.message());
    co_return Status{};
  }

  void DropNow() {
    if (dropped_) return;
    dropped_ = true;
    if (!write_err_) write_err_ = Failure{kDropped};
    send_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both,
                                                   ec);
    beast::get_lowest_layer(ws_).close();
    while (!queue_.empty()) {
      auto op = queue_.front();
      queue_.pop_front();
      Finish(op, Fail(*write_err_));
    }
    if (ping_ && !ping_->ok) pong_.Set();
  }

  Ws ws_;
  asio::any_io_executor ex_;
  const bool sole_thread_ = SoleThread(ex_);  // see OnOwnThread
  std::string remote_;
  std::shared_ptr<void> keep_;

  std::string rbuf_;  // the message being read
  size_t limit_ = proto::kMaxMessageBytes;
  std::shared_ptr<Budget> budget_;
  Lease msg_lease_;       // rbuf_ or msg_, whichever holds the message
  bool reading_ = false;  // a library read is outstanding
  bool has_msg_ = false;  // msg_ waits for a Read
  std::string msg_;
  std::optional<Failure> read_err_;  // reading has ended for good
  bool reader_ = false;              // a Read or ReadEach is waiting
  // The waiting ReadEach's function, handed messages as they complete.
  MessageFunc* each_ = nullptr;
  bool each_stopped_ = false;  // it returned false
  StrandEvent read_ready_;

  std::deque<std::shared_ptr<WriteOp>> queue_;
  // Sends not yet taken over by the connection's thread, in order.
  std::mutex incoming_mu_;
  std::vector<std::shared_ptr<WriteOp>> incoming_;
  std::shared_ptr<WriteOp> writing_;  // the message on the wire now
  bool writer_running_ = false;
  bool corked_ = false;  // the socket holds writes until the queue drains
  bool send_watch_running_ = false;
  asio::steady_timer send_timer_{ex_};  // the send watch's; Drop ends it
  std::optional<Failure> write_err_;    // writing has ended for good

  uint64_t ping_seq_ = 0;
  std::shared_ptr<PingState> ping_;  // the ping waiting for its pong
  bool ping_writing_ = false;
  StrandEvent pong_;

  bool close_started_ = false;
  bool dropped_ = false;
};

template <class Stream>
asio::awaitable<StatusOr<WsConnPtr>> DialOn(
    asio::any_io_executor ex, ContextPtr ctx, detail::Target t,
    std::shared_ptr<asio::ssl::context> tls) {
  using Ws = websocket::stream<Stream>;
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string where = "dial " + t.scheme + "://" + t.host_header + ": ";
  auto fail = [&](const std::string& what) {
    return Fail(where + (ctx->Done() ? ctx->Err() : what));
  };
  if (ctx->Done()) co_return fail("");

  std::unique_ptr<Ws> ws;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    ws = std::make_unique<Ws>(ex);
  } else {
    ws = std::make_unique<Ws>(ex, *tls);
  }
  detail::BoundedConnect<Stream> bound(ex, ctx, ws->next_layer());
  auto ep = co_await bound.Connect(t);
  if (!ep) co_return fail(ep.error().message);

  Configure(*ws);
  websocket::response_type res;
  auto [wec] = co_await ws->async_handshake(
      res, t.host_header, t.target, asio::as_tuple(asio::use_awaitable));
  if (wec || ctx->Done()) {
    if (wec == websocket::error::upgrade_declined) {
      co_return fail("websocket: bad handshake (HTTP " +
                     std::to_string(res.result_int()) + " " +
                     std::string(res.reason()) + ")");
    }
    co_return fail("websocket: " + wec.message());
  }
  std::string remote =
      detail::FormatHostPort(ep->address().to_string(), ep->port());
  co_return std::make_shared<WsConnImpl<Stream>>(std::move(*ws),
                                                 std::move(remote), tls);
}

}  // namespace

void ConfigureWs(TcpWs& ws) { Configure(ws); }
void ConfigureWs(TlsWs& ws) { Configure(ws); }

WsConnPtr NewWsConn(TcpWs&& ws, std::string remote,
                    std::shared_ptr<void> keep) {
  return std::make_shared<WsConnImpl<beast::tcp_stream>>(
      std::move(ws), std::move(remote), std::move(keep));
}

WsConnPtr NewWsConn(TlsWs&& ws, std::string remote,
                    std::shared_ptr<void> keep) {
  return std::make_shared<WsConnImpl<beast::ssl_stream<beast::tcp_stream>>>(
      std::move(ws), std::move(remote), std::move(keep));
}

asio::awaitable<void> WsConn::ReadEachEnvelope(ContextPtr ctx,
                                               EnvelopeFunc each,
                                               TakeFunc take) {
  std::optional<Failure> bad;
  co_await ReadEach(std::move(ctx), [&](StatusOr<std::string> msg) {
    if (!msg) return each(Fail(msg.error()));
    if (take)
      if (std::optional<bool> taken = take(*msg)) return *taken;
    auto env = proto::ParseEnvelope(*msg);
    std::string().swap(*msg);
    if (!env) {
      bad = std::move(env.error());
      return false;
    }
    return each(std::move(env));
  });
  if (!bad) co_return;
  co_await Close(kCloseInvalidPayload, proto::kUnmarshalReason);
  (void)each(Fail(*bad));
}

asio::awaitable<StatusOr<proto::Envelope>> WsConn::ReadEnvelope(
    ContextPtr ctx) {
  auto msg = co_await Read(std::move(ctx));
  if (!msg) co_return Fail(msg.error());
  auto env = proto::ParseEnvelope(*msg);
  std::string().swap(*msg);  // not kept through the close handshake
  if (!env) {
    co_await Close(kCloseInvalidPayload, proto::kUnmarshalReason);
    co_return Fail(env.error());
  }
  co_return env;
}

StatusOr<std::string> WsConn::ReadSync(ContextPtr ctx) {
  return RunSync<StatusOr<std::string>>(executor(), Read(std::move(ctx)));
}

StatusOr<proto::Envelope> WsConn::ReadEnvelopeSync(ContextPtr ctx) {
  return RunSync<StatusOr<proto::Envelope>>(executor(),
                                            ReadEnvelope(std::move(ctx)));
}

Status WsConn::WriteSync(ContextPtr ctx, std::string text) {
  return RunSync<Status>(executor(), Write(std::move(ctx), std::move(text)));
}

Status WsConn::CloseSync(uint16_t status, std::string reason) {
  return RunSync<Status>(executor(), Close(status, std::move(reason)));
}

asio::any_io_executor NewStrand(const asio::any_io_executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (const auto* io = ex.target<IoEx>()) {
    // A context that one thread runs serialises everything on it already; a
    // strand would only add a lock, a queue and a shared count to every step.
    if (SoleThread(ex)) return *io;
    return asio::make_strand(*io);
  }
  if (const auto* st = ex.target<asio::strand<IoEx>>())
    return asio::make_strand(st->get_inner_executor());
  return asio::make_strand(ex);
}

asio::awaitable<StatusOr<WsConnPtr>> Dial(asio::any_io_executor ex,
                                          ContextPtr ctx, std::string url) {
  if (!ctx) ctx = Context::Background();
  auto t = detail::ParseTarget(url, "ws", "wss");
  if (!t) co_return Fail(t.error());
  asio::any_io_executor strand = NewStrand(ex);
  try {
    if (t->tls) {
      auto tls = detail::NewTlsClientContext();
      if (!tls) co_return Fail(tls.error());
      co_return co_await asio::co_spawn(
          strand,
          DialOn<beast::ssl_stream<beast::tcp_stream>>(strand, ctx, *t, *tls),
          asio::use_awaitable);
    }
    co_return co_await asio::co_spawn(
        strand, DialOn<beast::tcp_stream>(strand, ctx, *t, nullptr),
        asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return Fail("dial " + url + ": " + e.what());
  }
}

StatusOr<WsConnPtr> DialSync(asio::any_io_executor ex, ContextPtr ctx,
                             std::string url) {
  return RunSync<StatusOr<WsConnPtr>>(ex,
                                      Dial(ex, std::move(ctx), std::move(url)));
}

struct IoThread::Impl {
  // The thread count as the hint: with one thread, handlers it posts itself
  // skip the scheduler's lock and wake-up.
  explicit Impl(int threads) : ioc(threads) {}
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{
      ioc.get_executor()};
  std::vector<std::thread> threads;
};

IoThread::IoThread(int threads)
    : impl_(std::make_unique<Impl>(std::max(1, threads))) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    impl_->threads.emplace_back([io = &impl_->ioc] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A handler threw; keep serving the others.
        }
      }
    });
  }
}

IoThread::~IoThread() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

asio::any_io_executor IoThread::executor() { return impl_->ioc.get_executor(); }

}  // namespace tarvo::net
