#include <optional>

#include "base/scope.h"
#include "proto/tools.h"
#include "runner/command.h"
#include "runner/handlers.h"
#include "runner/output.h"

namespace tarvo::runner {
namespace {

constexpr const char* kBadTimeout = "timeout 必须介于 0 和 600 秒之间";

}  // namespace

StatusOr<ToolValue> ExecTool(Session& session, const ContextPtr& ctx,
                             std::string_view, const json::Ordered& args) {
  auto a = proto::ExecArgs::Decode(args);
  if (!a) return Fail(a.error());
  if (a->timeout < 0 || a->timeout > proto::kMaxExecTimeoutSeconds)
    return Fail(kBadTimeout);
  const int64_t timeout =
      a->timeout == 0 ? proto::kDefaultExecTimeoutSeconds : a->timeout;
  if (auto st = authorizeCommand(session, ctx, a->command, a->cwd); !st)
    return Fail(st.error());

  auto [run_ctx, cancel] =
      Context::WithTimeout(ctx, std::chrono::seconds(timeout));
  ScopeExit release([&cancel] { cancel(); });
  ProcessDesc desc = shellCommand(a->command);
  desc.dir = session.path(a->cwd);
  HeadTail output;
  std::optional<EchoLimiter> echo;
  if (session.echoes()) echo.emplace(session);
  auto run = CommandRun::Start(session.processes(), run_ctx, std::move(desc),
                               [&output, &echo](std::string_view chunk) {
                                 output.Write(chunk);
                                 if (echo) echo->Write(chunk);
                               });
  if (!run) return Fail(run.error());
  ExitInfo exit = (*run)->Wait();
  if (echo) echo->Flush();

  json::Json rec = json::Json::object();
  rec["cancelled"] = run_ctx->Done();
  rec["error"] = std::move(exit.error);
  rec["exit_code"] = exit.code;
  rec["output"] = output.Text();
  return ToolValue(std::move(rec));
}

}  // namespace tarvo::runner
