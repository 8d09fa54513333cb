#include "tarvo/run.h"

namespace tarvo::cmd {
Status RunRelay(const ContextPtr&, const std::vector<std::string>&) {
  return Fail("relay role not available yet");
}
Status RunHealthcheck(const std::vector<std::string>&) {
  return Fail("healthcheck role not available yet");
}
}  // namespace tarvo::cmd
