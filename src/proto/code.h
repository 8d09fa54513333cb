#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarvo::proto {

inline constexpr std::string_view kCodeAlphabet =
    "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr const char* kBaseURLError =
    "中继地址必须是 HTTPS 源站；仅回环地址允许 HTTP";

// 16 characters of the code alphabet from 80 secure random bits.
std::string NewCode();
// "ABCD-EFGH-JKMN-PQRS" from a canonical code.
std::string FormatCode(std::string_view code);
// The longest text that may be taken for a code: 16 symbols with generous
// separators. Anything longer is not a code and need not be looked at.
inline constexpr size_t kMaxCodeText = 64;
// (canonical code, true), or ("", false) when the input is not a code.
std::pair<std::string, bool> NormalizeCode(std::string_view input);
// The same without allocating: the canonical code in a buffer of its own.
struct CodeText {
  std::array<char, 16> chars;
  std::string_view view() const { return {chars.data(), chars.size()}; }
};
std::optional<CodeText> NormalizeCodeText(std::string_view input);
// 43 characters of unpadded URL-safe base64 from 256 secure random bits.
std::string Secret();
// The canonical relay address: scheme "://" authority, nothing else.
StatusOr<std::string> BaseURL(std::string_view raw);

// The encodings behind NewCode and Secret, for given bytes.
std::string EncodeCode(std::span<const unsigned char, 10> bytes);
std::string EncodeSecret(std::span<const unsigned char, 32> bytes);

// Secure random bytes (thread-safe).
void RandomBytes(unsigned char* out, size_t n);

}  // namespace tarvo::proto
