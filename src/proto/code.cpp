#include "proto/code.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/text.h"

namespace tarvo::proto {

namespace {

constexpr size_t kCodeBytes = 10;  // 80 bits, 16 symbols of 5 bits
constexpr size_t kCodeLength = 16;
constexpr size_t kSecretBytes = 32;  // 256 bits, 43 base64 symbols

constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr auto kInAlphabet = [] {
  std::array<bool, 256> t{};
  for (char c : kCodeAlphabet) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool InAlphabet(char c) { return kInAlphabet[static_cast<unsigned char>(c)]; }

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool LoopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool AsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// A label that inet_aton, and with it the resolver, reads as a number:
// decimal, or hexadecimal after "0x".
bool NumberLabel(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] | 0x20) == 'x')
    return std::all_of(label.begin() + 2, label.end(), [](char c) {
      return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    });
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Bumped in a forked child, so that it never hands out its parent's bytes.
std::atomic<uint64_t> fork_generation{0};

// Secrets are drawn for every forwarded call. Asking the generator once per
// 32 secrets costs a fraction of asking once per secret; the bytes stay
// per thread, and each is wiped as it is handed out.
void PooledRandomBytes(unsigned char* out, size_t n) {
  struct Pool {
    unsigned char bytes[kSecretBytes * 32];
    size_t left = 0;
    uint64_t generation = 0;
    ~Pool() { OPENSSL_cleanse(bytes, sizeof bytes); }
  };
#ifndef _WIN32
  static std::once_flag watch_forks;
  std::call_once(watch_forks, [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
  });
#endif
  thread_local Pool pool;
  if (n > sizeof pool.bytes) {
    RandomBytes(out, n);
    return;
  }
  const uint64_t generation = fork_generation.load();
  if (pool.generation != generation || pool.left < n) {
    RandomBytes(pool.bytes, sizeof pool.bytes);
    pool.left = sizeof pool.bytes;
    pool.generation = generation;
  }
  unsigned char* from = pool.bytes + sizeof pool.bytes - pool.left;
  std::memcpy(out, from, n);
  OPENSSL_cleanse(from, n);
  pool.left -= n;
}

}  // namespace

void RandomBytes(unsigned char* out, size_t n) {
  while (n > 0) {
    int chunk = n > size_t{INT_MAX} ? INT_MAX : static_cast<int>(n);
    // RAND_bytes only fails when the system source is unusable; carrying on
    // with predictable credentials would be worse than stopping.
    if (RAND_bytes(out, chunk) != 1) {
      std::fputs("tarvo: secure random source failed\n", stderr);
      std::abort();
    }
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

std::string EncodeCode(std::span<const unsigned char, kCodeBytes> bytes) {
  std::string code;
  code.reserve(kCodeLength);
  // RFC 4648 bit order: the bytes as one big-endian bit string, 5 bits at a
  // time.
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      code.push_back(kCodeAlphabet[(buffer >> bits) & 0x1f]);
    }
  }
  return code;
}

std::string NewCode() {
  unsigned char bytes[kCodeBytes];
  RandomBytes(bytes, sizeof bytes);
  return EncodeCode(bytes);
}

std::string FormatCode(std::string_view code) {
  std::string out;
  out.reserve(code.size() + code.size() / 4);
  for (size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(code[i]);
  }
  return out;
}

