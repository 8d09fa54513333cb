// The MCP endpoint without sockets: JSON-RPC over HTTP as real clients use
// it, batches and their bounds, and what a waiting call holds.

#include "relay/mcp.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "fakes.h"
#include "relay/instructions.h"
#include "relay/quick_call.h"
#include "relay/source.h"

namespace tarvo::relay {
namespace {

// A batch of n sysinfo calls with ids 0 .. n-1.
std::string SysinfoBatch(int n) {
  std::string batch = "[";
  for (int i = 0; i < n; ++i)
    batch +=
        std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" +
        std::to_string(i) +
        R"(,"method":"tools/call","params":{"name":"sysinfo","arguments":{"machine":"m"}}})";
  return batch + "]";
}

using json::Ordered;
using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::RunAwaitable;
namespace http = net::http;

TEST(NegotiateVersion, EchoesSupportedElseNewest) {
  for (const char* v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"})
    EXPECT_EQ(NegotiateVersion(v), v);
  for (const char* v : {"", "2026-07-28", "2024-10-07", "latest"})
    EXPECT_EQ(NegotiateVersion(v), "2025-11-25") << v;
}

// The MCP server with a recording stand-in for the call forwarding.
class McpTest : public ::testing::Test {
 protected:
  struct Seen {
    std::string code, source, tool, args;
  };

  void SetUp() override {
    auto calls = calls_;
    auto s = McpServer::New(
        [calls](ContextPtr, std::string code, std::string source,
                std::string tool,
                std::string args) -> asio::awaitable<proto::Result> {
          {
            std::lock_guard lk(calls->mu);
            calls->seen.push_back({code, source, tool, args});
          }
          co_return proto::Result{"answer of " + tool, tool == "kill"};
        });
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
  }

  net::HttpResponse Send(
      http::verb method, const std::string& body,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeRequest req(method, "/mcp", body);
    for (auto& [k, v] : headers) req.msg.set(k, v);
    return RunAwaitable([&] { return server_->Serve(req); });
  }
  net::HttpResponse Post(
      const std::string& body,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Send(http::verb::post, body, std::move(headers));
  }
  static Ordered Body(const net::HttpResponse& res) {
    auto j = json::ParseOrdered(res.body());
    EXPECT_TRUE(j.has_value()) << res.body();
    return j.value_or(Ordered());
  }
  static std::string CallBody(const std::string& tool, const std::string& args,
                              int id = 1) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + args + "}}";
  }

  struct Calls {
    std::mutex mu;
    std::vector<Seen> seen;
  };
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::unique_ptr<McpServer> server_;
};

TEST_F(McpTest, Initialize) {
  auto res = Post(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.count("Mcp-Session-Id"), 0u);
  auto body = Body(res);
  EXPECT_EQ(body["jsonrpc"], "2.0");
  EXPECT_EQ(body["id"], 0);
  auto& r = body["result"];
  EXPECT_EQ(r["protocolVersion"], "2025-06-18");
  EXPECT_EQ(json::Write(r["capabilities"]),
            R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(
      json::Write(r["serverInfo"]),
      R"({"name":"tarvo","title":"tarvo · 远程机器","version":"v0.1.0"})");
  EXPECT_EQ(r["instructions"], Instructions());

  // An unknown revision gets our newest; initialize is exempt from the
  // version header check.
  auto newer = Body(Post(
      R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2026-07-28"}})",
      {{"MCP-Protocol-Version", "2026-07-28"}}));
  EXPECT_EQ(newer["id"], "a");
  EXPECT_EQ(newer["result"]["protocolVersion"], "2025-11-25");
}

TEST_F(McpTest, ToolsListPublishesTheCatalogue) {
  auto body = Body(Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  const auto& tools = body["result"]["tools"];
  ASSERT_EQ(tools.size(), 8u);
  const char* names[] = {"exec",      "start",      "poll",      "kill",
                         "read_file", "write_file", "edit_file", "sysinfo"};
  for (size_t i = 0; i < 8; ++i) {
    const auto& t = tools[i];
    EXPECT_EQ(t["name"], names[i]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : t.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "description",
                                              "inputSchema", "annotations"}));
    bool read_only = t["name"] == "poll" || t["name"] == "read_file" ||
                     t["name"] == "sysinfo";
    EXPECT_EQ(json::Write(t["annotations"]),
              std::string(R"({"readOnlyHint":)") +
                  (read_only ? "true" : "false") +
                  R"(,"idempotentHint":false})");
    EXPECT_EQ(t["inputSchema"]["properties"].begin().key(), "machine");
    EXPECT_EQ(t["inputSchema"]["required"][0], "machine");
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
  }
  EXPECT_EQ(tools[0]["title"], "执行命令");
  EXPECT_EQ(tools[0]["description"], proto::ExecSpec().description);
}

TEST_F(McpTest, PingAndUnknownMethods) {
  auto ping = Post(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(ping.result_int(), 200);
  EXPECT_EQ(ping.body(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  for (const char* m :
       {"resources/list", "prompts/list", "logging/setLevel", ""}) {
    auto res =
        Post(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + m + "\"}");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(Body(res)["error"]["code"], -32601) << m;
  }
}

TEST_F(McpTest, NotificationsAndClientResponsesGet202WithoutBody) {
  for (
      const char* body : {
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
          R"({"jsonrpc":"2.0","id":5,"result":{}})",
          R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"x"}})",
          R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])",
      }) {
    auto res = Post(body);
    EXPECT_EQ(res.result_int(), 202) << body;
    EXPECT_TRUE(res.body().empty()) << body;
    EXPECT_EQ(res.count(http::field::content_type), 0u) << body;
  }
}

