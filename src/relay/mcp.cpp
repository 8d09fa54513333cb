#include "relay/mcp.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <string>

#include "base/event.h"
#include "base/text.h"
#include "net/ctx_wait.h"
#include "relay/instructions.h"
#include "relay/quick_call.h"
#include "relay/schema.h"
#include "relay/source.h"
#include "relay/validate.h"

namespace tarvo::relay {
namespace {

using json::Ordered;
namespace http = net::http;

constexpr const char* kValidationPrefix = "validating \"arguments\": ";
constexpr const char* kSchemaError =
    "工具 %s 的参数结构无法生成 JSON Schema：%s";

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kServerError = -32000;

constexpr const char* kBatchTooLarge = "批量请求最多包含 %d 条消息";
constexpr const char* kBatchResponseFull =
    "批量响应已达到大小上限，请单独发送该请求";

Ordered RpcResult(const Ordered& id, Ordered result) {
  Ordered r = Ordered::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

Ordered RpcError(const Ordered& id, int code, std::string message,
                 Ordered data = nullptr) {
  Ordered e = Ordered::object();
  e["code"] = code;
  e["message"] = std::move(message);
  if (!data.is_null()) e["data"] = std::move(data);
  Ordered r = Ordered::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = std::move(e);
  return r;
}

Ordered ToolResult(std::string text, bool is_error) {
  Ordered item = Ordered::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Ordered r = Ordered::object();
  r["content"] = Ordered::array({std::move(item)});
  r["isError"] = is_error;
  return r;
}

Ordered ServerInfo() {
  Ordered info = Ordered::object();
  info["name"] = kServerName;
  info["title"] = kServerTitle;
  info["version"] = kServerVersion;
  return info;
}

Ordered ToolsCapability() {
  Ordered tools = Ordered::object();
  tools["listChanged"] = false;
  Ordered caps = Ordered::object();
  caps["tools"] = std::move(tools);
  return caps;
}

// What the envelope revision adds to every result: its type, the cache
// fields of the results it lets clients keep, and who answered.
Ordered Complete(Ordered result, bool cacheable) {
  result["resultType"] = "complete";
  if (cacheable) {
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
  }
  Ordered meta = Ordered::object();
  meta[kServerInfoKey] = ServerInfo();
  result["_meta"] = std::move(meta);
  return result;
}

// A tools/call result in the revision it was asked in.
Ordered Finish(Ordered result, bool modern) {
  return modern ? Complete(std::move(result), false) : result;
}

// What RpcResult(id, Finish(ToolResult(r.text, r.is_error), modern)) writes,
// without building the tree: the answer's text is often long.
std::string CallResultText(const Ordered& id, const proto::Result& r,
                           bool modern) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  json::Append(out, id);
  out += R"(,"result":{"content":[{"type":"text","text":)";
  proto::AppendText(out, r);
  out += r.is_error ? R"(}],"isError":true)" : R"(}],"isError":false)";
  if (modern) {
    out += R"(,"resultType":"complete","_meta":{)";
    json::AppendString(out, kServerInfoKey);
    out += ':';
    json::Append(out, ServerInfo());
    out += '}';
  }
  out += "}}";
  return out;
}

// The id a refused message is answered with: its own when it is a request.
Ordered EchoId(const Ordered& body) {
  if (!body.is_object()) return nullptr;
  auto method = body.find("method");
  auto id = body.find("id");
  if (method == body.end() || !method->is_string() || id == body.end() ||
      !(id->is_string() || id->is_number()))
    return nullptr;
  return *id;
}

net::HttpResponse JsonTextResponse(const net::HttpRequest& req,
                                   http::status status, std::string body) {
  net::HttpResponse res{status, req.message().version()};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

net::HttpResponse JsonResponse(const net::HttpRequest& req, http::status status,
                               const Ordered& body) {
  return JsonTextResponse(req, status, json::Write(body));
}

net::HttpResponse Accepted(const net::HttpRequest& req) {
  net::HttpResponse res{http::status::accepted, req.message().version()};
  res.prepare_payload();
  return res;
}

bool SupportedVersion(std::string_view v) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions),
                   v) != std::end(kProtocolVersions);
}

