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
// Filled with the option that carried the address.
inline constexpr const char* kBaseURLHostError =
    "%s 的主机必须是域名（字母、数字、连字符和点；国际化域名写作 xn-- "
    "形式）或 IP 地址（IPv6 写在方括号中）";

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
// The canonical relay address: scheme "://" authority, nothing else. The
// address lands in commands that people paste into a shell, so its host must
// pass NameOrAddressHost; when it does not, the refusal (kBaseURLHostError)
// names `option` as where the address came from.
StatusOr<std::string> BaseURL(std::string_view raw,
                              std::string_view option = "--relay");
// Whether `host`, written as in a URL's authority, is a DNS name (labels of
// letters, digits and inner hyphens, internationalised names in their "xn--"
// form, at most one trailing dot) or an IP literal (dotted IPv4, or IPv6 in
// brackets). A name that resolvers would read as an address ("127.1",
// "1.0x1") is neither.
bool NameOrAddressHost(std::string_view host);

// The encodings behind NewCode and Secret, for given bytes.
std::string EncodeCode(std::span<const unsigned char, 10> bytes);
std::string EncodeSecret(std::span<const unsigned char, 32> bytes);

// Secure random bytes (thread-safe).
void RandomBytes(unsigned char* out, size_t n);

}  // namespace tarvo::proto
