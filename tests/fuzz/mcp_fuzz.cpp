// Raw bodies POSTed to /mcp: every answer has a known status, a body that is
// a JSON-RPC 2.0 response (or a batch of them) naming only ids the request
// carried, and never more answers than the request had messages.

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

void Check(std::string_view in) {
  const McpExchange ex = ServeMcp(std::string(in));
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
