#include "tarvo/run.h"

namespace tarvo::cmd {
Status RunAgent(const ContextPtr&, const std::vector<std::string>&) {
  return Fail("agent role not available yet");
}
}  // namespace tarvo::cmd
