#include "relay/web.h"

#include <memory>

namespace tarvo::relay {

void RegisterWeb(net::Router& router, const std::string& assets) {
  // An empty router answers exactly as the relay does for unknown paths.
  auto unknown = std::make_shared<net::Router>();
  auto serve = [unknown, assets](net::HttpRequest& req) {
    return unknown->Serve(req);
  };
  for (const char* pattern :
       {"/{$}", "/install.sh", "/install.ps1", "/downloads/"})
    router.Handle(pattern, serve);
}

}  // namespace tarvo::relay
