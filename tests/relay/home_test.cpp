#include "relay/home.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes.h"
#include "relay/install.h"

namespace tarvo::relay {
namespace {

using testing::FakeRequest;
namespace http = net::http;

constexpr const char* kBase = "https://relay.example.com";

net::HttpResponse Get(const std::string& target,
                      std::vector<std::string> accept_language = {},
                      const std::string& base = kBase) {
  FakeRequest req(http::verb::get, target);
  for (auto& v : accept_language)
    req.msg.insert(http::field::accept_language, v);
  return ServeHome(req, base);
}

// The text between the page's only <script> and its end tag.
std::string ScriptOf(const std::string& page) {
  auto open = page.find("<script>");
  EXPECT_NE(open, std::string::npos);
  EXPECT_EQ(page.find("<script", open + 1), std::string::npos);
  auto close = page.find("</script>", open);
  EXPECT_NE(close, std::string::npos);
  return page.substr(open + 8, close - open - 8);
}

std::string Unescape(std::string s) {
  for (auto [from, to] : {std::pair{"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&#34;", "\""},
                          {"&#39;", "'"},
                          {"&amp;", "&"}}) {
    std::string out;
    size_t at = 0, hit;
    while ((hit = s.find(from, at)) != std::string::npos) {
      out += s.substr(at, hit - at);
      out += to;
      at = hit + std::string_view(from).size();
    }
    s = out + s.substr(at);
  }
  return s;
}

TEST(Home, HeadersAndPolicyNameTheServedScript) {
  auto res = Get("/");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(res[http::field::content_language], "zh-CN");
  EXPECT_EQ(res[http::field::vary], "Accept-Language");
  EXPECT_EQ(res[http::field::cache_control], "no-cache");
  EXPECT_EQ(res[http::field::content_length],
            std::to_string(res.body().size()));

  std::string script = ScriptOf(res.body());
  ASSERT_FALSE(script.empty());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(),
         digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string expected =
      "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" +
      std::string(reinterpret_cast<char*>(b64)) +
      "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  EXPECT_EQ(res["Content-Security-Policy"], expected);
  EXPECT_EQ(HomePolicy(), expected);
  // Nothing else on the page may need loading or running.
  for (const char* banned : {"src=", "<link", "<img", "<iframe", "url("})
    EXPECT_EQ(res.body().find(banned), std::string::npos) << banned;
  EXPECT_FALSE(std::regex_search(res.body(), std::regex("<[^>]*\\son[a-z]+=")));
}

TEST(Home, LanguageFromQueryThenFirstAcceptLanguage) {
  const std::string many_pairs = [] {
    std::string q;
    for (int i = 0; i < 20000; ++i) q += "k" + std::to_string(i) + "=v&";
    return q;
  }();
  struct Case {
    std::string target;
    std::vector<std::string> accept;
    std::string want;
  } cases[] = {
      {"/", {}, "zh-CN"},
      {"/", {""}, "zh-CN"},
      {"/", {" \t, en"}, "zh-CN"},
      {"/", {"en-US,en;q=0.9"}, "en"},
      {"/", {"zh-TW"}, "zh-CN"},
      {"/", {"ZH"}, "zh-CN"},
      {"/", {" \tzH-hk;q=0.8"}, "zh-CN"},
      {"/", {"fr-FR, zh-CN"}, "en"},
      {"/", {"z"}, "en"},
      {"/", {"\x01\xff<script>"}, "en"},
      // White space in the Unicode sense around the entry, not only ASCII.
      {"/", {"\u3000en"}, "en"},
      {"/", {"en\u00a0"}, "en"},
      {"/", {"\u3000zh-CN"}, "zh-CN"},
      {"/", {"\u00a0\u2003zh\u202f"}, "zh-CN"},
      {"/", {"\u1680\u2028\u2029\u205f\u0085zh"}, "zh-CN"},
      {"/", {"\u3000\u00a0, en"}, "zh-CN"},
      {"/", {"\u200bzh"}, "en"},  // a format character, not white space
      {"/", {"\xa0zh"}, "en"},    // not UTF-8: no character at all
      {"/", {"en", "zh-CN"}, "en"},
      {"/", {"zh", "en"}, "zh-CN"},
      {"/?lang=en", {"zh-CN"}, "en"},
      {"/?lang=zh", {"en"}, "zh-CN"},
      {"/?lang=EN", {"zh-CN"}, "zh-CN"},
      {"/?lang=zh-CN", {"en"}, "en"},
      {"/?lang=", {"en"}, "en"},
      {"/?lang", {"en"}, "en"},
      {"/?lang=%65n", {}, "en"},
      {"/?%6Cang=e%6E", {}, "en"},
      {"/?lang=en+", {}, "zh-CN"},
      {"/?lang=fr&lang=en", {}, "zh-CN"},
      {"/?lang=%zz&lang=en", {}, "en"},
      {"/?lang=en;x=1", {}, "zh-CN"},
      {"/?lang=%", {"en"}, "en"},
      {"/?x=1&&lang=en&lang=zh", {}, "en"},
      {"/?" + many_pairs + "lang=en", {"zh"}, "en"},
      {"/?" + std::string(200000, '%'), {"en"}, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40) + " / " +
                 (c.accept.empty() ? "(none)" : c.accept[0]));
    auto res = Get(c.target, c.accept);
    EXPECT_EQ(res[http::field::content_language], c.want);
    const std::string& page = res.body();
    EXPECT_NE(page.find("<html lang=\"" + c.want + "\">"), std::string::npos);
    EXPECT_NE(page.find(c.want == "en" ? "<title>tarvo quick start</title>"
                                       : "<title>tarvo 使用说明</title>"),
              std::string::npos);
    std::string current = c.want == "en"
                              ? "<a href=\"?lang=en\" hreflang=\"en\" "
                                "aria-current=\"page\">English</a>"
                              : "<a href=\"?lang=zh\" hreflang=\"zh-CN\" "
                                "aria-current=\"page\">中文</a>";
    EXPECT_NE(page.find(current), std::string::npos);
    EXPECT_EQ(page.find("aria-current=\"page\">"),
              page.rfind("aria-current=\"page\">"));
  }
}

TEST(Home, AddressesAreEscapedForWhereTheyStand) {
  struct Case {
    std::string base;
  } cases[] = {
      {"https://relay.example.com:8443"},
      {"http://[::1]:9000"},
      // Not what BaseURL lets through, but the page must hold whatever it is
      // given.
      {"https://a'b&c.example"},
      {"https://x\"><script>alert(1)</script><!--"},
      {"https://x</code></pre>\\\"\u2028"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto page = Get("/", {}, c.base).body();
    std::string mcp = c.base + "/mcp";

    // The only script element is the page's own.
    EXPECT_EQ(page.find("<script"), page.rfind("<script"));
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);

    // Every <code> text, unescaped, is what a person copies.
    std::vector<std::string> codes;
    std::regex code_re(
        "<code>([^<]*(?:<span class=\"nowrap\">[^<]*</span>)?)</code>");
    for (std::sregex_iterator it(page.begin(), page.end(), code_re), end;
         it != end; ++it) {
      std::string text = (*it)[1];
      text = std::regex_replace(text, std::regex("</?span[^>]*>"), "");
      codes.push_back(Unescape(text));
    }
    auto has = [&](const std::string& want) {
      return std::find(codes.begin(), codes.end(), want) != codes.end();
    };
    EXPECT_TRUE(has(mcp));
    EXPECT_TRUE(has("claude mcp add --transport http tarvo " + mcp));
    EXPECT_TRUE(has("codex mcp add tarvo --url " + mcp));
    EXPECT_TRUE(has("curl -fsSL " + c.base + "/install.sh | sh"));
    EXPECT_TRUE(has("irm " + c.base + "/install.ps1 | iex"));
    EXPECT_TRUE(
        has("curl -fsSL " + c.base + "/install.sh | sh -s -- --approve"));
    EXPECT_TRUE(has("& ([scriptblock]::Create((irm " + c.base +
                    "/install.ps1))) -TarvoArguments '--approve'"));
    EXPECT_TRUE(has("tarvo --relay " + c.base));

    // The Cursor file is a JSON document naming the MCP address.
    auto json_doc = std::find_if(codes.begin(), codes.end(),
                                 [](auto& s) { return s.starts_with("{"); });
    ASSERT_NE(json_doc, codes.end());
    auto doc = json::Parse(*json_doc);
    ASSERT_TRUE(doc.has_value()) << *json_doc;
    EXPECT_EQ((*doc)["mcpServers"]["tarvo"]["url"], mcp);
    EXPECT_NE(json_doc->find("\n  \"mcpServers\": {\n    \"tarvo\": {\n"),
              std::string::npos);
  }
}

TEST(Home, DownloadLinksInListOrder) {
  auto page = Get("/").body();
  std::regex link_re("<a href=\"/downloads/([^\"]*)\">([^<]*)</a>");
  std::vector<std::string> hrefs, shown;
  for (std::sregex_iterator it(page.begin(), page.end(), link_re), end;
       it != end; ++it) {
    hrefs.push_back((*it)[1]);
    shown.push_back((*it)[2]);
  }
  std::vector<std::string> want = {"tarvo_linux_amd64",
                                   "tarvo_linux_arm64",
                                   "tarvo_darwin_amd64",
                                   "tarvo_darwin_arm64",
                                   "tarvo_windows_amd64.exe",
                                   "tarvo_windows_arm64.exe",
                                   "SHA256SUMS"};
  EXPECT_EQ(DownloadNames(), want);
  EXPECT_EQ(hrefs, want);
  EXPECT_EQ(shown, want);
  EXPECT_NE(page.find("tarvo_linux_arm64</a> · <a"), std::string::npos);
  EXPECT_NE(page.find("tarvo v0.1.0"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::relay
