#include "agent/link.h"

#include <boost/asio/co_spawn.hpp>
#include <future>

namespace tarvo::agent {

void WsLink::ReadEach(const ContextPtr& ctx, const EnvelopeFunc& handle,
                      const CallFunc& call) {
  auto loop = [](net::WsConnPtr ws, ContextPtr ctx, const EnvelopeFunc& handle,
                 const CallFunc& call) -> boost::asio::awaitable<void> {
    net::WsConn::TakeFunc take;
    if (call) {
      // Nearly every message: a call, read without a parsed tree.
      take = [&call](std::string_view text) -> std::optional<bool> {
        std::string id;
        proto::Call c;
        if (!proto::ParsePlainCall(text, id, c)) return std::nullopt;
        return call(std::move(id), std::move(c));
      };
    }
    co_await ws->ReadEachEnvelope(std::move(ctx), handle, std::move(take));
  };
  // Shared with the completion handler: if the I/O thread goes away with
  // the loop, the handler dies unrun and the wait below ends all the same.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  try {
    boost::asio::co_spawn(ws_->executor(), loop(ws_, ctx, handle, call),
                          [done](std::exception_ptr e) {
                            if (e) {
                              done->set_exception(e);
                            } else {
                              done->set_value();
                            }
                          });
    done.reset();
    ended.get();
  } catch (const std::exception& e) {
    (void)handle(Fail(std::string("net: ") + e.what()));
  }
}

void WsLink::WriteThen(std::string text, std::function<void()> written) {
  try {
    ws_->Send(std::move(text), proto::kSendTimeout,
              [written](const Status&) { written(); });
  } catch (const std::exception&) {
    written();
  }
}

}  // namespace tarvo::agent