TEST_F(McpTest, AnyAcceptHeaderIsServed) {
  for (const char* accept :
       {"application/json, text/event-stream", "application/json",
        "text/event-stream", "*/*", "text/html", ""}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (*accept) h.push_back({"Accept", accept});
    auto res = Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", h);
    EXPECT_EQ(res.result_int(), 200) << accept;
    EXPECT_EQ(res[http::field::content_type], "application/json") << accept;
  }
}

TEST_F(McpTest, ProtocolVersionHeader) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (const char* v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"})
    EXPECT_EQ(Post(ping, {{"MCP-Protocol-Version", v}}).result_int(), 200) << v;
  struct Row {
    const char* version;
    std::string message;
  } rows[] = {
      // A revision we speak, but only with its envelope in the body.
      {"2026-07-28",
       "Bad Request: protocol version \"2026-07-28\" needs the envelope in "
       "params._meta (io.modelcontextprotocol/protocolVersion and "
       "io.modelcontextprotocol/clientCapabilities); the request has none"},
      {"1.0",
       "Bad Request: unsupported protocol version \"1.0\" (supported "
       "versions: 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25)"},
      {"2025-06-18x",
       "Bad Request: unsupported protocol version \"2025-06-18x\" (supported "
       "versions: 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25)"},
  };
  for (const auto& r : rows) {
    auto res = Post(ping, {{"MCP-Protocol-Version", r.version}});
    EXPECT_EQ(res.result_int(), 400) << r.version;
    auto body = Body(res);
    EXPECT_EQ(body["error"]["code"], -32600) << r.version;
    EXPECT_EQ(body["error"]["message"], r.message);
  }
  // Notifications are checked too.
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                 {{"MCP-Protocol-Version", "2026-07-28"}})
                .result_int(),
            400);
}

// The envelope revision on the same endpoint: its results carry their type
// and who answered, calls forward as they do in the legacy revisions, and a
// refusal names the request it refuses.
TEST_F(McpTest, EnvelopeRequests) {
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  auto headers = [](const char* method, const char* name = nullptr) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", method}};
    if (name) h.push_back({"Mcp-Name", name});
    return h;
  };
  auto call = Post(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"kill","arguments":{"machine":"m","job_id":"j"},)" +
          meta + "}}",
      headers("tools/call", "kill"));
  EXPECT_EQ(call.result_int(), 200);
  EXPECT_EQ(
      call.body(),
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"answer of kill"}],"isError":true,"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tarvo","title":"tarvo · 远程机器","version":"v0.1.0"}}}})");
  ASSERT_EQ(calls_->seen.size(), 1u);
  EXPECT_EQ(calls_->seen[0].args, R"({"job_id":"j"})");

  auto list =
      Body(Post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{)" +
                    meta + "}}",
                headers("tools/list")));
  EXPECT_EQ(list["result"]["tools"], server_->Tools());
  EXPECT_EQ(list["result"]["ttlMs"], 0);
  EXPECT_EQ(list["result"]["cacheScope"], "private");

  // Arguments that fail the schema are a tool error in this revision too.
  auto bad = Body(Post(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"exec","arguments":{},)" +
          meta + "}}",
      headers("tools/call", "exec")));
  EXPECT_EQ(bad["result"]["isError"], true);
  EXPECT_EQ(bad["result"]["resultType"], "complete");

  auto refused =
      Post(R"({"jsonrpc":"2.0","id":"r","method":"tools/list","params":{)" +
               meta + "}}",
           headers("tools/call"));
  EXPECT_EQ(refused.result_int(), 400);
  EXPECT_EQ(Body(refused)["id"], "r");
  EXPECT_EQ(Body(refused)["error"]["code"], -32020);

  auto note =
      Post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{)" +
               meta + "}}",
           headers("notifications/cancelled"));
  EXPECT_EQ(note.result_int(), 202);
  EXPECT_EQ(calls_->seen.size(), 1u);
}

