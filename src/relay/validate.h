#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace tarvo::relay {

// Checks tool arguments against an input schema of the shape InputSchema
// builds. Returns the description of the first violation, nothing when valid.
std::optional<std::string> ValidateArguments(const json::Ordered& schema,
                                             const json::Ordered& args);

}  // namespace tarvo::relay
