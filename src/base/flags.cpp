#include "base/flags.h"

#include <utf8proc.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "base/utf8_decode.h"

namespace tarvo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

bool Printable(char32_t cp) {
  if (cp == ' ') return true;
  // Letters, marks, numbers, punctuation and symbols.
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

// Double-quoted with backslash escapes for everything that is not printable,
// so values with control characters or broken UTF-8 stay visible in messages.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const utf8::Decoded d = utf8::Decode(s, i);
    const char32_t cp = d.cp;
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (Printable(cp)) {
      out.append(s.substr(i, d.len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < ' ' || cp == 0x7F) {
            out += "\\x";
            AppendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            AppendHex(out, cp, 4);
          } else {
            out += "\\U";
            AppendHex(out, cp, 8);
          }
      }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" ||
      s == "True")
    return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
      s == "False")
    return false;
  return std::nullopt;
}

constexpr const char* kNeedInt = "需要整数";
constexpr const char* kIntRange = "整数超出范围";
constexpr const char* kNeedBool = "需要布尔值";

// Integer literals as programmers write them: optional sign, decimal, 0x hex,
// 0o or leading-0 octal, 0b binary, "_" between digits.
StatusOr<int64_t> ParseInt(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return Fail(kNeedInt);
  const auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  unsigned base = 10;
  bool prefixed = false;
  if (body[0] == '0') {
    if (body.size() >= 3 && lower(body[1]) == 'b') {
      base = 2, prefixed = true;
    } else if (body.size() >= 3 && lower(body[1]) == 'o') {
      base = 8, prefixed = true;
    } else if (body.size() >= 3 && lower(body[1]) == 'x') {
      base = 16, prefixed = true;
    } else {
      base = 8;
    }
  }
  std::string_view digits = prefixed ? body.substr(2) : body;

  // Underscores only between digits (a base prefix counts as a digit).
  char saw = prefixed ? '0' : '^';
  for (char c : digits) {
    if (c == '_') {
      if (saw != '0') return Fail(kNeedInt);
      saw = '_';
    } else {
      saw = '0';
    }
  }
  if (saw == '_') return Fail(kNeedInt);

  uint64_t v = 0;
  bool any = false;
  bool range = false;
  for (char c : digits) {
    if (c == '_') continue;
    unsigned dv;
    if (c >= '0' && c <= '9') {
      dv = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      dv = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return Fail(kNeedInt);
    }
    if (dv >= base) return Fail(kNeedInt);
    any = true;
    if (range) continue;
    if (v > (UINT64_MAX - dv) / base) {
      range = true;
      continue;
    }
    v = v * base + dv;
  }
  if (!any) return Fail(kNeedInt);
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (range || v > limit) return Fail(kIntRange);
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& out)
    : name_(std::move(name)), out_(out) {}

void FlagSet::SetUsageHeader(std::string header) {
  header_ = std::move(header);
}

FlagSet::Flag& FlagSet::Define(const std::string& name, std::string help,
                               std::string kind, std::string def_text) {
  if (std::any_of(flags_.begin(), flags_.end(),
                  [&](const Flag& f) { return f.name == name; })) {
    throw std::logic_error("option defined twice: " + name);
  }
  flags_.push_back(
      Flag{name, std::move(help), std::move(kind), std::move(def_text), {}});
  return flags_.back();
}

std::string* FlagSet::String(const std::string& name, std::string def,
                             std::string help) {
  std::string* p = &strings_.emplace_back(def);
  Define(name, std::move(help), "string", def.empty() ? "" : Quote(def)).set =
      [p](const std::string& v) -> Status {
    *p = v;
    return {};
  };
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string help) {
  bool* p = &bools_.emplace_back(def);
  Define(name, std::move(help), "", def ? "true" : "").set =
      [p](const std::string& v) -> Status {
    const auto b = ParseBool(v);
    if (!b) return Fail(kNeedBool);
    *p = *b;
    return {};
  };
  return p;
}

Duration* FlagSet::DurationVar(const std::string& name, Duration def,
                               std::string help) {
  Duration* p = &durations_.emplace_back(def);
  Define(name, std::move(help), "duration",
         def.count() == 0 ? "" : FormatDuration(def))
      .set = [p](const std::string& v) -> Status {
    auto d = ParseDuration(v);
    if (!d) return Fail(d.error());
    *p = *d;
    return {};
  };
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string help) {
  int64_t* p = &ints_.emplace_back(def);
  Define(name, std::move(help), "int", def == 0 ? "" : std::to_string(def))
      .set = [p](const std::string& v) -> Status {
    auto n = ParseInt(v);
    if (!n) return Fail(n.error());
    *p = *n;
    return {};
  };
  return p;
}

StatusOr<FlagSet::Outcome> FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  const auto fail = [&](std::string msg) {
    out_ << msg << "\n";
    PrintUsage();
    return Fail(std::move(msg));
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // includes a lone "-"
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("选项格式错误：" + s);
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const auto it = std::find_if(flags_.begin(), flags_.end(),
                                 [&](const Flag& f) { return f.name == name; });
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        PrintUsage();
        return Outcome::kHelp;
      }
      return fail("未定义的选项：-" + name);
    }
    if (it->kind.empty()) {
      if (!has_value) value = "true";  // a boolean alone means true
    } else if (!has_value) {
      if (i == args.size()) return fail("选项 -" + name + " 缺少参数");
      value = args[i++];
    }
    if (auto st = it->set(value); !st) {
      return fail("选项 -" + name + " 的值 " + Quote(value) + " 无效：" +
                  st.error().message);
    }
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kParsed;
}

void FlagSet::PrintUsage() const {
  if (header_.empty()) {
    out_ << "Usage of " << name_ << ":\n";
  } else {
    out_ << header_;
  }
  out_ << Defaults();
  out_.flush();
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->kind.empty()) out += " " + f->kind;
    out += "\n    \t";
    // Continuation lines of a long help text keep the indentation.
    for (char c : f->help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!f->def_text.empty()) out += " (default " + f->def_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace tarvo
