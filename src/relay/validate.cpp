#include "relay/validate.h"

#include <cmath>
#include <string_view>

namespace tarvo::relay {
namespace {

using json::Ordered;

// Values quoted in validation messages are cut to this many bytes.
constexpr size_t kShowLimit = 64;

bool IsIntegral(const Ordered& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

// The JSON Schema type name of a value ("integer" for integral numbers).
std::string_view TypeName(const Ordered& v) {
  switch (v.type()) {
    case Ordered::value_t::null:
      return "null";
    case Ordered::value_t::boolean:
      return "boolean";
    case Ordered::value_t::object:
      return "object";
    case Ordered::value_t::array:
      return "array";
    case Ordered::value_t::string:
      return "string";
    default:
      return IsIntegral(v) ? "integer" : "number";
  }
}

bool MatchesType(const Ordered& v, std::string_view want) {
  if (want == "integer") return v.is_number() && IsIntegral(v);
  if (want == "number") return v.is_number();
  return TypeName(v) == want;
}

bool Matches(const Ordered& v, const Ordered& type) {
  if (type.is_string())
    return MatchesType(v, type.get_ref<const std::string&>());
  if (type.is_array()) {
    for (const auto& t : type)
      if (t.is_string() && MatchesType(v, t.get_ref<const std::string&>()))
        return true;
    return false;
  }
  return true;  // no type constraint
}

std::string Want(const Ordered& type) {
  if (type.is_array()) return "one of " + json::Write(type);
  return json::Write(type);
}

// A value as JSON text, cut short on a character boundary.
std::string Show(const Ordered& v) {
  std::string s = json::Write(v);
  if (s.size() <= kShowLimit) return s;
  size_t n = kShowLimit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s + "…";
}

}  // namespace

std::optional<std::string> ValidateArguments(const Ordered& schema,
                                             const Ordered& args) {
  auto type = schema.find("type");
  if (type != schema.end() && !Matches(args, *type))
    return "type: " + Show(args) + " has type " + json::Quote(TypeName(args)) +
           ", want " + Want(*type);
  if (!args.is_object()) return std::nullopt;

  // The lists of a violation are only built for its message.
  Ordered missing;
  if (auto req = schema.find("required");
      req != schema.end() && req->is_array())
    for (const auto& r : *req)
      if (r.is_string() && !args.contains(r.get_ref<const std::string&>()))
        missing.push_back(r);
  if (!missing.is_null()) return "missing properties: " + json::Write(missing);

  static const Ordered kNoProps = Ordered::object();
  auto props_it = schema.find("properties");
  const Ordered& props =
      props_it != schema.end() && props_it->is_object() ? *props_it : kNoProps;
  for (const auto& [key, prop] : props.items()) {
    auto v = args.find(key);
    if (v == args.end() || !prop.is_object()) continue;
    auto t = prop.find("type");
    if (t != prop.end() && !Matches(*v, *t))
      return "property " + json::Quote(key) + ": type: " + Show(*v) +
             " has type " + json::Quote(TypeName(*v)) + ", want " + Want(*t);
  }

  auto extra_it = schema.find("additionalProperties");
  if (extra_it != schema.end() && extra_it->is_boolean() &&
      !extra_it->get<bool>()) {
    Ordered extra;
    for (const auto& [key, v] : args.items())
      if (!props.contains(key)) extra.push_back(key);
    if (!extra.is_null())
      return "unexpected additional properties " + json::Write(extra);
  }
  return std::nullopt;
}

}  // namespace tarvo::relay
