#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/ws.h"

namespace tarvo::net {

namespace http = boost::beast::http;

// An open regular file, read only; closed with its last holder.
class ReadOnlyFile {
 public:
  // Fails (with the system's text) for anything but a regular file; never
  // waits on a FIFO or device.
  static StatusOr<std::shared_ptr<ReadOnlyFile>> Open(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  uint64_t size() const { return size_; }
  // Modification time as the file system keeps it.
  std::chrono::system_clock::time_point modified() const { return modified_; }
  // Up to out.size() bytes from `offset`; 0 at the end of the file.
  StatusOr<size_t> ReadAt(uint64_t offset, std::span<char> out) const;

 private:
  ReadOnlyFile() = default;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::chrono::system_clock::time_point modified_;
};

// Bytes of a file sent as a response body.
struct FileRange {
  std::shared_ptr<const ReadOnlyFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A response as handlers build it. With `file` set, the body sent is that
// range of the file (Content-Length set to its length), read and written in
// bounded pieces, and body() is ignored; while it is sent the file holds a
// connection slot of its own (without one left, the answer is a 503).
struct HttpResponse : http::response<http::string_body> {
  using http::response<http::string_body>::message;
  std::optional<FileRange> file;
  // Kept until the response has been written or the connection has ended
  // (e.g. a count of responses in progress).
  std::shared_ptr<void> hold;
};

// One request as a handler sees it.
class HttpRequest {
 public:
  virtual ~HttpRequest() = default;
  virtual const http::request<http::string_body>& message() const = 0;
  // Mutable headers (e.g. to replace a header before passing the request on).
  virtual http::request<http::string_body>& message() = 0;
  // "host:port" of the TCP peer ("[v6]:port" for IPv6).
  virtual const std::string& remote_address() const = 0;
  // Ends when the client goes away while the request is being served, when
  // the handler has returned, or when Shutdown runs out of time.
  virtual const ContextPtr& context() const = 0;
  // Path without the query, as sent (not percent-decoded); the raw query
  // ("" when none).
  virtual std::string path() const = 0;
  virtual std::string query() const = 0;
  // Path wildcard values filled by the router ("{name}").
  virtual std::string PathValue(const std::string& name) const = 0;
  virtual void SetPathValue(const std::string& name, std::string value) = 0;

  // Takes the connection over as a server-side WebSocket (no subprotocol, no
  // compression, read limit 16 MiB). On failure an HTTP error has already
  // been answered. After this the handler's returned response is ignored and
  // the connection is no longer the server's (Shutdown does not wait for it).
  virtual asio::awaitable<StatusOr<WsConnPtr>> AcceptWebSocket() = 0;
};

using Handler = std::function<asio::awaitable<HttpResponse>(HttpRequest&)>;

// Plain-text answer: body + "\n", Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff".
HttpResponse TextResponse(const HttpRequest& req, http::status status,
                          std::string_view message);

// Method-and-path router in the manner of a standard mux:
//   "GET /agent"   exact path, GET (and HEAD) only
//   "/mcp"         exact path, every method
//   "GET /{$}"     the root path only
//   "GET /downloads/{name}" one path segment captured as "name"
//   "/"            every path not matched by a longer pattern
// Unknown paths: 404 "404 page not found"; a path whose patterns want another
// method: 405 with an Allow header. HEAD to a GET route runs the GET handler
// and the server sends no body. Path segments are percent-decoded one by one
// for matching and for PathValue; the most specific pattern wins.
class Router {
 public:
  void Handle(const std::string& pattern, Handler h);
  asio::awaitable<HttpResponse> Serve(HttpRequest& req);
  Handler AsHandler();  // the router as a handler (keeps a reference to *this)

 private:
  struct Route {
    std::string method;  // "" for every method
    std::vector<std::string> segments;
    bool root_only = false;
    bool prefix = false;
    Handler handler;
  };
  std::vector<Route> routes_;
};

struct HttpServerOptions {
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(90);
  // A request body or a response that moves no byte for this long ends the
  // connection; a slow upload that keeps moving is never cut.
  std::chrono::nanoseconds stall_timeout = std::chrono::seconds(30);
  // A response must also move at least min_response_rate bytes a second,
  // counted over each response_rate_window from its start (0: no minimum).
  // A response given up on for either limit ends with a reset.
  size_t min_response_rate = 4 * 1024;
  std::chrono::nanoseconds response_rate_window = std::chrono::seconds(60);
  size_t max_header_bytes = 32 * 1024;       // beyond: 431
  size_t max_body_bytes = 16 * 1024 * 1024;  // beyond: 413
  // The read buffer of a connection (at least max_header_bytes): a chunk
  // line with its extensions must fit (beyond: 400), and no more than this
  // of a next request is read ahead while a handler runs.
  size_t max_buffer_bytes = 64 * 1024;
  // Open connections, WebSockets taken over and files being sent included
  // (each is a descriptor); beyond, a 503 and close. 0: three quarters of
  // the open-file limit at construction.
  size_t max_connections = 0;
};

// HTTP/1.1 server with keep-alive on Asio coroutines. No time limit on whole
// requests or responses (WebSockets and long MCP calls live on), only on
// pauses in them. A request with two Hosts, or an absolute-form target whose
// authority is not its Host, gets a 400 before any handler sees it.
class HttpServer {
 public:
  HttpServer(asio::any_io_executor ex, Handler handler,
             HttpServerOptions opts = {});
  ~HttpServer();

  // Binds "host:port" (port 0: ephemeral). Failure: the system's text.
  Status Listen(const std::string& address);
  // The bound port.
  uint16_t Port() const;
  // Accepts until Shutdown; completes when the listener is closed.
  asio::awaitable<Status> Serve();
  // Stops accepting, lets requests in progress finish; after `limit` drops
  // everything left and fails with a time-out error. Connections taken over
  // as WebSockets are not waited for (their owners drop them).
  asio::awaitable<Status> Shutdown(std::chrono::nanoseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One GET with an overall time limit; follows no redirects. https verifies the
// certificate like Dial. Returns the status code and the status line text
// ("503 Service Unavailable").
struct HttpGetResult {
  int status = 0;
  std::string status_text;
};
StatusOr<HttpGetResult> HttpGet(const std::string& url,
                                std::chrono::nanoseconds limit);

}  // namespace tarvo::net
