#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/budget.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "proto/tools.h"
#include "proto/wire.h"
#include "relay/revision.h"

namespace tarvo::relay {

namespace asio = boost::asio;

inline constexpr const char* kServerName = "tarvo";
inline constexpr const char* kServerTitle = "tarvo · 远程机器";
inline constexpr const char* kServerVersion = "v0.1.0";

// The version answered to an initialize asking for `requested`.
std::string NegotiateVersion(std::string_view requested);

// Forwards one tool call: (call context, machine text, source, tool name,
// arguments without machine as compact JSON text) -> the result for the AI.
using CallFunc = std::function<asio::awaitable<proto::Result>(
    ContextPtr, std::string, std::string, std::string, std::string)>;

// The answer (JSON-RPC error -32603) to a call that the relay's memory
// budget cannot take, and (HTTP 503) to an agent upgrade likewise.
inline constexpr const char* kOverloaded = "中继当前负载过高，请稍后重试";

// Bounds of the MCP endpoint. Batches are only kept for clients of protocol
// revisions before 2025-06-18.
struct McpOptions {
  // Waiting calls hold their id, tool name, machine and arguments from it;
  // null: no budget.
  std::shared_ptr<Budget> budget;
  size_t max_batch = 64;      // messages in one batch; more: -32600
  size_t batch_parallel = 8;  // calls of one batch served at once
  // Bytes of one batch response; a reply that would pass it becomes -32603.
  size_t max_batch_response = 32 * 1024 * 1024;
  // Plain tools/call bodies are read without a full parse; off, every body
  // takes the general reader (the two must answer alike).
  bool quick_calls = true;
};

// The MCP endpoint: JSON-RPC 2.0 over streamable HTTP, stateless, one JSON
// body per response, the eight tools of the catalogue.
class McpServer {
 public:
  static StatusOr<std::unique_ptr<McpServer>> New(CallFunc call,
                                                  McpOptions options = {});

  asio::awaitable<net::HttpResponse> Serve(net::HttpRequest& req);

  // The published tools, in catalogue order (tools/list).
  const json::Ordered& Tools() const { return tools_list_; }

  // The reply to one JSON-RPC message: nothing for notifications and client
  // responses; `bad` marks a message that is not a JSON-RPC message at all.
  struct Reply {
    std::optional<json::Ordered> body;
    bool bad = false;
    // A forwarded call's answer is written out at once instead (body stays
    // empty); id is the id of the request it answers.
    std::string text;
    json::Ordered id;
  };

 private:
  struct Tool {
    const proto::ToolSpec* entry;
    json::Ordered schema;
  };
  struct Pending;  // a tool call reduced to what it keeps while it waits
  struct Step;     // one message after its synchronous part
  struct Batch;
  McpServer(CallFunc call, McpOptions options)
      : call_(std::move(call)), options_(std::move(options)) {}

  // Both take what they keep out of the (parsed) message.
  Step Prepare(json::Ordered& msg, bool modern = false);
  Step PrepareCall(json::Ordered id, json::Ordered& params, bool modern);
  Step PrepareCall(json::Ordered id, const std::string& name,
                   json::Ordered& args, bool modern);
  asio::awaitable<Reply> Forward(Pending p, std::string source, ContextPtr ctx);
  asio::awaitable<net::HttpResponse> ServeBatch(net::HttpRequest& req,
                                                std::vector<Step> steps,
                                                std::string source,
                                                ContextPtr ctx);
  asio::awaitable<void> BatchWorker(std::shared_ptr<Batch> b,
                                    std::string source, ContextPtr ctx);

  CallFunc call_;
  McpOptions options_;
  std::vector<Tool> tools_;
  json::Ordered tools_list_;
};

}  // namespace tarvo::relay
