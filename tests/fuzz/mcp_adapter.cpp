#include "mcp_adapter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>

#include "../relay/fakes.h"
#include "fuzz_check.h"
#include "relay/mcp.h"

namespace tarvo::fuzz {
namespace {

namespace asio = boost::asio;
namespace http = net::http;

// What the server hands on for a call: one of its tools, arguments as the
// text of an object without the machine member (that travels separately).
// The answer names all of it, so that two servers' answers tell whether they
// handed on the same call.
asio::awaitable<proto::Result> AnswerAtOnce(ContextPtr, std::string machine,
                                            std::string, std::string tool,
                                            std::string args_text) {
  FUZZ_CHECK(!tool.empty());
  auto args = json::ParseOrdered(args_text);
  FUZZ_CHECK(args && args->is_object() && !args->contains("machine"));
  co_return proto::Result{tool + "\n" + machine + "\n" + args_text,
                          tool == "kill"};
}

relay::McpServer& Server(bool quick_calls) {
  static auto make = [](bool quick) {
    relay::McpOptions options;
    options.quick_calls = quick;
    auto s = relay::McpServer::New(AnswerAtOnce, options);
    FUZZ_CHECK(s.has_value());
    return std::move(*s);
  };
  static std::unique_ptr<relay::McpServer> quick = make(true);
  static std::unique_ptr<relay::McpServer> general = make(false);
  return quick_calls ? *quick : *general;
}

}  // namespace

McpExchange ServeMcp(
    std::string body,
    const std::vector<std::pair<std::string, std::string>>& headers,
    bool quick_calls) {
  static asio::io_context io;
  relay::testing::FakeRequest req(http::verb::post, "/mcp", std::move(body));
  req.msg.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : headers) req.msg.insert(name, value);
  auto fut =
      asio::co_spawn(io, Server(quick_calls).Serve(req), asio::use_future);
  io.restart();
  io.run();
  net::HttpResponse res = fut.get();
  return McpExchange{static_cast<int>(res.result_int()),
                     std::string(res[http::field::content_type]),
                     std::move(res.body())};
}

}  // namespace tarvo::fuzz
