#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/link.h"
#include "runner/engine.h"

namespace tarvo::agent {
namespace {

constexpr const char* kBadCall = "调用消息格式有误：";
constexpr const char* kBadCallId = "调用 ID 重复或并发调用过多";
constexpr const char* kUnsupported = "不支持的中继消息：";

// Shared by the reader and the call threads; call threads hold it until they
// are gone, so it outlives serve() if it has to.
struct CallTable {
  std::mutex mu;
  std::map<std::string, CancelFunc> in_flight;
  runner::WaitGroup running;

  CancelFunc Find(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = in_flight.find(id);
    return it == in_flight.end() ? CancelFunc() : it->second;
  }
  void Remove(const std::string& id) {
    std::lock_guard lk(mu);
    in_flight.erase(id);
  }
  std::vector<CancelFunc> All() {
    std::lock_guard lk(mu);
    std::vector<CancelFunc> all;
    for (auto& [id, cancel] : in_flight) all.push_back(cancel);
    return all;
  }
};

}  // namespace

tarvo::Error serve(const ContextPtr& run_ctx, Conn& conn,
                   runner::Engine& engine, std::atomic<int64_t>& last_activity,
                   const LogFunc& log) {
  ExecuteFunc execute = [&engine](const ContextPtr& ctx,
                                  const std::string& tool,
                                  const json::Ordered& args) {
    return engine.Execute(ctx, tool, args);
  };
  return serve(run_ctx, conn, execute, last_activity, log);
}

tarvo::Error serve(const ContextPtr& run_ctx, Conn& conn,
                   const ExecuteFunc& execute,
                   std::atomic<int64_t>& last_activity, const LogFunc& log) {
  // Reads and result sends live as long as the connection is served, not as
  // long as the run: results must not go out once serving has ended, and the
  // read must outlast the run context so the closing handshake completes.
  auto [send_ctx, end_sending] = Context::WithCancel(Context::Background());
  auto table = std::make_shared<CallTable>();

  std::thread closer([&run_ctx, &conn, send_ctx = send_ctx] {
    auto [either, wake] = Context::WithCancel(run_ctx);
    auto reg = send_ctx->OnDone(wake);
    either->Wait();
    if (run_ctx->Done()) (void)conn.Close(net::kCloseNormal, kClosingReason);
  });

  tarvo::Error reason;
  for (;;) {
    auto env = conn.ReadEnvelope(send_ctx);
    if (!env) {
      reason = env.error();
      break;
    }
    if (env->type == proto::kCall) {
      last_activity.store(ActivityNow());
      proto::Call call;
      if (auto st = env->Decode(call); !st) {
        reason = tarvo::Error{kBadCall + st.error().message};
        break;
      }
      ContextPtr call_ctx;
      CancelFunc cancel_call;
      {
        std::lock_guard lk(table->mu);
        if (env->id.empty() || table->in_flight.contains(env->id) ||
            table->in_flight.size() >= size_t(proto::kMaxCallsInFlight)) {
          reason = tarvo::Error{kBadCallId};
        } else {
          std::tie(call_ctx, cancel_call) = Context::WithCancel(run_ctx);
          table->in_flight.emplace(env->id, cancel_call);
        }
      }
      if (!call_ctx) break;
      table->running.Add();
      try {
        std::thread([table, &conn, &execute, run_ctx, send_ctx = send_ctx,
                     call_ctx, cancel_call, id = env->id,
                     call = std::move(call)] {
          runner::Outcome out = execute(call_ctx, call.tool, call.args);
          // The call stops counting before its result goes out: a relay may
          // forward the next call the moment this result arrives.
          table->Remove(id);
          // Once the agent is stopping, the relay gets the closing handshake
          // and no more results.
          if (!run_ctx->Done()) {
            (void)proto::Send(send_ctx, conn, proto::kResult, id,
                              proto::Result{out.text, out.is_error});
          }
          cancel_call();
          table->running.Done();
        }).detach();
      } catch (const std::system_error& e) {
        table->Remove(env->id);
        cancel_call();
        table->running.Done();
        reason = tarvo::Error{e.what()};
        break;
      }
    } else if (env->type == proto::kCancel) {
      if (auto cancel = table->Find(env->id)) cancel();
    } else if (env->type == proto::kNotice) {
      proto::Notice notice;
      if (env->Decode(notice) && log) log(notice.text);
    } else {
      reason = tarvo::Error{kUnsupported + env->type};
      break;
    }
  }

  end_sending();
  for (auto& cancel : table->All()) cancel();
  table->running.Wait();
  closer.join();
  return reason;
}

}  // namespace tarvo::agent