TEST_F(McpTest, Batch) {
  auto res = Post(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"sysinfo","arguments":{"machine":"m"}}},)"
      R"(42])");
  EXPECT_EQ(res.result_int(), 200);
  auto body = Body(res);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body[0]["id"], 1);
  EXPECT_EQ(body[1]["id"], "two");
  EXPECT_EQ(body[1]["result"]["content"][0]["text"], "answer of sysinfo");
  EXPECT_TRUE(body[2]["id"].is_null());
  EXPECT_EQ(body[2]["error"]["code"], -32600);

  auto empty = Post("[]");
  EXPECT_EQ(empty.result_int(), 400);
  EXPECT_EQ(Body(empty)["error"]["code"], -32600);
}

// Batches are for older clients only: 64 messages at most, and anything
// larger is refused as a whole before a single message runs.
TEST_F(McpTest, BatchesAreBounded) {
  auto calls = [](int n) {
    std::string b = "[";
    for (int i = 0; i < n; ++i)
      b += (i ? "," : "") + CallBody("sysinfo", R"({"machine":"m"})", i);
    return b + "]";
  };
  auto full = Post(calls(64));
  EXPECT_EQ(full.result_int(), 200);
  EXPECT_EQ(Body(full).size(), 64u);
  EXPECT_EQ(calls_->seen.size(), 64u);

  std::string zeros = "[0";
  for (int i = 0; i < 5000; ++i) zeros += ",0";
  zeros += "]";
  for (const std::string& body : {calls(65), zeros}) {
    auto res = Post(body);
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(Body(res)["error"]["code"], -32600);
    EXPECT_TRUE(Body(res)["id"].is_null());
  }
  EXPECT_EQ(calls_->seen.size(), 64u);
}

// The calls of one batch are served a few at a time, not all at once.
TEST(McpBatch, ServesAFewCallsAtATime) {
  struct State {
    int running = 0, most = 0, done = 0;
  };
  auto st = std::make_shared<State>();
  auto server =
      McpServer::New([st](ContextPtr, std::string, std::string, std::string,
                          auto) -> asio::awaitable<proto::Result> {
        st->most = std::max(st->most, ++st->running);
        asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
        co_await t.async_wait(asio::use_awaitable);
        --st->running;
        ++st->done;
        co_return proto::Result{"ok", false};
      });
  ASSERT_TRUE(server.has_value());
  FakeRequest req(http::verb::post, "/mcp", SysinfoBatch(64));
  auto res = RunAwaitable([&] { return (*server)->Serve(req); });
  EXPECT_EQ(res.result_int(), 200);
  auto body = json::ParseOrdered(res.body());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), 64u);
  EXPECT_EQ(st->done, 64);
  EXPECT_GT(st->most, 1);
  EXPECT_LE(st->most, 8);
}

// Memory held for calls: a waiting call keeps only its id, tool name,
// machine and arguments (as text) from the relay's budget; the request body
// and its parsed tree are gone before it waits.
TEST(McpMemory, AWaitingCallHoldsOnlyWhatItForwards) {
  auto budget = std::make_shared<Budget>(1 << 20);
  FakeRequest* req = nullptr;
  size_t held = 0;
  bool body_gone = false;
  std::string forwarded;
  auto server = McpServer::New(
      [&](ContextPtr, std::string, std::string, std::string,
          std::string args) -> asio::awaitable<proto::Result> {
        held = budget->used();
        body_gone = req->msg.body().empty();
        forwarded = args;
        co_return proto::Result{"ok", false};
      },
      McpOptions{.budget = budget});
  ASSERT_TRUE(server.has_value());
  const std::string junk(512 * 1024, 'j');
  FakeRequest call(
      http::verb::post, "/mcp",
      R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","junk":[")" + junk +
          R"("],"params":{"_meta":{"junk":")" + junk +
          R"("},"name":"exec","arguments":{"machine":"m","command":"ls"}}})");
  req = &call;
  auto res = RunAwaitable([&] { return (*server)->Serve(call); });
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(forwarded, R"({"command":"ls"})");
  EXPECT_TRUE(body_gone);
  EXPECT_GT(held, forwarded.size());
  EXPECT_LT(held, 1024u);
  EXPECT_EQ(budget->used(), 0u);
}