std::string SupportedList() {
  std::string out;
  for (auto v : kProtocolVersions) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool IsRequestFor(const Ordered& msg, std::string_view method) {
  if (!msg.is_object() || !msg.contains("id")) return false;
  auto it = msg.find("method");
  return it != msg.end() && it->is_string() && it->get<std::string>() == method;
}

using Reply = McpServer::Reply;

Reply Bad(const Ordered& id, std::string message) {
  return Reply{RpcError(id, kInvalidRequest, std::move(message)), true};
}

bool ValidId(const Ordered& id) {
  return id.is_string() || id.is_number() || id.is_null();
}

}  // namespace

std::string NegotiateVersion(std::string_view requested) {
  if (SupportedVersion(requested)) return std::string(requested);
  return std::string(std::end(kProtocolVersions)[-1]);
}

StatusOr<std::unique_ptr<McpServer>> McpServer::New(CallFunc call,
                                                    McpOptions options) {
  std::unique_ptr<McpServer> s(
      new McpServer(std::move(call), std::move(options)));
  s->tools_list_ = Ordered::array();
  for (const proto::ToolSpec& entry : proto::Catalogue()) {
    auto schema = InputSchema(entry.fields);
    if (!schema) {
      return Fail(Fill(kSchemaError, {entry.name, schema.error().message}),
                  true);
    }
    Ordered annotations = Ordered::object();
    annotations["readOnlyHint"] = entry.read_only;
    annotations["idempotentHint"] = false;
    Ordered tool = Ordered::object();
    tool["name"] = entry.name;
    tool["title"] = entry.title;
    tool["description"] = entry.description;
    tool["inputSchema"] = *schema;
    tool["annotations"] = std::move(annotations);
    s->tools_list_.push_back(std::move(tool));
    s->tools_.push_back(Tool{&entry, std::move(*schema)});
  }
  return s;
}

struct McpServer::Pending {
  Ordered id;
  std::string tool;
  std::string machine;
  std::string args;     // compact JSON text
  Lease lease;          // all of the above
  bool modern = false;  // answered in the envelope revision
};

struct McpServer::Step {
  Reply reply;
  std::optional<Pending> call;  // set: the reply comes from forwarding it
};

