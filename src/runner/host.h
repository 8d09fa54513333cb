#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the machine and the account tell about themselves.
namespace tarvo::runner {

// Names as in the download names of the platform executables.
#if defined(__APPLE__)
inline constexpr const char* kBuildOS = "darwin";
#elif defined(_WIN32)
inline constexpr const char* kBuildOS = "windows";
#else
inline constexpr const char* kBuildOS = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kBuildArch = "arm64";
#else
#error "unsupported processor architecture"
#endif

// The executable of that name on PATH ("" when none is found). A name holding
// a slash is checked as it stands. Relative PATH entries are skipped, so a
// program in the current directory is never picked by accident.
std::string LookPath(std::string_view name);

// Program path of the platform shell: bash, or sh where bash is missing;
// the bare name when it is not on PATH.
std::string ShellProgram();

// $HOME, else the account's home directory; nullopt when neither is known.
std::optional<std::string> HomeDir();

// The user's cache folder: $XDG_CACHE_HOME when absolute, else ~/.cache;
// Library/Caches in the home folder on macOS. nullopt when neither is known.
std::optional<std::string> UserCacheDir();

// Host name; "" when it cannot be obtained.
std::string HostName();

// Login name of the effective user, else $USER; "" when neither is known.
std::string UserName();

}  // namespace tarvo::runner
