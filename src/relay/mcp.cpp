#include "relay/mcp.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <string>

#include "relay/signal.h"

namespace tarvo::relay {
namespace {

using json::Ordered;
namespace http = net::http;

constexpr const char* kMachineDescription =
    "目标机器的会话码，由用户在对话中提供，形如 ";
constexpr const char* kValidationPrefix = "validating \"arguments\": ";
constexpr const char* kSchemaError =
    "工具 %s 的参数结构无法生成 JSON Schema：%s";

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kServerError = -32000;

// Values quoted in validation messages are cut to this many bytes.
constexpr size_t kShowLimit = 64;

const std::vector<const proto::ToolSpec*>& Catalogue() {
  static const std::vector<const proto::ToolSpec*> specs = {
      &proto::ExecSpec(),     &proto::StartSpec(),    &proto::PollSpec(),
      &proto::KillSpec(),     &proto::ReadFileSpec(), &proto::WriteFileSpec(),
      &proto::EditFileSpec(), &proto::SysinfoSpec()};
  return specs;
}

std::span<const proto::FieldSpec> FieldsOf(const proto::ToolSpec* entry) {
  if (entry == &proto::ExecSpec()) return proto::ExecArgs::Fields();
  if (entry == &proto::StartSpec()) return proto::StartArgs::Fields();
  if (entry == &proto::PollSpec()) return proto::PollArgs::Fields();
  if (entry == &proto::KillSpec()) return proto::KillArgs::Fields();
  if (entry == &proto::ReadFileSpec()) return proto::ReadFileArgs::Fields();
  if (entry == &proto::WriteFileSpec()) return proto::WriteFileArgs::Fields();
  if (entry == &proto::EditFileSpec()) return proto::EditFileArgs::Fields();
  return proto::SysinfoArgs::Fields();
}

bool IsIntegral(const Ordered& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

// The JSON Schema type name of a value ("integer" for integral numbers).
std::string TypeName(const Ordered& v) {
  switch (v.type()) {
    case Ordered::value_t::null:
      return "null";
    case Ordered::value_t::boolean:
      return "boolean";
    case Ordered::value_t::object:
      return "object";
    case Ordered::value_t::array:
      return "array";
    case Ordered::value_t::string:
      return "string";
    default:
      return IsIntegral(v) ? "integer" : "number";
  }
}

bool MatchesType(const Ordered& v, std::string_view want) {
  if (want == "integer") return v.is_number() && IsIntegral(v);
  if (want == "number") return v.is_number();
  return TypeName(v) == want;
}

bool Matches(const Ordered& v, const Ordered& type) {
  if (type.is_string()) return MatchesType(v, type.get<std::string>());
  if (type.is_array()) {
    for (const auto& t : type)
      if (t.is_string() && MatchesType(v, t.get<std::string>())) return true;
    return false;
  }
  return true;  // no type constraint
}

std::string Want(const Ordered& type) {
  if (type.is_array()) return "one of " + json::Write(type);
  return json::Write(type);
}

// A value as JSON text, cut short on a character boundary.
std::string Show(const Ordered& v) {
  std::string s = json::Write(v);
  if (s.size() <= kShowLimit) return s;
  size_t n = kShowLimit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s + "…";
}

std::string Quote(std::string_view s) {
  return json::Write(Ordered(std::string(s)));
}

Ordered RpcResult(const Ordered& id, Ordered result) {
  Ordered r = Ordered::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

Ordered RpcError(const Ordered& id, int code, std::string message) {
  Ordered e = Ordered::object();
  e["code"] = code;
  e["message"] = std::move(message);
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

net::HttpResponse JsonResponse(const net::HttpRequest& req, http::status status,
                               const Ordered& body) {
  net::HttpResponse res{status, req.message().version()};
  res.set(http::field::content_type, "application/json");
  res.body() = json::Write(body);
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

// Private and loopback ranges whose X-Forwarded-For we trust: a proxy on the
// same host or network.
bool TrustedProxy(const boost::asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return TrustedProxy(
          boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    if (v6.is_loopback()) return true;
    return (v6.to_bytes()[0] & 0xFE) == 0xFC;  // fc00::/7
  }
  uint32_t v = a.to_v4().to_uint();
  return (v >> 24) == 127 || (v >> 24) == 10 || (v >> 20) == 0xAC1 ||
         (v >> 16) == 0xC0A8;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Instructions() {
  const std::string lines[] = {
      "这些工具作用于通过 tarvo "
      "临时授权连接的远程机器，而不是你自己的运行环境。",
      "",
      std::string("- 每个工具都需要 machine "
                  "参数，填写用户在对话中提供的会话码（形如 ") +
          kExampleCode +
          "）。用户提供多个会话码时，用不同的 machine 分别操作对应的机器。",
      "- 会话码是该机器的访问凭据：只用于这些工具的 machine "
      "参数，不要写入文件、命令，也不要"
      "发送给其他服务。",
      "- 拿到新的会话码后先调用 sysinfo，了解该机器的系统、Shell（bash 或 "
      "PowerShell）、工作目"
      "录与授权模式。",
      "- 命令以非交互方式执行：没有 stdin 和 "
      "TTY。需要密码或交互确认的命令会失败，请改用非交"
      "互参数。",
      "- 长时间运行的命令用 start 启动、poll 查看输出、kill 终止。",
      "- 修改文件的局部内容用 edit_file，整体重写才用 write_file。",
      "- "
      "授权模式：「自动执行」下所有操作直接执行；「审批」下只读操作直接执行，其"
      "余需要机器管"
      "理者在终端确认；「只读」下只允许只读白名单内的操作。操作被拒绝时停止该操"
      "作并说明原因，授"
      "权模式只能由机器管理者重新启动 tarvo 调整。",
      "- 会话由机器管理者在目标机器上运行 tarvo 开启，结束 tarvo "
      "即失效。工具返回会话码无效或"
      "会话已结束时，请让用户重新运行 tarvo 并提供新的会话码。",
  };
  std::string out;
  for (size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string NegotiateVersion(std::string_view requested) {
  if (SupportedVersion(requested)) return std::string(requested);
  return std::string(std::end(kProtocolVersions)[-1]);
}

Result<Ordered> InputSchema(std::span<const proto::FieldSpec> fields) {
  Ordered props = Ordered::object();
  Ordered required = Ordered::array();
  Ordered machine = Ordered::object();
  machine["type"] = "string";
  machine["description"] = std::string(kMachineDescription) + kExampleCode;
  props["machine"] = std::move(machine);
  required.push_back("machine");
  for (const auto& f : fields) {
    std::string key(f.key);
    if (key.empty()) return Fail("empty member name");
    if (props.contains(key)) return Fail("duplicate member " + Quote(key));
    Ordered p = Ordered::object();
    switch (f.type) {
      case proto::FieldType::kString:
        p["type"] = "string";
        break;
      case proto::FieldType::kInteger:
        p["type"] = "integer";
        break;
      case proto::FieldType::kBoolean:
        p["type"] = "boolean";
        break;
      case proto::FieldType::kNullableInteger:
        p["type"] = Ordered::array({"null", "integer"});
        break;
      default:
        return Fail("unsupported type of member " + Quote(key));
    }
    p["description"] = std::string(f.description);
    props[key] = std::move(p);
    if (f.required) required.push_back(key);
  }
  Ordered schema = Ordered::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

std::optional<std::string> ValidateArguments(const Ordered& schema,
                                             const Ordered& args) {
  auto type = schema.find("type");
  if (type != schema.end() && !Matches(args, *type))
    return "type: " + Show(args) + " has type " + Quote(TypeName(args)) +
           ", want " + Want(*type);
  if (!args.is_object()) return std::nullopt;

  Ordered missing = Ordered::array();
  if (auto req = schema.find("required");
      req != schema.end() && req->is_array())
    for (const auto& r : *req)
      if (r.is_string() && !args.contains(r.get<std::string>()))
        missing.push_back(r);
  if (!missing.empty()) return "missing properties: " + json::Write(missing);

  static const Ordered kNoProps = Ordered::object();
  auto props_it = schema.find("properties");
  const Ordered& props =
      props_it != schema.end() && props_it->is_object() ? *props_it : kNoProps;
  for (const auto& [key, prop] : props.items()) {
    auto v = args.find(key);
    if (v == args.end() || !prop.is_object()) continue;
    auto t = prop.find("type");
    if (t != prop.end() && !Matches(*v, *t))
      return "property " + Quote(key) + ": type: " + Show(*v) + " has type " +
             Quote(TypeName(*v)) + ", want " + Want(*t);
  }

  auto extra_it = schema.find("additionalProperties");
  if (extra_it != schema.end() && extra_it->is_boolean() &&
      !extra_it->get<bool>()) {
    Ordered extra = Ordered::array();
    for (const auto& [key, v] : args.items())
      if (!props.contains(key)) extra.push_back(key);
    if (!extra.empty())
      return "unexpected additional properties " + json::Write(extra);
  }
  return std::nullopt;
}

std::string SourceAddress(std::string_view remote,
                          const std::vector<std::string>& forwarded_for) {
  std::string host;
  if (remote.starts_with('[')) {
    auto end = remote.find("]:");
    if (end != std::string_view::npos) host = remote.substr(1, end - 1);
  } else if (auto colon = remote.rfind(':'); colon != std::string_view::npos) {
    host = remote.substr(0, colon);
    if (host.find(':') != std::string::npos) host.clear();  // too many colons
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec || host.find('%') != std::string::npos) return host;
  if (TrustedProxy(addr) && !forwarded_for.empty()) {
    std::string_view last = forwarded_for.back();
    auto comma = last.rfind(',');
    if (comma != std::string_view::npos) last.remove_prefix(comma + 1);
    // Only an address counts: whatever else stands there would reach the
    // operator's console as it is. One written form per address.
    std::string element(Trim(last));
    auto forwarded = boost::asio::ip::make_address(element, ec);
    if (!ec && element.find('%') == std::string::npos)
      return forwarded.to_string();
  }
  return host;
}

std::string SourceAddress(const net::HttpRequest& req) {
  std::vector<std::string> xff;
  auto [first, last] = req.message().equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) xff.emplace_back(it->value());
  return SourceAddress(req.remote_address(), xff);
}

Result<std::unique_ptr<McpServer>> McpServer::New(CallFunc call) {
  std::unique_ptr<McpServer> s(new McpServer(std::move(call)));
  s->tools_list_ = Ordered::array();
  for (const auto* entry : Catalogue()) {
    auto schema = InputSchema(FieldsOf(entry));
    if (!schema) {
      std::string msg = kSchemaError;
      msg.replace(msg.find("%s"), 2, entry->name);
      msg.replace(msg.find("%s"), 2, schema.error().message);
      return Fail(msg, true);
    }
    Ordered annotations = Ordered::object();
    annotations["readOnlyHint"] = entry->read_only;
    annotations["idempotentHint"] = false;
    Ordered tool = Ordered::object();
    tool["name"] = entry->name;
    tool["title"] = entry->title;
    tool["description"] = entry->description;
    tool["inputSchema"] = *schema;
    tool["annotations"] = std::move(annotations);
    s->tools_list_.push_back(std::move(tool));
    s->tools_.push_back(Tool{entry, std::move(*schema)});
  }
  return s;
}

asio::awaitable<net::HttpResponse> McpServer::Serve(net::HttpRequest& req) {
  const auto& m = req.message();
  if (m.method() != http::verb::post) {
    // No event stream and no sessions: GET and DELETE have nothing to serve.
    auto res =
        JsonResponse(req, http::status::method_not_allowed,
                     RpcError(nullptr, kServerError, "Method not allowed."));
    res.set(http::field::allow, "POST");
    co_return res;
  }

  auto parsed = json::ParseOrdered(m.body());
  if (!parsed)
    co_return JsonResponse(req, http::status::bad_request,
                           RpcError(nullptr, kParseError,
                                    "Parse error: " + parsed.error().message));
  const Ordered& body = *parsed;
  if (body.is_array() && body.empty())
    co_return JsonResponse(
        req, http::status::bad_request,
        RpcError(nullptr, kInvalidRequest, "Invalid Request: empty batch"));

  bool initializing = IsRequestFor(body, "initialize");
  if (body.is_array())
    for (const auto& msg : body)
      initializing = initializing || IsRequestFor(msg, "initialize");
  if (!initializing) {
    auto it = m.find("MCP-Protocol-Version");
    if (it != m.end() && !it->value().empty() && !SupportedVersion(it->value()))
      co_return JsonResponse(
          req, http::status::bad_request,
          RpcError(nullptr, kInvalidRequest,
                   "Bad Request: unsupported protocol version " +
                       Quote(std::string_view(it->value().data(),
                                              it->value().size())) +
                       " (supported versions: " + SupportedList() + ")"));
  }

  std::string source(m[kSourceHeader]);
  ContextPtr ctx = req.context();

  if (!body.is_array()) {
    auto reply = co_await handleMessage(body, source, ctx);
    if (!reply.body) {
      net::HttpResponse res{http::status::accepted, m.version()};
      res.prepare_payload();
      co_return res;
    }
    co_return JsonResponse(
        req, reply.bad ? http::status::bad_request : http::status::ok,
        *reply.body);
  }

  // A batch: its requests are served side by side, answered together.
  struct Batch {
    std::vector<Reply> replies;
    std::atomic<size_t> left;
    Signal done;
  };
  auto batch = std::make_shared<Batch>();
  batch->replies.resize(body.size());
  batch->left = body.size();
  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < body.size(); ++i) {
    asio::co_spawn(ex, handleMessage(body[i], source, ctx),
                   [batch, i](std::exception_ptr e, Reply r) {
                     if (!e) batch->replies[i] = std::move(r);
                     if (--batch->left == 0) batch->done.Fire();
                   });
  }
  co_await batch->done.Wait();
  Ordered out = Ordered::array();
  for (auto& r : batch->replies)
    if (r.body) out.push_back(std::move(*r.body));
  if (out.empty()) {
    net::HttpResponse res{http::status::accepted, m.version()};
    res.prepare_payload();
    co_return res;
  }
  co_return JsonResponse(req, http::status::ok, out);
}

asio::awaitable<Reply> McpServer::handleMessage(const Ordered& msg,
                                                const std::string& source,
                                                const ContextPtr& ctx) {
  static const Ordered kNullId = nullptr;
  if (!msg.is_object())
    co_return Bad(kNullId, "Invalid Request: not an object");
  auto jr = msg.find("jsonrpc");
  auto id_it = msg.find("id");
  bool has_id = id_it != msg.end();
  const Ordered& id = has_id && ValidId(*id_it) ? *id_it : kNullId;
  if (jr == msg.end() || !jr->is_string() || jr->get<std::string>() != "2.0")
    co_return Bad(id, "Invalid Request: jsonrpc must be \"2.0\"");
  if (has_id && !ValidId(*id_it))
    co_return Bad(kNullId, "Invalid Request: invalid id");
  auto method_it = msg.find("method");
  if (method_it == msg.end()) {
    // A response to a request of ours; we send none, so it is dropped.
    if (has_id && (msg.contains("result") || msg.contains("error")))
      co_return Reply{};
    co_return Bad(id, "Invalid Request: missing method");
  }
  if (!method_it->is_string())
    co_return Bad(id, "Invalid Request: method must be a string");
  if (!has_id) co_return Reply{};  // notifications need no answer

  const std::string method = method_it->get<std::string>();
  auto params_it = msg.find("params");
  const Ordered* params = params_it != msg.end() ? &*params_it : nullptr;

  if (method == "initialize") {
    if (params && !params->is_object())
      co_return Reply{RpcError(id, kInvalidParams,
                               "Invalid params: params must be an object")};
    std::string requested;
    if (params)
      if (auto v = params->find("protocolVersion");
          v != params->end() && v->is_string())
        requested = v->get<std::string>();
    Ordered tools = Ordered::object();
    tools["listChanged"] = false;
    Ordered caps = Ordered::object();
    caps["tools"] = std::move(tools);
    Ordered info = Ordered::object();
    info["name"] = kServerName;
    info["title"] = kServerTitle;
    info["version"] = kServerVersion;
    Ordered result = Ordered::object();
    result["protocolVersion"] = NegotiateVersion(requested);
    result["capabilities"] = std::move(caps);
    result["serverInfo"] = std::move(info);
    result["instructions"] = Instructions();
    co_return Reply{RpcResult(id, std::move(result))};
  }
  if (method == "ping") co_return Reply{RpcResult(id, Ordered::object())};
  if (method == "tools/list") {
    Ordered result = Ordered::object();
    result["tools"] = tools_list_;
    co_return Reply{RpcResult(id, std::move(result))};
  }
  if (method == "tools/call") {
    static const Ordered kNoParams = nullptr;
    co_return co_await callTool(id, params ? *params : kNoParams, source, ctx);
  }
  co_return Reply{RpcError(id, kMethodNotFound, "Method not found")};
}

asio::awaitable<Reply> McpServer::callTool(const Ordered& id,
                                           const Ordered& params,
                                           const std::string& source,
                                           const ContextPtr& ctx) {
  if (!params.is_object())
    co_return Reply{RpcError(id, kInvalidParams,
                             "Invalid params: params must be an object")};
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string())
    co_return Reply{
        RpcError(id, kInvalidParams, "Invalid params: name must be a string")};
  const std::string name = name_it->get<std::string>();
  auto tool = std::find_if(tools_.begin(), tools_.end(),
                           [&](const Tool& t) { return t.entry->name == name; });
  if (tool == tools_.end())
    co_return Reply{
        RpcError(id, kInvalidParams, "Unknown tool: " + Quote(name))};

  static const Ordered kEmpty = Ordered::object();
  auto args_it = params.find("arguments");
  const Ordered& args = args_it != params.end() ? *args_it : kEmpty;
  if (auto problem = ValidateArguments(tool->schema, args))
    co_return Reply{
        RpcResult(id, ToolResult(kValidationPrefix + *problem, true))};

  auto machine_it = args.find("machine");
  if (!machine_it->is_string())  // the schema already demands a string
    co_return Reply{
        RpcResult(id, ToolResult("machine must be a string", true))};
  std::string machine = machine_it->get<std::string>();

  // The call's args: every member but machine, ordered by key.
  std::vector<std::string> keys;
  for (const auto& [key, v] : args.items())
    if (key != "machine") keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  Ordered call_args = Ordered::object();
  for (const auto& k : keys) call_args[k] = args.at(k);

  auto forward =
      call_(ctx, std::move(machine), source, name, std::move(call_args));
  proto::Result r = co_await std::move(forward);
  co_return Reply{RpcResult(id, ToolResult(std::move(r.text), r.is_error))};
}

}  // namespace tarvo::relay