asio::awaitable<net::HttpResponse> McpServer::Serve(net::HttpRequest& req) {
  auto& m = req.message();
  if (m.method() != http::verb::post) {
    // No event stream and no sessions: GET and DELETE have nothing to serve.
    auto res =
        JsonResponse(req, http::status::method_not_allowed,
                     RpcError(nullptr, kServerError, "Method not allowed."));
    res.set(http::field::allow, "POST");
    co_return res;
  }

  // The common plain call skips the tree; it is served the legacy way and
  // is no initialize.
  std::optional<QuickCall> quick;
  if (options_.quick_calls) quick = ReadQuickCall(m.body());
  Ordered body;
  bool modern = false;
  bool initializing = false;
  if (!quick) {
    auto parsed = json::ParseOrdered(m.body());
    // Neither the text nor, further down, the parsed tree is kept while calls
    // wait: only what Prepare takes out of it.
    std::string().swap(m.body());
    if (!parsed)
      co_return JsonResponse(
          req, http::status::bad_request,
          RpcError(nullptr, kParseError,
                   "Parse error: " + parsed.error().message));
    body = std::move(*parsed);
    if (body.is_array() && body.empty())
      co_return JsonResponse(
          req, http::status::bad_request,
          RpcError(nullptr, kInvalidRequest, "Invalid Request: empty batch"));
    if (body.is_array() && body.size() > options_.max_batch) {
      co_return JsonResponse(
          req, http::status::bad_request,
          RpcError(nullptr, kInvalidRequest,
                   Fill(kBatchTooLarge, {std::to_string(options_.max_batch)})));
    }

    Route route = RouteOf(MirrorHeadersOf(m), body);
    if (route.kind == Route::Kind::kRefused)
      co_return JsonResponse(
          req, http::status::bad_request,
          RpcError(EchoId(body), route.code, std::move(route.message),
                   std::move(route.data)));
    modern = route.kind == Route::Kind::kModern;

    initializing = IsRequestFor(body, "initialize");
    if (body.is_array())
      for (const auto& msg : body)
        initializing = initializing || IsRequestFor(msg, "initialize");
  } else {
    std::string().swap(m.body());
  }
  if (!initializing && !modern) {
    auto it = m.find("MCP-Protocol-Version");
    std::string_view named =
        it == m.end()
            ? std::string_view()
            : std::string_view(it->value().data(), it->value().size());
    // The envelope revision is spoken here, just not without its envelope;
    // saying it is unsupported would send the client looking elsewhere.
    if (named == kModernVersion)
      co_return JsonResponse(
          req, http::status::bad_request,
          RpcError(nullptr, kInvalidRequest,
                   "Bad Request: protocol version " + json::Quote(named) +
                       " needs the envelope in params._meta (" + kVersionKey +
                       " and " + kCapabilitiesKey + "); the request has none"));
    if (!named.empty() && !SupportedVersion(named))
      co_return JsonResponse(
          req, http::status::bad_request,
          RpcError(nullptr, kInvalidRequest,
                   "Bad Request: unsupported protocol version " +
                       json::Quote(named) +
                       " (supported versions: " + SupportedList() + ")"));
  }

  std::string source(m[kSourceHeader]);
  ContextPtr ctx = req.context();

  if (!body.is_array()) {
    Step step = quick ? PrepareCall(std::move(quick->id), quick->name,
                                    quick->arguments, false)
                      : Prepare(body, modern);
    quick.reset();
    body = nullptr;
    Reply reply = std::move(step.reply);
    if (step.call) {
      auto fwd = Forward(std::move(*step.call), std::move(source), ctx);
      reply = co_await std::move(fwd);
    }
    if (!reply.body && reply.text.empty()) co_return Accepted(req);
    co_return JsonTextResponse(
        req, reply.bad ? http::status::bad_request : http::status::ok,
        reply.body ? json::Write(*reply.body) : std::move(reply.text));
  }

  std::vector<Step> steps;
  steps.reserve(body.size());
  for (auto& msg : body) steps.push_back(Prepare(msg));
  body = nullptr;
  auto batch = ServeBatch(req, std::move(steps), std::move(source), ctx);
  co_return co_await std::move(batch);
}

// A batch: its calls are served a few at a time, and every reply is encoded
// as soon as it is known, so the response never grows past its bound.
struct McpServer::Batch {
  std::mutex mu;
  std::vector<Pending> calls;
  std::vector<size_t> slot_of;     // position in the batch of each call
  std::vector<std::string> texts;  // encoded reply per position, "" for none
  size_t next = 0;                 // the next call to forward
  size_t bytes = 0;                // of the texts so far
  size_t limit = 0;
  size_t workers = 0;
  Event done;

  void Keep(size_t pos, Reply r) {
    if (!r.body && r.text.empty()) return;
    std::string text = r.body ? json::Write(*r.body) : std::move(r.text);
    std::lock_guard lk(mu);
    if (bytes + text.size() + 1 > limit) {
      Ordered id = r.id;
      if (r.body)
        if (auto it = r.body->find("id"); it != r.body->end()) id = *it;
      text = json::Write(RpcError(id, kInternalError, kBatchResponseFull));
    }
    bytes += text.size() + 1;
    texts[pos] = std::move(text);
  }
};

