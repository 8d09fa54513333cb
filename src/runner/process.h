#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

// The operating system's processes, behind an interface so that tests can
// put their own in place. Each platform has its file (process_posix.cpp,
// process_windows.cpp).
namespace tarvo::runner {

struct ProcessDesc {
  std::string program;  // path of the executable; PATH is not searched
  std::vector<std::string> args;  // the argument list, program name first
  std::string dir;                // working directory; "" keeps the agent's
  // "NAME=value" entries; nullopt inherits the agent's environment. Either
  // way the process also carries a marker of its own (TARVO_RUN) that its
  // descendants inherit.
  std::optional<std::vector<std::string>> env;
  // Standard output and standard error, both; -1 gives the null device.
  // Standard input is always the null device.
  int output_fd = -1;
};

// How the root process of a tree ended.
struct ExitInfo {
  int64_t code = -1;  // exit status; -1 when there is none (ended by a signal)
  std::string error;  // "" for exit status 0, else what the system reports
};

// A started process: the root of a tree that is killed as one.
class Process {
 public:
  // Kills what is left of the tree and releases the process.
  virtual ~Process() = default;
  // Blocks until the root process has ended; descendants may live on.
  virtual ExitInfo Wait() = 0;
  // Kills the process group of the tree at once, without blocking: safe
  // from a context's callback, from any thread, more than once, and after
  // Wait.
  virtual void Kill() = 0;
  // Kills the whole tree, descendants that left the process group included,
  // and returns once they are gone. Blocks; more than once is harmless.
  virtual void End() { Kill(); }
};

class ProcessEnv {
 public:
  virtual ~ProcessEnv() = default;
  // Starts desc as the root of a new process tree, killed when ctx ends. The
  // child starts with an empty signal mask, default signal dispositions and
  // no descriptors but 0, 1 and 2. Fails, with nothing left running, when
  // ctx has already ended or the start is refused.
  virtual StatusOr<std::unique_ptr<Process>> Start(const ContextPtr& ctx,
                                                   const ProcessDesc& desc) = 0;
  // Kills every process that commands left behind and the agent took in,
  // whatever it carries; for when no command runs any more (the session's
  // end). The platform's processes do this; substitutes need not.
  virtual void EndOrphans() {}
  // The platform's processes.
  static ProcessEnv& Default();
};

// The error text of a non-zero exit status: "exit status 3"; codes from
// 65536 on (crash codes on Windows) in hexadecimal, "exit status 0xc0000005".
std::string ExitStatusText(uint32_t code);

}  // namespace tarvo::runner
