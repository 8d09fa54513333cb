#include "runner/handlers.h"

namespace tarvo::runner {

StatusOr<ToolValue> ReadFileTool(Session&, const ContextPtr&,
                                 std::string_view tool, const json::Ordered&) {
  return std::unexpected(NotAvailable(tool));
}

StatusOr<ToolValue> ChangeFileTool(Session&, const ContextPtr&,
                                   std::string_view tool,
                                   const json::Ordered&) {
  return std::unexpected(NotAvailable(tool));
}

}  // namespace tarvo::runner
