#pragma once

// Nearly every POST to /mcp is one plain tools/call. Parsing it into a full
// tree, routing that tree and taking it apart again was the largest part of
// the relay's own work per call; this reads that one form straight into what
// the call keeps.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarvo::relay {

// A single JSON-RPC request {"jsonrpc":"2.0","id":…,"method":"tools/call",
// "params":{"name":…,"arguments":{…}}}: every member once, no others (so no
// _meta: it is served the legacy way), an integer or string id, and
// arguments whose values are strings, integers, booleans or null. For such a
// text the general reader would arrive at the same id, name and arguments,
// so the answer is the same.
struct QuickCall {
  json::Ordered id;
  std::string name;
  json::Ordered arguments;  // an object, members in the order written
};

// Nothing when the text is anything else (then it takes the general way).
std::optional<QuickCall> ReadQuickCall(std::string_view body);

}  // namespace tarvo::relay
