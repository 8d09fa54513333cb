#include "relay/home.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <utf8proc.h>

#include <array>
#include <optional>

#include "base/json.h"
#include "base/utf8_decode.h"
#include "relay/assets.h"
#include "relay/install.h"
#include "relay/mcp.h"

namespace tarvo::relay {
namespace {

namespace http = net::http;

constexpr std::string_view kZh = "zh-CN";
constexpr std::string_view kEn = "en";
constexpr std::string_view kTitleZh = "tarvo 使用说明";
constexpr std::string_view kTitleEn = "tarvo quick start";
constexpr std::string_view kCurrent = " aria-current=\"page\"";
// Each command block's copy button; the script toggles data-copied.
constexpr std::string_view kCopyButton =
    "<button type=\"button\" data-copy><span class=\"idle\">"
    "<span lang=\"zh-CN\">复制</span><span lang=\"en\">Copy</span></span>"
    "<span class=\"done\"><span lang=\"zh-CN\">✓ 已复制</span>"
    "<span lang=\"en\">✓ Copied</span></span></button>";

// The template's holes. Each names the one context its value lands in, so
// the value is escaped for exactly that context.
enum class Hole {
  kLang,       // attribute
  kTitle,      // element text
  kZhCurrent,  // fixed attribute markup
  kEnCurrent,
  kBase,     // element text
  kMcp,      // element text
  kMcpJson,  // a JSON string inside element text
  kVersion,  // element text
  kDownloads,
  kCopy,
  kScript,  // verbatim: its bytes are what the policy's digest covers
};

struct HoleName {
  std::string_view name;
  Hole hole;
};
constexpr HoleName kHoles[] = {
    {"LANG", Hole::kLang},
    {"TITLE", Hole::kTitle},
    {"ZH_CURRENT", Hole::kZhCurrent},
    {"EN_CURRENT", Hole::kEnCurrent},
    {"BASE", Hole::kBase},
    {"MCP", Hole::kMcp},
    {"MCP_JSON", Hole::kMcpJson},
    {"VERSION", Hole::kVersion},
    {"DOWNLOADS", Hole::kDownloads},
    {"COPY", Hole::kCopy},
    {"SCRIPT", Hole::kScript},
};

constexpr std::optional<Hole> HoleNamed(std::string_view name) {
  for (const auto& h : kHoles)
    if (h.name == name) return h.hole;
  return std::nullopt;
}

// Walks the template: literal text goes to `text`, each "{{NAME}}" to
// `hole`. False when a hole is unterminated or unknown.
template <class Text, class OnHole>
constexpr bool Walk(std::string_view t, Text text, OnHole hole) {
  while (!t.empty()) {
    auto open = t.find("{{");
    text(t.substr(0, open));
    if (open == std::string_view::npos) break;
    auto close = t.find("}}", open + 2);
    if (close == std::string_view::npos) return false;
    auto h = HoleNamed(t.substr(open + 2, close - open - 2));
    if (!h) return false;
    hole(*h);
    t.remove_prefix(close + 2);
  }
  return true;
}

constexpr bool Parses(std::string_view t) {
  return Walk(
      t, [](std::string_view) {}, [](Hole) {});
}
// The template is part of the executable, so a broken one stops the build.
static_assert(Parses(assets::kHomeTemplate), "home.html does not parse");
// The script must not be able to end its own element early.
static_assert(assets::kHomeScript.find("</") == std::string_view::npos);

// Text and quoted attribute values.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// A URL path: everything but unreserved characters and "/" percent-encoded,
// then escaped for the attribute it stands in.
void AppendPathAttribute(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : path) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                      c == '_' || c == '~';
    if (unreserved || c == '/') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  AppendEscaped(out, encoded);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query key or value decoded ("+" is a blank); none on a broken escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (s.size() - i < 3) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a raw query, read the way standard query
// parsing does: pairs split at "&", pairs holding ";" or a broken escape
// skipped.
std::optional<std::string> FirstQueryValue(std::string_view query,
                                           std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v =
        QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (v) return v;
  }
  return std::nullopt;
}

// White space as Unicode has it: the separators (Zs, Zl, Zp), the controls
// from tab to carriage return, and next line. Browsers and proxies are not
// all careful to send only ASCII blanks.
bool UnicodeSpace(char32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

// `s` without the white space around it; a byte that is not UTF-8 is text.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s, i);
    if (!d.valid || !UnicodeSpace(d.cp)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + d.len;
    }
    i += d.len;
  }
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, end - begin);
}

