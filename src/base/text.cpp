#include "base/text.h"

#include <utf8proc.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/utf8_decode.h"

namespace tarvo {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Calls f(code point) for every character; invalid bytes arrive as U+FFFD
// one at a time.
template <class F>
void ForEachChar(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    const utf8::Decoded d = utf8::Decode(s, i);
    f(d.cp, d.valid, s.substr(i, d.len));
    i += d.len;
  }
}

}  // namespace

std::string Fill(std::string_view format,
                 std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size());
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == 'd') &&
        next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII, the bulk of most text, eight bytes at a time: files of 8 MiB
    // are checked several times per edit.
    while (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080u) break;
      i += 8;
    }
    if (i == s.size()) break;
    const utf8::Decoded d = utf8::Decode(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachChar(s, [&](char32_t, bool valid, std::string_view raw) {
    out += valid ? raw : kReplacementUtf8;
  });
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  // ASCII text, such as every code typed as printed, needs no Unicode table.
  if (std::all_of(s.begin(), s.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      })) {
    out.resize(s.size());
    std::transform(s.begin(), s.end(), out.begin(), [](char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return out;
  }
  out.reserve(s.size());
  ForEachChar(s, [&](char32_t cp, bool, std::string_view) {
    utf8::Append(out, static_cast<char32_t>(
                          utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
  });
  return out;
}

namespace {

// Copies s, handing every character that is not printable ASCII, a tab or a
// line feed to special(out, decoded, raw bytes); the rest is copied a run
// at a time.
template <class Special>
std::string CleanText(std::string_view s, Special special) {
  std::string out;
  out.reserve(s.size());
  const auto as_is = [](unsigned char c) {
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n';
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t end = i;
#ifdef __SSE2__
    // 16 at a time: the bytes not taken as they are show as mask bits
    // (controls but tab and newline, DEL, and all of non-ASCII text, which
    // is below 0x20 as signed bytes).
    while (s.size() - end >= 16) {
      const __m128i v =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + end));
      const __m128i low =
          _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      const auto m = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)))));
      if (m != 0) {
        end += static_cast<size_t>(__builtin_ctz(m));
        break;
      }
      end += 16;
    }
#endif
    while (end < s.size() && as_is(static_cast<unsigned char>(s[end]))) ++end;
    out.append(s.data() + i, end - i);
    if (end == s.size()) break;
    i = end;
    const utf8::Decoded d = utf8::Decode(s, i);
    special(out, d, s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

// Characters that a terminal must never get: controls (C0 but tab and line
// feed, DEL, C1), format characters, which hide text or reorder it (bidi
// overrides, tags), and bytes that are not UTF-8.
bool Disturbing(const utf8::Decoded& d) {
  const char32_t cp = d.cp;
  if (!d.valid) return true;
  if ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F))
    return true;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) ==
         UTF8PROC_CATEGORY_CF;
}

// Characters that take no room on screen, or show as a blank that a shell or
// a file name does not take for one: default-ignorable and unassigned code
// points, every space but the ASCII one, line and paragraph separators, the
// braille blank. Also the carriage-return marker, so that one written by the
// AI is not taken for a marker.
bool ShowsAsNothing(char32_t cp) {
  const utf8proc_property_t* p =
      utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  switch (p->category) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return cp != ' ';
    default:
      return p->ignorable || cp == 0x2800 || cp == 0x240D;
  }
}

}  // namespace

std::string TerminalText(std::string_view s) {
  return CleanText(
      s, [](std::string& out, const utf8::Decoded& d, std::string_view raw) {
        if (d.cp == '\r' && d.valid) return;  // would let later text overwrite
        out += Disturbing(d) ? kReplacementUtf8 : raw;
      });
}

std::string ShownText(std::string_view s) {
  return CleanText(s, [](std::string& out, const utf8::Decoded& d,
                         std::string_view raw) {
    if (d.cp == '\r' && d.valid) {
      out += "\u240D";  // ␍
    } else if (Disturbing(d)) {
      out += kReplacementUtf8;
    } else if (ShowsAsNothing(d.cp)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "<U+%04X>", static_cast<unsigned>(d.cp));
      out += hex;
    } else {
      out += raw;
    }
  });
}

}  // namespace tarvo
