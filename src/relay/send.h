#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/ws.h"
#include "proto/wire.h"

namespace tarvo::relay {

// Writes one envelope on the connection, bounded by the 10-second write limit
// within ctx. Nothing is retried. Everything is taken by value so the frame
// owns it.
//
// Call sites build the awaitable in one statement and co_await it in the
// next: g++ 12 may destroy non-trivial temporaries of a co_await expression
// twice.
template <class T>
boost::asio::awaitable<Status> SendEnvelope(net::WsConnPtr conn, ContextPtr ctx,
                                            const char* type, std::string id,
                                            T body) {
  auto env = proto::NewEnvelope(type, std::move(id), body);
  if (!env) co_return Fail(env.error());
  auto [wctx, cancel] = Context::WithTimeout(ctx, proto::kSendTimeout);
  auto write = conn->Write(wctx, proto::Encode(*env));
  auto st = co_await std::move(write);
  cancel();
  co_return st;
}

}  // namespace tarvo::relay
