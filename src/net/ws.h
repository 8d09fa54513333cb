#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/budget.h"
#include "base/context.h"
#include "base/error.h"
#include "proto/wire.h"

namespace tarvo::net {

namespace asio = boost::asio;

// Close statuses used by the system.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

// One WebSocket connection, client or server side, over TCP or TLS.
//
// Exactly one reader at a time. Writes may come from many tasks at once (from
// coroutines with Write, from plain threads with WriteSync, from anywhere with
// Send); a queue sends whole text messages one at a time, each bounded by its
// own context or limit. Ping frames are answered automatically while a read
// is outstanding.
//
// Errors: Failure.close_status is the peer's close status when the connection
// ended with a close frame received from the peer, else 0.
//
// All work happens on the connection's strand; every method may be called
// from any thread. A connection lives until Close or Drop ends it (an
// outstanding read keeps it alive).
class WsConn : public proto::MessageWriter,
               public std::enable_shared_from_this<WsConn> {
 public:
  ~WsConn() override = default;

  // The connection's strand.
  virtual asio::any_io_executor executor() = 0;

  // Largest incoming message payload; a larger one closes with 1009.
  virtual void SetReadLimit(size_t bytes) = 0;

  // Draws the memory of incoming messages from `budget`: the buffer of a
  // message is held from its first byte until a Read takes the message. A
  // message the budget cannot hold drops the connection (no close frame).
  // nullptr (the default): no budget.
  virtual void SetReadBudget(std::shared_ptr<Budget> budget) = 0;

  // Reads one whole message (text or binary). Ends with an error when ctx
  // ends, when the peer closes or the connection fails. A Read that ends
  // with its ctx loses nothing: a message arriving later goes to the next
  // Read.
  virtual asio::awaitable<StatusOr<std::string>> Read(ContextPtr ctx) = 0;

  // Reads one message and parses it as an envelope; a payload that is not JSON
  // for an envelope closes the connection with 1007 "failed to unmarshal JSON"
  // and returns an error.
  asio::awaitable<StatusOr<proto::Envelope>> ReadEnvelope(ContextPtr ctx);

  // Reads message after message and hands each to `each` on the strand, then
  // the error that ended reading (ctx's end included), until `each` returns
  // false or has been handed the error. `each` must never block. A message
  // read after the end waits for the next Read. The connection's own form
  // hands messages over as they complete: a busy reader pays for the reads
  // alone, with no coroutine, wake-up or context registration per message.
  using MessageFunc = std::function<bool(StatusOr<std::string>)>;
  virtual asio::awaitable<void> ReadEach(ContextPtr ctx, MessageFunc each) {
    for (;;) {
      auto msg = co_await Read(ctx);
      const bool failed = !msg;
      if (!each(std::move(msg)) || failed) co_return;
    }
  }

  // ReadEach for envelopes: a payload that is not one closes the connection
  // as ReadEnvelope does, and `each` is handed the error. `take`, when set,
  // sees each payload first; one it takes (returns a value for) is done with,
  // so a reader can handle its commonest message without a parsed tree. The
  // value is what `each` would return: whether to read on.
  using EnvelopeFunc = std::function<bool(StatusOr<proto::Envelope>)>;
  using TakeFunc = std::function<std::optional<bool>(std::string_view)>;
  asio::awaitable<void> ReadEachEnvelope(ContextPtr ctx, EnvelopeFunc each,
                                         TakeFunc take = nullptr);

  // Queues one text message and waits until it is written, ctx ends, or the
  // connection fails.
  virtual asio::awaitable<Status> Write(ContextPtr ctx, std::string text) = 0;

  // Queues one text message and returns at once; `done` runs on the strand
  // once the message is written or has failed, exactly once (unless the
  // io_context goes away first). A message still queued after `limit`
  // fails; one still being written then drops the connection, since half a
  // frame cannot be taken back. No context and no waiting coroutine per
  // message: the sender of many small messages pays for the write alone.
  // The ticket names the message for Withdraw.
  using SendDone = std::function<void(Status)>;
  using SendTicket = std::weak_ptr<void>;
  virtual SendTicket Send(std::string text, std::chrono::nanoseconds limit,
                          SendDone done) = 0;
  // Takes back a message of Send that still waits in the queue (its `done`
  // hears the cancellation error), so a sender that gave up frees it at
  // once; one already on the wire goes out whole.
  virtual void Withdraw(SendTicket ticket) = 0;

  // Sends a ping and waits for its pong, at most `timeout`. Pongs are only
  // seen while reading, so Ping starts a read when none is outstanding (its
  // message, if one comes, waits for the next Read). One ping at a time.
  virtual asio::awaitable<Status> Ping(std::chrono::nanoseconds timeout) = 0;

  // Close handshake with status and reason (waits at most a few seconds for
  // the peer's close, then drops).
  virtual asio::awaitable<Status> Close(uint16_t status,
                                        std::string reason) = 0;

  // Closes the TCP connection at once without a close frame. Thread-safe,
  // idempotent; pending reads and writes fail.
  virtual void Drop() = 0;

  // Remote address as "host:port" ("[v6]:port" for IPv6).
  virtual std::string RemoteAddress() const = 0;

  // Blocking forms for plain threads. Called on a thread that runs an
  // io_context they fail at once instead of blocking it.
  StatusOr<std::string> ReadSync(ContextPtr ctx);
  StatusOr<proto::Envelope> ReadEnvelopeSync(ContextPtr ctx);
  Status WriteSync(ContextPtr ctx, std::string text);
  Status CloseSync(uint16_t status, std::string reason);

  // proto::MessageWriter: the blocking write.
  Status WriteText(const ContextPtr& ctx, std::string text) override {
    return WriteSync(ctx, std::move(text));
  }
};

using WsConnPtr = std::shared_ptr<WsConn>;

// Dials ws:// or wss:// (no subprotocol, no extensions, no extra headers),
// bounded by ctx. wss verifies the server certificate against the system
// trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured) with SNI, checking DNS
// names by host name and IP addresses against IP SANs. The connection runs on
// `ex`.
asio::awaitable<StatusOr<WsConnPtr>> Dial(asio::any_io_executor ex,
                                          ContextPtr ctx, std::string url);
// Blocking form for plain threads.
StatusOr<WsConnPtr> DialSync(asio::any_io_executor ex, ContextPtr ctx,
                             std::string url);

// A new strand on the io_context behind `ex` (also when `ex` is itself a
// strand). A strand over the io_context's own executor fits inside
// any_io_executor, so copying it and tracking work on it allocate nothing;
// a strand over an any_io_executor allocates for both. When a single thread
// runs the io_context (an IoThread of one), its own executor serves as the
// strand.
asio::any_io_executor NewStrand(const asio::any_io_executor& ex);

// Runs an io_context on its own thread(s) until destroyed.
class IoThread {
 public:
  explicit IoThread(int threads = 1);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  asio::any_io_executor executor();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::net
