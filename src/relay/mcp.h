#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "proto/tools.h"
#include "proto/wire.h"

namespace tarvo::relay {

namespace asio = boost::asio;

inline constexpr const char* kServerName = "tarvo";
inline constexpr const char* kServerTitle = "tarvo · 远程机器";
inline constexpr const char* kServerVersion = "v0.1.0";
inline constexpr const char* kExampleCode = "H5NB-3TVC-J6RE-Y2GP";
inline constexpr const char* kSourceHeader = "X-Tarvo-Source";
// Protocol revisions we speak, oldest first; the last is offered when the
// client asks for one we do not know.
inline constexpr std::string_view kProtocolVersions[] = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
// Assumed when a request carries no MCP-Protocol-Version header.
inline constexpr std::string_view kDefaultHeaderVersion = "2025-03-26";

// The text handed to clients in the initialize result.
std::string Instructions();

// The version answered to an initialize asking for `requested`.
std::string NegotiateVersion(std::string_view requested);

// The published input schema of a tool: `machine` first, then the record's
// fields in order; fails on a record that cannot be published.
Result<json::Ordered> InputSchema(std::span<const proto::FieldSpec> fields);

// Checks tool arguments against an input schema of the shape InputSchema
// builds. Returns the description of the first violation, nothing when valid.
std::optional<std::string> ValidateArguments(const json::Ordered& schema,
                                             const json::Ordered& args);

// The source address of a request (MCP calls and agent upgrades): the peer's
// host, or, behind a loopback or private-address proxy, the last element of
// the last X-Forwarded-For line if it is an IP address, in its usual form.
std::string SourceAddress(std::string_view remote_address,
                          const std::vector<std::string>& forwarded_for);
std::string SourceAddress(const net::HttpRequest& req);

// Forwards one tool call: (call context, machine text, source, tool name,
// arguments without machine) -> the result for the AI.
using CallFunc = std::function<asio::awaitable<proto::Result>(
    ContextPtr, std::string, std::string, std::string, json::Ordered)>;

// The MCP endpoint: JSON-RPC 2.0 over streamable HTTP, stateless, one JSON
// body per response, the eight tools of the catalogue.
class McpServer {
 public:
  static Result<std::unique_ptr<McpServer>> New(CallFunc call);

  asio::awaitable<net::HttpResponse> Serve(net::HttpRequest& req);

  // The published tools, in catalogue order (tools/list).
  const json::Ordered& Tools() const { return tools_list_; }

  // The reply to one JSON-RPC message: nothing for notifications and client
  // responses; `bad` marks a message that is not a JSON-RPC message at all.
  struct Reply {
    std::optional<json::Ordered> body;
    bool bad = false;
  };

 private:
  struct Tool {
    const proto::ToolSpec* entry;
    json::Ordered schema;
  };
  explicit McpServer(CallFunc call) : call_(std::move(call)) {}

  asio::awaitable<Reply> handleMessage(const json::Ordered& msg,
                                       const std::string& source,
                                       const ContextPtr& ctx);
  asio::awaitable<Reply> callTool(const json::Ordered& id,
                                  const json::Ordered& params,
                                  const std::string& source,
                                  const ContextPtr& ctx);

  CallFunc call_;
  std::vector<Tool> tools_;
  json::Ordered tools_list_;
};

}  // namespace tarvo::relay
