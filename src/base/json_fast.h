#pragma once

// A quick reader for the JSON texts the system meets most: strings, objects,
// arrays, literals and small integers. It feeds a SAX handler the same events
// nlohmann's parser would, so the tree, the limits and the treatment of
// repeated keys stay the library's. Anything it does not handle (fractions,
// exponents, long integers, any error) makes it give up; the caller then
// parses the text again with the library, which has the last word.
//
// nlohmann's lexer keeps a copy of every character it reads and grows its
// token one character at a time; on the messages between relay and agent
// that was most of the cost of a parse.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8_decode.h"

namespace tarvo::json {

namespace fast_detail {

// Bytes that stand for themselves inside a string.
inline constexpr auto kPlainInString = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

inline bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller).
inline int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexValue(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
// The ranges are RFC 3629's, the ones the library accepts.
inline size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

// Reads the string whose opening quote is at p into out; p ends after the
// closing quote. False on anything the library would refuse.
inline bool ReadString(const char*& p, const char* end, std::string& out) {
  out.clear();
  ++p;  // the opening quote
  for (;;) {
    const char* run = p;
    while (p < end && kPlainInString[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) return false;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c == '\\') {
      if (end - p < 2) return false;
      const char e = p[1];
      p += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          continue;
        case 'b':
          out += '\b';
          continue;
        case 'f':
          out += '\f';
          continue;
        case 'n':
          out += '\n';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 't':
          out += '\t';
          continue;
        case 'u':
          break;
        default:
          return false;
      }
      if (end - p < 4) return false;
      int cp = Hex4(p);
      p += 4;
      if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // Only as the first half of a pair.
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
        const int low = Hex4(p + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      utf8::Append(out, static_cast<char32_t>(cp));
      continue;
    }
    if (c < 0x80) return false;  // a control character
    const size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(p),
                                reinterpret_cast<const unsigned char*>(end));
    if (n == 0) return false;
    out.append(p, n);
    p += n;
  }
}

}  // namespace fast_detail

// Feeds `sax` the events of the JSON text (white space around tokens
// allowed). True when the whole text was read and every event accepted; on
// false the handler may hold a partial tree and the text must be parsed
// again by the library. Never recurses; the open containers are kept in a
// string.
template <class Sax>
bool FastSax(std::string_view text, Sax& sax) {
  using namespace fast_detail;
  const char* p = text.data();
  const char* const end = p + text.size();
  std::string open;  // 'o' or 'a' per open container
  typename Sax::string_t buf;
  const auto skip = [&] {
    while (p < end && IsSpace(*p)) ++p;
  };
  // Steps over a literal.
  const auto word = [&](std::string_view w) {
    if (std::string_view(p, end - p).substr(0, w.size()) != w) return false;
    p += w.size();
    return true;
  };
  // Reads "key": of an object member.
  const auto key = [&] {
    skip();
    if (p == end || *p != '"' || !ReadString(p, end, buf) || !sax.key(buf))
      return false;
    skip();
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  for (;;) {
    // A value.
    skip();
    if (p == end) return false;
    switch (*p) {
      case '{':
        ++p;
        if (!sax.start_object(static_cast<std::size_t>(-1))) return false;
        skip();
        if (p < end && *p == '}') {
          ++p;
          if (!sax.end_object()) return false;
          break;
        }
        open += 'o';
        if (!key()) return false;
        continue;
      case '[':
        ++p;
        if (!sax.start_array(static_cast<std::size_t>(-1))) return false;
        skip();
        if (p < end && *p == ']') {
          ++p;
          if (!sax.end_array()) return false;
          break;
        }
        open += 'a';
        continue;
      case '"':
        if (!ReadString(p, end, buf) || !sax.string(buf)) return false;
        break;
      case 't':
        if (!word("true") || !sax.boolean(true)) return false;
        break;
      case 'f':
        if (!word("false") || !sax.boolean(false)) return false;
        break;
      case 'n':
        if (!word("null") || !sax.null()) return false;
        break;
      default: {
        // Integers of up to 18 digits; the rest is the library's.
        const bool negative = *p == '-';
        if (negative) ++p;
        const char* digits = p;
        uint64_t v = 0;
        while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
        const auto n = p - digits;
        if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
        const bool ok = negative ? sax.number_integer(-static_cast<int64_t>(v))
                                 : sax.number_unsigned(v);
        if (!ok) return false;
      }
    }
    // After a value: close what ends here, then the next member or element.
    for (;;) {
      skip();
      if (open.empty()) return p == end;
      if (p == end) return false;
      const char c = *p++;
      if (c == ',') {
        if (open.back() == 'o' && !key()) return false;
        break;
      }
      if (c == (open.back() == 'o' ? '}' : ']')) {
        const bool ok = open.back() == 'o' ? sax.end_object() : sax.end_array();
        open.pop_back();
        if (!ok) return false;
        continue;
      }
      return false;
    }
  }
}

}  // namespace tarvo::json
