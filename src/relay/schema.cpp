#include "relay/schema.h"

#include <string>

#include "relay/instructions.h"

namespace tarvo::relay {
namespace {

using json::Ordered;

constexpr const char* kMachineDescription =
    "目标机器的会话码，由用户在对话中提供，形如 ";

}  // namespace

StatusOr<Ordered> InputSchema(std::span<const proto::FieldSpec> fields) {
  Ordered props = Ordered::object();
  Ordered required = Ordered::array();
  Ordered machine = Ordered::object();
  machine["type"] = "string";
  machine["description"] = std::string(kMachineDescription) + kExampleCode;
  props["machine"] = std::move(machine);
  required.push_back("machine");
  for (const auto& f : fields) {
    std::string key(f.key);
    if (key.empty()) return Fail("empty member name");
    if (props.contains(key))
      return Fail("duplicate member " + json::Quote(key));
    Ordered p = Ordered::object();
    switch (f.type) {
      case proto::FieldType::kString:
        p["type"] = "string";
        break;
      case proto::FieldType::kInteger:
        p["type"] = "integer";
        break;
      case proto::FieldType::kBoolean:
        p["type"] = "boolean";
        break;
      case proto::FieldType::kNullableInteger:
        p["type"] = Ordered::array({"null", "integer"});
        break;
      default:
        return Fail("unsupported type of member " + json::Quote(key));
    }
    p["description"] = std::string(f.description);
    props[key] = std::move(p);
    if (f.required) required.push_back(key);
  }
  Ordered schema = Ordered::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace tarvo::relay
