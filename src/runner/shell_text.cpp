#include "runner/shell_text.h"

namespace tarvo::runner {
namespace {

constexpr std::string_view kScriptPrefix =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
    "$OutputEncoding = [Console]::OutputEncoding; "
    "$ErrorActionPreference = 'Stop'; ";
// The command runs as one script block inside the try, so $? and
// $LASTEXITCODE right after it describe the command as a whole.
constexpr std::string_view kScriptOpen = "try { & { ";
constexpr std::string_view kScriptSuffix =
    " }; if ($null -ne $LASTEXITCODE) { exit $LASTEXITCODE }; "
    "if (-not $?) { exit 1 } } "
    "catch { [Console]::Error.WriteLine($_.ToString()); exit 1 }";

}  // namespace

std::string PowerShellScript(std::string_view command) {
  std::string s;
  s.reserve(kScriptPrefix.size() + kScriptOpen.size() + command.size() +
            kScriptSuffix.size());
  s += kScriptPrefix;
  s += kScriptOpen;
  s += command;
  s += kScriptSuffix;
  return s;
}

std::vector<std::string> PowerShellArgs(std::string_view command) {
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
          PowerShellScript(command)};
}

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (enclose) out += '"';
  size_t backslashes = 0;  // the run directly before the current character
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // A quote ends a backslash run's literal reading: double the run and
      // escape the quote itself.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (enclose) {
    // A run at the end would otherwise escape the closing quote.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string WindowsCommandLine(std::string_view program,
                               std::span<const std::string> args) {
  std::string line = QuoteWindowsArg(program);
  for (const std::string& a : args) {
    line += ' ';
    line += QuoteWindowsArg(a);
  }
  return line;
}

}  // namespace tarvo::runner
