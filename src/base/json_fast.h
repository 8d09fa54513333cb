#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
#include <cstring>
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

#ifdef __SSE2__
// Which of 16 bytes do not stand for themselves inside a string, one bit
// each: quote, backslash, controls and the bytes of non-ASCII text (all
// below 0x20 as signed bytes).
inline unsigned NotPlainInString(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
}
#endif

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
  const char* s = p + 1;  // after the opening quote
  // The closing quote first: the text is never longer than it is written,
  // so it is decoded into room made once instead of grown as it goes, and
  // text without escapes (most keys and values) is copied as it stands.
  const char* q = s;
  bool plain = true;
  for (;;) {
#ifdef __SSE2__
    while (end - q >= 16) {
      if (const unsigned m = NotPlainInString(q)) {
        q += __builtin_ctz(m);
        break;
      }
      q += 16;
    }
#endif
    while (q < end && kPlainInString[static_cast<unsigned char>(*q)]) ++q;
    if (q == end) return false;
    if (*q == '"') break;
    plain = false;
    if (*q == '\\') {
      if (end - q < 2) return false;
      q += 2;
    } else {
      ++q;
    }
  }
  if (plain) {
    out.assign(s, q);
    p = q + 1;
    return true;
  }
  bool ok = true;
  // The size is returned as computed, not as handed in: g++ 12's library
  // hands in the grown capacity when it had to grow.
  out.resize_and_overwrite(
      static_cast<size_t>(q - s), [&ok, s, q](char* buf, size_t) mutable {
        char* o = buf;
        while (s < q) {
#ifdef __SSE2__
          // A block is stored whole and the output moves on to its first
          // byte that is not plain. The store stays inside the room: the
          // text never comes out longer than it is written.
          if (q - s >= 16) {
            const unsigned m = NotPlainInString(s);
            std::memcpy(o, s, 16);
            if (m == 0) {
              o += 16;
              s += 16;
              continue;
            }
            const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
            o += k;
            s += k;
          }
#endif
          const unsigned char c = static_cast<unsigned char>(*s);
          if (kPlainInString[c]) {
            *o++ = static_cast<char>(c);
            ++s;
            continue;
          }
          if (c == '\\') {
            const char e = s[1];  // there: the scan above stepped over it
            s += 2;
            char letter = 0;
            switch (e) {
              case '"':
              case '\\':
              case '/':
                letter = e;
                break;
              case 'b':
                letter = '\b';
                break;
              case 'f':
                letter = '\f';
                break;
              case 'n':
                letter = '\n';
                break;
              case 'r':
                letter = '\r';
                break;
              case 't':
                letter = '\t';
                break;
              case 'u':
                break;
              default:
                ok = false;
                return size_t{0};
            }
            if (letter != 0) {
              *o++ = letter;
              continue;
            }
            if (q - s < 4) {
              ok = false;
              return size_t{0};
            }
            int cp = Hex4(s);
            s += 4;
            if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) {
              ok = false;
              return size_t{0};
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // Only as the first half of a pair.
              const int low =
                  q - s >= 6 && s[0] == '\\' && s[1] == 'u' ? Hex4(s + 2) : -1;
              if (low < 0xDC00 || low > 0xDFFF) {
                ok = false;
                return size_t{0};
              }
              s += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            o = utf8::Put(o, static_cast<char32_t>(cp));
            continue;
          }
          // A control character, or the lead byte of a UTF-8 sequence.
          const size_t n =
              c < 0x80 ? 0
                       : Utf8Length(reinterpret_cast<const unsigned char*>(s),
                                    reinterpret_cast<const unsigned char*>(q));
          if (n == 0) {
            ok = false;
            return size_t{0};
          }
          std::memcpy(o, s, n);
          o += n;
          s += n;
        }
        return static_cast<size_t>(o - buf);
      });
  if (!ok) return false;
  p = q + 1;
  return true;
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
        // A handler may take a string value as it is written, undecoded;
        // it returns how many bytes it took.
        if constexpr (requires { sax.written_string(std::string_view()); }) {
          if (const size_t n =
                  sax.written_string(std::string_view(p, end - p))) {
            p += n;
            break;
          }
        }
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
