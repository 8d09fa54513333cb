#include "tarvo/run.h"

// Roles that are not built yet say so instead of pretending to run.
namespace tarvo::cmd {
Status RunAgent(const ContextPtr&, const std::vector<std::string>&) {
  return Fail("agent role not available yet");
}
Status RunRelay(const ContextPtr&, const std::vector<std::string>&) {
  return Fail("relay role not available yet");
}
Status RunHealthcheck(const std::vector<std::string>&) {
  return Fail("healthcheck role not available yet");
}
}  // namespace tarvo::cmd
