#pragma once

// Which protocol revision serves one POST to /mcp. Revisions from 2026-07-28
// on carry their version and the client's capabilities in every request's
// params._meta (the "envelope") and mirror the version, the method and the
// tool name in headers; earlier ones begin with initialize. Both are served
// on the same endpoint, decided per request from the body, checked against
// the headers.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "net/http.h"

namespace tarvo::relay {

// The revisions that begin with initialize, oldest first; the last is
// offered when a client asks for one we do not know.
inline constexpr std::string_view kProtocolVersions[] = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
// The envelope revision we speak.
inline constexpr std::string_view kModernVersion = "2026-07-28";
inline constexpr const char* kVersionKey =
    "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kCapabilitiesKey =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char* kClientInfoKey =
    "io.modelcontextprotocol/clientInfo";
inline constexpr const char* kServerInfoKey =
    "io.modelcontextprotocol/serverInfo";

// JSON-RPC error codes of the envelope revisions.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedVersion = -32022;

// The three headers that mirror the body; `repeated` when one of them came
// more than once (nothing says which one to believe).
struct MirrorHeaders {
  std::optional<std::string_view> version, method, name;
  bool repeated = false;
};
MirrorHeaders MirrorHeadersOf(
    const net::http::request<net::http::string_body>& m);

struct Route {
  enum class Kind { kLegacy, kModern, kRefused };
  Kind kind = Kind::kLegacy;
  // kRefused: the answer, sent as a JSON-RPC error with HTTP 400.
  int code = 0;
  std::string message;
  json::Ordered data;  // null: none
};

// Where `body` (one parsed POST body: a message, a batch or anything else) is
// served. Bodies that are not JSON-RPC at all go the legacy way, whose
// answers to them are unchanged.
Route RouteOf(const MirrorHeaders& headers, const json::Ordered& body);

// The revisions /mcp speaks, newest first.
json::Ordered SupportedVersions();

}  // namespace tarvo::relay
