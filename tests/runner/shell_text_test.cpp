#include "runner/shell_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarvo::runner {
namespace {

constexpr std::string_view kPrefix =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
    "$OutputEncoding = [Console]::OutputEncoding; $ErrorActionPreference = "
    "'Stop'; try { & { ";
constexpr std::string_view kSuffix =
    " }; if ($null -ne $LASTEXITCODE) { exit $LASTEXITCODE }; if (-not $?) { "
    "exit 1 } } catch { [Console]::Error.WriteLine($_.ToString()); exit 1 }";

TEST(PowerShellScript, WrapsTheCommandUnchanged) {
  static_assert(kPrefix.size() == 147 + 10);
  static_assert(kSuffix.size() == 142);
  for (std::string_view cmd :
       {"", "Get-Date", "Get-Content -LiteralPath 'a b'; exit 3",
        "\"q\" \\ `$x }{ \r\n\xE4\xB8\xAD"}) {
    const std::string script = PowerShellScript(cmd);
    EXPECT_EQ(script,
              std::string(kPrefix) + std::string(cmd) + std::string(kSuffix));
    EXPECT_EQ(script.size(), 299 + cmd.size());
  }
  EXPECT_EQ(
      PowerShellArgs("Get-Date"),
      (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive",
                                "-Command", PowerShellScript("Get-Date")}));
}

TEST(QuoteWindowsArg, Table) {
  struct Row {
    std::string_view arg;
    std::string_view quoted;
  } rows[] = {
      {"", R"("")"},
      {"abc", "abc"},
      {"C:\\dir\\x.exe", R"(C:\dir\x.exe)"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {" ", R"(" ")"},
      {"a\"b", R"(a\"b)"},
      {"\"", R"(\")"},
      {"\"\"", R"(\"\")"},
      {"a\\\"b", R"(a\\\"b)"},
      {"a\\\\\"b", R"(a\\\\\"b)"},
      {"a\\", R"(a\)"},
      {"a\\\\", R"(a\\)"},
      {"a b\\", R"("a b\\")"},
      {"a b\\\\", R"("a b\\\\")"},
      {"a\\b c", R"("a\b c")"},
      {"a b\"", R"("a b\"")"},
      {"a \\\"b\\", R"("a \\\"b\\")"},
      {"C:\\Program Files\\", R"("C:\Program Files\\")"},
      {"\xE4\xB8\xAD \xE6\x96\x87", "\"\xE4\xB8\xAD \xE6\x96\x87\""},
      {"a\nb", "a\nb"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(QuoteWindowsArg(r.arg), r.quoted) << r.arg;
  }
}

// The rules by which CommandLineToArgvW splits a command line: the program
// name ends at its closing quote or at a blank, without escapes; then
// blanks outside quotes separate arguments, 2n backslashes before a quote
// give n backslashes and a quote that opens or closes, 2n+1 give n
// backslashes and a literal quote, other backslashes are literal, and of a
// run of quotes every third is a literal quote.
std::vector<std::string> CommandLineToArgv(std::string_view line) {
  std::vector<std::string> argv;
  size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) program += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) {
      program += line[i];
    }
  }
  argv.push_back(program);
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string cur;
  bool started = false;
  int quotes = 0;  // 1 inside quotes
  size_t backslashes = 0;
  while (i < line.size()) {
    const char c = line[i];
    if ((c == ' ' || c == '\t') && quotes == 0) {
      if (started) argv.push_back(cur);
      cur.clear();
      started = false;
      backslashes = 0;
      ++i;
      continue;
    }
    started = true;
    if (c == '\\') {
      cur += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c != '"') {
      cur += c;
      backslashes = 0;
      ++i;
      continue;
    }
    if (backslashes % 2 == 0) {
      cur.resize(cur.size() - backslashes / 2);
      ++quotes;
    } else {
      cur.resize(cur.size() - backslashes / 2 - 1);
      cur += '"';
    }
    backslashes = 0;
    for (++i; i < line.size() && line[i] == '"'; ++i) {
      if (++quotes == 3) {
        cur += '"';
        quotes = 0;
      }
    }
    if (quotes == 2) quotes = 0;
  }
  if (started) argv.push_back(cur);
  return argv;
}

TEST(WindowsCommandLine, SplitsBackIntoTheArguments) {
  // The reference itself, on lines written by hand.
  EXPECT_EQ(CommandLineToArgv(R"("C:\a b\p.exe" x "" "y z\\" \"q a\\\"b)"),
            (std::vector<std::string>{"C:\\a b\\p.exe", "x", "", "y z\\", "\"q",
                                      "a\\\"b"}));

  const std::vector<std::vector<std::string>> table = {
      {"pwsh.exe"},
      {"pwsh.exe", ""},
      {"pwsh.exe", "", "", "x"},
      {"C:\\Program Files\\PowerShell\\7\\pwsh.exe", "-Command", "a b"},
      {"p", "\\", "\\\\", "\"", "\\\"", " \\", "\\ ", "\" \"", "a\\\\ \\\\"},
      {"powershell.exe", "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
       PowerShellScript(
           R"(Get-Content -LiteralPath "C:\x y\\" | % { "\"$_\"" })")},
  };
  std::mt19937 rng(20240601);  // fixed: a failure can be replayed
  const std::string alphabet = "a \t\"\\\xC3\xA9";
  std::vector<std::vector<std::string>> cases = table;
  for (int n = 0; n < 3000; ++n) {
    std::vector<std::string> args = {"prog.exe"};
    const int count = std::uniform_int_distribution<int>(0, 5)(rng);
    for (int k = 0; k < count; ++k) {
      std::string a;
      const int len = std::uniform_int_distribution<int>(0, 10)(rng);
      for (int j = 0; j < len; ++j) {
        a += alphabet[std::uniform_int_distribution<size_t>(
            0, alphabet.size() - 1)(rng)];
      }
      args.push_back(a);
    }
    cases.push_back(args);
  }
  for (const auto& args : cases) {
    const std::string line =
        WindowsCommandLine(args[0], std::span(args).subspan(1));
    EXPECT_EQ(CommandLineToArgv(line), args) << line;
  }
}

}  // namespace
}  // namespace tarvo::runner
