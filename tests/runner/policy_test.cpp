#include "runner/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::runner {
namespace {

using namespace std::string_literals;

constexpr const char* kPosix = "linux";
constexpr const char* kPwsh = "windows";

struct Row {
  const char* os;
  std::string command;
  bool read_only;
};

void CheckRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    EXPECT_EQ(ReadOnlyCommand(r.command, r.os), r.read_only)
        << r.os << " " << testing::PrintToString(r.command);
  }
}

TEST(ReadOnlyCommand, AllowListRows) {
  CheckRows({
      {kPosix, "ls -la /tmp", true},
      {kPosix, "cat 'my file.txt'", true},
      {kPosix, "head -n 5 a.txt", true},
      {kPosix, "tail -n 20 log.txt", true},
      {kPosix, "wc -l x", true},
      {kPosix, "uname", true},
      {kPosix, "uname -s -m", true},
      {kPosix, "id", true},
      {kPosix, "ls # note", true},
      {kPosix, "ls *", true},
      {kPosix, "ls;", true},
      {kPosix, "ls && pwd", false},
      {kPosix, "ls; pwd", false},
      {kPosix, "(ls)", false},
      {kPosix, "ls > out.txt", false},
      {kPosix, "ls &", false},
      {kPosix, "! ls", false},
      {kPosix, "FOO=1 ls", false},
      {kPosix, "cat $HOME/x", false},
      {kPosix, "cat $(pwd)", false},
      {kPosix, "cat $'x'", false},
      {kPosix, "id -u", false},
      {kPosix, "pwd -P", false},
      {kPosix, "hostname other", false},
      {kPosix, "uname -ar", false},
      {kPosix, "Ls", false},
      {kPosix, "rm x", false},
      {kPosix, "ls | wc -l", false},
      {kPosix, "cat \"$HOME\"", false},
      {kPwsh, "Get-Date", true},
      {kPwsh, "WHOAMI", true},
      {kPwsh, "Get-Content -LiteralPath notes.txt", true},
      {kPwsh, "get-childitem -literalpath 'C:\\Program Files'", true},
      {kPwsh, "Get-ChildItem", false},
      {kPwsh, "Get-Content notes.txt", false},
      {kPwsh, "Get-Content -Path notes.txt", false},
      {kPwsh, "Get-Content -LiteralPath -x", false},
      {kPwsh, "Get-Content -LiteralPath ''", false},
      {kPwsh, "Get-Content -LiteralPath a b", false},
      {kPwsh, "Get-Date -Format o", false},
      {kPwsh, "whoami /all", false},
      {kPwsh, "ls", false},
      {kPwsh, "Get-Content -LiteralPath $env:USERPROFILE", false},
      {kPwsh, "Get-Item -LiteralPath 'a;b'", false},
      {kPwsh, "Get-Process", true},
      {kPwsh, "Get-Process -Name x", false},
      {kPwsh, "Get-Process | Stop-Process", false},
      {kPwsh, "", false},
      {kPosix, "", false},
      {kPosix, "   ", false},
  });
}

