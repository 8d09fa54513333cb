#include <chrono>

#include "proto/tools.h"
#include "runner/handlers.h"
#include "runner/host.h"

namespace tarvo::runner {

StatusOr<ToolValue> SysinfoTool(Session& session, const ContextPtr&,
                                std::string_view, const json::Ordered& args) {
  if (auto a = proto::SysinfoArgs::Decode(args); !a) return Fail(a.error());
  const Config& config = session.config();
  int64_t ttl = -1;
  if (config.expires) {
    auto left = *config.expires - WallNow();
    ttl = left <= Clock::duration::zero()
              ? 0
              : std::chrono::duration_cast<std::chrono::seconds>(left).count();
  }
  json::Json rec = json::Json::object();
  rec["os"] = kBuildOS;
  rec["arch"] = kBuildArch;
  rec["hostname"] = HostName();
  rec["user"] = UserName();
  rec["cwd"] = config.cwd;
  rec["shell"] = ShellProgram();
  rec["mode"] = config.mode;
  rec["ttl_seconds"] = ttl;
  return ToolValue(std::move(rec));
}

}  // namespace tarvo::runner
