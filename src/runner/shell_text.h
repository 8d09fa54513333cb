#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Texts for running a command through PowerShell on Windows. Pure text, so
// they are built and tested on every platform.
namespace tarvo::runner {

// The script PowerShell runs for command: UTF-8 in and out, every error
// stops it, and its exit status is the last native program's status, else 1
// when the last statement failed, else 0. A stopping error is written as
// one line to standard error.
std::string PowerShellScript(std::string_view command);

// PowerShell's argument list (program name excluded) for running command.
std::vector<std::string> PowerShellArgs(std::string_view command);

// arg written for a Windows command line so that CommandLineToArgvW gives
// it back unchanged.
std::string QuoteWindowsArg(std::string_view arg);

// The Windows command line for a program name followed by its arguments:
// each quoted as above, separated by single spaces.
std::string WindowsCommandLine(std::string_view program,
                               std::span<const std::string> args);

}  // namespace tarvo::runner
