#include "runner/session.h"

#include <filesystem>
#include <system_error>

#include "runner/host.h"
#include "runner/path.h"

namespace tarvo::runner {
namespace {

constexpr const char* kUnknownMode = "未知授权模式：";
constexpr const char* kApproveNeedsTerminal = "审批模式需要可交互终端";
constexpr const char* kCwdNotDirectory = "工作目录不是文件夹";
constexpr const char* kNulInPath = "路径和工作目录不能包含 NUL 字符";

bool ValidMode(const std::string& m) {
  return m == kModeAuto || m == kModeApprove || m == kModeReadOnly;
}

}  // namespace

Session::Session(Config config, ContextPtr ctx, CancelFunc cancel)
    : config_(std::move(config)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)) {}

StatusOr<std::unique_ptr<Session>> Session::New(const ContextPtr& parent,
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
  if (!config.processes) config.processes = &ProcessEnv::Default();
  if (!config.files) config.files = &FileEnv::Default();
  auto info = config.files->Stat(config.cwd);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!info->dir) return Fail(kCwdNotDirectory);

  auto [ctx, cancel] =
      Context::WithCancel(parent ? parent : Context::Background());
  return std::unique_ptr<Session>(
      new Session(std::move(config), std::move(ctx), std::move(cancel)));
}

bool Session::Enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  wg_.Add();
  return true;
}

void Session::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // Cancelled outside mu_: cancellation runs callbacks on this thread, and
  // the closed flag alone already keeps new calls and jobs out.
  cancel_();
  wg_.Wait();
  // Every command has ended; what is left of them was taken in by the agent
  // and may have shed its marker, so all of it goes.
  config_.processes->EndOrphans();
}

std::string Session::path(std::string_view p) const {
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

StatusOr<std::string> Session::argPath(std::string_view p) const {
  if (p.find('\0') != std::string_view::npos) return Fail(kNulInPath);
  return path(p);
}

namespace {
constexpr const char* kReadOnlyRefused = "只读模式拒绝此操作";
}  // namespace

Status Session::authorize(const ContextPtr& ctx, bool read_only,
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

void Session::log(const std::string& text) const {
  if (config_.log) config_.log(text);
}

void Session::quote(std::string_view heading, std::string_view text) const {
  if (config_.quote) {
    config_.quote(heading, text);
  } else if (config_.log) {
    config_.log(heading.empty()
                    ? std::string(text)
                    : std::string(heading) + "\n" + std::string(text));
  }
}

void Session::output(std::string_view chunk) const {
  if (config_.output) {
    config_.output(chunk);
  } else if (config_.log) {
    config_.log(std::string(chunk));
  }
}

}  // namespace tarvo::runner
