#pragma once

#include <string>

#include "net/http.h"

namespace tarvo::relay {

// Refusal of a download beyond the per-source cap (503).
inline constexpr const char* kTooManyDownloads =
    "该来源地址的下载数已达到上限，请稍后重试";

struct WebOptions {
  // Downloads in progress at once from one source (SourceCap); beyond, 503
  // and close. 0: no cap.
  size_t downloads_per_source = 32;
};

// Registers the relay's web routes on `router`: the home page and the two
// install scripts, which name the relay by `base`, and the downloads from the
// folder `assets` (empty: none).
void RegisterWeb(net::Router& router, const std::string& base,
                 const std::string& assets, WebOptions opts = {});

}  // namespace tarvo::relay
