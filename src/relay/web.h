#pragma once

#include <string>

#include "net/http.h"

namespace tarvo::relay {

// Registers the relay's web routes on `router`: the home page and the two
// install scripts, which name the relay by `base`, and the downloads from the
// folder `assets` (empty: none).
void RegisterWeb(net::Router& router, const std::string& base,
                 const std::string& assets);

}  // namespace tarvo::relay
