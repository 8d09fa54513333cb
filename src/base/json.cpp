#include "base/json.h"

#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/json_fast.h"
#include "base/utf8_decode.h"

namespace tarvo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The letter of a two-character escape, by the byte it stands for.
constexpr auto kShortEscape = [] {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// What an ASCII byte becomes beyond itself: 0 goes out as it is, 1 takes a
// two-character escape, 5 a \u00XX one (other control characters, < > &).
constexpr auto kEscapeExtra = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 5;
  for (int c : {'<', '>', '&'}) t[c] = 5;
  for (int c = 0; c < 128; ++c)
    if (kShortEscape[c] != 0) t[c] = 1;
  return t;
}();

// Writes the escape of an ASCII byte that needs one; returns its end.
char* PutEscape(char* p, unsigned char c) {
  p[0] = '\\';
  if (const char letter = kShortEscape[c]; letter != 0) {
    p[1] = letter;
    return p + 2;
  }
  p[1] = 'u';
  p[2] = '0';
  p[3] = '0';
  p[4] = kHex[c >> 4];
  p[5] = kHex[c & 0xF];
  return p + 6;
}

// What a byte is in a literal as WriteString writes it.
enum WrittenByte : unsigned char {
  kAsIs,       // ASCII that stands for itself
  kQuote,      // the closing quote
  kBackslash,  // an escape begins
  kLead,       // the first byte of a UTF-8 sequence, or not UTF-8
  kNever,      // a byte the writer always escapes
};
constexpr auto kWrittenByte = [] {
  std::array<WrittenByte, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c >= 0x80              ? kLead
           : c == '"'             ? kQuote
           : c == '\\'            ? kBackslash
           : kEscapeExtra[c] == 0 ? kAsIs
                                  : kNever;
  return t;
}();

int LowerHexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

#ifdef __SSE2__
// Which of 16 ASCII bytes take an escape, 0xFF each: quote and backslash in
// `two`, the others (controls, < > &) in `six`.
struct Escapes {
  __m128i two;
  __m128i six;
};
inline Escapes EscapesIn(__m128i v) {
  return {_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
          _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))))};
}
#endif

void WriteString(std::string& out, std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // ASCII text, nearly all of it, is sized first and then written in one
  // go: no append per run and per escape.
  size_t extra = 0;
  size_t ascii = 0;
#ifdef __SSE2__
  // 16 bytes at a time while they are ASCII; the rare controls and < > &
  // are counted one by one below.
  // Quotes and backslashes are summed as 64-bit halves of a vector.
  __m128i twos = _mm_setzero_si128();
  for (; ascii + 16 <= n; ascii += 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + ascii));
    if (_mm_movemask_epi8(v) != 0) break;
    const Escapes e = EscapesIn(v);
    if (_mm_movemask_epi8(e.six) != 0) {
      for (size_t i = ascii; i < ascii + 16; ++i) extra += kEscapeExtra[u[i]];
    } else {
      twos = _mm_add_epi64(twos,
                           _mm_sad_epu8(_mm_and_si128(e.two, _mm_set1_epi8(1)),
                                        _mm_setzero_si128()));
    }
  }
  extra +=
      static_cast<size_t>(_mm_cvtsi128_si64(twos)) +
      static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(twos, twos)));
