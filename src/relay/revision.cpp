#include "relay/revision.h"

#include <array>
#include <vector>

#include "base/text.h"

namespace tarvo::relay {
namespace {

using json::Ordered;
namespace http = net::http;

constexpr int kInvalidRequest = -32600;
constexpr int kInvalidParams = -32602;

constexpr std::string_view kEnvelopeInvalid =
    "Invalid _meta envelope for protocol revision 2026-07-28: ";

// Revision names are dates, so the envelope era is everything from the
// first envelope revision on, in string order.
bool NamesModern(std::string_view v) { return v >= kModernVersion; }

const Ordered* Member(const Ordered& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() ? &*it : nullptr;
}

// params._meta when it is an object.
const Ordered* MetaOf(const Ordered& msg) {
  const Ordered* params = Member(msg, "params");
  const Ordered* meta = params ? Member(*params, "_meta") : nullptr;
  return meta && meta->is_object() ? meta : nullptr;
}

// A message claims an envelope revision when its _meta names a version at
// all, whatever its shape: a malformed claim is refused, never served the
// legacy way.
bool HasClaim(const Ordered& msg) {
  const Ordered* meta = MetaOf(msg);
  return meta && meta->contains(kVersionKey);
}

std::optional<std::string_view> ClaimOf(const Ordered& msg) {
  const Ordered* meta = MetaOf(msg);
  const Ordered* v = meta ? Member(*meta, kVersionKey) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

struct Issue {
  std::string key, problem;
};

bool IsObjectOfObjects(const Ordered& v) {
  if (!v.is_object()) return false;
  for (const auto& [k, x] : v.items())
    if (!x.is_object()) return false;
  return true;
}

// The first problem of an envelope, missing members first. Members beyond
// the known ones pass: the envelope is open to extensions.
std::optional<Issue> EnvelopeIssue(const Ordered& meta) {
  for (const char* key : {kVersionKey, kCapabilitiesKey})
    if (!meta.contains(key)) return Issue{key, "missing"};
  if (!meta[kVersionKey].is_string())
    return Issue{kVersionKey, "expected a string"};

  const std::string caps_key = kCapabilitiesKey;
  const Ordered& caps = meta[kCapabilitiesKey];
  if (!caps.is_object()) return Issue{caps_key, "expected an object"};
  for (const char* key : {"experimental", "extensions"})
    if (const Ordered* v = Member(caps, key); v && !IsObjectOfObjects(*v))
      return Issue{caps_key + "." + key, "expected an object of objects"};
  for (const char* key : {"sampling", "elicitation", "roots"})
    if (const Ordered* v = Member(caps, key); v && !v->is_object())
      return Issue{caps_key + "." + key, "expected an object"};
  if (const Ordered* roots = Member(caps, "roots"))
    if (const Ordered* v = Member(*roots, "listChanged"); v && !v->is_boolean())
      return Issue{caps_key + ".roots.listChanged", "expected a boolean"};
  if (const Ordered* sampling = Member(caps, "sampling"))
    for (const char* key : {"context", "tools"})
      if (const Ordered* v = Member(*sampling, key); v && !v->is_object())
        return Issue{caps_key + ".sampling." + key, "expected an object"};

  if (const Ordered* info = Member(meta, kClientInfoKey)) {
    const std::string info_key = kClientInfoKey;
    if (!info->is_object()) return Issue{info_key, "expected an object"};
    for (const char* key : {"name", "version"}) {
      const Ordered* v = Member(*info, key);
      if (!v) return Issue{info_key + "." + key, "missing"};
      if (!v->is_string())
        return Issue{info_key + "." + key, "expected a string"};
    }
    for (const char* key : {"title", "description", "websiteUrl"})
      if (const Ordered* v = Member(*info, key); v && !v->is_string())
        return Issue{info_key + "." + key, "expected a string"};
    if (const Ordered* v = Member(*info, "icons"); v && !v->is_array())
      return Issue{info_key + ".icons", "expected an array"};
  }

  if (const Ordered* level = Member(meta, "io.modelcontextprotocol/logLevel")) {
    static constexpr std::array<std::string_view, 8> kLevels = {
        "debug", "info",     "notice", "warning",
        "error", "critical", "alert",  "emergency"};
    bool known = false;
    if (level->is_string())
      for (auto l : kLevels) known = known || *level == l;
    if (!known)
      return Issue{"io.modelcontextprotocol/logLevel", "not a log level"};
  }
  if (const Ordered* token = Member(meta, "progressToken");
      token && !token->is_string() && !token->is_number_integer())
    return Issue{"progressToken", "expected a string or an integer"};
  return std::nullopt;
}

Route Refuse(int code, std::string message, Ordered data = nullptr) {
  return Route{Route::Kind::kRefused, code, std::move(message),
               std::move(data)};
}

Route Mismatch(std::string_view header, std::string detail) {
  Ordered m = Ordered::object();
  m["header"] = header;
  m["body"] = detail;
  Ordered data = Ordered::object();
  data["mismatch"] = std::move(m);
  return Refuse(kHeaderMismatch,
                "Bad Request: the request headers and body disagree: " + detail,
                std::move(data));
}

Route InvalidEnvelope(const Issue& issue) {
  Ordered e = Ordered::object();
  e["key"] = issue.key;
  e["problem"] = issue.problem;
  Ordered data = Ordered::object();
  data["envelope"] = std::move(e);
  return Refuse(
      kInvalidParams,
      std::string(kEnvelopeInvalid) + issue.key + ": " + issue.problem,
      std::move(data));
}

Route Unsupported(std::string_view requested) {
  Ordered data = Ordered::object();
  data["supported"] = SupportedVersions();
  data["requested"] = requested;
  std::string message =
      "Unsupported protocol version: " + std::string(requested);
  if (!NamesModern(requested))
    message += " (revisions before " + std::string(kModernVersion) +
               " begin with initialize and carry no version in _meta)";
  return Refuse(kUnsupportedVersion, std::move(message), std::move(data));
}

constexpr std::string_view kSentinelHead = "=?base64?";
constexpr std::string_view kSentinelTail = "?=";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Canonical padded base64 only: any other spelling would let two header
// values name the same text.
std::optional<std::string> DecodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = j >= 4 - static_cast<size_t>(pad) ? 0 : Base64Value(s[i + j]);
      if (v < 0) return std::nullopt;
      n = n << 6 | static_cast<uint32_t>(v);
    }
    // The bits a padded group leaves over must be zero.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0))
      return std::nullopt;
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// An Mcp-Name value: as it stands, or base64 of UTF-8 text between the
// sentinel's marks.
std::optional<std::string> DecodeNameHeader(std::string_view v) {
  if (v.size() < kSentinelHead.size() + kSentinelTail.size() ||
      !v.starts_with(kSentinelHead) || !v.ends_with(kSentinelTail))
    return std::string(v);
  auto text = DecodeBase64(
      v.substr(kSentinelHead.size(),
               v.size() - kSentinelHead.size() - kSentinelTail.size()));
  if (!text || !ValidUtf8(*text)) return std::nullopt;
  return text;
}

// The headers every envelope request must carry, and what they must say.
std::optional<Route> CheckMirrors(const MirrorHeaders& h, const Ordered& msg,
                                  std::string_view method,
                                  std::string_view claim) {
  if (!h.version)
    return Mismatch("(missing)",
                    "the body envelope names protocol version " +
                        std::string(claim) +
                        " but the required MCP-Protocol-Version header is "
                        "absent");
  if (!h.method)
    return Mismatch("(missing)", "the body names method " +
                                     std::string(method) +
                                     " but the required Mcp-Method header "
                                     "is absent");
  if (method != "tools/call") return std::nullopt;
  const Ordered* params = Member(msg, "params");
  const Ordered* name = params ? Member(*params, "name") : nullptr;
  if (!name || !name->is_string()) return std::nullopt;
  const std::string& body_name = name->get_ref<const std::string&>();
  if (!h.name)
    return Mismatch("(missing)",
                    "the body carries params.name=" + json::Quote(body_name) +
                        " but the required Mcp-Name header is "
                        "absent");
  auto decoded = DecodeNameHeader(*h.name);
  if (!decoded)
    return Mismatch(*h.name,
                    "the Mcp-Name header carries an invalid base64 value");
  if (*decoded != body_name)
    return Mismatch(
        *h.name, "the body carries params.name=" + json::Quote(body_name) +
                     " but the Mcp-Name header names " + json::Quote(*decoded));
  return std::nullopt;
}

Route RouteMessage(const MirrorHeaders& h, const Ordered& msg) {
  const Ordered* method_v = Member(msg, "method");
  // Without a claim in the body the legacy answers stand as they are, also
  // to a header that names an envelope revision.
  if (!method_v || !method_v->is_string() || !HasClaim(msg)) return Route{};
  const std::string& method = method_v->get_ref<const std::string&>();
  const bool request = msg.contains("id");
  const Ordered& meta = *MetaOf(msg);
  const std::optional<std::string_view> version = ClaimOf(msg);

  // initialize begins the legacy handshake unless it comes in a sound
  // envelope, where it is a method that revision does not have.
  if (request && method == "initialize" &&
      !(version && NamesModern(*version) && !EnvelopeIssue(meta)))
    return Route{};

  if (request) {
    if (auto issue = EnvelopeIssue(meta)) return InvalidEnvelope(*issue);
  } else if (!version) {
    return InvalidEnvelope({kVersionKey, "expected a string"});
  }
  if (h.version && *h.version != *version)
    return Mismatch(*h.version, "the body envelope names protocol version " +
                                    std::string(*version) +
                                    " but the MCP-Protocol-Version header "
                                    "names " +
                                    std::string(*h.version));
  if (h.method && *h.method != method)
    return Mismatch(*h.method, "the body names method " + method +
                                   " but the Mcp-Method header names " +
                                   std::string(*h.method));
  if (*version != kModernVersion) return Unsupported(*version);
  if (request)
    if (auto refused = CheckMirrors(h, msg, method, *version))
      return std::move(*refused);
  return Route{Route::Kind::kModern};
}

}  // namespace

MirrorHeaders MirrorHeadersOf(const http::request<http::string_body>& m) {
  MirrorHeaders h;
  auto take = [&](std::string_view name, std::optional<std::string_view>& to) {
    auto [first, last] = m.equal_range(name);
    if (first == last) return;
    to = TrimBlanks(
        std::string_view(first->value().data(), first->value().size()));
    if (std::next(first) != last) h.repeated = true;
  };
  take("MCP-Protocol-Version", h.version);
  take("Mcp-Method", h.method);
  take("Mcp-Name", h.name);
  return h;
}

Route RouteOf(const MirrorHeaders& headers, const Ordered& body) {
  if (body.is_array()) {
    for (const auto& msg : body)
      if (HasClaim(msg))
        return Refuse(kInvalidRequest,
                      "Bad Request: JSON-RPC batches may not contain requests "
                      "for protocol revision 2026-07-28 or later");
    return Route{};
  }
  if (!body.is_object()) return Route{};
  Route r = RouteMessage(headers, body);
  if (r.kind != Route::Kind::kLegacy && headers.repeated)
    return Mismatch("(repeated)",
                    "an MCP-Protocol-Version, Mcp-Method or Mcp-Name header "
                    "was sent more than once");
  return r;
}

Ordered SupportedVersions() {
  Ordered out = Ordered::array({std::string(kModernVersion)});
  for (auto it = std::rbegin(kProtocolVersions);
       it != std::rend(kProtocolVersions); ++it)
    out.push_back(std::string(*it));
  return out;
}

}  // namespace tarvo::relay
