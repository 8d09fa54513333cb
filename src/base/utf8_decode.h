#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;  // the code point, or kReplacement when invalid
  size_t len;   // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Strict decoding of the sequence starting at s[i]: overlong forms,
// surrogates and values above U+10FFFF are invalid. On error exactly one byte
// is consumed, so every bad byte maps to one U+FFFD.
inline Decoded Decode(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    return k < left && b(i + k) >= lo && b(i + k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1, 0x80, 0xBF))
      return {static_cast<char32_t>((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2,
              true};
  } else if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF))
      return {static_cast<char32_t>((c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 |
                                    (b(i + 2) & 0x3F)),
              3, true};
  } else if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF))
      return {static_cast<char32_t>((c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 |
                                    (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F)),
              4, true};
  }
  return {kReplacement, 1, false};
}

// Writes the UTF-8 form of cp (at most four bytes) at p; returns its end.
inline char* Put(char* p, char32_t cp) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

inline void Append(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, Put(buf, cp));
}

}  // namespace tarvo::utf8
