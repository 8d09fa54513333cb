#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/session.h"

// The engine's tool table and the handlers it points to, one file per tool
// (or per family of tools sharing state).
namespace tarvo::runner {

// Decodes args itself; an error becomes the call's result text. tool is the
// row's name, for a handler that serves more than one row.
using Handler = StatusOr<ToolValue> (*)(Session& session, const ContextPtr& ctx,
                                        std::string_view tool,
                                        const json::Ordered& args);

struct ToolEntry {
  std::string_view name;
  // Runs in every mode without asking; such a handler never calls
  // authorize. Agrees with the read-only hint published in the catalogue.
  bool read_only;
  Handler handler;
  // Bounded work that waits on no process, file content or timer of its
  // own: such calls share one call thread in turn instead of a thread each.
  bool quick = false;
};

// Every tool the engine answers, in catalogue order.
std::span<const ToolEntry> ToolTable();

// The row for an exact, case-sensitive name; nullptr when there is none.
const ToolEntry* FindTool(std::string_view name);

// The handlers, by file.
// exec.cpp
StatusOr<ToolValue> ExecTool(Session&, const ContextPtr&, std::string_view,
                             const json::Ordered&);
// jobs.cpp
StatusOr<ToolValue> StartTool(Session&, const ContextPtr&, std::string_view,
                              const json::Ordered&);
StatusOr<ToolValue> PollTool(Session&, const ContextPtr&, std::string_view,
                             const json::Ordered&);
StatusOr<ToolValue> KillTool(Session&, const ContextPtr&, std::string_view,
                             const json::Ordered&);
// files.cpp: read_file, and write_file and edit_file, which share one way
StatusOr<ToolValue> ReadFileTool(Session&, const ContextPtr&, std::string_view,
                                 const json::Ordered&);
StatusOr<ToolValue> ChangeFileTool(Session&, const ContextPtr&,
                                   std::string_view, const json::Ordered&);
// sysinfo.cpp
StatusOr<ToolValue> SysinfoTool(Session&, const ContextPtr&, std::string_view,
                                const json::Ordered&);

}  // namespace tarvo::runner
