#pragma once

#include <string>

#include "net/http.h"

namespace tarvo::relay {

// Registers the relay's web routes on `router`: the home page and the two
// install scripts, which name the relay by `base`, and everything below
// /downloads/. `assets` is the folder the downloads come from (empty: none);
// until downloads are served, that path is answered as an unknown path is.
void RegisterWeb(net::Router& router, const std::string& base,
                 const std::string& assets);

}  // namespace tarvo::relay
