#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "proto/wire.h"

namespace tarvo::runner {
class Engine;
}

namespace tarvo::agent {

using LogFunc = std::function<void(const std::string&)>;
using WelcomeFunc = std::function<void(const proto::Welcome&)>;

// The agent link: the relay to keep connected to and the session's limits.
struct Config {
  std::string relay;  // as the user gave it
  Duration idle{0};   // 0: no idle time-out; negative is invalid
  std::optional<Clock::time_point> expires;  // end of the session, if limited
  LogFunc log;                               // console output; may be empty
  WelcomeFunc welcome;  // after every successful handshake; may be empty
};

// Keeps the agent connected to the relay and serves calls through the engine
// until ctx ends (no error), the session ends by idleness or its time limit
// (no error), the relay refuses the session for good, or reconnecting fails
// for the whole grace window.
Status Run(const ContextPtr& ctx, runner::Engine& engine, const Config& cfg);

}  // namespace tarvo::agent
