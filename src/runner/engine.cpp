#include "runner/engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/duration.h"
#include "base/scope.h"
#include "base/timefmt.h"
#include "proto/tools.h"
#include "runner/host.h"
#include "runner/path.h"

namespace tarvo::runner {
namespace {

constexpr const char* kUnknownMode = "未知授权模式：";
constexpr const char* kApproveNeedsTerminal = "审批模式需要可交互终端";
constexpr const char* kCwdNotDirectory = "工作目录不是文件夹";
constexpr const char* kSessionEnded = "授权会话已结束";
constexpr const char* kUnknownTool = "未知工具：";
constexpr const char* kReadOnlyRefused = "只读模式拒绝此操作";
constexpr const char* kAuditFailed = "写入审计日志失败：";

// Tools of the catalogue whose handlers this agent does not carry yet. They
// answer with an error, never with a made-up result.
std::string NotAvailable(const std::string& tool) {
  return "工具 " + tool + " 尚未在此代理上实现";
}

bool ValidMode(const std::string& m) {
  return m == kModeAuto || m == kModeApprove || m == kModeReadOnly;
}

}  // namespace

Engine::Engine(Config config, ContextPtr ctx, CancelFunc cancel)
    : config_(std::move(config)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)) {}

Engine::~Engine() { Close(); }

StatusOr<std::unique_ptr<Engine>> Engine::New(const ContextPtr& ctx,
                                              Config config) {
  if (config.mode.empty()) config.mode = kModeAuto;
  if (!ValidMode(config.mode)) return Fail(kUnknownMode + config.mode);
  if (config.mode == kModeApprove && !config.approve) {
    return Fail(kApproveNeedsTerminal);
  }

  if (config.cwd.empty() || !IsAbsPath(config.cwd)) {
    std::error_code ec;
    auto wd = std::filesystem::current_path(ec);
    if (ec) return Fail("getwd: " + ec.message());
    config.cwd = JoinPath(wd.string(), config.cwd);
  }
  config.cwd = CleanPath(config.cwd);
  struct stat st;
  if (::stat(config.cwd.c_str(), &st) != 0) {
    return Fail("stat " + config.cwd + ": " + ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(kCwdNotDirectory);

  auto [engine_ctx, cancel] =
      Context::WithCancel(ctx ? ctx : Context::Background());
  return std::unique_ptr<Engine>(
      new Engine(std::move(config), std::move(engine_ctx), std::move(cancel)));
}

void Engine::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // Cancelled outside mu_: cancellation runs callbacks on this thread, and
  // the closed flag alone already keeps new calls and jobs out.
  cancel_();
  wg_.Wait();
}

Outcome Engine::Execute(const ContextPtr& ctx, const std::string& tool,
                        const json::Ordered& args) {
  const Clock::time_point start = WallNow();
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    if (closed_) return {kSessionEnded, true};
    wg_.Add();
  }

  auto [call_ctx, cancel_call] =
      Context::WithCancel(ctx ? ctx : Context::Background());
  Context::Registration link = ctx_->OnDone(cancel_call);
  // Runs on every way out, even if logging or auditing throws.
  ScopeExit leave([&link, &cancel_call, this] {
    link.Undo();
    cancel_call();
    wg_.Done();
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
    log("[" + LocalTimeOfDay(start) + "] " + tool + " · " +
        FormatDuration(RoundDuration(elapsed, std::chrono::milliseconds(1))) +
        "\n" + out.text);
    audit(start, elapsed, tool, out);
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
  if (tool == "sysinfo") return sysinfo(args);
  if (tool == "exec" || tool == "start" || tool == "poll" || tool == "kill" ||
      tool == "read_file" || tool == "write_file" || tool == "edit_file") {
    return Fail(NotAvailable(tool));
  }
  return Fail(kUnknownTool + tool);
}

StatusOr<ToolValue> Engine::sysinfo(const json::Ordered& args) {
  if (auto a = proto::SysinfoArgs::Decode(args); !a) return Fail(a.error());
  int64_t ttl = -1;
  if (config_.expires) {
    auto left = *config_.expires - WallNow();
    ttl = left <= Clock::duration::zero()
              ? 0
              : std::chrono::duration_cast<std::chrono::seconds>(left).count();
  }
  json::Json rec = json::Json::object();
  rec["os"] = kBuildOS;
  rec["arch"] = kBuildArch;
  rec["hostname"] = HostName();
  rec["user"] = UserName();
  rec["cwd"] = config_.cwd;
  rec["shell"] = ShellProgram();
  rec["mode"] = config_.mode;
  rec["ttl_seconds"] = ttl;
  return ToolValue(std::move(rec));
}

void Engine::audit(Clock::time_point start, Clock::duration elapsed,
                   const std::string& tool, const Outcome& out) {
  if (!config_.audit) return;
  json::Json rec = json::Json::object();
  rec["duration_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  rec["is_error"] = out.is_error;
  rec["result_bytes"] = static_cast<int64_t>(out.text.size());
  rec["time"] = FormatRFC3339(start);
  rec["tool"] = tool;

  Status st;
  std::string line;
  try {
    line = json::Write(rec);
    line += '\n';
  } catch (const std::exception& e) {
    st = Fail(e.what());
  }
  if (st) {
    std::lock_guard lk(audit_mu_);
    st = config_.audit(line);
  }
  if (!st) log(kAuditFailed + st.error().message);
}

std::string Engine::path(std::string_view p) const {
  if (p.empty()) return config_.cwd;
  std::string s(p);
  if (s == "~" || s.starts_with("~/") || s.starts_with("~\\")) {
    if (auto home = HomeDir()) {
      std::string_view rest = std::string_view(s).substr(1);
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
        rest.remove_prefix(1);
      }
      s = JoinPath(*home, rest);
    }
  }
  if (!IsAbsPath(s)) s = JoinPath(config_.cwd, s);
  return CleanPath(s);
}

Status Engine::authorize(const ContextPtr& ctx, bool read_only,
                         const std::string& description) {
  if (ctx->Done()) return Fail(ctx->Err());
  if (read_only || config_.mode == kModeAuto) return {};
  if (config_.mode == kModeReadOnly) return Fail(kReadOnlyRefused);

  if (auto st = approval_gate_.Acquire(ctx); !st) return st;
  Status verdict;
  try {
    verdict = config_.approve ? config_.approve(ctx, description)
                              : Status(Fail(kApproveNeedsTerminal));
  } catch (...) {
    approval_gate_.Release();
    throw;
  }
  approval_gate_.Release();
  return verdict;
}

void Engine::log(const std::string& text) const {
  if (config_.log) config_.log(text);
}

}  // namespace tarvo::runner
