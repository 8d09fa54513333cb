#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "runner/fs.h"
#include "runner/job.h"
#include "runner/process.h"

namespace tarvo::runner {

// Authorization modes.
inline constexpr const char* kModeAuto = "auto";
inline constexpr const char* kModeApprove = "approve";
inline constexpr const char* kModeReadOnly = "read-only";

struct Config {
  std::string cwd;   // empty: the process's current directory
  std::string mode;  // empty: "auto"
  std::optional<Clock::time_point> expires;  // end of the session, if limited
  // Asks the person at the machine; ok means approved. May be empty.
  std::function<Status(const ContextPtr&, const std::string&)> approve;
  // Prints one block of text on the console. May be empty.
  std::function<void(const std::string&)> log;
  // Prints text from outside (the AI's arguments, a call's result) below a
  // heading of our own, marked so that it cannot pass for the console's own
  // lines. May be empty: log then gets heading and text as one block.
  std::function<void(std::string_view heading, std::string_view text)> quote;
  // Prints a chunk of a running command's output, marked the same way. May
  // be empty: log then gets it.
  std::function<void(std::string_view chunk)> output;
  // Appends bytes to the audit log. May be empty.
  std::function<Status(std::string_view)> audit;
  // The operating system's processes and files; null: the platform's own.
  ProcessEnv* processes = nullptr;
  FileEnv* files = nullptr;
};

// What a tool handler returns: a text given to the AI unchanged, or a record
// encoded as compact JSON with sorted keys.
using ToolValue = std::variant<std::string, json::Json>;

// What the tool handlers of one engine share: the configuration, the path
// rule, the authorization step, the log, the file gate, and the engine's own
// context with the count of work still running. Handlers see only this, not
// the engine that dispatches to them.
class Session {
 public:
  // Checks config (mode, approval function, working directory), makes the
  // working directory absolute and clean, and the session's context a
  // cancellable child of parent.
  static StatusOr<std::unique_ptr<Session>> New(const ContextPtr& parent,
                                                Config config);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Config& config() const { return config_; }
  ProcessEnv& processes() const { return *config_.processes; }
  FileEnv& files() const { return *config_.files; }

  // Background jobs run under this context, not under any call's, so they
  // outlive their call and end when the session closes.
  const ContextPtr& ctx() const { return ctx_; }

  // Absolute, cleaned path for a path argument: "" is the working directory,
  // "~" and "~/..." are under the home directory, relative paths are joined
  // to the working directory.
  std::string path(std::string_view p) const;

  // path() for a path or folder argument from the AI. A NUL byte is refused:
  // the system would take it for the end of the path and act on a shorter
  // one than the person at the machine was shown.
  StatusOr<std::string> argPath(std::string_view p) const;

  // Ok when the operation may run under the session's mode; in approve mode
  // asks the person at the machine, one prompt at a time.
  Status authorize(const ContextPtr& ctx, bool read_only,
                   const std::string& description);

  void log(const std::string& text) const;
  void quote(std::string_view heading, std::string_view text) const;
  void output(std::string_view chunk) const;
  // Whether anything prints command output at all.
  bool echoes() const { return config_.output || config_.log; }

  // Held by a file change for its whole duration, approval included; always
  // taken before the approval gate.
  Gate& fileGate() { return file_gate_; }

  // Counts one piece of work (a call, a job) that Close waits for; false,
  // counting nothing, once Close has begun.
  bool Enter();
  void Leave() { wg_.Done(); }

  // The job table shares the lock of the closed flag, so that no job starts
  // once Close has begun. The *Locked calls expect that lock held.
  using JobTable = std::map<std::string, std::shared_ptr<Job>, std::less<>>;
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  bool closedLocked() const { return closed_; }
  JobTable& jobsLocked() { return jobs_; }
  void EnterLocked() { wg_.Add(); }

  // Refuses new work, cancels the session's context, waits for the work
  // counted by Enter and ends what commands left behind. Safe to call more
  // than once.
  void Close();

 private:
  Session(Config config, ContextPtr ctx, CancelFunc cancel);

  Config config_;
  ContextPtr ctx_;
  CancelFunc cancel_;  // cancels ctx_
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  JobTable jobs_;        // guarded by mu_
  WaitGroup wg_;
  Gate file_gate_;
  Gate approval_gate_;
};

}  // namespace tarvo::runner
