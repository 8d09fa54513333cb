// Which revision serves a POST: the body's envelope claim decides, the
// mirror headers must agree with it, and bodies without a claim keep their
// legacy answers whatever the headers say.

#include "relay/revision.h"

#include <gtest/gtest.h>

namespace tarvo::relay {
namespace {

using json::Ordered;
using Kind = Route::Kind;

constexpr const char* kSound =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

Ordered Msg(std::string_view text) {
  auto j = json::ParseOrdered(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Ordered());
}

// A tools/call of `name` with `meta` as its params._meta.
std::string Call(std::string_view meta, std::string_view name = "exec") {
  return std::string(
             R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
         std::string(name) + R"(","_meta":)" + std::string(meta) + "}}";
}

MirrorHeaders Full(std::string_view method = "tools/call",
                   std::optional<std::string_view> name = "exec") {
  return MirrorHeaders{"2026-07-28", method, name};
}

struct Case {
  const char* what;
  std::string body;
  MirrorHeaders headers;
  Kind kind;
  int code = 0;
};

TEST(RouteOf, Table) {
  const std::string discover =
      std::string(
          R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{"_meta":)") +
      kSound + "}}";
  const std::vector<Case> cases = {
      // No claim: legacy, whatever the headers.
      {"plain call",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {},
       Kind::kLegacy},
      {"modern headers, no claim",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       Full("tools/list", std::nullopt), Kind::kLegacy},
      {"_meta without the version key",
       Call(R"({"io.modelcontextprotocol/clientCapabilities":{}})"), Full(),
       Kind::kLegacy},
      {"_meta not an object", Call(R"("2026-07-28")"), Full(), Kind::kLegacy},
      {"a response", R"({"jsonrpc":"2.0","id":1,"result":{}})", Full(),
       Kind::kLegacy},
      {"not an object", "[1,2]", Full(), Kind::kLegacy},
      {"batch without claims",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       {},
       Kind::kLegacy},
      {"initialize with a legacy claim",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})",
       {},
       Kind::kLegacy},
      // Sound envelope requests.
      {"discover", discover, Full("server/discover", std::nullopt),
       Kind::kModern},
      {"call", Call(kSound), Full(), Kind::kModern},
      {"call, name in base64", Call(kSound, "读取"),
       Full("tools/call", "=?base64?6K+75Y+W?="), Kind::kModern},
      {"notification needs no capabilities",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       MirrorHeaders{"2026-07-28", "notifications/cancelled"}, Kind::kModern},
      {"initialize in a sound envelope",
       std::string(
           R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"_meta":)") +
           kSound + "}}",
       Full("initialize", std::nullopt), Kind::kModern},
      {"extension members pass",
       Call(
           R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"roots":{"listChanged":true},"x":1},"vendor/k":[1]})"),
       Full(), Kind::kModern},
      // Envelopes that are not sound.
      {"capabilities missing",
       Call(R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"),
       Full(), Kind::kRefused, -32602},
      {"version not a string",
       Call(
           R"({"io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{}})"),
       Full(), Kind::kRefused, -32602},
      {"capabilities not an object",
       Call(
           R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]})"),
       Full(), Kind::kRefused, -32602},
      {"roots.listChanged not a boolean",
       Call(
           R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"roots":{"listChanged":"yes"}}})"),
       Full(), Kind::kRefused, -32602},
      {"clientInfo without a version",
       Call(
           R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"c"}})"),
       Full(), Kind::kRefused, -32602},
      {"unknown log level",
       Call(
           R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/logLevel":"loud"})"),
       Full(), Kind::kRefused, -32602},
      {"notification with a numeric version",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":1}}})",
       {},
       Kind::kRefused,
       -32602},
      // Versions we do not speak in an envelope.
      {"a later revision",
       Call(
           R"({"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}})"),
       MirrorHeaders{"2027-01-01", "tools/call", "exec"}, Kind::kRefused,
       -32022},
      {"a legacy revision in an envelope",
       Call(
           R"({"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}})"),
       MirrorHeaders{"2025-11-25", "tools/call", "exec"}, Kind::kRefused,
       -32022},
      {"an empty version",
       Call(
           R"({"io.modelcontextprotocol/protocolVersion":"","io.modelcontextprotocol/clientCapabilities":{}})"),
       MirrorHeaders{"", "tools/call", "exec"}, Kind::kRefused, -32022},
      // Headers that disagree with the body, or are missing.
      {"version header names another", Call(kSound),
       MirrorHeaders{"2025-11-25", "tools/call", "exec"}, Kind::kRefused,
       -32020},
      {"version header missing", Call(kSound),
       MirrorHeaders{std::nullopt, "tools/call", "exec"}, Kind::kRefused,
       -32020},
      {"method header names another", Call(kSound), Full("tools/list"),
       Kind::kRefused, -32020},
      {"method header missing", Call(kSound),
       MirrorHeaders{"2026-07-28", std::nullopt, "exec"}, Kind::kRefused,
       -32020},
      {"name header names another", Call(kSound), Full("tools/call", "kill"),
       Kind::kRefused, -32020},
      {"name header missing", Call(kSound), Full("tools/call", std::nullopt),
       Kind::kRefused, -32020},
      {"name header in non-canonical base64", Call(kSound),
       Full("tools/call", "=?base64?ZXhlYx?="), Kind::kRefused, -32020},
      {"name header in base64 of invalid UTF-8", Call(kSound),
       Full("tools/call", "=?base64?/w==?="), Kind::kRefused, -32020},
      {"a header sent twice", Call(kSound),
       MirrorHeaders{"2026-07-28", "tools/call", "exec", true}, Kind::kRefused,
       -32020},
      // Batches belong to the legacy revisions only.
      {"batch with a claim", "[" + Call(kSound) + "]", Full(), Kind::kRefused,
       -32600},
  };
  for (const auto& c : cases) {
    Route r = RouteOf(c.headers, Msg(c.body));
    EXPECT_EQ(r.kind, c.kind) << c.what << ": " << r.message;
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.message;
    if (c.kind == Kind::kRefused) {
      EXPECT_FALSE(r.message.empty()) << c.what;
    }
  }
}

TEST(MirrorHeadersOf, BlanksAroundValuesAndRepeats) {
  net::http::request<net::http::string_body> m;
  m.set("mcp-protocol-version", " 2026-07-28\t");
  m.set("MCP-METHOD", "tools/call");
  auto h = MirrorHeadersOf(m);
  EXPECT_EQ(h.version, "2026-07-28");
  EXPECT_EQ(h.method, "tools/call");
  EXPECT_FALSE(h.name.has_value());
  EXPECT_FALSE(h.repeated);
  m.insert("Mcp-Method", "tools/list");
  EXPECT_TRUE(MirrorHeadersOf(m).repeated);
}

TEST(RouteOf, UnsupportedVersionListsWhatWeSpeak) {
  Route r = RouteOf(
      MirrorHeaders{"2099-12-31", "tools/call", "exec"},
      Msg(Call(
          R"({"io.modelcontextprotocol/protocolVersion":"2099-12-31","io.modelcontextprotocol/clientCapabilities":{}})")));
  ASSERT_EQ(r.kind, Kind::kRefused);
  EXPECT_EQ(
      json::Write(r.data),
      R"({"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"2099-12-31"})");
}

}  // namespace
}  // namespace tarvo::relay
