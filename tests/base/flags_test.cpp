#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A set shaped like the agent's options.
struct Fixture {
  std::ostringstream out;
  FlagSet fs{"tarvo", out};
  std::string* relay = fs.String("relay", "", "relay address");
  bool* approve = fs.Bool("approve", false, "ask first");
  bool* color = fs.Bool("color", true, "colours");
  Duration* idle = fs.DurationVar("idle", 30min, "idle time");
  int64_t* max = fs.Int("max-sessions", 1000, "limit");
};

TEST(FlagSet, ParsesOptionForms) {
  struct Case {
    Args args;
    std::string relay;
    bool approve;
    bool color;
    Duration idle;
    int64_t max;
    Args rest;
  };
  const std::vector<Case> cases = {
      {{}, "", false, true, 30min, 1000, {}},
      {{"-relay", "https://a"}, "https://a", false, true, 30min, 1000, {}},
      {{"--relay", "https://a"}, "https://a", false, true, 30min, 1000, {}},
      {{"-relay=https://a"}, "https://a", false, true, 30min, 1000, {}},
      {{"--relay=https://a=b"}, "https://a=b", false, true, 30min, 1000, {}},
      {{"-relay="}, "", false, true, 30min, 1000, {}},
      // A value may itself start with a dash.
      {{"-relay", "-approve"}, "-approve", false, true, 30min, 1000, {}},
      {{"-approve"}, "", true, true, 30min, 1000, {}},
      {{"--approve", "--color=false"}, "", true, false, 30min, 1000, {}},
      {{"-color=0"}, "", false, false, 30min, 1000, {}},
      {{"-approve=F", "-approve=TRUE"}, "", true, true, 30min, 1000, {}},
      // A boolean never takes the next argument: "false" is the first
      // non-option and ends the options.
      {{"-color", "false", "-approve"},
       "",
       false,
       true,
       30min,
       1000,
       {"false", "-approve"}},
      {{"-idle", "0"}, "", false, true, 0s, 1000, {}},
      {{"-idle=1h30m", "-max-sessions", "-3"}, "", false, true, 90min, -3, {}},
      {{"--idle", "2.5s", "--max-sessions=0x10"},
       "",
       false,
       true,
       2500ms,
       16,
       {}},
      {{"-relay", "x", "-relay", "y"}, "y", false, true, 30min, 1000, {}},
      {{"-approve", "version"}, "", true, true, 30min, 1000, {"version"}},
      {{"-approve", "--", "-color=false"},
       "",
       true,
       true,
       30min,
       1000,
       {"-color=false"}},
      {{"--", "--"}, "", false, true, 30min, 1000, {"--"}},
      {{"-", "-approve"}, "", false, true, 30min, 1000, {"-", "-approve"}},
      {{"x", "-approve"}, "", false, true, 30min, 1000, {"x", "-approve"}},
      {{""}, "", false, true, 30min, 1000, {""}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.Parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message;
    EXPECT_EQ(*r, FlagSet::Outcome::kParsed) << label;
    EXPECT_EQ(*f.relay, c.relay) << label;
    EXPECT_EQ(*f.approve, c.approve) << label;
    EXPECT_EQ(*f.color, c.color) << label;
    EXPECT_EQ(f.idle->count(), c.idle.count()) << label;
    EXPECT_EQ(*f.max, c.max) << label;
    EXPECT_EQ(f.fs.Args(), c.rest) << label;
    EXPECT_EQ(f.out.str(), "") << label;
  }
}

TEST(FlagSet, BooleanAndIntegerValues) {
  for (const char* v : {"1", "t", "T", "true", "TRUE", "True"}) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse({std::string("-approve=") + v}).has_value()) << v;
    EXPECT_TRUE(*f.approve) << v;
  }
  for (const char* v : {"0", "f", "F", "false", "FALSE", "False"}) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse({std::string("-color=") + v}).has_value()) << v;
    EXPECT_FALSE(*f.color) << v;
  }
  const std::vector<std::pair<std::string, int64_t>> ints = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-5", -5},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0XfF", 255},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [v, want] : ints) {
    Fixture f;
    auto r = f.fs.Parse({"-max-sessions", v});
    ASSERT_TRUE(r.has_value()) << v << ": " << r.error().message;
    EXPECT_EQ(*f.max, want) << v;
  }
}

