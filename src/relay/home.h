#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace tarvo::relay {

// The quick-start page at "/", in Chinese and English.

// "zh-CN" or "en": the first "lang" query value when it is exactly "zh" or
// "en", else the first entry of the first Accept-Language header ("zh..."
// in any case gives Chinese, anything else English, nothing Chinese).
std::string_view HomeLanguage(const net::HttpRequest& req);

// The page's content-security policy: nothing may load, and the one inline
// script runs only by the SHA-256 digest of its bytes.
const std::string& HomePolicy();

// The page for the relay whose canonical base URL is `base`; HEAD is left to
// the server (same headers, no body).
net::HttpResponse ServeHome(const net::HttpRequest& req, std::string_view base);

}  // namespace tarvo::relay
