#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/link.h"
#include "base/sync.h"
#include "base/text.h"
#include "runner/engine.h"
#include "runner/handlers.h"

namespace tarvo::agent {
namespace {

constexpr const char* kBadCall = "调用消息格式有误：";
constexpr const char* kBadCallId = "调用 ID 重复或并发调用过多";
constexpr const char* kUnsupported = "不支持的中继消息：";
constexpr const char* kNoticesDropped = "另有 %d 条中继通知因控制台繁忙未显示";

// How long a call thread with nothing to do waits for the next call before
// it ends.
constexpr auto kIdleCallThread = std::chrono::seconds(10);

// One call handed to a call thread.
struct Job {
  std::string id;
  uint64_t serial = 0;  // tells a reused id's new call from the old one
  ContextPtr ctx;
  CancelFunc cancel;
  proto::Call call;
};

// Where an idle call thread waits for its next call. It lives on the
// thread's stack and is touched only under CallTable::mu.
struct Slot {
  std::condition_variable cv;
  std::optional<Job> job;
};

// Shared by the reader and the call threads; call threads hold it until they
// are gone, so it outlives serve() if it has to.
struct CallTable {
  struct Entry {
    uint64_t serial;
    CancelFunc cancel;
  };

  std::mutex mu;
  std::condition_variable all_done;
  // The calls the relay counts. A cancelled call leaves at once: the relay
  // frees its place when it sends "cancel".
  std::map<std::string, Entry> in_flight;
  uint64_t serial = 0;
  // Call threads are kept for the next call instead of ending after one:
  // starting a thread per call costs more than most calls. Each call still
  // has a thread of its own while it runs.
  int threads = 0;  // call threads alive, idle ones included
  int busy = 0;  // calls running or writing, cancelled ones still finishing too
  // Threads waiting for a call. The one that went idle last gets the next
  // call: it is the one most likely still awake and warm, and a call goes to
  // one thread by name, so no thread wakes for a call another one took.
  std::vector<Slot*> idle;
  // Quick calls wait here for the one thread that runs them in turn: handing
  // each to a thread of its own costs more than running it, and while calls
  // keep coming that thread takes the next one without sleeping.
  std::deque<Job> quick;
  bool quick_thread = false;  // the quick calls' thread is alive
  Doorbell quick_ready;
  bool closing = false;

