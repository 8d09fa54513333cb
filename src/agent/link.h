#pragma once

// Pieces of the agent link below Run, open to the agent's own tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/ws.h"
#include "proto/wire.h"
#include "runner/engine.h"

namespace tarvo::agent {

inline constexpr const char* kClosingReason = "授权进程退出";

// Calls per connection that hold a thread or a result not yet written,
// cancelled calls that are still finishing included; also the most call
// threads a connection has. A relay that keeps to the protocol never comes
// near it; it stops one that would make the agent start threads or queue
// results without end.
inline constexpr int kMaxCallThreads = 4 * proto::kMaxCallsInFlight;
// Relay notices waiting for the console; more are counted, not kept.
inline constexpr int kMaxQueuedNotices = 32;

// The agent's side of one relay connection: one reader, many writers.
class Conn : public proto::MessageWriter {
 public:
  // Reads one message as an envelope, bounded by ctx.
  virtual StatusOr<proto::Envelope> ReadEnvelope(const ContextPtr& ctx) = 0;

  // Gives every envelope read, then the read error, to `handle` until it
  // returns false; returns then. A connection may instead hand a call in the
  // form relays write it to `call` (id and call, read without a JSON tree;
  // the same return), and may call either on its I/O thread, so they must
  // never block. The default reads on the calling thread and uses `handle`
  // alone.
  using EnvelopeFunc = std::function<bool(StatusOr<proto::Envelope>)>;
  using CallFunc = std::function<bool(std::string id, proto::Call call)>;
  virtual void ReadEach(const ContextPtr& ctx, const EnvelopeFunc& handle,
                        const CallFunc& /*call*/) {
    while (handle(ReadEnvelope(ctx))) {
    }
  }
  // Writes one text message within the send limit, then calls `written` on
  // any thread. The default writes on the calling thread.
  virtual void WriteThen(std::string text, std::function<void()> written) {
    auto [ctx, cancel] =
        Context::WithTimeout(Context::Background(), proto::kSendTimeout);
    (void)WriteText(ctx, std::move(text));
    cancel();
    written();
  }
  // Closing handshake with status and reason.
  virtual Status Close(uint16_t status, const std::string& reason) = 0;
};

// Conn over a WebSocket, using its blocking forms (never call from the
// connection's io thread).
class WsLink : public Conn {
 public:
  explicit WsLink(net::WsConnPtr ws) : ws_(std::move(ws)) {}
  StatusOr<proto::Envelope> ReadEnvelope(const ContextPtr& ctx) override {
    return ws_->ReadEnvelopeSync(ctx);
  }
  // Reads on the connection's strand and hands each envelope over there: a
  // round trip between a reading thread and the I/O thread per message costs
  // more than handling it.
  void ReadEach(const ContextPtr& ctx, const EnvelopeFunc& handle,
                const CallFunc& call) override;
  Status WriteText(const ContextPtr& ctx, std::string text) override {
    return ws_->WriteSync(ctx, std::move(text));
  }
  // Queues the message on the connection and returns at once.
  void WriteThen(std::string text, std::function<void()> written) override;
  Status Close(uint16_t status, const std::string& reason) override {
    return ws_->CloseSync(status, reason);
  }

 private:
  net::WsConnPtr ws_;
};

// Timing of the link. The defaults are the real ones; tests shorten them.
struct Options {
  Duration dial_timeout = std::chrono::seconds(10);
  Duration handshake_timeout = std::chrono::seconds(10);
  Duration first_backoff = std::chrono::seconds(1);
  Duration max_backoff = std::chrono::seconds(10);
  Duration grace = std::chrono::seconds(120);
  Duration tick = std::chrono::milliseconds(100);
  // Waits out one back-off pause; returns true when ctx ended first. Empty:
  // wait on ctx.
  std::function<bool(const ContextPtr&, Duration)> pause;
};

Status RunWith(const ContextPtr& ctx, runner::Engine& engine, const Config& cfg,
               const Options& opts);

// "wss://host/agent" for an https base address, "ws://host/agent" otherwise.
std::string AgentEndpoint(const std::string& base_url);

// Says hello (resuming when credentials are given) and reads the relay's
// answer within `timeout`. The error's fatal flag tells whether trying the
// same hello again is pointless.
StatusOr<proto::Welcome> handshake(const ContextPtr& run_ctx, Conn& conn,
                                   int64_t version,
                                   const std::optional<proto::Resume>& resume,
                                   std::optional<Clock::time_point> expires,
                                   Duration timeout);

// Runs one call: the engine's Execute, or a stand-in in tests.
using ExecuteFunc = std::function<runner::Outcome(
    const ContextPtr&, const std::string& tool, const json::Ordered& args)>;

// The time of the last incoming call, in nanoseconds of the steady clock:
// idleness is a relative limit, so a step of the wall clock must not move it.
inline int64_t ActivityNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             SteadyNow().time_since_epoch())
      .count();
}

// Serves calls on an established connection until it ends; returns why.
// last_activity (see ActivityNow) is set on every incoming call.
Failure serve(const ContextPtr& run_ctx, Conn& conn, const ExecuteFunc& execute,
              std::atomic<int64_t>& last_activity, const LogFunc& log);
Failure serve(const ContextPtr& run_ctx, Conn& conn, runner::Engine& engine,
              std::atomic<int64_t>& last_activity, const LogFunc& log);

}  // namespace tarvo::agent
