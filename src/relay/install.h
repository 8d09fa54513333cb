#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace tarvo::relay {

// The files the relay hands out, in the order the home page lists them: the
// agent for each system and processor, then the checksum list.
const std::vector<std::string>& DownloadNames();

// `s` as one word for a POSIX shell: single-quoted, each ' written '"'"'.
std::string ShellQuote(std::string_view s);
// `s` as one PowerShell string literal: single-quoted, each quote doubled.
std::string PowerShellQuote(std::string_view s);

// GET /install.sh and GET /install.ps1: the install scripts pointed at the
// relay whose canonical base URL is `base`.
net::HttpResponse ServeInstallSh(const net::HttpRequest& req,
                                 std::string_view base);
net::HttpResponse ServeInstallPs1(const net::HttpRequest& req,
                                  std::string_view base);

}  // namespace tarvo::relay