TEST(FlagSet, HelpRequests) {
  for (const Args& args :
       std::vector<Args>{{"-h"},
                         {"-help"},
                         {"--h"},
                         {"--help"},
                         {"-relay", "x", "--help", "-bogus"}}) {
    Fixture f;
    auto r = f.fs.Parse(args);
    ASSERT_TRUE(r.has_value()) << args[0];
    EXPECT_EQ(*r, FlagSet::Outcome::kHelp);
    EXPECT_EQ(f.out.str(), "Usage of tarvo:\n" + f.fs.Defaults());
  }
  // An option that is really called h is just that option.
  std::ostringstream out;
  FlagSet fs("x", out);
  bool* h = fs.Bool("h", false, "host");
  auto r = fs.Parse({"-h"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, FlagSet::Outcome::kParsed);
  EXPECT_TRUE(*h);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSet, ErrorsPrintMessageAndUsage) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"-foo"}, "未定义的选项：-foo"},
      {{"--foo=1"}, "未定义的选项：-foo"},
      {{"-approve", "-Relay", "x"}, "未定义的选项：-Relay"},
      {{"-relay"}, "选项 -relay 缺少参数"},
      {{"--idle"}, "选项 -idle 缺少参数"},
      {{"-idle", "abc"},
       "选项 -idle 的值 \"abc\" 无效：time: invalid duration \"abc\""},
      {{"-idle=10"},
       "选项 -idle 的值 \"10\" 无效：time: missing unit in duration \"10\""},
      {{"-idle=5d"},
       "选项 -idle 的值 \"5d\" 无效：time: unknown unit \"d\" in duration "
       "\"5d\""},
      {{"-idle="}, "选项 -idle 的值 \"\" 无效：time: invalid duration \"\""},
      {{"-max-sessions", "x"}, "选项 -max-sessions 的值 \"x\" 无效：需要整数"},
      {{"-max-sessions=1.5"}, "选项 -max-sessions 的值 \"1.5\" 无效：需要整数"},
      {{"-max-sessions=08"}, "选项 -max-sessions 的值 \"08\" 无效：需要整数"},
      {{"-max-sessions=1__0"},
       "选项 -max-sessions 的值 \"1__0\" 无效：需要整数"},
      {{"-max-sessions=_1"}, "选项 -max-sessions 的值 \"_1\" 无效：需要整数"},
      {{"-max-sessions=1_"}, "选项 -max-sessions 的值 \"1_\" 无效：需要整数"},
      {{"-max-sessions=0x"}, "选项 -max-sessions 的值 \"0x\" 无效：需要整数"},
      {{"-max-sessions="}, "选项 -max-sessions 的值 \"\" 无效：需要整数"},
      {{"-max-sessions=-"}, "选项 -max-sessions 的值 \"-\" 无效：需要整数"},
      {{"-max-sessions=9223372036854775808"},
       "选项 -max-sessions 的值 \"9223372036854775808\" 无效：整数超出范围"},
      {{"-max-sessions=-99999999999999999999"},
       "选项 -max-sessions 的值 \"-99999999999999999999\" 无效：整数超出范围"},
      {{"-approve=yes"}, "选项 -approve 的值 \"yes\" 无效：需要布尔值"},
      {{"-approve="}, "选项 -approve 的值 \"\" 无效：需要布尔值"},
      // Values are quoted so that control characters and broken bytes show.
      {{"-idle=\x1b[2J\xff\u200b"},
       "选项 -idle 的值 \"\\x1b[2J\\xff\\u200b\" 无效：time: invalid duration "
       "\"\\x1b[2J\\xff\\xe2\\x80\\x8b\""},
      {{"---relay"}, "选项格式错误：---relay"},
      {{"-=x"}, "选项格式错误：-=x"},
  };
  for (const auto& [args, msg] : cases) {
    Fixture f;
    auto r = f.fs.Parse(args);
    ASSERT_FALSE(r.has_value()) << args[0];
    EXPECT_EQ(r.error().message, msg);
    EXPECT_EQ(f.out.str(), msg + "\n" + "Usage of tarvo:\n" + f.fs.Defaults());
  }
}

TEST(FlagSet, UsageText) {
  std::ostringstream out;
  FlagSet fs("tarvo relay", out);
  fs.String("listen", "127.0.0.1:8080", "HTTP 监听地址");
  fs.String("cwd", "", "工具的默认工作目录");
  fs.String("quoted", "a\"b\tc\\", "quoted default");
  fs.Bool("approve", false, "对非只读操作逐条审批，需要可交互终端");
  fs.Bool("color", true, "colours");
  fs.DurationVar("idle", 30min, "无工具调用时的退出时间；0 表示关闭");
  fs.DurationVar("ttl", 0s, "会话最长持续时间；0 表示不限时");
  fs.DurationVar("wait", 1500ms, "two\nlines");
  fs.Int("max-sessions", 1000, "同时保留的会话上限");
  fs.Int("zero", 0, "zero int");
  fs.Int("neg", -1, "negative int");

  const std::string listing =
      "  -approve\n    \t对非只读操作逐条审批，需要可交互终端\n"
      "  -color\n    \tcolours (default true)\n"
      "  -cwd string\n    \t工具的默认工作目录\n"
      "  -idle duration\n    \t无工具调用时的退出时间；0 表示关闭 (default "
      "30m0s)\n"
      "  -listen string\n    \tHTTP 监听地址 (default \"127.0.0.1:8080\")\n"
      "  -max-sessions int\n    \t同时保留的会话上限 (default 1000)\n"
      "  -neg int\n    \tnegative int (default -1)\n"
      "  -quoted string\n    \tquoted default (default \"a\\\"b\\tc\\\\\")\n"
      "  -ttl duration\n    \t会话最长持续时间；0 表示不限时\n"
      "  -wait duration\n    \ttwo\n    \tlines (default 1.5s)\n"
      "  -zero int\n    \tzero int\n";
  EXPECT_EQ(fs.Defaults(), listing);

  fs.PrintUsage();
  EXPECT_EQ(out.str(), "Usage of tarvo relay:\n" + listing);

  out.str("");
  fs.SetUsageHeader("用法：tarvo\n\n选项：\n");
  fs.PrintUsage();
  EXPECT_EQ(out.str(), "用法：tarvo\n\n选项：\n" + listing);
}

TEST(FlagSet, RedefinitionIsRefused) {
  std::ostringstream out;
  FlagSet fs("x", out);
  fs.Bool("a", false, "");
  EXPECT_THROW(fs.Int("a", 0, ""), std::logic_error);
}

}  // namespace
}  // namespace tarvo
