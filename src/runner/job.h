#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "runner/output.h"

namespace tarvo::runner {

// A command running in the background, owned by the session's job table.
struct Job {
  std::string id;
  // The job's output; closed once the job has ended and exit, err and
  // finished are set, so that a reader sees those only after Closed().
  OutputBuffer output;
  CancelFunc cancel;  // ends the job's context: kills its tree
  std::mutex mu;      // one poll at a time; guards cursor
  int64_t cursor = 0;
  int64_t exit = -1;
  std::string err;
  SteadyClock::time_point finished;
};

}  // namespace tarvo::runner