TEST(ReadOnlyCommand, EachRuleSetKeepsItsOwnNames) {
  CheckRows({
      {kPosix, "cat x", true},
      {kPwsh, "cat x", false},
      {kPosix, "Get-Date", false},
      {kPosix, "Get-Content -LiteralPath x", false},
      {kPosix, "/bin/ls", false},
      {kPosix, "LS", false},
      {kPosix, "uname -a -s -r -m -a", true},
      {kPosix, "uname --all", false},
      {kPosix, "uname -n", false},
      {kPosix, "uname ''", false},
      {kPosix, "uname '-a'", true},
      {kPosix, "whoami", true},
      {kPosix, "hostname", true},
      {kPosix, "pwd", true},
      {kPwsh, "get-date", true},
      {kPwsh, "GET-LOCATION", true},
      {kPwsh, "Get-Service", true},
      {kPwsh, "Hostname", true},
      {kPwsh, "id", false},
      {kPwsh, "Get-Item -LITERALPATH x", true},
      {kPwsh, "Get-Item -LiteralPath x -Force", false},
      {kPwsh, "Get-Item x -LiteralPath", false},
      {kPwsh, "Get-Item -LiteralPath", false},
      {kPwsh, "Get-Content -LiteralPath \"C:\\notes.txt\"", true},
      {kPwsh, "Get-Date # now", true},
      // Unicode rules map nothing non-ASCII onto these names.
      {kPwsh, "Get-\xC4\xB0tem -LiteralPath x", false},       // U+0130
      {kPwsh, "Get-Item -L\xC4\xB0teralPath x", false},       // U+0130
      {kPwsh, "Get-Item -\xE2\x80\x90LiteralPath x", false},  // U+2010
      {kPwsh, "Get-Item \xE2\x80\x93LiteralPath x", false},   // en dash
  });
}

TEST(ReadOnlyCommand, PowerShellForbiddenCharactersAnywhere) {
  const std::string forbidden("`$;|&><{}()\r\n\0", 14);
  for (char c : forbidden) {
    const std::string ch(1, c);
    for (const std::string& cmd :
         {"Get-Date" + ch, ch + "Get-Date", "Get-Date #" + ch,
          "Get-Item -LiteralPath '" + ch + "'",
          "Get-Item -LiteralPath \"a" + ch + "\""}) {
      EXPECT_FALSE(ReadOnlyCommand(cmd, kPwsh)) << static_cast<int>(c);
    }
  }
  // Other punctuation is plain text to both readers.
  EXPECT_TRUE(ReadOnlyCommand("Get-Item -LiteralPath b@c'd e'!", kPwsh));
}

TEST(ReadOnlyCommand, StatementShape) {
  CheckRows({
      {kPosix, "  ls  ", true},
      {kPosix, "\tls\t-l\t", true},
      {kPosix, "ls\n", true},
      {kPosix, "\n\nls\n\n", true},
      {kPosix, "# first\nls # second\n  # third\n", true},
      {kPosix, "ls ; ", true},
      {kPosix, "ls;# c", true},
      {kPosix, "ls; # c; rm x", true},
      {kPosix, "ls # c\nrm x", false},
      {kPosix, "ls\nrm x", false},
      {kPosix, "ls\n;", false},
      {kPosix, ";", false},
      {kPosix, "; ls", false},
      {kPosix, "ls;;", false},
      {kPosix, "ls ;;", false},
      {kPosix, "ls;&", false},
      {kPosix, "ls ;;&", false},
      {kPosix, "ls; ;", false},
      {kPosix, "# only a comment", false},
      {kPosix, "ls &&", false},
      {kPosix, "ls&", false},
      {kPosix, "ls |& cat", false},
      {kPosix, "ls || id", false},
      {kPosix, "ls\\\n-l", false},  // the word is ls-l
      {kPosix, "ls \\", false},
      {kPosix, "ls\0"s, false},
      {kPosix, "ls x\0y"s, false},
      {kPosix, "ls \x01", false},
      {kPosix, "ls \x7F", false},
      {kPosix, "ls \xC2\x85", false},  // U+0085, a C1 control
      {kPosix, "ls \xFF", false},      // not UTF-8
      {kPosix, "ls \xC0\xAF", false},  // overlong
  });
}

