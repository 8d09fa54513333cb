#include "relay/web.h"

#include <utility>

#include "relay/downloads.h"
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
    router.Handle(
        pattern,
        [base,
         page](net::HttpRequest& req) -> asio::awaitable<net::HttpResponse> {
          co_return page(req, base);
        });
  }
  router.Handle(
      "GET /downloads/{name}",
      [assets](net::HttpRequest& req) -> asio::awaitable<net::HttpResponse> {
        co_return ServeDownload(req, assets);
      });
}

}  // namespace tarvo::relay