  // Takes a call out of the count and returns its cancel function.
  CancelFunc Take(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = in_flight.find(id);
    if (it == in_flight.end()) return {};
    CancelFunc cancel = std::move(it->second.cancel);
    in_flight.erase(it);
    return cancel;
  }
  void Remove(const std::string& id, uint64_t serial) {
    std::lock_guard lk(mu);
    auto it = in_flight.find(id);
    if (it != in_flight.end() && it->second.serial == serial)
      in_flight.erase(it);
  }
  std::vector<CancelFunc> TakeAll() {
    std::lock_guard lk(mu);
    std::vector<CancelFunc> all;
    for (auto& [id, e] : in_flight) all.push_back(std::move(e.cancel));
    in_flight.clear();
    return all;
  }
  // Lets idle threads end and waits until every thread has.
  void EndThreads() {
    std::unique_lock lk(mu);
    closing = true;
    for (Slot* slot : idle) slot->cv.notify_one();
    quick_ready.Ring();
    all_done.wait(lk, [this] { return threads == 0; });
  }
};

// What a call thread needs from serve(); the references outlive every call
// thread (serve() waits for them).
struct Serving {
  std::shared_ptr<CallTable> table;
  Conn& conn;
  const ExecuteFunc& execute;
  ContextPtr run_ctx;
  ContextPtr send_ctx;
};

// Runs a call and starts writing its result. True when the write holds the
// call's place among the busy ones until it ends: a result the relay does
// not take counts like a call still running, as it did when the call thread
// waited for the write.
bool RunJob(const Serving& s, Job& job) {
  runner::Outcome out = s.execute(job.ctx, job.call.tool, job.call.args);
  // The call stops counting before its result goes out: a relay may forward
  // the next call the moment this result arrives.
  s.table->Remove(job.id, job.serial);
  job.cancel();
  // Once the agent is stopping, the relay gets the closing handshake and no
  // more results; once serving has ended, the connection gets none either.
  // A cancelled call's result still goes out; the relay drops it.
  if (s.run_ctx->Done() || s.send_ctx->Done()) return false;
  std::string text = proto::EncodeResult(
      job.id, proto::Result{std::move(out.text), out.is_error});
  // The thread goes on to the next call instead of waiting for the write.
  s.conn.WriteThen(std::move(text), [table = s.table] {
    std::lock_guard lk(table->mu);
    --table->busy;
  });
  return true;
}

// A call thread: runs its first job, then the jobs handed to it while it is
// idle, until it has waited too long or serving ends.
void CallThread(Serving s, Job job) {
  CallTable& t = *s.table;
  Slot slot;
  for (;;) {
    bool writing = RunJob(s, job);
    job = Job{};  // the call's arguments and context go before the wait
    std::unique_lock lk(t.mu);
    if (!writing) --t.busy;
    if (!t.closing) {
      t.idle.push_back(&slot);
      slot.cv.wait_for(lk, kIdleCallThread,
                       [&] { return slot.job || t.closing; });
    }
    if (!slot.job) {
      std::erase(t.idle, &slot);
      if (--t.threads == 0) t.all_done.notify_all();
      return;
    }
    // The reader counted the call busy when it handed it over.
    job = std::move(*slot.job);
    slot.job.reset();
  }
}

// The quick calls' thread: runs the queued quick calls in order until it has
// waited too long for the next or serving ends. Calls queued when serving
// ends still run: they are cancelled by then and end at once.
void QuickThread(Serving s) {
  CallTable& t = *s.table;
  std::unique_lock lk(t.mu);
  for (;;) {
    if (t.quick.empty() && !t.closing) {
      const auto give_up = std::chrono::steady_clock::now() + kIdleCallThread;
      do {
        const auto left = give_up - std::chrono::steady_clock::now();
        if (left <= left.zero()) break;
        t.quick_ready.WaitFor(lk, left);
      } while (t.quick.empty() && !t.closing);
    }
    if (t.quick.empty()) {
      t.quick_thread = false;
      if (--t.threads == 0) t.all_done.notify_all();
      return;
    }
    Job job = std::move(t.quick.front());
    t.quick.pop_front();
    lk.unlock();
    bool writing = RunJob(s, job);
    job = Job{};
    lk.lock();
    if (!writing) --t.busy;
  }
}

// Prints the relay's notices on a thread of its own. The console waits while
// an approval prompt is open, for as long as the person reads; the reader
// must go on reading meanwhile (it answers the relay's pings). What does not
// fit the queue is counted and reported once the console is free.
class NoticePrinter {
 public:
  explicit NoticePrinter(const LogFunc& log) : log_(log) {
    if (log_) thread_ = std::thread([this] { Loop(); });
  }
  // Prints what is still queued, then stops.
  ~NoticePrinter() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  NoticePrinter(const NoticePrinter&) = delete;
  NoticePrinter& operator=(const NoticePrinter&) = delete;

  // Never waits for the console.
  void Add(std::string text) {
    if (!log_) return;
    {
      std::lock_guard lk(mu_);
      if (queue_.size() >= size_t(kMaxQueuedNotices)) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(text));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return !queue_.empty() || dropped_ || closing_; });
      std::string text;
      if (!queue_.empty()) {
        text = std::move(queue_.front());
        queue_.pop_front();
      } else if (dropped_) {
        text = Fill(kNoticesDropped, {std::to_string(dropped_)});
        dropped_ = 0;
      } else {
        return;
      }
      lk.unlock();
      log_(text);
      lk.lock();
    }
  }

  const LogFunc& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  int dropped_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace

Failure serve(const ContextPtr& run_ctx, Conn& conn, runner::Engine& engine,
              std::atomic<int64_t>& last_activity, const LogFunc& log) {
  ExecuteFunc execute = [&engine](const ContextPtr& ctx,
                                  const std::string& tool,
                                  const json::Ordered& args) {
    return engine.Execute(ctx, tool, args);
  };
  return serve(run_ctx, conn, execute, last_activity, log);
}