// A call the budget cannot take is refused as an internal error with a text
// for the AI; nothing reaches the agent, and smaller calls still pass.
TEST(McpMemory, SpentBudgetRefusesTheCall) {
  auto budget = std::make_shared<Budget>(512);
  int forwarded = 0;
  auto server = McpServer::New(
      [&](ContextPtr, std::string, std::string, std::string,
          std::string) -> asio::awaitable<proto::Result> {
        ++forwarded;
        co_return proto::Result{"ok", false};
      },
      McpOptions{.budget = budget});
  ASSERT_TRUE(server.has_value());
  auto post = [&](const std::string& command) {
    FakeRequest req(
        http::verb::post, "/mcp",
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"exec","arguments":{"machine":"m","command":")" +
            command + R"("}}})");
    auto res = RunAwaitable([&] { return (*server)->Serve(req); });
    EXPECT_EQ(res.result_int(), 200);
    return json::ParseOrdered(res.body()).value_or(Ordered());
  };
  auto refused = post(std::string(1024, 'x'));
  EXPECT_EQ(refused["id"], 7);
  EXPECT_EQ(refused["error"]["code"], -32603);
  EXPECT_EQ(refused["error"]["message"], kOverloaded);
  EXPECT_EQ(forwarded, 0);
  EXPECT_EQ(post("ls")["result"]["isError"], false);
  EXPECT_EQ(forwarded, 1);
  EXPECT_EQ(budget->used(), 0u);
}

// Replies that would push a batch response past its bound become errors;
// the response keeps one element per request, in order.
TEST(McpBatch, ResponseIsBounded) {
  const std::string text(200, 't');
  auto server = McpServer::New(
      [&](ContextPtr, std::string, std::string, std::string,
          std::string) -> asio::awaitable<proto::Result> {
        co_return proto::Result{text, false};
      },
      McpOptions{.max_batch_response = 1000});
  ASSERT_TRUE(server.has_value());
  FakeRequest req(http::verb::post, "/mcp", SysinfoBatch(6));
  auto res = RunAwaitable([&] { return (*server)->Serve(req); });
  EXPECT_EQ(res.result_int(), 200);
  auto body = json::ParseOrdered(res.body());
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->size(), 6u);
  size_t results = 0, errors = 0;
  for (size_t i = 0; i < body->size(); ++i) {
    const auto& r = (*body)[i];
    EXPECT_EQ(r["id"], i);
    if (r.contains("result")) {
      ++results;
      EXPECT_EQ(r["result"]["content"][0]["text"], text);
    } else {
      ++errors;
      EXPECT_EQ(r["error"]["code"], -32603);
    }
  }
  EXPECT_GT(results, 0u);
  EXPECT_GT(errors, 0u);
  EXPECT_LE(res.body().size(), 1000u + errors * 200);
}

TEST_F(McpTest, MalformedAndMisshapenMessages) {
  struct Row {
    std::string body;
    int status;
    int code;
  } rows[] = {
      {"", 400, -32700},
      {"{", 400, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)", 400, -32700},
      {std::string(100000, '['), 400, -32700},
      {R"("text")", 400, -32600},
      {R"(17)", 400, -32600},
      {R"({"id":1,"method":"ping"})", 400, -32600},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, -32600},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", 400, -32600},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", 400, -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", 400, -32600},
      {R"({"jsonrpc":"2.0","id":1})", 400, -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", 200, -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]})", 200,
       -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})",
       200, -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rm"}})",
       200, -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":"x"})", 200,
       -32602},
  };
  for (const auto& r : rows) {
    auto res = Post(r.body);
    EXPECT_EQ(res.result_int(), r.status) << r.body.substr(0, 80);
    EXPECT_EQ(Body(res)["error"]["code"], r.code) << r.body.substr(0, 80);
  }
  EXPECT_TRUE(calls_->seen.empty());
}

TEST_F(McpTest, GetAndDeleteAre405WithAllowPost) {
  for (auto verb : {http::verb::get, http::verb::delete_, http::verb::put}) {
    auto res = Send(verb, "");
    EXPECT_EQ(res.result_int(), 405);
    EXPECT_EQ(res[http::field::allow], "POST");
  }
}

