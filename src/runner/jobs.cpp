#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "proto/code.h"
#include "proto/tools.h"
#include "runner/command.h"
#include "runner/handlers.h"
#include "runner/job.h"

namespace tarvo::runner {
namespace {

constexpr const char* kNoJob = "未找到本会话任务：%s";
constexpr const char* kTooManyJobs = "后台任务数已达到 128 个上限";
constexpr const char* kCancelled = "会话或调用已取消";
constexpr const char* kBadWait = "wait 必须介于 0 和 60 秒之间";
constexpr const char* kKillDescription = "终止本会话任务 ";
constexpr size_t kMaxJobs = 128;
constexpr size_t kMaxPollBytes = 32768;
constexpr auto kKeepFinished = std::chrono::hours(1);

json::Json Record(const Job& job, OutputBuffer::Chunk chunk, int64_t requested,
                  bool done) {
  json::Json rec = json::Json::object();
  if (done) {
    rec["error"] = job.err;
    rec["exit_code"] = job.exit;
  }
  rec["job_id"] = job.id;
  rec["next_offset"] = chunk.next;
  rec["output"] = std::move(chunk.bytes);
  rec["retained_from"] = chunk.base;
  rec["running"] = !done;
  rec["truncated"] = requested < chunk.base;
  return rec;
}

// Answers with what lies at the offset (the cursor when none is given); when
// nothing does yet, sleeps until output comes, the job ends, wait passes or
// ctx ends.
StatusOr<ToolValue> Poll(Job& job, const ContextPtr& ctx,
                         std::optional<int64_t> offset,
                         std::chrono::seconds wait) {
  std::lock_guard lk(job.mu);
  const int64_t requested = offset.value_or(job.cursor);
  const auto until = SteadyClock::now() + wait;
  bool now = wait.count() == 0;
  for (;;) {
    auto chunk = job.output.Read(requested, kMaxPollBytes);
    if (!chunk) return Fail(chunk.error());
    const bool done = job.output.Closed();
    if (!chunk->bytes.empty() || done || now) {
      job.cursor = chunk->next;
      return ToolValue(Record(job, std::move(*chunk), requested, done));
    }
    if (!job.output.WaitBeyond(chunk->next, until, ctx))
      return Fail(ctx->Err());
    if (SteadyClock::now() >= until) now = true;
  }
}

StatusOr<std::shared_ptr<Job>> getJob(Session& session, const std::string& id) {
  auto lk = session.Lock();
  auto& jobs = session.jobsLocked();
  auto it = jobs.find(id);
  if (it == jobs.end()) return Fail(Fill(kNoJob, {id}));
  return it->second;
}

// Drops finished jobs older than an hour; with the table still full, the job
// that finished first. Running jobs stay.
Status MakeRoomLocked(Session::JobTable& jobs) {
  const auto now = SteadyClock::now();
  auto oldest = jobs.end();
  for (auto it = jobs.begin(); it != jobs.end();) {
    const Job& j = *it->second;
    if (j.output.Closed()) {
      if (now - j.finished > kKeepFinished) {
        it = jobs.erase(it);
        continue;
      }
      if (oldest == jobs.end() || j.finished < oldest->second->finished)
        oldest = it;
    }
    ++it;
  }
  if (jobs.size() < kMaxJobs) return {};
  if (oldest == jobs.end()) return Fail(kTooManyJobs);
  jobs.erase(oldest);
  return {};
}

}  // namespace

StatusOr<ToolValue> StartTool(Session& session, const ContextPtr& ctx,
                              std::string_view, const json::Ordered& args) {
  auto a = proto::StartArgs::Decode(args);
  if (!a) return Fail(a.error());
  if (auto st = authorizeCommand(session, ctx, a->command, a->cwd); !st)
    return Fail(st.error());

  auto lk = session.Lock();
  if (session.closedLocked() || ctx->Done()) return Fail(kCancelled);
  auto& jobs = session.jobsLocked();
  if (auto st = MakeRoomLocked(jobs); !st) return Fail(st.error());

  // A child of the session's context, not of the call's: the job outlives
  // the call and ends with the session.
  auto [job_ctx, cancel] = Context::WithCancel(session.ctx());
  auto job = std::make_shared<Job>();
  job->id = proto::Secret();
  job->cancel = cancel;
  ProcessDesc desc = shellCommand(a->command);
  desc.dir = session.path(a->cwd);
  // The reader thread alone writes to it, and the waiter reads it only once
  // the reader has ended.
  std::shared_ptr<EchoLimiter> echo;
  if (session.echoes()) echo = std::make_shared<EchoLimiter>(session);
  auto run =
      CommandRun::Start(session.processes(), job_ctx, std::move(desc),
                        [out = &job->output, echo](std::string_view chunk) {
                          out->Write(chunk);
                          if (echo) echo->Write(chunk);
                        });
  if (!run) {
    cancel();
    return Fail(run.error());
  }

  session.EnterLocked();
  try {
    std::thread([&session, job, echo, run = std::move(*run)]() mutable {
      ExitInfo exit = run->Wait();
      run.reset();
      if (echo) echo->Flush();
      job->exit = exit.code;
      job->err = std::move(exit.error);
      job->finished = SteadyClock::now();
      job->output.Close();
      job->cancel();
      session.Leave();
    }).detach();
  } catch (const std::system_error& e) {
    // The waiter was never made: its run (and the tree) went with it.
    session.Leave();
    cancel();
    return Fail(e.what());
  }
  jobs.emplace(job->id, job);
  return Poll(*job, ctx, std::nullopt, std::chrono::seconds(0));
}

StatusOr<ToolValue> PollTool(Session& session, const ContextPtr& ctx,
                             std::string_view, const json::Ordered& args) {
  auto a = proto::PollArgs::Decode(args);
  if (!a) return Fail(a.error());
  if (a->wait < 0 || a->wait > proto::kMaxPollWaitSeconds)
    return Fail(kBadWait);
  const int64_t wait = a->wait == 0 ? proto::kDefaultPollWaitSeconds : a->wait;
  auto job = getJob(session, a->job_id);
  if (!job) return Fail(job.error());
  return Poll(**job, ctx, a->offset, std::chrono::seconds(wait));
}

StatusOr<ToolValue> KillTool(Session& session, const ContextPtr& ctx,
                             std::string_view, const json::Ordered& args) {
  auto a = proto::KillArgs::Decode(args);
  if (!a) return Fail(a.error());
  auto found = getJob(session, a->job_id);
  if (!found) return Fail(found.error());
  Job& job = **found;
  // Ending a job of this session changes nothing beyond it: read-only mode
  // allows it, approve mode asks.
  if (auto st = session.authorize(ctx, session.config().mode == kModeReadOnly,
                                  kKillDescription + job.id);
      !st)
    return Fail(st.error());
  job.cancel();
  while (!job.output.Closed()) {
    if (!job.output.WaitBeyond(INT64_MAX, SteadyClock::now() + kKeepFinished,
                               ctx))
      return Fail(ctx->Err());
  }
  return Poll(job, ctx, std::nullopt, std::chrono::seconds(0));
}

}  // namespace tarvo::runner
