#include "runner/handlers.h"

namespace tarvo::runner {

StatusOr<ToolValue> ExecTool(Session&, const ContextPtr&, std::string_view tool,
                             const json::Ordered&) {
  return std::unexpected(NotAvailable(tool));
}

}  // namespace tarvo::runner