TEST_F(McpTest, ToolCallForwardsArgumentsWithoutMachineInKeyOrder) {
  FakeRequest req(
      http::verb::post, "/mcp",
      CallBody(
          "exec",
          R"({"timeout":5,"machine":"h5nb 3tvc","command":"ls","cwd":"/tmp"})"));
  req.msg.set(kSourceHeader, "198.51.100.4");
  auto res = RunAwaitable([&] { return server_->Serve(req); });
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(
      res.body(),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"answer of exec"}],"isError":false}})");
  ASSERT_EQ(calls_->seen.size(), 1u);
  const auto& seen = calls_->seen[0];
  EXPECT_EQ(seen.code, "h5nb 3tvc");
  EXPECT_EQ(seen.source, "198.51.100.4");
  EXPECT_EQ(seen.tool, "exec");
  EXPECT_EQ(seen.args, R"({"command":"ls","cwd":"/tmp","timeout":5})");

  // Optional members stay absent, a null stays null; the error flag passes.
  auto poll = Body(
      Post(CallBody("poll", R"({"machine":"m","job_id":"j","offset":null})")));
  EXPECT_EQ(calls_->seen.back().args, R"({"job_id":"j","offset":null})");
  EXPECT_EQ(poll["result"]["isError"], false);
  auto kill = Body(Post(CallBody("kill", R"({"machine":"m","job_id":"j"})")));
  EXPECT_EQ(kill["result"]["isError"], true);
  EXPECT_EQ(calls_->seen.back().args, R"({"job_id":"j"})");
}

// The agent's text and the request's id are escaped in the answer as
// everywhere else; in a batch the answer keeps its place.
TEST(McpAnswer, TextAndIdAreEscaped) {
  const std::string text = "{\"os\":\"<linux>\"}\n中\x01";
  auto s =
      McpServer::New([text](ContextPtr, std::string, std::string, std::string,
                            std::string) -> asio::awaitable<proto::Result> {
        co_return proto::Result{text, false};
      });
  ASSERT_TRUE(s.has_value());
  const std::string call =
      R"({"jsonrpc":"2.0","id":"a\"<","method":"tools/call","params":{"name":"sysinfo","arguments":{"machine":"m"}}})";
  const std::string want =
      R"({"jsonrpc":"2.0","id":"a\"\u003c","result":{"content":[{"type":"text","text":"{\"os\":\"\u003clinux\u003e\"}\n中\u0001"}],"isError":false}})";
  FakeRequest one(http::verb::post, "/mcp", call);
  EXPECT_EQ(RunAwaitable([&] { return (*s)->Serve(one); }).body(), want);
  FakeRequest batch(
      http::verb::post, "/mcp",
      "[" + call + R"(,{"jsonrpc":"2.0","id":9,"method":"ping"}])");
  EXPECT_EQ(RunAwaitable([&] { return (*s)->Serve(batch); }).body(),
            "[" + want + R"(,{"jsonrpc":"2.0","id":9,"result":{}}])");
}

TEST_F(McpTest, InvalidArgumentsNeverReachTheAgent) {
  struct Row {
    std::string tool, args, text;
  } rows[] = {
      {"sysinfo", R"({"machine":"m","extra":1})",
       R"(validating "arguments": unexpected additional properties ["extra"])"},
      {"exec", R"({"command":"ls"})",
       R"(validating "arguments": missing properties: ["machine"])"},
      {"exec", R"({"machine":"m","command":"ls","timeout":"x"})",
       R"(validating "arguments": property "timeout": type: "x" has type "string", want "integer")"},
      {"exec", R"("ls")",
       R"(validating "arguments": type: "ls" has type "string", want "object")"},
  };
  for (const auto& r : rows) {
    auto body = Body(Post(CallBody(r.tool, r.args)));
    EXPECT_EQ(body["result"]["isError"], true) << r.args;
    EXPECT_EQ(body["result"]["content"][0]["text"], r.text) << r.args;
  }
  // No arguments at all: treated as an empty object.
  auto none = Body(Post(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sysinfo"}})"));
  EXPECT_EQ(none["result"]["content"][0]["text"],
            R"(validating "arguments": missing properties: ["machine"])");
  EXPECT_TRUE(calls_->seen.empty());
}

