#include <chrono>
#include <string>

#include "base/json.h"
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
  // Written straight out, members in key order as the JSON writer puts
  // them: a tree built only to be written costs more than the tool's work.
  std::string text;
  text.reserve(256);
  auto member = [&text](const char* key, std::string_view value) {
    text += text.empty() ? "{\"" : ",\"";
    text += key;
    text += "\":";
    json::AppendString(text, value);
  };
  member("arch", kBuildArch);
  member("cwd", config.cwd);
  member("hostname", HostName());
  member("mode", config.mode);
  member("os", kBuildOS);
  member("shell", ShellProgram());
  text += ",\"ttl_seconds\":";
  text += std::to_string(ttl);
  member("user", UserName());
  text += '}';
  return ToolValue(std::move(text));
}

}  // namespace tarvo::runner