#endif
  while (ascii < n && u[ascii] < 0x80) extra += kEscapeExtra[u[ascii++]];
  if (ascii == n) {
    const size_t at = out.size();
    const size_t size = at + n + extra + 2;
    // The size is returned as computed, not as handed in: g++ 12's library
    // hands in the grown capacity when it had to grow.
    out.resize_and_overwrite(size, [&](char* buf, size_t) {
      char* p = buf + at;
      *p++ = '"';
      size_t i = 0;
      if (extra == 0) {
        std::memcpy(p, u, n);
        p += n;
        i = n;
      }
#ifdef __SSE2__
      // Each block of 16 is stored whole and the output moves on to its
      // first escape. The store stays inside the output: the 16 bytes still
      // to read become at least 16 bytes of it.
      while (i + 16 <= n) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
        const Escapes e = EscapesIn(v);
        const auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(e.two, e.six)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        if (mask == 0) {
          p += 16;
          i += 16;
          continue;
        }
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        p = PutEscape(p + k, u[i + k]);
        i += k + 1;
      }
#endif
      for (; i < n; ++i) {
        if (kEscapeExtra[u[i]] == 0) {
          *p++ = static_cast<char>(u[i]);
        } else {
          p = PutEscape(p, u[i]);
        }
      }
      *p = '"';
      return size;
    });
    return;
  }
  out.reserve(out.size() + n + extra + 2);
  out += '"';
  size_t i = 0;
  while (i < n) {
    const unsigned char c = u[i];
    if (c < 0x80) {
      // Runs of characters that need no escape go in one append.
      size_t end = i;
      while (end < n && u[end] < 0x80 && kEscapeExtra[u[end]] == 0) ++end;
      if (end > i) {
        out.append(s.data() + i, end - i);
        i = end;
        continue;
      }
      char esc[6];
      out.append(esc, PutEscape(esc, c) - esc);
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(s, i);
    if (!d.valid) {
      out += "\xEF\xBF\xBD";
    } else if (d.cp == 0x2028 || d.cp == 0x2029) {
      // Line and paragraph separators end lines in JavaScript.
      out += d.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  out += '"';
}

template <class Int>
void WriteInteger(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class J>
void WriteScalar(std::string& out, const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::string:
      WriteString(out, v.template get_ref<const typename J::string_t&>());
      break;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    // Integers as nlohmann writes them, without setting up its serializer.
    case value_t::number_integer:
      WriteInteger(out, v.template get<typename J::number_integer_t>());
      break;
    case value_t::number_unsigned:
      WriteInteger(out, v.template get<typename J::number_unsigned_t>());
      break;
    case value_t::null:
    case value_t::discarded:
      out += "null";
      break;
    default:  // fractions: nlohmann's own formatting
      out += v.dump();
  }
}

// Iterative walk: an explicit stack of open containers keeps arbitrarily deep
// values from exhausting the call stack.
template <class J>
void WriteImpl(std::string& out, const J& root) {
  struct Frame {
    const J* v;
    typename J::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  const auto open = [&](const J& v) {
    if (v.is_object() || v.is_array()) {
      const bool obj = v.is_object();
      if (v.empty()) {
        out += obj ? "{}" : "[]";
        return;
      }
      out += obj ? '{' : '[';
      if (stack.empty()) stack.reserve(8);  // once, for the usual depths
      stack.push_back(Frame{&v, v.cbegin(), true});
    } else {
      WriteScalar(out, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.v->cend()) {
      out += top.v->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (top.v->is_object()) {
      WriteString(out, top.it.key());
      out += ':';
    }
    const J& child = top.it.value();
    ++top.it;
    open(child);  // may grow the stack; `top` is not used afterwards
  }
}

// The library's DOM builder behind a SAX handler that stops the parse as
// soon as the text passes a limit, before the tree grows any further.
template <class J>
class LimitedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  LimitedBuilder(J& root, const ParseLimits& limits)
      : dom_(root, /*allow_exceptions=*/false), limits_(limits) {}

  bool null() { return Count() && dom_.null(); }
  bool boolean(bool v) { return Count() && dom_.boolean(v); }
  bool number_integer(number_integer_t v) {
    return Count() && dom_.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) {
    return Count() && dom_.number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& s) {
    return Count() && dom_.number_float(v, s);
  }
  bool string(string_t& v) { return Count() && dom_.string(v); }
  bool binary(binary_t& v) { return Count() && dom_.binary(v); }
  bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
  bool key(string_t& v) { return Count() && dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool Count() {
    if (++values_ <= limits_.max_values) return true;
    error_ = "json: more than " + std::to_string(limits_.max_values) +
             " values in one text";
    return false;
  }
  bool Open() {
    if (!Count()) return false;
    if (++depth_ <= limits_.max_depth) return true;
    error_ = "json: nesting deeper than " + std::to_string(limits_.max_depth) +
             " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  ParseLimits limits_;
  size_t depth_ = 0;
  size_t values_ = 0;
  std::string error_;
};

template <class J>
StatusOr<J> ParseImpl(std::string_view text, const ParseLimits& limits) {
  try {
    J root;
    {
      LimitedBuilder<J> quick(root, limits);
      if (FastSax(text, quick)) return root;
    }
    // The library reads what the quick reader gave up on, from the start.
    root = J();
    LimitedBuilder<J> builder(root, limits);
    if (J::sax_parse(text.begin(), text.end(), &builder)) return root;
    // An abandoned partial tree is freed here; the destructor does not
    // recurse.
    return Fail(builder.error().empty() ? std::string("json: parse failed")
                                        : builder.error());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

std::string Write(const Json& v) {
  std::string out;
  WriteImpl(out, v);
  return out;
}
std::string Write(const Ordered& v) {
  std::string out;
  WriteImpl(out, v);
  return out;
}
std::string Quote(std::string_view s) {
  std::string out;
  WriteString(out, s);
  return out;
}
void AppendString(std::string& out, std::string_view s) { WriteString(out, s); }

size_t WrittenStringLength(std::string_view text) {
  const auto* u = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n < 2 || u[0] != '"') return 0;
  size_t i = 1;
  for (;;) {
#ifdef __SSE2__
    while (i + 16 <= n) {
      const __m128i v =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
      const Escapes e = EscapesIn(v);
      // Bytes of non-ASCII text show in the sign bits of v itself.
      if (const auto m = static_cast<unsigned>(
              _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(e.two, e.six), v)))) {
        i += static_cast<size_t>(__builtin_ctz(m));
        break;
      }
      i += 16;
    }
#endif
    while (i < n && kWrittenByte[u[i]] == kAsIs) ++i;
    if (i == n) return 0;  // no closing quote
    switch (kWrittenByte[u[i]]) {
      case kQuote:
        return i + 1;
      case kBackslash: {
        // Only the escapes the writer uses, each for the byte it uses it for.
        if (n - i < 2) return 0;
        const unsigned char e = u[i + 1];
        if (e == '"' || e == '\\' || e == 'n' || e == 't' || e == 'r' ||
            e == 'b' || e == 'f') {
          i += 2;
          break;
        }
        if (e != 'u' || n - i < 6) return 0;
        const std::string_view hex = text.substr(i + 2, 4);
        if (hex != "2028" && hex != "2029") {
          const int hi = LowerHexValue(u[i + 4]);
          const int lo = LowerHexValue(u[i + 5]);
          // \u00XX for ASCII bytes without a two-character escape.
          if (u[i + 2] != '0' || u[i + 3] != '0' || hi < 0 || hi > 7 ||
              lo < 0 || kEscapeExtra[(hi << 4) | lo] != 5)
            return 0;
        }
        i += 6;
        break;
      }
      case kLead: {
        // Valid UTF-8 but for the two separators, which the writer escapes.
        const utf8::Decoded d = utf8::Decode(text, i);
        if (!d.valid || d.cp == 0x2028 || d.cp == 0x2029) return 0;
        i += d.len;
        break;
      }
      default:
        return 0;  // a byte the writer escapes
    }
  }
}

void Append(std::string& out, const Json& v) { WriteImpl(out, v); }
void Append(std::string& out, const Ordered& v) { WriteImpl(out, v); }

StatusOr<Json> Parse(std::string_view text, const ParseLimits& limits) {
  return ParseImpl<Json>(text, limits);
}
StatusOr<Ordered> ParseOrdered(std::string_view text,
                               const ParseLimits& limits) {
  return ParseImpl<Ordered>(text, limits);
}

}  // namespace tarvo::json
