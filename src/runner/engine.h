#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/session.h"

namespace tarvo::runner {

struct Outcome {
  std::string text;
  bool is_error = false;
};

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

  const Config& config() const { return session_->config(); }

 private:
  explicit Engine(std::unique_ptr<Session> session);

  StatusOr<ToolValue> execute(const ContextPtr& ctx, const std::string& tool,
                              const json::Ordered& args);
  void WriteAudit(Clock::time_point start, Clock::duration elapsed,
                  const std::string& tool, const Outcome& out);

  std::unique_ptr<Session> session_;
  std::mutex audit_mu_;  // keeps each audit line whole
};

}  // namespace tarvo::runner
