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
// characters but the tab, the line feed (which the scanner then allows only
// between words and statements) and the carriage return (a word character to
// the shell: "ls<CR>" names another program, "cat a<CR>" reads "a<CR>").
bool Readable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s, i);
    if (!d.valid) return false;
    const char32_t c = d.cp;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
        (c >= 0x7F && c <= 0x9F)) {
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
    // The shell drops a backslash-newline before it splits words; between
    // words it is a blank. Inside a word it would join two pieces of text.
    if (c == '\\' && !in_word && i + 1 < n && s[i + 1] == '\n') {
      i += 2;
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
      if (inner.find('\n') != std::string_view::npos) return std::nullopt;
      word += inner;
      i = end + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= n) return std::nullopt;
        char d = s[i];
        if (d == '"') break;
        if (d == '$' || d == '`' || d == '\n') return std::nullopt;
        // A backslash and the character after it stay as written: an escaped
        // quote does not end the string, nor an escaped '$' start an
        // expansion.
        if (d == '\\') {
          if (i + 1 >= n || s[i + 1] == '\n') return std::nullopt;
          word += d;
          d = s[++i];
        }
        word += d;
      }
      ++i;
    } else if (c == '\\') {
      // A backslash at the very end, or a continuation inside a word, is
      // not plain text.
      if (i + 1 >= n || s[i + 1] == '\n') return std::nullopt;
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

// Characters PowerShell splits words on besides the space and the tab: .NET's
// separators, the next line and the no-break space.
bool PwshBlank(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}
// Typographic quotes PowerShell takes for ' and ".
bool PwshQuote(char32_t c) { return c >= 0x2018 && c <= 0x201E; }
// Dashes that start a parameter name like '-'.
bool PwshDash(char32_t c) { return c >= 0x2013 && c <= 0x2015; }

// The words PowerShell reads in s, for the forms where its reading is known
// to be the plain text written: words split on spaces and tabs, a comment
// from a '#' that starts a word, and quoted text either as a whole word or
// inside a word that starts unquoted. Unlike bash, PowerShell keeps every
// backslash, ends a word at the quote that started it, reads a doubled quote
// as one, a ',' as a list, '@' as splatting, a word starting with a dash as
// a parameter and one starting with ']' as two; those forms, and quotes in
// the command or parameter name, give nullopt. s holds none of the forbidden
// characters.
std::optional<std::vector<std::string>> PowerShellWords(std::string_view s) {
  std::vector<std::string> words;
  const size_t n = s.size();
  // Reads the quoted text that starts at s[i] into word and moves i past it.
  const auto quoted = [&](size_t& i, std::string& word) {
    const size_t end = s.find(s[i], i + 1);
    if (end == std::string_view::npos) return false;
    for (size_t k = i + 1; k < end;) {
      const utf8::Decoded d = utf8::Decode(s, k);
      if (PwshQuote(d.cp)) return false;
      k += d.len;
    }
    word += s.substr(i + 1, end - i - 1);
    i = end + 1;
    return i >= n || s[i] != s[end];
  };
  size_t i = 0;
  while (i < n) {
    if (Blank(s[i])) {
      ++i;
      continue;
    }
    const char c = s[i];
    if (c == '#') break;
    if (c == '@' || c == ']' || PwshDash(utf8::Decode(s, i).cp)) {
      return std::nullopt;
    }
    std::string word;
    bool quotes = false;
    if (c == '\'' || c == '"') {
      if (!quoted(i, word) || (i < n && !Blank(s[i]))) return std::nullopt;
      quotes = true;
    } else {
      while (i < n && !Blank(s[i])) {
        if (s[i] == '\'' || s[i] == '"') {
          if (!quoted(i, word)) return std::nullopt;
          quotes = true;
          continue;
        }
        const utf8::Decoded d = utf8::Decode(s, i);
        if (s[i] == ',' || PwshBlank(d.cp) || PwshQuote(d.cp)) {
          return std::nullopt;
        }
        word += s.substr(i, d.len);
        i += d.len;
      }
    }
    // A leading '.' or ':' (a label) changes how PowerShell reads quotes
    // further on.
    if (quotes && (words.size() < 2 || c == '.' || c == ':')) {
      return std::nullopt;
    }
    words.push_back(std::move(word));
  }
  return words;
}

// A path that makes Windows reach out to another machine (SMB, WebDAV) or to
// a device: UNC and device forms with either slash, the object-manager
// prefix, and provider-qualified paths, which may name any of these.
bool RemotePath(std::string_view path) {
  const size_t start = path.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  path.remove_prefix(start);
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && slash(path[0]) && slash(path[1])) return true;
  if (path.size() >= 3 && slash(path[0]) && path.substr(1, 2) == "??") {
    return true;
  }
  return path.find("::") != std::string_view::npos;
}

bool PowerShellReadOnly(const std::vector<std::string>& words) {
  std::string name = words[0];
  std::transform(name.begin(), name.end(), name.begin(), AsciiLower);
  if (OneOf(name, kPwshAlone)) return words.size() == 1;
  if (OneOf(name, kPwshPath)) {
    return words.size() == 3 && EqualIgnoringCase(words[1], kLiteralPath) &&
           !words[2].empty() && words[2][0] != '-' && !RemotePath(words[2]);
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
  if (!windows) return PosixReadOnly(*words);
  // PowerShell runs the command: the bash reading counts only where it is
  // PowerShell's own.
  const auto pwsh_words = PowerShellWords(command);
  return pwsh_words && *pwsh_words == *words && PowerShellReadOnly(*words);
}

}  // namespace tarvo::runner
