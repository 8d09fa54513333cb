#pragma once

#include <span>

#include "base/error.h"
#include "base/json.h"
#include "proto/tools.h"

namespace tarvo::relay {

// The published input schema of a tool: `machine` first, then the record's
// fields in order; fails on a record that cannot be published.
StatusOr<json::Ordered> InputSchema(std::span<const proto::FieldSpec> fields);

}  // namespace tarvo::relay
