#pragma once

// The one place where the MCP fuzz target meets the relay's MCP server, so a
// change of the server's interface is absorbed here.

#include <string>
#include <utility>
#include <vector>

namespace tarvo::fuzz {

struct McpExchange {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Serves one POST /mcp carrying `body` and `headers`, on a server whose tool
// calls are answered at once with the call's tool, machine and arguments.
// quick_calls false: on a server that reads every body the general way.
// Exceptions from the server propagate.
McpExchange ServeMcp(
    std::string body,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    bool quick_calls = true);

}  // namespace tarvo::fuzz
