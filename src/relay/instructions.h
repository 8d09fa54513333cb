#pragma once

#include <string>

namespace tarvo::relay {

// How a session code looks, as the instructions and the machine argument's
// description show it.
inline constexpr const char* kExampleCode = "H5NB-3TVC-J6RE-Y2GP";

// The text handed to clients in the initialize result.
std::string Instructions();

}  // namespace tarvo::relay