TEST(ReadOnlyCommand, WordsAndQuoting) {
  CheckRows({
      {kPosix, "ls a#b", true},  // '#' inside a word is text
      {kPosix, "ls ''#b", true},
      {kPosix, "ls \\#b", true},
      {kPosix, "ls a\\ #b", true},
      {kPosix, "'ls' -l", true},
      {kPosix, "\"ls\" -l", true},
      {kPosix, "l's' -l", true},
      {kPosix, "l\\s", false},  // escapes are kept: the word is l\s
      {kPosix, "ls\\ -l", false},
      {kPosix, "cat a\\;b a\\|b a\\&b a\\>b a\\$b a\\`b a\\(b", true},
      {kPosix, "cat '$x' '`id`' '$(id)' 'a;b' 'a|b' 'a\\'", true},
      {kPosix, "cat \"a b\" \"a\\qb\" \"a'b\" \"!x\"", true},
      {kPosix, "cat \"a\\\nb\"", false},
      {kPosix, "cat \"a\nb\"", false},
      {kPosix, "cat 'a\nb'", false},
      {kPosix, "cat 'x", false},
      {kPosix, "cat \"x", false},
      {kPosix, "cat \"x\\", false},
      {kPosix, "cat $", false},
      {kPosix, "cat a$", false},
      {kPosix, "cat ${HOME}", false},
      {kPosix, "cat $((1+1))", false},
      {kPosix, "cat $[1]", false},
      {kPosix, "cat `id`", false},
      {kPosix, "cat $\"x\"", false},
      {kPosix, "cat \"$(id)\"", false},
      {kPosix, "cat \"`id`\"", false},
      {kPosix, "cat <(id)", false},
      {kPosix, "cat >(id)", false},
      {kPosix, "cat < x", false},
      {kPosix, "cat <<EOF\nx\nEOF", false},
      {kPosix, "cat <<< x", false},
      {kPosix, "ls 2>&1", false},
      {kPosix, "ls >| x", false},
      {kPosix, "ls @(a|b)", false},
      {kPosix, "ls !(a)", false},
      {kPosix, "ls +(a)", false},
      {kPosix, "ls x()", false},
      {kPosix, "ls ~ ~root ~+ {a,b} {1..3} [ab]* ?", true},
      {kPosix, "ls ! { } [[ ]] if then fi time",
       true},  // not in command position
      {kPosix, "ls a=b", true},
      {kPosix, "cat \xE4\xB8\xAD\xE6\x96\x87.txt", true},
      // A trailing backslash of a double-byte character in GBK would not
      // escape the ';' for bash.
      {kPosix, "cat \xE4\xB8\xAD\\;rm x", false},
      {kPosix, "cat \xE4\xB8\xAD\\x", false},
  });
}

// What bash (and dash) run for each command, in the comments, was checked by
// running the text with stand-in programs that print their arguments.
TEST(ReadOnlyCommand, PosixWordsAsTheShellReadsThem) {
  CheckRows({
      // Tabs and escapes inside one word.
      {kPosix, "cat 'a\tb'", true},
      {kPosix, "cat \"a\tb\"", true},
      {kPosix, "cat a\\\tb", true},
      {kPosix, "cat \"a\\\"b\"", true},  // a"b
      {kPosix, "cat \"a\\\\b\"", true},  // a\b
      {kPosix, "cat \"a\\$b\" \"a\\`b\"", true},
      {kPosix, "cat \"a\\\\\" x", true},  // a\ and x
      {kPosix, "cat \"a\\\\\"; rm x", false},
      {kPosix, "cat \"a\\\" b; rm x\"", true},  // one word: a" b; rm x
      {kPosix, "cat \"a\\\"; rm x", false},
      // A carriage return is a word character: ls<CR> is not ls.
      {kPosix, "cat a\r", true},
      {kPosix, "cat a\r\n", true},
      {kPosix, "cat a \r", true},
      {kPosix, "ls -l\r", true},
      {kPosix, "cat \r#x", true},  // one word, no comment
      {kPosix, "cat a\\\r", true},
      {kPosix, "ls\r", false},
      {kPosix, "ls\r\n", false},
      {kPosix, "ls\r -l", false},
      {kPosix, "uname -a\r", false},
      {kPosix, "ls;\r", false},         // runs a second program named CR
      {kPosix, "cat a\\\r\nb", false},  // the escaped CR does not join lines
      // A backslash-newline outside a word is dropped.
      {kPosix, "cat a \\\n b", true},
      {kPosix, "ls \\\n-l", true},
      {kPosix, "ls\t\\\n\t-l", true},
      {kPosix, "ls \\\n\\\n-l", true},
      {kPosix, "\\\nls", true},
      {kPosix, "ls \\\n", true},
      {kPosix, "ls \\\n\n", true},
      {kPosix, "ls \\\n# c", true},
      {kPosix, "ls \\\nrm x", true},  // ls with two more words
      {kPosix, "ls \\\n; rm x", false},
      {kPosix, "ls;\\\n;", false},         // ;;
      {kPosix, "ls # c \\\nrm x", false},  // no continuation in a comment
      {kPosix, "id \\\n-u", false},
      {kPosix, "cat 'a'\\\nb", false},  // inside a word: not read
      {kPosix, "cat a\\\\\\\nb", false},
  });
}

