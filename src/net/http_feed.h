#pragma once

// Feeding an HTTP parser from a read buffer, shared by the server and its
// fuzz target.

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace tarvo::net {

// Gives the parser what the read buffer holds, as the library's reads do
// before they read: bytes that are here already need no trip through the
// executor. Stops once the header (or the whole message) is parsed; no error
// when more bytes are needed.
template <class Parser, class Buffer>
boost::beast::error_code FeedBuffered(Parser& p, Buffer& buf,
                                      bool header_only) {
  boost::beast::error_code ec;
  while (buf.size() > 0 && !(header_only ? p.is_header_done() : p.is_done())) {
    const size_t used = p.put(buf.data(), ec);
    buf.consume(used);
    if (ec == boost::beast::http::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

}  // namespace tarvo::net