Failure serve(const ContextPtr& run_ctx, Conn& conn, const ExecuteFunc& execute,
              std::atomic<int64_t>& last_activity, const LogFunc& log) {
  // Reads and result sends live as long as the connection is served, not as
  // long as the run: results must not go out once serving has ended, and the
  // read must outlast the run context so the closing handshake completes.
  auto [send_ctx, end_sending] = Context::WithCancel(Context::Background());
  auto table = std::make_shared<CallTable>();
  const Serving serving{table, conn, execute, run_ctx, send_ctx};
  NoticePrinter notices(log);

  std::thread closer([&run_ctx, &conn, send_ctx = send_ctx] {
    auto [either, wake] = Context::WithCancel(run_ctx);
    auto reg = send_ctx->OnDone(wake);
    either->Wait();
    if (run_ctx->Done()) (void)conn.Close(net::kCloseNormal, kClosingReason);
  });

  // Both run on the connection's I/O thread when it has one: never block.
  Failure reason;
  auto on_call = [&](std::string id, proto::Call call) -> bool {
    last_activity.store(ActivityNow());
    const runner::ToolEntry* tool = runner::FindTool(call.tool);
    const bool quick = tool != nullptr && tool->quick;
    Job job;
    bool refused = false, start_thread = false, wake_quick = false;
    {
      std::lock_guard lk(table->mu);
      // Threads of cancelled calls may still be finishing; their number is
      // bounded too, so that no relay can make threads without end.
      if (id.empty() || table->in_flight.contains(id) ||
          table->in_flight.size() >= size_t(proto::kMaxCallsInFlight) ||
          table->busy >= kMaxCallThreads) {
        refused = true;
      } else {
        std::tie(job.ctx, job.cancel) = Context::WithCancel(run_ctx);
        job.serial = ++table->serial;
        job.id = std::move(id);
        job.call = std::move(call);
        table->in_flight.emplace(job.id,
                                 CallTable::Entry{job.serial, job.cancel});
        ++table->busy;
        if (quick) {
          const bool was_empty = table->quick.empty();
          table->quick.push_back(std::move(job));
          if (!table->quick_thread) {
            table->quick_thread = true;
            ++table->threads;
            start_thread = true;
          } else {
            wake_quick = was_empty;
          }
        } else if (!table->idle.empty()) {
          // Under the lock: the slot lives only while its thread waits.
          Slot* slot = table->idle.back();
          table->idle.pop_back();
          slot->job = std::move(job);
          slot->cv.notify_one();
        } else {
          ++table->threads;
          start_thread = true;
        }
      }
    }
    if (refused) {
      reason = Failure{kBadCallId};
      return false;
    }
    // Woken after the lock is let go: woken under it, the thread would
    // only block again at once on the lock the reader still holds.
    if (wake_quick) table->quick_ready.Ring();
    if (!start_thread) return true;
    if (quick) {
      try {
        std::thread(QuickThread, serving).detach();
      } catch (const std::system_error& e) {
        std::deque<Job> queued;
        {
          std::lock_guard lk(table->mu);
          queued.swap(table->quick);
          table->busy -= static_cast<int>(queued.size());
          table->quick_thread = false;
          if (--table->threads == 0) table->all_done.notify_all();
        }
        for (Job& q : queued) {
          table->Remove(q.id, q.serial);
          q.cancel();
        }
        reason = Failure{e.what()};
        return false;
      }
      return true;
    }
    const std::string job_id = job.id;
    const uint64_t serial = job.serial;
    const CancelFunc cancel_call = job.cancel;
    try {
      std::thread(CallThread, serving, std::move(job)).detach();
    } catch (const std::system_error& e) {
      table->Remove(job_id, serial);
      cancel_call();
      {
        std::lock_guard lk(table->mu);
        --table->busy;
        if (--table->threads == 0) table->all_done.notify_all();
      }
      reason = Failure{e.what()};
      return false;
    }
    return true;
  };
  auto handle = [&](StatusOr<proto::Envelope> env) -> bool {
    if (!env) {
      reason = std::move(env.error());
      return false;
    }
    if (env->type == proto::kCall) {
      proto::Call call;
      if (auto st = proto::FromJson(std::move(env->body), call); !st) {
        last_activity.store(ActivityNow());
        reason = Failure{kBadCall + st.error().message};
        return false;
      }
      return on_call(std::move(env->id), std::move(call));
    }
    if (env->type == proto::kCancel) {
      if (auto cancel = table->Take(env->id)) cancel();
    } else if (env->type == proto::kNotice) {
      proto::Notice notice;
      if (env->Decode(notice)) notices.Add(std::move(notice.text));
    } else {
      reason = Failure{kUnsupported + env->type};
      return false;
    }
    return true;
  };
  conn.ReadEach(send_ctx, handle, on_call);

  end_sending();
  for (auto& cancel : table->TakeAll()) cancel();
  table->EndThreads();
  closer.join();
  return reason;
}

}  // namespace tarvo::agent