// Under the PowerShell rules the bash reading must be the one PowerShell
// itself makes; each refused row here is read differently by PowerShell 7
// (the comment says how).
TEST(ReadOnlyCommand, PowerShellReadsTheSameWords) {
  CheckRows({
      {kPwsh, "Get-Content -LiteralPath a\\ -Wait", false},  // a\ -Wait
      {kPwsh, "Get-Content -LiteralPath a\\\t-Wait", false},
      {kPwsh, "Get-Content -LiteralPath C:\\x\\ y", false},
      {kPwsh, "Get-Content -LiteralPath 'a\\ b'", true},
      {kPwsh, "Get-Content -LiteralPath C:\\x\\y", true},
      {kPwsh, "Get-Content -LiteralPath \"a\\\\b\"", true},  // a\\b to both
      // A word that starts with a quote ends with it.
      {kPwsh, "Get-Content -LiteralPath 'a'-Wait", false},
      {kPwsh, "Get-Content -LiteralPath \"a\"-Wait", false},
      {kPwsh, "Get-Content -LiteralPath 'a'#b", false},   // a, then a comment
      {kPwsh, "Get-Content -LiteralPath 'a''b'", false},  // a'b
      {kPwsh, "Get-Content -LiteralPath 'a' # c", true},
      // Quotes inside a word join as in bash, but a doubled quote is one.
      {kPwsh, "Get-Content -LiteralPath a'b c'd", true},
      {kPwsh, "Get-Content -LiteralPath a\"b c\"'d'", true},
      {kPwsh, "Get-Content -LiteralPath a'b''c'", false},  // ab'c
      {kPwsh, "Get-Content -LiteralPath a\"b\"\"c\"", false},
      {kPwsh, "Get-Content -LiteralPath \"a\\\" b\"", false},  // no escape
      {kPwsh, "Get-Content -LiteralPath a\\'b c'", false},
      // Only PowerShell: arrays, splatting, dashes, blanks and quotes.
      {kPwsh, "Get-Item -LiteralPath a,b", false},
      {kPwsh, "Get-Item -LiteralPath a,-Wait", false},
      {kPwsh, "Get-Item -LiteralPath a,b@c'd e'!", false},
      {kPwsh, "Get-Item -LiteralPath 'a,b'", true},
      {kPwsh, "Get-Item -LiteralPath @x", false},
      {kPwsh, "Get-Item -LiteralPath a@x", true},
      {kPwsh, "Get-Content -LiteralPath \u2013Wait", false},  // en dash
      {kPwsh, "Get-Content -LiteralPath \u2014Wait", false},  // em dash
      {kPwsh, "Get-Content -LiteralPath \u2015Wait", false},
      {kPwsh, "Get-Content -LiteralPath a\u2013b", true},
      {kPwsh, "Get-Content -LiteralPath a\u00A0-Wait", false},
      {kPwsh, "Get-Content -LiteralPath a\u3000-Wait", false},
      {kPwsh, "Get-Content -LiteralPath a\u2028-Wait", false},
      {kPwsh, "Get-Content -LiteralPath 'a\u2003b'", true},  // quoted
      {kPwsh, "Get-Content -LiteralPath a\u200Bb", true},    // not a blank
      {kPwsh, "Get-Content -LiteralPath 'a\u2019 -Wait '", false},
      {kPwsh, "Get-Content -LiteralPath \"a\u201D -Wait \"", false},
      {kPwsh, "Get-Content -LiteralPath \u2018a\u2019", false},
      {kPwsh, "Get-Content -LiteralPath \u201Ea\u201C", false},
      // A quoted command is a string, a quoted parameter name a value.
      {kPwsh, "'Get-Date'", false},
      {kPwsh, "\"Get-Content\" -LiteralPath a", false},
      {kPwsh, "Get-Content '-LiteralPath' a", false},
      {kPwsh, "Get-Content -Literal'Path' a", false},
  });
}

