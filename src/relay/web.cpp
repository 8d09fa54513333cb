#include "relay/web.h"

#include <utility>

#include "relay/downloads.h"
#include "relay/home.h"
#include "relay/install.h"
#include "relay/source.h"

namespace tarvo::relay {

namespace asio = boost::asio;

void RegisterWeb(net::Router& router, const std::string& base,
                 const std::string& assets, WebOptions opts) {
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
  // A download holds a connection, a file and the data queued for the
  // client for as long as the client takes: one source gets only so many at
  // once, so that it cannot take them all from everyone else.
  std::shared_ptr<SourceCap> cap;
  if (opts.downloads_per_source > 0)
    cap = std::make_shared<SourceCap>(opts.downloads_per_source);
  router.Handle(
      "GET /downloads/{name}",
      [assets,
       cap](net::HttpRequest& req) -> asio::awaitable<net::HttpResponse> {
        std::shared_ptr<void> hold;
        if (cap && !(hold = cap->Take(SourceAddress(req)))) {
          auto res = net::TextResponse(
              req, net::http::status::service_unavailable, kTooManyDownloads);
          res.set(net::http::field::cache_control, "no-store");
          res.keep_alive(false);
          co_return res;
        }
        auto res = ServeDownload(req, assets);
        res.hold = std::move(hold);
        co_return res;
      });
}

}  // namespace tarvo::relay
