#include "runner/policy.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8_decode.h"

namespace tarvo::runner {
namespace {

// First words of the POSIX rules.
constexpr std::string_view kPosixAnyArgs[] = {"ls", "cat", "head", "tail",
                                              "wc"};
constexpr std::string_view kPosixAlone[] = {"id", "pwd", "whoami", "hostname"};
constexpr std::string_view kUnameFlags[] = {"-a", "-s", "-r", "-m"};

// First words of the PowerShell rules, lower case.
constexpr std::string_view kPwshPath[] = {"get-childitem", "get-content",
                                          "get-item"};
constexpr std::string_view kPwshAlone[] = {"get-date",    "get-location",
                                           "get-process", "get-service",
                                           "whoami",      "hostname"};
constexpr std::string_view kLiteralPath = "-LiteralPath";

// PowerShell reads these as operators, expansions, escapes or statement ends
// even inside quotes, so the bash reading of the words would not be its own.
constexpr std::string_view kPwshForbidden("`$;|&><{}()\r\n\0", 14);

template <size_t N>
bool OneOf(std::string_view s, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Unquoted, these start an expansion or are bash operators.
bool Special(char c) {
  switch (c) {
    case '$':
    case '`':
    case '|':
    case '&':
    case '<':
    case '>':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

// Text the word scanner can read without doubt: valid UTF-8 and no control
// characters but the tab and the line feed (which the scanner then allows
// only between words and statements).
bool Readable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s, i);
    if (!d.valid) return false;
    const char32_t c = d.cp;
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) {
      return false;
    }
    // In a double-byte locale (GBK, Big5, Shift-JIS) the backslash can be the
    // second byte of a character, and bash would see no escape there.
    if (c == '\\' && i > 0 && static_cast<unsigned char>(s[i - 1]) >= 0x80) {
      return false;
    }
    i += d.len;
  }
  return true;
}

// The words of s when s is exactly one simple bash statement made of plain
// words: literal text (escape backslashes kept), single-quoted text and
// double-quoted literal text. Blank lines and comments around it, and one
// ';' ending it, are allowed. Anything else gives nullopt.
std::optional<std::vector<std::string>> PlainWords(std::string_view s) {
  if (!Readable(s)) return std::nullopt;
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool ended = false;  // by ';' or a line break; only comments may follow
  const auto finish = [&] {
    if (!in_word) return;
    words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (Blank(c)) {
      finish();
      ++i;
      continue;
    }
    if (c == '\n') {
      finish();
      if (!words.empty()) ended = true;
      ++i;
      continue;
    }
    if (c == '#' && !in_word) {  // a comment runs to the end of the line
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == ';') {
      finish();
      // A leading ';' is an error, ";;" and ";&" belong to case clauses.
      if (words.empty() || ended) return std::nullopt;
      ended = true;
      ++i;
      continue;
    }
    if (ended) return std::nullopt;
    in_word = true;
    if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view inner = s.substr(i + 1, end - i - 1);
      if (inner.find_first_of("\t\n") != std::string_view::npos) {
        return std::nullopt;
      }
      word += inner;
      i = end + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= n) return std::nullopt;
        const char d = s[i];
        if (d == '"') break;
        if (d == '$' || d == '`' || d == '\t' || d == '\n') return std::nullopt;
        // Inside double quotes a backslash escapes only these; before
        // anything else it is a literal backslash.
        if (d == '\\' &&
            (i + 1 >= n || std::string_view("$`\"\\\n").find(s[i + 1]) !=
                               std::string_view::npos)) {
          return std::nullopt;
        }
        word += d;
      }
      ++i;
    } else if (c == '\\') {
      // A backslash at the very end, or before a line break (a
      // continuation) or a tab, is not plain text.
      if (i + 1 >= n || s[i + 1] == '\n' || s[i + 1] == '\t') {
        return std::nullopt;
      }
      word += s.substr(i, 2);
      i += 2;
    } else {
      if (Special(c)) return std::nullopt;
      word += c;
      ++i;
    }
  }
  finish();
  if (words.empty()) return std::nullopt;
  return words;
}

bool PosixReadOnly(const std::vector<std::string>& words) {
  const std::string& name = words[0];
  if (OneOf(name, kPosixAnyArgs)) return true;
  if (OneOf(name, kPosixAlone)) return words.size() == 1;
  if (name == "uname") {
    return std::all_of(words.begin() + 1, words.end(),
                       [](const auto& w) { return OneOf(w, kUnameFlags); });
  }
  return false;
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Unicode lower-casing and case folding map no non-ASCII character onto the
// letters of the names compared here (U+0130 lowers to i plus a combining
// dot; the Kelvin sign and the long s go to k and s, which none of them
// holds), so ASCII case rules give the same answers.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool PowerShellReadOnly(const std::vector<std::string>& words) {
  std::string name = words[0];
  std::transform(name.begin(), name.end(), name.begin(), AsciiLower);
  if (OneOf(name, kPwshAlone)) return words.size() == 1;
  if (OneOf(name, kPwshPath)) {
    return words.size() == 3 && EqualIgnoringCase(words[1], kLiteralPath) &&
           !words[2].empty() && words[2][0] != '-';
  }
  return false;
}

}  // namespace

bool ReadOnlyCommand(std::string_view command, std::string_view os_name) {
  const bool windows = os_name == "windows";
  if (windows &&
      command.find_first_of(kPwshForbidden) != std::string_view::npos) {
    return false;
  }
  const auto words = PlainWords(command);
  if (!words) return false;
  return windows ? PowerShellReadOnly(*words) : PosixReadOnly(*words);
}

}  // namespace tarvo::runner
