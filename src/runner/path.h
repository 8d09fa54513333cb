#pragma once

#include <string>
#include <string_view>

// Lexical path handling by the rules of this platform: nothing is looked up
// on disk and no link is followed.
namespace tarvo::runner {

bool IsAbsPath(std::string_view p);

// Lexical clean: repeated separators collapsed, "." dropped, ".." resolved
// against the element before it, never above the root. "" gives ".".
std::string CleanPath(std::string_view p);

// CleanPath(a + "/" + b); an empty side is left out.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace tarvo::runner
