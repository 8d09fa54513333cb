#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <utility>

#include "agent/agent.h"
#include "base/flags.h"
#include "proto/code.h"
#include "runner/console.h"
#include "runner/engine.h"
#include "tarvo/run.h"
#include "base/scope.h"
#include "base/text.h"

namespace tarvo::cmd {
namespace {

constexpr const char* kUsageHeader =
    "tarvo · 让 AI 连进这台机器，仅限本次。\n\n"
    "用法：tarvo --relay https://HOST [选项]\n"
    "      tarvo relay --public-url https://HOST\n"
    "      tarvo healthcheck [--url URL]\n"
    "      tarvo version\n\n"
    "选项：\n";
constexpr const char* kHelpRelay = "中继 HTTPS 地址；也可设置 TARVO_RELAY";
constexpr const char* kHelpApprove = "对非只读操作逐条审批，需要可交互终端";
constexpr const char* kHelpReadOnly = "仅允许只读工具和只读命令白名单";
constexpr const char* kHelpIdle = "无工具调用时的退出时间；0 表示关闭";
constexpr const char* kHelpTTL = "会话最长持续时间；0 表示不限时";
constexpr const char* kHelpCwd = "工具的默认工作目录";
constexpr const char* kHelpAudit =
    "审计文件路径；默认使用用户缓存目录中的 tarvo/audit.jsonl";

constexpr const char* kNoRelay = "必须指定 --relay 或 TARVO_RELAY";
constexpr const char* kApproveAndReadOnly =
    "--approve 与 --read-only 不能同时使用";
constexpr const char* kNegativeDuration = "--idle 与 --ttl 不能小于零";
constexpr const char* kTTLTooLarge = "--ttl 过大，会话截止时间超出可表示范围";
constexpr const char* kNoCacheDir =
    "无法确定用户缓存目录：$XDG_CACHE_HOME 与 $HOME 均未设置";

constexpr const char* kStartText =
    "tarvo · 正在连接中继\n授权模式：%s\n"
    "默认以当前系统用户的权限运行；关闭窗口或 Ctrl+C 结束授权。";
constexpr const char* kWelcomeText =
    "\ntarvo · 本机已开放给 AI 连接\n把下面这句话发给 AI：\n\n"
    "    请通过 tarvo 操作我的机器，machine 参数为 %s\n\n"
    "AI 客户端首次使用前需添加 MCP 服务器 %s（无需认证，只需配置一次），"
    "各客户端的配置方法见 %s/\n"
    "会话码在本次会话期间有效，持有它即可按当前授权模式操作本机，只交给你信任的"
    " AI。";
constexpr const char* kResumedText = "连接已续接，原会话码继续有效";

constexpr Duration kDefaultIdle = std::chrono::minutes(30);



// The per-user cache folder: the XDG cache folder (~/.cache by default) on
// Linux, Library/Caches in the home folder on macOS.
StatusOr<std::string> UserCacheDir() {
  const char* home = std::getenv("HOME");
#if defined(__APPLE__)
  if (home && *home) return std::string(home) + "/Library/Caches";
#else
  // A relative XDG value is invalid by the XDG rules and ignored.
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  if (home && *home) return std::string(home) + "/.cache";
#endif
  return Fail(kNoCacheDir);
}

// Creates dir and every missing parent with permissions 0700; existing
// folders are left as they are.
Status MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      continue;
    return Fail(OsError("mkdir", part, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Opens the audit log for appending, creating its folder and the file when
// missing; an existing log is never truncated.
StatusOr<int> OpenAudit(std::string path) {
  if (path.empty()) {
    auto cache = UserCacheDir();
    if (!cache) return std::unexpected(cache.error());
    path = *cache + "/tarvo/audit.jsonl";
  }
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MakeDirs(path.substr(0, slash)); !st)
      return std::unexpected(st.error());
  }
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OsError("open", path, errno));
  return fd;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace

Status RunAgent(const ContextPtr& signal_ctx,
                const std::vector<std::string>& args) {
  FlagSet flags("tarvo", std::cerr);
  flags.SetUsageHeader(kUsageHeader);
  const char* env_relay = std::getenv("TARVO_RELAY");
  std::string* relay =
      flags.String("relay", env_relay ? env_relay : "", kHelpRelay);
  bool* approve = flags.Bool("approve", false, kHelpApprove);
  bool* read_only = flags.Bool("read-only", false, kHelpReadOnly);
  Duration* idle = flags.DurationVar("idle", kDefaultIdle, kHelpIdle);
  Duration* ttl = flags.DurationVar("ttl", Duration::zero(), kHelpTTL);
  std::string* cwd = flags.String("cwd", "", kHelpCwd);
  std::string* audit_path = flags.String("audit", "", kHelpAudit);

  auto parsed = flags.Parse(args);
  if (!parsed) return std::unexpected(parsed.error());
  if (*parsed == FlagSet::Outcome::kHelp) return {};
  if (!flags.Args().empty()) return Fail(kLeftoverArgs);
  if (relay->empty()) {
    flags.PrintUsage();
    return Fail(kNoRelay);
  }
  auto base = proto::BaseURL(*relay);
  if (!base) return std::unexpected(base.error());
  if (*approve && *read_only) return Fail(kApproveAndReadOnly);
  if (*idle < Duration::zero() || *ttl < Duration::zero())
    return Fail(kNegativeDuration);
  // The session's end is an instant that crosses the wire; it must exist.
  std::optional<Clock::time_point> expires;
  if (*ttl > Duration::zero()) {
    expires = AddDuration(WallNow(), *ttl);
    if (!expires) return Fail(kTTLTooLarge);
  }

  // Shut-down runs in reverse order of these steps: engine, audit file,
  // console, agent context.
  auto [agent_ctx, cancel_agent] = Context::WithCancel(signal_ctx);
  ScopeExit cancel_guard([cancel = cancel_agent] { cancel(); });

  auto console = runner::Console::New(runner::Console::Options{
      .output_fd = 2, .approve = *approve, .revoke = cancel_agent});
  if (!console) return std::unexpected(console.error());
  runner::Console& con = **console;
  ScopeExit console_guard([&con] { con.Close(); });
  auto log = [&con](const std::string& text) { con.Log(text); };

  auto audit_fd = OpenAudit(*audit_path);
  if (!audit_fd) return std::unexpected(audit_fd.error());
  int fd = *audit_fd;
  ScopeExit audit_guard([fd] { ::close(fd); });

  std::string mode = *read_only ? runner::kModeReadOnly
                     : *approve ? runner::kModeApprove
                                : runner::kModeAuto;

  runner::Config engine_cfg;
  engine_cfg.cwd = *cwd;
  engine_cfg.mode = mode;
  engine_cfg.expires = expires;
  engine_cfg.approve = [&con](const ContextPtr& ctx,
                              const std::string& description) {
    return con.Approve(ctx, description);
  };
  engine_cfg.log = log;
  engine_cfg.audit = [fd](std::string_view record) {
    return WriteAll(fd, record);
  };
  auto engine = runner::Engine::New(agent_ctx, std::move(engine_cfg));
  if (!engine) return std::unexpected(engine.error());
  runner::Engine& eng = **engine;
  ScopeExit engine_guard([&eng] { eng.Close(); });

  log(Fill(kStartText, {mode}));

  bool first_welcome = true;
  agent::Config link;
  link.relay = *relay;  // as given: Run normalises it itself
  link.idle = *idle;
  link.expires = expires;
  link.log = log;
  link.welcome = [&, base_url = *base](const proto::Welcome& w) {
    if (first_welcome) {
      first_welcome = false;
      log(Fill(kWelcomeText, {w.code, w.mcp_url, base_url}));
    } else {
      log(kResumedText);
    }
  };
  return agent::Run(agent_ctx, eng, link);
}

}  // namespace tarvo::cmd
