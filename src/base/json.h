#pragma once

#include <cstddef>
#include <cstdint>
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
// A string as a JSON string literal, escaped as Write escapes.
std::string Quote(std::string_view s);
// The same literal appended to `out`.
void AppendString(std::string& out, std::string_view s);
// The length of the JSON string literal at the start of `text`, quotes
// included, when it is exactly what AppendString writes for its value;
// otherwise 0. Such a literal can be passed on as it stands.
size_t WrittenStringLength(std::string_view text);
// The same text appended to `out`.
void Append(std::string& out, const Json& v);
void Append(std::string& out, const Ordered& v);

// Bounds on what one parsed text may hold. The defaults are far beyond any
// real message and keep a parsed tree from costing many times its bytes: every
// value (keys included) costs a few dozen bytes on top of its text, and
// copying or comparing a tree recurses once per level.
inline constexpr size_t kMaxDepth = 128;
inline constexpr size_t kMaxValues = 10000;
struct ParseLimits {
  size_t max_depth = kMaxDepth;    // nested arrays and objects
  size_t max_values = kMaxValues;  // values and member names
};
// For text of our own making only.
inline constexpr ParseLimits kNoLimits{SIZE_MAX, SIZE_MAX};

// Parses one JSON text (surrounding white space allowed). Never throws and
// never recurses; text beyond the limits fails with a message naming the
// limit.
StatusOr<Json> Parse(std::string_view text, const ParseLimits& limits = {});
StatusOr<Ordered> ParseOrdered(std::string_view text,
                               const ParseLimits& limits = {});

}  // namespace tarvo::json
