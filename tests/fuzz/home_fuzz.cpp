// The home page's request-dependent input: the raw query and the
// Accept-Language header (input: query, a line feed, the header value). The
// language is one of two, and the page depends on nothing else.

#include <cstddef>
#include <cstdint>
#include <string>

#include "../relay/fakes.h"
#include "fuzz_check.h"
#include "relay/home.h"

namespace tarvo::fuzz {
namespace {

namespace http = net::http;
using relay::testing::FakeRequest;

constexpr const char* kBase = "https://relay.example.com";

std::string PageFor(std::string_view lang) {
  FakeRequest req(http::verb::get, std::string("/?lang=") + std::string(lang));
  return relay::ServeHome(req, kBase).body();
}

void Check(std::string_view in) {
  auto nl = in.find('\n');
  FakeRequest req(http::verb::get, "/?" + std::string(in.substr(0, nl)));
  if (nl != std::string_view::npos) {
    std::string_view header = in.substr(nl + 1);
    // A parsed header value never holds a line break.
    if (header.find_first_of("\r\n") != std::string_view::npos) return;
    req.msg.set(http::field::accept_language, header);
  }
  std::string_view lang = relay::HomeLanguage(req);
  FUZZ_CHECK(lang == "zh-CN" || lang == "en");
  auto res = relay::ServeHome(req, kBase);
  FUZZ_CHECK(res[http::field::content_language] == lang);
  static const std::string zh = PageFor("zh"), en = PageFor("en");
  FUZZ_CHECK(res.body() == (lang == "en" ? en : zh));
}

}  // namespace
}  // namespace tarvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_NO_THROW(tarvo::fuzz::Check(tarvo::fuzz::AsText(data, size)));
  return 0;
}
