#include "runner/handlers.h"

namespace tarvo::runner {

StatusOr<ToolValue> StartTool(Session&, const ContextPtr&,
                              std::string_view tool, const json::Ordered&) {
  return std::unexpected(NotAvailable(tool));
}

StatusOr<ToolValue> PollTool(Session&, const ContextPtr&, std::string_view tool,
                             const json::Ordered&) {
  return std::unexpected(NotAvailable(tool));
}

StatusOr<ToolValue> KillTool(Session&, const ContextPtr&, std::string_view tool,
                             const json::Ordered&) {
  return std::unexpected(NotAvailable(tool));
}

}  // namespace tarvo::runner
