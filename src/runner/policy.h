#pragma once

#include <string_view>

namespace tarvo::runner {

// True when command, as the AI sent it, is on the read-only allow-list: one
// simple statement of plain words (bash syntax) whose first word and further
// words fit the rules of the platform. os_name "windows" selects the
// PowerShell rules, any other name the POSIX rules; under the PowerShell
// rules PowerShell must read the same words as bash, and a path that reaches
// another machine (UNC, device or provider path) is not read-only. Pure: no
// state, no errors; whatever cannot be read with certainty is not read-only.
bool ReadOnlyCommand(std::string_view command, std::string_view os_name);

}  // namespace tarvo::runner
