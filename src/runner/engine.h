#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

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
  // Appends bytes to the audit log. May be empty.
  std::function<Status(std::string_view)> audit;
};

struct Outcome {
  std::string text;
  bool is_error = false;
};

// What a tool handler returns: a text given to the AI unchanged, or a record
// encoded as compact JSON with sorted keys.
using ToolValue = std::variant<std::string, json::Json>;

// Executes the tool calls of one agent session.
class Engine {
 public:
  static StatusOr<std::unique_ptr<Engine>> New(const ContextPtr& ctx,
                                               Config config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one call; every failure comes back as the result text with the error
  // flag set. Safe to call from many threads at once.
  Outcome Execute(const ContextPtr& ctx, const std::string& tool,
                  const json::Ordered& args);

  // Ends the session: cancels calls in flight and background jobs and waits
  // for them. Safe to call more than once.
  void Close();

  // Absolute, cleaned path for a path argument: "" is the working directory,
  // "~" and "~/..." are under the home directory, relative paths are joined
  // to the working directory.
  std::string path(std::string_view p) const;

  // Ok when the operation may run under the session's mode; in approve mode
  // asks the person at the machine, one prompt at a time.
  Status authorize(const ContextPtr& ctx, bool read_only,
                   const std::string& description);

  void log(const std::string& text) const;

  const Config& config() const { return config_; }

  // Held by a file change for its whole duration, approval included; always
  // taken before the approval gate.
  Gate& fileGate() { return file_gate_; }

 private:
  Engine(Config config, ContextPtr ctx, CancelFunc cancel);

  StatusOr<ToolValue> execute(const ContextPtr& ctx, const std::string& tool,
                              const json::Ordered& args);
  StatusOr<ToolValue> sysinfo(const json::Ordered& args);
  void audit(Clock::time_point start, Clock::duration elapsed,
             const std::string& tool, const Outcome& out);

  Config config_;
  ContextPtr ctx_;     // the engine's own context; background jobs run under it
  CancelFunc cancel_;  // cancels ctx_
  std::mutex mu_;      // guards closed_
  bool closed_ = false;
  WaitGroup wg_;
  Gate file_gate_;
  Gate approval_gate_;
  std::mutex audit_mu_;  // keeps each audit line whole
};

}  // namespace tarvo::runner
