#include "relay/web.h"

#include <memory>
#include <utility>

#include "relay/home.h"
#include "relay/install.h"

namespace tarvo::relay {

namespace asio = boost::asio;

void RegisterWeb(net::Router& router, const std::string& base,
                 const std::string& assets) {
  using Page = net::HttpResponse (*)(const net::HttpRequest&, std::string_view);
  for (auto [pattern, page] :
       {std::pair<const char*, Page>{"GET /{$}", &ServeHome},
        {"GET /install.sh", &ServeInstallSh},
        {"GET /install.ps1", &ServeInstallPs1}}) {
    router.Handle(pattern, [base, page](net::HttpRequest& req)
                               -> asio::awaitable<net::HttpResponse> {
      co_return page(req, base);
    });
  }
  // An empty router answers exactly as the relay does for unknown paths.
  auto unknown = std::make_shared<net::Router>();
  router.Handle("/downloads/", [unknown, assets](net::HttpRequest& req) {
    return unknown->Serve(req);
  });
}

}  // namespace tarvo::relay
