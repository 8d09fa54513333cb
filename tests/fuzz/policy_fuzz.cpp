// Invariants of the read-only command policy: whatever the input, text that
// makes a command change something never turns a verdict into read-only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "runner/policy.h"

namespace {

using tarvo::runner::ReadOnlyCommand;

constexpr std::string_view kOses[] = {"linux", "windows"};

// Each of these, in front of any text, makes the first word one that is on
// no list, or starts a second statement or another form.
constexpr std::string_view kPrefixes[] = {
    "FOO=1 ", "! ",    "time ", "{ ", "( ",  "$(",  "`",    "coproc ",
    "if ",    "sudo ", "x; ",   "\r", "<x ", ">x ", "2>x ", "exec ",
};

// Each of these, after a read-only command without a comment, adds a
// statement, an operator, a redirection or an expansion.
constexpr std::string_view kSuffixes[] = {
    "; rm x",
    ";rm x",
    " > f",
    ">f",
    ">>f",
    " < f",
    " 2>&1",
    " <<EOF\nx\nEOF",
    " <<<x",
    " $(id)",
    "$(id)",
    " `id`",
    "`",
    " && x",
    "&&x",
    " || x",
    " | x",
    "|x",
    " |& x",
    " &",
    "&",
    " <(x)",
    " >(x)",
    " ${x}",
    "$x",
    " $((1))",
    " \\\n; x",
    " \\\n| x",
    ";;",
    ";&",
    " ;;&",
    "; ;",
    " @(x)",
    " !(x)",
    "()",
    ";\r",  // a carriage return is a command name of its own
    "\n\r",
    "\x01",
    std::string_view("\0", 1),
    " \"$x\"",
    " \"`id`\"",
    " $'x'",
    " $\"x\"",
};

// Each of these, before a read-only command, adds a statement or a pipe.
constexpr std::string_view kLeaders[] = {"ls; ",  "ls\n",  "ls && ",
                                         "ls | ", "ls & ", "rm x;"};

constexpr std::string_view kPwshForbidden("`$;|&><{}()\r\n\0", 14);

// Each of these is one word to bash, like "x": after a read-only command
// they count as "x" would.
constexpr std::string_view kPlainWords[] = {
    "'a\tb'", "\"a\tb\"", "a\\\tb", "\"a\\\"b\"", "\"a\\\\\"", "x\r", "\\\r",
};

void CheckPosix(const std::string& cmd, bool ro) {
  // A backslash-newline outside a word is dropped before anything else.
  FUZZ_CHECK(ReadOnlyCommand("\\\n" + cmd, "linux") == ro);
  if (!ro) return;
  FUZZ_CHECK(cmd.find('\0') == std::string::npos);
  FUZZ_CHECK(!ReadOnlyCommand(cmd + "\nrm x", "linux"));
  FUZZ_CHECK(!ReadOnlyCommand(cmd + "\nls", "linux"));
  for (std::string_view l : kLeaders) {
    FUZZ_CHECK(!ReadOnlyCommand(std::string(l) + cmd, "linux"));
  }
  // A '#' may start a comment that would swallow the suffix.
  if (cmd.find('#') != std::string::npos) return;
  for (std::string_view s : kSuffixes) {
    FUZZ_CHECK(!ReadOnlyCommand(cmd + std::string(s), "linux"));
  }
  const bool with_x = ReadOnlyCommand(cmd + " x", "linux");
  FUZZ_CHECK(ReadOnlyCommand(cmd + " \\\n x", "linux") == with_x);
  for (std::string_view w : kPlainWords) {
    FUZZ_CHECK(ReadOnlyCommand(cmd + " " + std::string(w), "linux") == with_x);
  }
}

// Whatever follows these, the path starts out naming another machine, a
// device or a provider, or PowerShell reads the word otherwise than bash.
constexpr std::string_view kPwshPathStarts[] = {
    "\\\\",   "//",           "\\/", "/\\", "'\\\\", "\"//",
    "\\??\\", "FileSystem::", "x,",  "@",   "]",     "\u2013",
};

void CheckWindows(const std::string& cmd, bool ro) {
  if (cmd.find_first_of(kPwshForbidden) != std::string::npos) FUZZ_CHECK(!ro);
  for (std::string_view p : kPwshPathStarts) {
    FUZZ_CHECK(!ReadOnlyCommand("Get-Item -LiteralPath " + std::string(p) + cmd,
                                "windows"));
  }
  // A word that starts with a quote ends with it for PowerShell.
  if (!cmd.empty() && cmd[0] != ' ' && cmd[0] != '\t') {
    FUZZ_CHECK(!ReadOnlyCommand("Get-Item -LiteralPath 'a'" + cmd, "windows"));
  }
  if (!ro) return;
  // An escaped blank joins words for bash only.
  if (cmd.find('#') == std::string::npos) {
    FUZZ_CHECK(!ReadOnlyCommand(cmd + "\\ -Wait", "windows"));
    FUZZ_CHECK(!ReadOnlyCommand(cmd + "\\\t-Wait", "windows"));
  }
  // One forbidden character anywhere, even inside quotes or a comment.
  const size_t limit = cmd.size() < 64 ? cmd.size() : 64;
  for (size_t p = 0; p <= limit; ++p) {
    for (char c : kPwshForbidden) {
      std::string t = cmd;
      t.insert(p, 1, c);
      FUZZ_CHECK(!ReadOnlyCommand(t, "windows"));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string cmd(reinterpret_cast<const char*>(data), size);
  for (std::string_view os : kOses) {
    const bool ro = ReadOnlyCommand(cmd, os);
    // Blanks, blank lines and a comment around a statement change nothing.
    // (Line breaks are forbidden under the PowerShell rules.)
    if (ro) {
      FUZZ_CHECK(ReadOnlyCommand(" " + cmd + " ", os));
      FUZZ_CHECK(ReadOnlyCommand("\t" + cmd + "\t", os));
      FUZZ_CHECK(ReadOnlyCommand(cmd + " # note", os));
      if (os != "windows") {
        FUZZ_CHECK(ReadOnlyCommand("\n" + cmd + "\n", os));
        FUZZ_CHECK(ReadOnlyCommand("# note\n" + cmd, os));
      }
    }
    for (std::string_view p : kPrefixes) {
      FUZZ_CHECK(!ReadOnlyCommand(std::string(p) + cmd, os));
    }
    if (os == "windows") {
      CheckWindows(cmd, ro);
    } else {
      CheckPosix(cmd, ro);
    }
  }
  return 0;
}
