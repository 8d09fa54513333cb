#pragma once

#include <string>

#include "net/http.h"

namespace tarvo::relay {

// Registers the relay's web routes on `router`: the home page, /install.sh,
// /install.ps1 and everything below /downloads/. `assets` is the folder the
// downloads come from (empty: none). Until the pages exist, every method on
// these paths is answered as an unknown path is.
void RegisterWeb(net::Router& router, const std::string& assets);

}  // namespace tarvo::relay