asio::awaitable<net::HttpResponse> McpServer::ServeBatch(
    net::HttpRequest& req, std::vector<Step> steps, std::string source,
    ContextPtr ctx) {
  auto b = std::make_shared<Batch>();
  b->texts.resize(steps.size());
  b->limit = options_.max_batch_response;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].call) {
      b->calls.push_back(std::move(*steps[i].call));
      b->slot_of.push_back(i);
    } else {
      b->Keep(i, std::move(steps[i].reply));
    }
  }
  steps.clear();

  b->workers = std::min(options_.batch_parallel, b->calls.size());
  if (b->workers > 0) {
    auto ex = co_await asio::this_coro::executor;
    for (size_t i = b->workers; i > 0; --i) {
      asio::co_spawn(ex, BatchWorker(b, source, ctx), [b](std::exception_ptr) {
        bool last;
        {
          std::lock_guard lk(b->mu);
          last = --b->workers == 0;
        }
        if (last) b->done.Fire();
      });
    }
    auto wait = net::WaitFired(b->done);
    co_await std::move(wait);
  }

  std::string out;
  for (auto& t : b->texts) {
    if (t.empty()) continue;
    out += out.empty() ? '[' : ',';
    out += t;
  }
  if (out.empty()) co_return Accepted(req);
  out += ']';
  co_return JsonTextResponse(req, http::status::ok, std::move(out));
}

asio::awaitable<void> McpServer::BatchWorker(std::shared_ptr<Batch> b,
                                             std::string source,
                                             ContextPtr ctx) {
  for (;;) {
    size_t k;
    {
      std::lock_guard lk(b->mu);
      if (b->next == b->calls.size()) break;
      k = b->next++;
    }
    if (ctx->Done()) break;  // the client is gone: nobody waits for the rest
    auto fwd = Forward(std::move(b->calls[k]), source, ctx);
    Reply r = co_await std::move(fwd);
    b->Keep(b->slot_of[k], std::move(r));
  }
}

asio::awaitable<Reply> McpServer::Forward(Pending p, std::string source,
                                          ContextPtr ctx) {
  auto call = call_(std::move(ctx), std::move(p.machine), std::move(source),
                    p.tool, std::move(p.args));
  proto::Result r = co_await std::move(call);
  Reply reply;
  reply.text = CallResultText(p.id, r, p.modern);
  reply.id = std::move(p.id);
  co_return reply;
}

