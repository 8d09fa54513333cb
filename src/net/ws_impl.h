#pragma once

// Internal: building WsConn objects from Beast streams. The HTTP server uses
// it for accepted upgrades; tests use it for a TLS server side.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <string>

#include "net/ws.h"

namespace tarvo::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

using TcpWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Options every connection gets before its opening handshake: no
// compression, whole messages as single frames, and no library banner in the
// handshake headers. (The read limit, 16 MiB unless set otherwise, is the
// WsConn's own.)
void ConfigureWs(TcpWs& ws);
void ConfigureWs(TlsWs& ws);

// Wraps a stream whose opening handshake is done. The stream's executor must
// be a strand (or an executor run by one thread). `remote` "" means the
// socket's peer address; `keep` is held as long as the connection (the TLS
// context the stream depends on, the HTTP server's connection slot).
WsConnPtr NewWsConn(TcpWs&& ws, std::string remote = "",
                    std::shared_ptr<void> keep = nullptr);
WsConnPtr NewWsConn(TlsWs&& ws, std::string remote = "",
                    std::shared_ptr<void> keep = nullptr);

}  // namespace tarvo::net
