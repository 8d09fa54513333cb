#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo::json {

// Records whose keys come out in ascending byte order (tool results, audit).
using Json = nlohmann::json;
// Values that keep their members in insertion order (wire records, MCP).
using Ordered = nlohmann::ordered_json;

// Compact JSON text. Inside strings "<", ">", "&", U+2028 and U+2029 are
// written as \u003c \u003e \u0026 \u2028 \u2029, and bytes that are not valid
// UTF-8 become U+FFFD. Works for any nesting depth (no recursion).
std::string Write(const Json& v);
std::string Write(const Ordered& v);

// Parses one JSON text (surrounding white space allowed). Never throws.
Result<Json> Parse(std::string_view text);
Result<Ordered> ParseOrdered(std::string_view text);

}  // namespace tarvo::json