std::optional<CodeText> NormalizeCodeText(std::string_view input) {
  static_assert(std::tuple_size_v<decltype(CodeText::chars)> == kCodeLength);
  // Codes come typed in ASCII nearly always; other letters may upper-case
  // into the alphabet, so they take the Unicode table.
  const bool ascii = std::all_of(input.begin(), input.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
  std::string upper;
  if (!ascii) upper = tarvo::ToUpper(input);
  CodeText code;
  size_t n = 0;
  for (char c : ascii ? input : std::string_view(upper)) {
    if (ascii && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    switch (c) {
      case '\t':
      case ' ':
      case '-':
        continue;
      case 'I':
      case 'L':
        c = '1';
        break;
      case 'O':
        c = '0';
        break;
      default:
        // Bytes of non-ASCII characters are never in the alphabet.
        if (!InAlphabet(c)) return std::nullopt;
    }
    if (n == kCodeLength) return std::nullopt;
    code.chars[n++] = c;
  }
  if (n != kCodeLength) return std::nullopt;
  return code;
}

std::pair<std::string, bool> NormalizeCode(std::string_view input) {
  auto code = NormalizeCodeText(input);
  if (!code) return {"", false};
  return {std::string(code->view()), true};
}

std::string EncodeSecret(std::span<const unsigned char, kSecretBytes> bytes) {
  constexpr size_t kSymbols = (kSecretBytes * 8 + 5) / 6;
  std::string out(kSymbols, '\0');
  char* o = out.data();
  size_t i = 0;
  // Three bytes make four symbols.
  for (; i + 3 <= kSecretBytes; i += 3) {
    const uint32_t v =
        uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *o++ = kBase64URL[v >> 18];
    *o++ = kBase64URL[(v >> 12) & 0x3f];
    *o++ = kBase64URL[(v >> 6) & 0x3f];
    *o++ = kBase64URL[v & 0x3f];
  }
  // Unpadded: the bytes left fill the symbols they need, no "=".
  if (i < kSecretBytes) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (i + 1 < kSecretBytes) v |= uint32_t{bytes[i + 1]} << 8;
    *o++ = kBase64URL[v >> 18];
    *o++ = kBase64URL[(v >> 12) & 0x3f];
    if (i + 1 < kSecretBytes) *o++ = kBase64URL[(v >> 6) & 0x3f];
  }
  return out;
}

std::string Secret() {
  unsigned char bytes[kSecretBytes];
  PooledRandomBytes(bytes, sizeof bytes);
  std::string secret = EncodeSecret(bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return secret;
}

bool NameOrAddressHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return boost::urls::parse_ipv6_address(
               boost::urls::string_view(host.data() + 1, host.size() - 2))
        .has_value();
  if (boost::urls::parse_ipv4_address(
          boost::urls::string_view(host.data(), host.size())))
    return true;
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view label;
  for (size_t at = 0; at <= name.size(); at += label.size() + 1) {
    label = name.substr(at, name.find('.', at) - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' ||
        label.back() == '-' ||
        !std::all_of(label.begin(), label.end(),
                     [](char c) { return AsciiAlnum(c) || c == '-'; }))
      return false;
  }
  // The top label: "1.2.3" and "127.1" are addresses to a resolver.
  return !NumberLabel(label);
}

StatusOr<std::string> BaseURL(std::string_view raw, std::string_view option) {
  try {
    // parse_uri (not parse_absolute_uri) so that a fragment is refused with
    // our own message rather than as a syntax error.
    auto parsed = boost::urls::parse_uri(
        boost::urls::string_view(raw.data(), raw.size()));
    if (!parsed) {
      // A relative reference (no scheme: "", "relay.example.com") is a URL,
      // just not an HTTPS origin.
      if (boost::urls::parse_uri_reference(
              boost::urls::string_view(raw.data(), raw.size()))) {
        return Fail(kBaseURLError);
      }
      // The parser's own words are terse ("mismatch"); say what was parsed.
      return Fail("parse \"" + std::string(raw) +
                  "\": " + parsed.error().message());
    }
    const boost::urls::url_view& u = *parsed;

    std::string scheme;
    for (char c : std::string_view(u.scheme())) scheme.push_back(AsciiLower(c));
    std::string host = u.host_address();
    std::string_view path = u.encoded_path();

    bool ok = !u.encoded_host().empty() && !u.has_userinfo() &&
              !u.has_query() && !u.has_fragment() &&
              (path.empty() || path == "/") &&
              (scheme == "https" || (scheme == "http" && LoopbackHost(host)));
    if (!ok) return Fail(kBaseURLError);
    // The percent-encoded text, as the canonical form will carry it.
    if (!NameOrAddressHost(std::string_view(u.encoded_host())))
      return Fail(Fill(kBaseURLHostError, {option}));

    // With no user information, query, fragment or path left, the URL is
    // scheme "://" host[":" port].
    std::string out = scheme + "://" +
                      std::string(std::string_view(u.encoded_host_and_port()));
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace tarvo::proto
