#pragma once

// Shared by the fuzz targets: invariant checks that stop the run at once, and
// helpers that do not recurse (fuzz inputs nest arbitrarily deep, and the
// harness must not be the one to overflow the stack).

#include <utf8proc.h>

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

// A broken invariant is a finding: name it and stop with a trap so libFuzzer
// keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                      \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #cond, __FILE__, \
                   __LINE__);                                                 \
      __builtin_trap();                                                       \
    }                                                                         \
  } while (0)

// Runs a block where nothing may throw.
#define FUZZ_NO_THROW(block)                                                   \
  do {                                                                         \
    try {                                                                      \
      block;                                                                   \
    } catch (const std::exception& e) {                                        \
      std::fprintf(stderr, "exception escaped: %s (%s:%d)\n", e.what(),        \
                   __FILE__, __LINE__);                                        \
      __builtin_trap();                                                        \
    } catch (...) {                                                            \
      std::fprintf(stderr, "exception escaped (%s:%d)\n", __FILE__, __LINE__); \
      __builtin_trap();                                                        \
    }                                                                          \
  } while (0)

namespace tarvo::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Strict UTF-8 as utf8proc sees it: an oracle independent of base/text.
inline bool StrictUtf8(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t left = s.size();
  while (left > 0) {
    utf8proc_int32_t cp;
    const auto n =
        utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
    if (n <= 0 || cp < 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Structural equality, members compared in iteration order. An integer does
// not equal a float of the same value, but signed and unsigned storage of
// one integer ("-0" reads as signed 0, "0" as unsigned) are equal unless
// `same_storage` asks for the same storage too. Iterative, unlike nlohmann's
// operator==.
template <class J>
bool SameJson(const J& a, const J& b, bool same_storage = false) {
  std::vector<std::pair<const J*, const J*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type() &&
        (same_storage || !(x->is_number_integer() && y->is_number_integer())))
      return false;
    if (x->is_array() || x->is_object()) {
      if (x->size() != y->size()) return false;
      auto i = x->cbegin();
      auto j = y->cbegin();
      for (; i != x->cend(); ++i, ++j) {
        if (x->is_object() && i.key() != j.key()) return false;
        todo.emplace_back(&*i, &*j);
      }
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

// What every text from json::Write must look like: strict UTF-8 with no raw
// "<", ">", "&", control character, U+2028 or U+2029.
inline bool SafeJsonText(std::string_view w) {
  if (!StrictUtf8(w)) return false;
  for (unsigned char c : w)
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
  return w.find("\xE2\x80\xA8") == std::string_view::npos &&
         w.find("\xE2\x80\xA9") == std::string_view::npos;
}

}  // namespace tarvo::fuzz
