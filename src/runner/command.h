#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "runner/process.h"
#include "runner/session.h"

// What exec and start share: the command's authorization, the shell that runs
// it, and one run of it with its output read as it comes.
namespace tarvo::runner {

// Ok when the command may run: it is not blank and at most 64 KiB, its
// description ("工作目录：...\n命令：...") has been logged, and the session's
// mode allows it (read-only commands run in every mode).
Status authorizeCommand(Session& session, const ContextPtr& ctx,
                        std::string_view command, std::string_view cwd);

// bash -c command (sh where bash is missing).
ProcessDesc shellCommand(std::string_view command);

// One started command. Its standard output and standard error are one pipe;
// a reader thread hands each chunk to the sink as it arrives.
class CommandRun {
 public:
  using Sink = std::function<void(std::string_view)>;

  // How long output may still come once the shell has exited.
  static constexpr std::chrono::seconds kWaitDelay{2};

  // Starts desc (its output_fd is set here) bound to ctx: when ctx ends, the
  // tree is killed. Fails with nothing left running.
  static StatusOr<std::unique_ptr<CommandRun>> Start(ProcessEnv& env,
                                                     const ContextPtr& ctx,
                                                     ProcessDesc desc,
                                                     Sink sink);
  ~CommandRun();
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

  // Waits for the shell, then for the end of its output (at most kWaitDelay
  // more), kills what is left of the tree and returns how the shell ended.
  // Every chunk has reached the sink when it returns. Call once.
  ExitInfo Wait();

 private:
  CommandRun(std::unique_ptr<Process> process, ContextPtr ctx, int read_fd,
             int stop_fd, int stop_write_fd, Sink sink);
  void Read();
  // Drains what the pipe holds and ends the reader.
  void StopReader();

  std::unique_ptr<Process> process_;
  ContextPtr ctx_;
  const int read_fd_;
  const int stop_fd_;  // readable once the reader is to stop
  int stop_write_fd_;
  Sink sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool eof_ = false;  // guarded by mu_
  std::thread reader_;
};

}  // namespace tarvo::runner