TEST(ReadOnlyCommand, PowerShellRefusesNetworkPaths) {
  CheckRows({
      {kPwsh, "Get-Content -LiteralPath \\\\host\\share\\x", false},
      {kPwsh, "Get-ChildItem -LiteralPath \\\\host\\share", false},
      {kPwsh, "Get-Item -LiteralPath //host/share", false},
      {kPwsh, "Get-Item -LiteralPath \\/host/share", false},
      {kPwsh, "Get-Item -LiteralPath /\\host\\share", false},
      {kPwsh, "Get-Item -LiteralPath \\\\?\\UNC\\host\\share", false},
      {kPwsh, "Get-Item -LiteralPath \\\\?\\C:\\x", false},
      {kPwsh, "Get-Item -LiteralPath \\\\.\\pipe\\x", false},
      {kPwsh, "Get-Item -LiteralPath \\??\\UNC\\host\\share", false},
      {kPwsh, "Get-Item -LiteralPath '\\\\host\\share'", false},
      {kPwsh, "Get-Item -LiteralPath \"//host/share\"", false},
      {kPwsh, "Get-Item -LiteralPath ' \\\\host\\share'", false},
      {kPwsh, "Get-Item -LiteralPath \\\\host@SSL\\share", false},
      // A provider-qualified path reaches the same shares.
      {kPwsh, "Get-Item -LiteralPath FileSystem::\\\\host\\share", false},
      {kPwsh, "Get-Item -LiteralPath FileSystem::C:\\x", false},
      {kPwsh,
       "Get-Item -LiteralPath Microsoft.PowerShell.Core\\FileSystem::\\\\h\\s",
       false},
      // Local paths stay read-only.
      {kPwsh, "Get-Item -LiteralPath \\x", true},
      {kPwsh, "Get-Item -LiteralPath /x", true},
      {kPwsh, "Get-Item -LiteralPath C:\\\\x", true},
      {kPwsh, "Get-Item -LiteralPath C:/x", true},
      {kPwsh, "Get-Item -LiteralPath .\\x\\\\y", true},
      {kPwsh, "Get-Item -LiteralPath a:b", true},
  });
}

TEST(ReadOnlyCommand, CompoundAndReservedForms) {
  CheckRows({
      {kPosix, "{ ls; }", false},
      {kPosix, "if ls; then ls; fi", false},
      {kPosix, "for x in a; do ls; done", false},
      {kPosix, "while ls; do ls; done", false},
      {kPosix, "case x in x) ls;; esac", false},
      {kPosix, "function f { ls; }", false},
      {kPosix, "f() { ls; }", false},
      {kPosix, "time ls", false},
      {kPosix, "coproc ls", false},
      {kPosix, "[[ -f x ]]", false},
      {kPosix, "(( 1 ))", false},
      {kPosix, "!ls", false},
      {kPosix, "exec ls", false},
      {kPosix, "command ls", false},
      {kPosix, "env ls", false},
      {kPosix, "declare x=1", false},
      {kPosix, "x=1", false},
      {kPosix, "ls=1", false},
  });
}

}  // namespace
}  // namespace tarvo::runner