std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                            static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string Render(std::string_view lang, std::string_view base) {
  const std::string mcp = std::string(base) + "/mcp";
  std::string out;
  out.reserve(assets::kHomeTemplate.size() + 8 * 1024 + 16 * base.size());
  Walk(
      assets::kHomeTemplate, [&](std::string_view s) { out += s; },
      [&](Hole h) {
        switch (h) {
          case Hole::kLang:
            AppendEscaped(out, lang);
            break;
          case Hole::kTitle:
            AppendEscaped(out, lang == kEn ? kTitleEn : kTitleZh);
            break;
          case Hole::kZhCurrent:
            if (lang == kZh) out += kCurrent;
            break;
          case Hole::kEnCurrent:
            if (lang == kEn) out += kCurrent;
            break;
          case Hole::kBase:
            AppendEscaped(out, base);
            break;
          case Hole::kMcp:
            AppendEscaped(out, mcp);
            break;
          case Hole::kMcpJson:
            AppendEscaped(out, json::Write(json::Json(mcp)));
            break;
          case Hole::kVersion:
            AppendEscaped(out, kServerVersion);
            break;
          case Hole::kDownloads: {
            bool first = true;
            for (const auto& name : DownloadNames()) {
              if (!first) out += " · ";
              first = false;
              out += "<a href=\"";
              AppendPathAttribute(out, "/downloads/" + name);
              out += "\">";
              AppendEscaped(out, name);
              out += "</a>";
            }
            break;
          }
          case Hole::kCopy:
            out += kCopyButton;
            break;
          case Hole::kScript:
            out += assets::kHomeScript;
            break;
        }
      });
  return out;
}

}  // namespace

std::string_view HomeLanguage(const net::HttpRequest& req) {
  if (auto lang = FirstQueryValue(req.query(), "lang")) {
    if (*lang == "en") return kEn;
    if (*lang == "zh") return kZh;
  }
  const auto& m = req.message();
  auto it = m.find(http::field::accept_language);
  if (it == m.end()) return kZh;
  std::string_view v = it->value();
  v = TrimSpace(v.substr(0, v.find(',')));
  if (v.empty()) return kZh;
  if (v.size() >= 2 && (v[0] == 'z' || v[0] == 'Z') &&
      (v[1] == 'h' || v[1] == 'H'))
    return kZh;
  return kEn;
}

const std::string& HomePolicy() {
  static const std::string policy = [] {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
    SHA256(reinterpret_cast<const unsigned char*>(assets::kHomeScript.data()),
           assets::kHomeScript.size(), digest.data());
    return "default-src 'none'; style-src 'unsafe-inline'; script-src "
           "'sha256-" +
           Base64(digest.data(), digest.size()) +
           "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  }();
  return policy;
}

net::HttpResponse ServeHome(const net::HttpRequest& req,
                            std::string_view base) {
  std::string_view lang = HomeLanguage(req);
  net::HttpResponse res{http::status::ok, req.message().version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::content_language, lang);
  res.set(http::field::vary, "Accept-Language");
  res.set(http::field::cache_control, "no-cache");
  res.set("Content-Security-Policy", HomePolicy());
  res.body() = Render(lang, base);
  res.prepare_payload();
  return res;
}

}  // namespace tarvo::relay
