#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>

#include "agent/agent.h"
#include "base/flags.h"
#include "base/scope.h"
#include "base/text.h"
#include "proto/code.h"
#include "runner/console.h"
#include "runner/engine.h"
#include "runner/fs.h"
#include "runner/host.h"
#include "tarvo/run.h"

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

// Opens the audit log for appending, creating its folder and the file when
// missing; an existing log is never truncated.
StatusOr<std::unique_ptr<runner::File>> OpenAudit(runner::FileEnv& files,
                                                  std::string path) {
  if (path.empty()) {
    auto cache = runner::UserCacheDir();
    if (!cache) return Fail(kNoCacheDir);
    path = *cache + "/tarvo/audit.jsonl";
  }
  if (auto st = files.MakeDirs(runner::ParentDir(path), 0700); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return files.OpenAppend(path, 0600);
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

  auto opened = OpenAudit(runner::FileEnv::Default(), *audit_path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  runner::File& audit_file = **opened;
  ScopeExit audit_guard([&audit_file] { (void)audit_file.Close(); });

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
  engine_cfg.quote = [&con](std::string_view heading, std::string_view text) {
    con.Quote(heading, text);
  };
  engine_cfg.output = [&con](std::string_view chunk) { con.Output(chunk); };
  engine_cfg.audit = [&audit_file](std::string_view record) {
    return audit_file.Write(record);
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