// Plain calls skip the full parse. Whatever a body holds, the answer and the
// call handed on are the ones the general reader gives; the rows say which
// bodies take the quick way.
TEST(McpQuickCall, AnswersAsTheGeneralReader) {
  struct Seen {
    std::vector<std::string> calls;
  };
  auto server = [](bool quick, std::shared_ptr<Seen> seen) {
    McpOptions options;
    options.quick_calls = quick;
    auto s = McpServer::New(
        [seen](ContextPtr, std::string code, std::string source,
               std::string tool,
               std::string args) -> asio::awaitable<proto::Result> {
          seen->calls.push_back(code + "|" + source + "|" + tool + "|" + args);
          co_return proto::Result{"answer of " + tool, false};
        },
        options);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  };
  auto quick_seen = std::make_shared<Seen>();
  auto general_seen = std::make_shared<Seen>();
  auto quick_server = server(true, quick_seen);
  auto general_server = server(false, general_seen);

  const std::string call =
      R"(,"method":"tools/call","params":{"name":"sysinfo","arguments":{"machine":"m"}}})";
  std::string many_args;
  for (int i = 0; i < 33; ++i) many_args += ",\"a" + std::to_string(i) + "\":1";
  struct Row {
    std::string body;
    bool quick;
    std::string version_header;
  } rows[] = {
      {R"({"jsonrpc":"2.0","id":7)" + call, true},
      {R"({"jsonrpc":"2.0","id":"a\"<\u00e9")" + call, true},
      {R"({"jsonrpc":"2.0","id":-3)" + call, true},
      {R"({"jsonrpc":"2.0","id":-0)" + call, true},
      {" \n{ \"params\" : { \"arguments\" : { \"machine\" : \"m\" } , "
       "\"name\" : \"sysinfo\" } ,\t\"method\":\"tools/call\", \"id\" : 1 ,"
       "\"jsonrpc\":\"2.0\"}\r\n",
       true},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"exec","arguments":{"timeout":5,"machine":"h5nb 3tvc","command":"echo \"\u4e2d\" \\","cwd":"/tmp"}}})",
       true},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"poll","arguments":{"machine":"m","job_id":"j","offset":null,"x":true}}})",
       true},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"sysinfo","arguments":{}}})",
       true},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"rm","arguments":{"machine":"m"}}})",
       true},
      {R"({"jsonrpc":"2.0","id":7)" + call, true, "1999-01-01"},
      {R"({"jsonrpc":"2.0","id":7)" + call, true, "2025-06-18"},
      // The general way.
      {R"({"jsonrpc":"2.0","id":7,"id":8)" + call, false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sysinfo","arguments":{"machine":"m","machine":"n"}}})",
       false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sysinfo","arguments":{"machine":"m"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       false},
      {R"({"jsonrpc":"2.0","extra":0,"id":7)" + call, false},
      {R"({"jsonrpc":"2.0","id":1.5)" + call, false},
      {R"({"jsonrpc":"2.0","id":null)" + call, false},
      {R"({"jsonrpc":"2.0","id":12345678901234567890)" + call, false},
      {R"({"jsonrpc":"1.0","id":7)" + call, false},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"exec","arguments":{"machine":"m","command":["ls"]}}})",
       false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sysinfo"}})",
       false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sysinfo","arguments":{"machine":"m")" +
           many_args + "}}}",
       false},
      {R"({"jsonrpc":"2.0","id":7)" + call + " x", false},
      {std::string("[") + R"({"jsonrpc":"2.0","id":7)" + call + "]", false},
      {std::string(R"({"jsonrpc":"2.0","id":")") + "\xff\"" + call, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ReadQuickCall(r.body).has_value(), r.quick) << r.body;
    auto serve = [&](McpServer& s) {
      FakeRequest req(http::verb::post, "/mcp", r.body);
      req.msg.set(kSourceHeader, "198.51.100.4");
      if (!r.version_header.empty())
        req.msg.set("MCP-Protocol-Version", r.version_header);
      return RunAwaitable([&] { return s.Serve(req); });
    };
    auto quick = serve(*quick_server);
    auto general = serve(*general_server);
    EXPECT_EQ(quick.result_int(), general.result_int()) << r.body;
    EXPECT_EQ(quick.body(), general.body()) << r.body;
    EXPECT_EQ(quick_seen->calls, general_seen->calls) << r.body;
  }
  // Bodies of both ways reached the agent side.
  EXPECT_GE(general_seen->calls.size(), 6u);
}

}  // namespace
}  // namespace tarvo::relay