McpServer::Step McpServer::Prepare(Ordered& msg, bool modern) {
  if (!msg.is_object()) return {Bad(nullptr, "Invalid Request: not an object")};
  auto jr = msg.find("jsonrpc");
  auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end();
  const bool valid_id = has_id && ValidId(*id_it);
  Ordered id = valid_id ? std::move(*id_it) : Ordered();
  if (jr == msg.end() || !jr->is_string() || jr->get<std::string>() != "2.0")
    return {Bad(id, "Invalid Request: jsonrpc must be \"2.0\"")};
  if (has_id && !valid_id) return {Bad(nullptr, "Invalid Request: invalid id")};
  auto method_it = msg.find("method");
  if (method_it == msg.end()) {
    // A response to a request of ours; we send none, so it is dropped.
    if (has_id && (msg.contains("result") || msg.contains("error"))) return {};
    return {Bad(id, "Invalid Request: missing method")};
  }
  if (!method_it->is_string())
    return {Bad(id, "Invalid Request: method must be a string")};
  if (!has_id) return {};  // notifications need no answer

  const std::string& method = method_it->get_ref<const std::string&>();
  auto params_it = msg.find("params");
  Ordered* params = params_it != msg.end() ? &*params_it : nullptr;

  if (modern) {
    // The envelope revision has no initialize and no ping; its requests
    // name everything they need.
    if (method == "server/discover") {
      Ordered result = Ordered::object();
      result["supportedVersions"] = SupportedVersions();
      result["capabilities"] = ToolsCapability();
      result["instructions"] = Instructions();
      return {Reply{RpcResult(id, Complete(std::move(result), true))}};
    }
    if (method == "tools/list") {
      Ordered result = Ordered::object();
      result["tools"] = tools_list_;
      return {Reply{RpcResult(id, Complete(std::move(result), true))}};
    }
    if (method == "tools/call") {
      Ordered no_params;
      return PrepareCall(std::move(id), params ? *params : no_params, true);
    }
    return {Reply{RpcError(id, kMethodNotFound, "Method not found")}};
  }
  if (method == "initialize") {
    if (params && !params->is_object())
      return {Reply{RpcError(id, kInvalidParams,
                             "Invalid params: params must be an object")}};
    std::string requested;
    if (params)
      if (auto v = params->find("protocolVersion");
          v != params->end() && v->is_string())
        requested = v->get<std::string>();
    Ordered result = Ordered::object();
    result["protocolVersion"] = NegotiateVersion(requested);
    result["capabilities"] = ToolsCapability();
    result["serverInfo"] = ServerInfo();
    result["instructions"] = Instructions();
    return {Reply{RpcResult(id, std::move(result))}};
  }
  if (method == "ping") return {Reply{RpcResult(id, Ordered::object())}};
  if (method == "tools/list") {
    Ordered result = Ordered::object();
    result["tools"] = tools_list_;
    return {Reply{RpcResult(id, std::move(result))}};
  }
  if (method == "tools/call") {
    Ordered no_params;
    return PrepareCall(std::move(id), params ? *params : no_params, false);
  }
  return {Reply{RpcError(id, kMethodNotFound, "Method not found")}};
}

McpServer::Step McpServer::PrepareCall(Ordered id, Ordered& params,
                                       bool modern) {
  if (!params.is_object())
    return {Reply{RpcError(id, kInvalidParams,
                           "Invalid params: params must be an object")}};
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string())
    return {Reply{
        RpcError(id, kInvalidParams, "Invalid params: name must be a string")}};
  Ordered no_args = Ordered::object();
  auto args_it = params.find("arguments");
  return PrepareCall(std::move(id), name_it->get_ref<const std::string&>(),
                     args_it != params.end() ? *args_it : no_args, modern);
}

McpServer::Step McpServer::PrepareCall(Ordered id, const std::string& name,
                                       Ordered& args, bool modern) {
  auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) {
    return t.entry->name == name;
  });
  if (tool == tools_.end())
    return {Reply{
        RpcError(id, kInvalidParams, "Unknown tool: " + json::Quote(name))}};

  if (auto problem = ValidateArguments(tool->schema, args))
    return {Reply{RpcResult(
        id, Finish(ToolResult(kValidationPrefix + *problem, true), modern))}};

  auto machine_it = args.find("machine");
  if (!machine_it->is_string())  // the schema already demands a string
    return {Reply{RpcResult(
        id, Finish(ToolResult("machine must be a string", true), modern))}};

  Pending p{std::move(id),
            tool->entry->name,
            std::move(machine_it->get_ref<std::string&>()),
            "",
            Lease(options_.budget),
            modern};
  // The call's args: every member but machine, ordered by key, kept as text.
  std::vector<std::string> keys;
  for (const auto& [key, v] : args.items())
    if (key != "machine") keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  Ordered call_args = Ordered::object();
  for (const auto& k : keys) call_args[k] = std::move(args[k]);
  p.args = json::Write(call_args);

  size_t held =
      sizeof(Pending) + p.tool.size() + p.machine.size() + p.args.size() +
      (p.id.is_string() ? p.id.get_ref<const std::string&>().size() : 0);
  if (!p.lease.Resize(held))
    return {Reply{RpcError(p.id, kInternalError, kOverloaded)}};
  return {Reply{}, std::move(p)};
}

}  // namespace tarvo::relay
