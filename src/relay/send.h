#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/ws.h"
#include "proto/wire.h"

namespace tarvo::relay {

// Writes one message (SendText: an encoded one) on the connection, bounded
// by the 10-second write limit within ctx. Nothing is retried. Everything is
// taken by value so the frame owns it.
//
// Call sites build the awaitable in one statement and co_await it in the
// next: g++ 12 may destroy non-trivial temporaries of a co_await expression
// twice.
inline boost::asio::awaitable<Status> SendText(net::WsConnPtr conn,
                                               ContextPtr ctx,
                                               std::string text) {
  auto [wctx, cancel] = Context::WithTimeout(ctx, proto::kSendTimeout);
  auto write = conn->Write(wctx, std::move(text));
  auto st = co_await std::move(write);
  cancel();
  co_return st;
}

template <class T>
boost::asio::awaitable<Status> SendEnvelope(net::WsConnPtr conn, ContextPtr ctx,
                                            const char* type, std::string id,
                                            T body) {
  auto text = proto::EncodeEnvelope(type, std::move(id), std::move(body));
  if (!text) co_return Fail(text.error());
  auto send = SendText(std::move(conn), std::move(ctx), std::move(*text));
  co_return co_await std::move(send);
}

}  // namespace tarvo::relay
