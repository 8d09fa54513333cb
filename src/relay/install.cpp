#include "relay/install.h"

#include "relay/assets.h"

namespace tarvo::relay {
namespace {

namespace http = net::http;

constexpr std::string_view kPlaceholder = "@@RELAY@@";

// Each template takes the address in exactly one place.
constexpr bool HoldsPlaceholderOnce(std::string_view t) {
  auto first = t.find(kPlaceholder);
  return first != std::string_view::npos &&
         t.find(kPlaceholder, first + 1) == std::string_view::npos;
}
static_assert(HoldsPlaceholderOnce(assets::kInstallSh));
static_assert(HoldsPlaceholderOnce(assets::kInstallPs1));

std::string WithAddress(std::string_view script, std::string_view quoted) {
  auto at = script.find(kPlaceholder);
  std::string out(script.substr(0, at));
  out += quoted;
  out += script.substr(at + kPlaceholder.size());
  return out;
}

net::HttpResponse Script(const net::HttpRequest& req,
                         std::string_view content_type, std::string body) {
  net::HttpResponse res{http::status::ok, req.message().version()};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

const std::vector<std::string>& DownloadNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (std::string_view os : {"linux", "darwin", "windows"})
      for (std::string_view arch : {"amd64", "arm64"})
        v.push_back("tarvo_" + std::string(os) + "_" + std::string(arch) +
                    (os == "windows" ? ".exe" : ""));
    v.push_back("SHA256SUMS");
    return v;
  }();
  return names;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

std::string PowerShellQuote(std::string_view s) {
  // PowerShell also ends a single-quoted string at the typographic single
  // quotes U+2018, U+2019, U+201A and U+201B; doubling them keeps them text.
  auto typographic = [](std::string_view rest) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(rest[i]); };
    return rest.size() >= 3 && byte(0) == 0xe2 && byte(1) == 0x80 &&
           byte(2) >= 0x98 && byte(2) <= 0x9b;
  };
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      out += "''";
    } else if (typographic(s.substr(i))) {
      out += s.substr(i, 3);
      out += s.substr(i, 3);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out + "'";
}

net::HttpResponse ServeInstallSh(const net::HttpRequest& req,
                                 std::string_view base) {
  return Script(req, "text/x-shellscript; charset=utf-8",
                WithAddress(assets::kInstallSh, ShellQuote(base)));
}

net::HttpResponse ServeInstallPs1(const net::HttpRequest& req,
                                  std::string_view base) {
  return Script(req, "text/plain; charset=utf-8",
                WithAddress(assets::kInstallPs1, PowerShellQuote(base)));
}

}  // namespace tarvo::relay
