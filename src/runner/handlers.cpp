#include "runner/handlers.h"

#include <array>

namespace tarvo::runner {
namespace {

// Adding a tool: its argument record and catalogue entry in proto, one
// handler file here (declared in handlers.h), and one row below.
constexpr std::array kTools = {
    ToolEntry{"exec", false, ExecTool},
    ToolEntry{"start", false, StartTool},
    ToolEntry{"poll", true, PollTool},
    ToolEntry{"kill", false, KillTool},
    ToolEntry{"read_file", true, ReadFileTool},
    ToolEntry{"write_file", false, ChangeFileTool},
    ToolEntry{"edit_file", false, ChangeFileTool},
    ToolEntry{"sysinfo", true, SysinfoTool, true},
};

}  // namespace

std::span<const ToolEntry> ToolTable() { return kTools; }

const ToolEntry* FindTool(std::string_view name) {
  for (const ToolEntry& t : kTools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace tarvo::runner
