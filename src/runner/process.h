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

struct ProcessSpec {
  std::string program;  // path of the executable; PATH is not searched
  std::vector<std::string> args;  // the argument list, program name first
  std::string dir;                // working directory; "" keeps the agent's
  // "NAME=value" entries; nullopt inherits the agent's environment.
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
  // Kills the whole tree. Safe from any thread, more than once, and after
  // Wait.
  virtual void Kill() = 0;
};

class ProcessEnv {
 public:
  virtual ~ProcessEnv() = default;
  // Starts spec as the root of a new process tree, killed when ctx ends. The
  // child starts with an empty signal mask, default signal dispositions and
  // no descriptors but 0, 1 and 2. Fails, with nothing left running, when
  // ctx has already ended or the start is refused.
  virtual StatusOr<std::unique_ptr<Process>> Start(const ContextPtr& ctx,
                                                   const ProcessSpec& spec) = 0;
  // The platform's processes.
  static ProcessEnv& Default();
};

// The error text of a non-zero exit status: "exit status 3"; codes from
// 65536 on (crash codes on Windows) in hexadecimal, "exit status 0xc0000005".
std::string ExitStatusText(uint32_t code);

}  // namespace tarvo::runner
