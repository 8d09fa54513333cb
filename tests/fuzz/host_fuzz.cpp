// The host rule of relay addresses: what passes is a DNS name or an IP
// literal made of characters no shell or HTML gives a meaning, and BaseURL
// applies exactly this rule to a URL's host.

#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "proto/code.h"

namespace tarvo::fuzz {
namespace {

bool NameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

bool HexOrSeparator(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

void Check(std::string_view host) {
  const bool ok = proto::NameOrAddressHost(host);
  if (ok) {
    if (host.front() == '[') {
      FUZZ_CHECK(host.back() == ']');
      for (char c : host.substr(1, host.size() - 2))
        FUZZ_CHECK(HexOrSeparator(c));
    } else {
      for (char c : host) FUZZ_CHECK(NameChar(c));
      FUZZ_CHECK(host.size() <= 254);
      FUZZ_CHECK(host.front() != '.' && host.front() != '-');
      FUZZ_CHECK(host.find("..") == std::string_view::npos);
    }
  }

  // Where the URL parser reads the whole text as the host, BaseURL takes or
  // refuses it by this rule alone. Where it reads less (it takes "1.2.3.4"
  // from "1.2.3.4.example" and leaves ".example" as a path), BaseURL must
  // refuse: it never turns a host into another origin.
  const std::string url = "https://" + std::string(host);
  auto parsed = boost::urls::parse_uri(url);
  const bool whole_host = parsed && parsed->encoded_host() == host &&
                          !parsed->has_port() && !parsed->has_userinfo() &&
                          parsed->encoded_path().empty() &&
                          !parsed->has_query() && !parsed->has_fragment();
  if (!whole_host && !ok) return;
  auto base = proto::BaseURL(url);
  FUZZ_CHECK(base.has_value() == (ok && whole_host));
  if (base) FUZZ_CHECK(*base == url);
}

}  // namespace
}  // namespace tarvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_NO_THROW(tarvo::fuzz::Check(tarvo::fuzz::AsText(data, size)));
  return 0;
}
