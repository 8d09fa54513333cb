#include "agent/link.h"
#include "base/scope.h"

namespace tarvo::agent {
namespace {

constexpr const char* kNoCredentials = "中继未返回会话凭据";
constexpr const char* kRefused = "中继拒绝连接：";
constexpr const char* kBadHandshake = "中继握手消息有误";

std::unexpected<Failure> Fatal(std::string message) {
  return Fail(std::move(message), /*fatal=*/true);
}

}  // namespace

StatusOr<proto::Welcome> handshake(const ContextPtr& run_ctx, Conn& conn,
                                   int64_t version,
                                   const std::optional<proto::Resume>& resume,
                                   std::optional<Clock::time_point> expires,
                                   Duration timeout) {
  // Saying hello and hearing back share one window.
  auto [ctx, cancel] = Context::WithTimeout(run_ctx, timeout);
  ScopeExit cancel_on_exit([&cancel] { cancel(); });

  proto::Hello hello{version, resume, expires};
  if (auto st = proto::Send(ctx, conn, proto::kHello, "", hello); !st) {
    return Fail(st.error().message);
  }
  auto env = conn.ReadEnvelope(ctx);
  if (!env) return Fail(env.error().message, false, env.error().close_status);

  if (env->type == proto::kWelcome) {
    proto::Welcome welcome;
    if (auto st = env->Decode(welcome); !st) return Fatal(st.error().message);
    if (welcome.session_id.empty() || welcome.resume_key.empty()) {
      return Fatal(kNoCredentials);
    }
    return welcome;
  }
  if (env->type == proto::kError) {
    proto::Error refusal;
    if (auto st = env->Decode(refusal); !st) return Fatal(st.error().message);
    return Fail(kRefused + refusal.message, refusal.fatal);
  }
  return Fatal(kBadHandshake);
}

}  // namespace tarvo::agent
