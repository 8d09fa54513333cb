#pragma once

// Member access shared by the wire records and the tool arguments. Internal
// to the proto module.

#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace tarvo::proto::fields {

// The JSON kind of a value, as named in decoding errors.
inline const char* KindOf(const json::Ordered& v) {
  switch (v.type()) {
    case json::Ordered::value_t::null:
      return "null";
    case json::Ordered::value_t::boolean:
      return "bool";
    case json::Ordered::value_t::number_integer:
    case json::Ordered::value_t::number_unsigned:
    case json::Ordered::value_t::number_float:
      return "number";
    case json::Ordered::value_t::string:
      return "string";
    case json::Ordered::value_t::array:
      return "array";
    case json::Ordered::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// The member `key` of an object, or nullptr when it is absent or JSON null
// (both read as "not given").
inline const json::Ordered* Member(const json::Ordered& obj,
                                   std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

enum class IntIssue { kNone, kNotNumber, kNotIntegral, kOutOfRange };

// A JSON number with an integral value within int64. Integral values written
// with a fraction or exponent (2.0, 1e3) count: JSON Schema calls them
// integers too, so a schema-checked argument must not fail here.
inline IntIssue ToInt64(const json::Ordered& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return IntIssue::kOutOfRange;
    out = static_cast<int64_t>(u);
    return IntIssue::kNone;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return IntIssue::kNone;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return IntIssue::kNotIntegral;
    // 2^63 is exactly representable; everything below it fits.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return IntIssue::kOutOfRange;
    }
    out = static_cast<int64_t>(d);
    return IntIssue::kNone;
  }
  return IntIssue::kNotNumber;
}

}  // namespace tarvo::proto::fields
