#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarvo::cmd {

inline constexpr const char* kVersion = "v0.1.0";
inline constexpr const char* kLeftoverArgs = "存在未识别的位置参数";

// Runs the role chosen by args[0] and returns the process's exit status,
// having printed the "tarvo：" error line on failure.
int Main(const std::vector<std::string>& args);

// Roles. A help request counts as success.
Status RunAgent(const ContextPtr& signal_ctx, const std::vector<std::string>& args);
Status RunRelay(const ContextPtr& signal_ctx, const std::vector<std::string>& args);
Status RunHealthcheck(const std::vector<std::string>& args);

}  // namespace tarvo::cmd
