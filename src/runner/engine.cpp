#include "runner/engine.h"

#include <chrono>
#include <exception>

#include "base/duration.h"
#include "base/scope.h"
#include "base/timefmt.h"
#include "runner/handlers.h"

namespace tarvo::runner {
namespace {

constexpr const char* kSessionEnded = "授权会话已结束";
constexpr const char* kUnknownTool = "未知工具：";
constexpr const char* kAuditFailed = "写入审计日志失败：";

}  // namespace

Engine::Engine(std::unique_ptr<Session> session)
    : session_(std::move(session)) {}

Engine::~Engine() { Close(); }

StatusOr<std::unique_ptr<Engine>> Engine::New(const ContextPtr& ctx,
                                              Config config) {
  auto session = Session::New(ctx, std::move(config));
  if (!session) return std::unexpected(std::move(session.error()));
  return std::unique_ptr<Engine>(new Engine(std::move(*session)));
}

void Engine::Close() { session_->Close(); }

Outcome Engine::Execute(const ContextPtr& ctx, const std::string& tool,
                        const json::Ordered& args) {
  const Clock::time_point start = WallNow();
  const auto t0 = std::chrono::steady_clock::now();
  if (!session_->Enter()) return {kSessionEnded, true};

  auto [call_ctx, cancel_call] =
      Context::WithCancel(ctx ? ctx : Context::Background());
  Context::Registration link = session_->ctx()->OnDone(cancel_call);
  // Runs on every way out, even if logging or auditing throws.
  ScopeExit leave([&link, &cancel_call, this] {
    link.Undo();
    cancel_call();
    session_->Leave();
  });

  Outcome out;
  try {
    StatusOr<ToolValue> r = execute(call_ctx, tool, args);
    if (!r) {
      out = {std::move(r.error().message), true};
    } else if (auto* text = std::get_if<std::string>(&*r)) {
      out = {std::move(*text), false};
    } else {
      out = {json::Write(std::get<json::Json>(*r)), false};
    }
  } catch (const std::exception& e) {
    out = {e.what(), true};
  }

  auto elapsed = std::chrono::duration_cast<Clock::duration>(
      std::chrono::steady_clock::now() - t0);
  try {
    // The result, and a tool's name when it is unknown, come from outside.
    session_->quote("[" + LocalTimeOfDay(start) + "] " + tool + " · " +
                        FormatDuration(RoundDuration(
                            elapsed, std::chrono::milliseconds(1))),
                    out.text);
    WriteAudit(start, elapsed, tool, out);
  } catch (const std::exception&) {
    // The console and the audit log belong to the caller; a failure there
    // must not change the call's result.
  }
  return out;
}

StatusOr<ToolValue> Engine::execute(const ContextPtr& ctx,
                                    const std::string& tool,
                                    const json::Ordered& args) {
  if (ctx->Done()) return Fail(ctx->Err());
  const ToolEntry* entry = FindTool(tool);
  if (entry == nullptr) return Fail(kUnknownTool + tool);
  return entry->handler(*session_, ctx, entry->name, args);
}

void Engine::WriteAudit(Clock::time_point start, Clock::duration elapsed,
                        const std::string& tool, const Outcome& out) {
  const Config& config = session_->config();
  if (!config.audit) return;
  Status st;
  std::string line;
  try {
    // One JSON object per line, members in key order.
    line = "{\"duration_ms\":";
    line += std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    line += out.is_error ? ",\"is_error\":true" : ",\"is_error\":false";
    line += ",\"result_bytes\":";
    line += std::to_string(out.text.size());
    line += ",\"time\":";
    json::AppendString(line, FormatRFC3339(start));
    line += ",\"tool\":";
    json::AppendString(line, tool);
    line += "}\n";
  } catch (const std::exception& e) {
    st = Fail(e.what());
  }
  if (st) {
    std::lock_guard lk(audit_mu_);
    st = config.audit(line);
  }
  if (!st) session_->log(kAuditFailed + st.error().message);
}

}  // namespace tarvo::runner
