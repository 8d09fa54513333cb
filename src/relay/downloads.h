#pragma once

#include <string>

#include "net/http.h"

namespace tarvo::relay {

// GET /downloads/{name}: one of DownloadNames() from the folder `assets`
// (empty: nothing is served), with its validators, conditional requests and
// a single byte range. Every other name is an unknown path. Several ranges,
// an unknown unit or a malformed range ask for the whole file.
net::HttpResponse ServeDownload(const net::HttpRequest& req,
                                const std::string& assets);

}  // namespace tarvo::relay
