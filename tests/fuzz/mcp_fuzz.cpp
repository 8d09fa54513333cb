// Raw bodies POSTed to /mcp: every answer has a known status, a body that is
// a JSON-RPC 2.0 response (or a batch of them) naming only ids the request
// carried, and never more answers than the request had messages; a server
// reading every body the general way answers alike.
// An input whose first line starts with '#' carries headers before the body:
// "#name: value|name: value\n" (MCP-Protocol-Version, Mcp-Method, Mcp-Name).

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/json.h"
#include "fuzz_check.h"
#include "mcp_adapter.h"

namespace tarvo::fuzz {
namespace {

using json::Ordered;

// The ids a request carried, as JSON text.
std::set<std::string> RequestIds(const Ordered& req) {
  std::set<std::string> ids;
  const auto add = [&](const Ordered& msg) {
    if (!msg.is_object()) return;
    if (auto it = msg.find("id"); it != msg.end() && !it->is_structured())
      ids.insert(json::Write(*it));
  };
  if (req.is_array()) {
    for (const auto& m : req) add(m);
  } else {
    add(req);
  }
  return ids;
}

void CheckResponse(const Ordered& r, const std::set<std::string>& ids) {
  FUZZ_CHECK(r.is_object());
  auto jr = r.find("jsonrpc");
  FUZZ_CHECK(jr != r.end() && *jr == "2.0");
  auto id = r.find("id");
  FUZZ_CHECK(id != r.end());
  FUZZ_CHECK(id->is_null() || ids.contains(json::Write(*id)));
  const bool has_result = r.contains("result");
  const bool has_error = r.contains("error");
  FUZZ_CHECK(has_result != has_error);
  if (has_error) {
    const Ordered& e = r["error"];
    FUZZ_CHECK(e.is_object());
    FUZZ_CHECK(e.contains("code") && e["code"].is_number_integer());
    FUZZ_CHECK(e.contains("message") && e["message"].is_string());
  }
  FUZZ_CHECK(r.size() == 3);
}

// Splits the optional header line off the input.
std::vector<std::pair<std::string, std::string>> TakeHeaders(
    std::string_view& in) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!in.starts_with('#')) return headers;
  size_t eol = in.find('\n');
  if (eol == std::string_view::npos) eol = in.size();
  std::string_view line = in.substr(1, eol - 1);
  in.remove_prefix(std::min(eol + 1, in.size()));
  while (!line.empty() && headers.size() < 8) {
    size_t bar = line.find('|');
    std::string_view item = line.substr(0, bar);
    line.remove_prefix(bar == std::string_view::npos ? line.size() : bar + 1);
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(item.substr(0, colon));
    std::string value(item.substr(colon + 1));
    // Only what an HTTP parser would hand on as a header.
    auto token = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    };
    if (name.empty() || !std::all_of(name.begin(), name.end(), token)) continue;
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
      continue;
    headers.emplace_back(std::move(name), std::move(value));
  }
  return headers;
}

void Check(std::string_view in) {
  auto headers = TakeHeaders(in);
  const McpExchange ex = ServeMcp(std::string(in), headers);
  // Plain calls read without the full parse are answered, and handed on,
  // exactly as the general reader would have them.
  const McpExchange general = ServeMcp(std::string(in), headers, false);
  FUZZ_CHECK(ex.status == general.status);
  FUZZ_CHECK(ex.content_type == general.content_type);
  FUZZ_CHECK(ex.body == general.body);
  FUZZ_CHECK(ex.status == 200 || ex.status == 202 || ex.status == 400 ||
             ex.status == 405 || ex.status == 413 || ex.status == 503);
  if (ex.status == 202) {
    FUZZ_CHECK(ex.body.empty());
    return;
  }
  auto req = json::ParseOrdered(in);
  if (ex.body.empty()) {
    FUZZ_CHECK(ex.status != 200);
    return;
  }
  FUZZ_CHECK(ex.content_type == "application/json");
  FUZZ_CHECK(SafeJsonText(ex.body));
  auto res = json::ParseOrdered(ex.body);
  FUZZ_CHECK(res.has_value());
  if (!req) {
    // Not JSON at all: one parse error, nothing served.
    FUZZ_CHECK(ex.status == 400 && res->is_object());
    FUZZ_CHECK((*res)["error"]["code"] == -32700);
    return;
  }
  const std::set<std::string> ids = RequestIds(*req);
  if (res->is_array()) {
    FUZZ_CHECK(req->is_array());
    FUZZ_CHECK(!res->empty() && res->size() <= req->size());
    for (const auto& r : *res) CheckResponse(r, ids);
  } else {
    CheckResponse(*res, ids);
  }
}

}  // namespace
}  // namespace tarvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_NO_THROW(tarvo::fuzz::Check(tarvo::fuzz::AsText(data, size)));
  return 0;
}
