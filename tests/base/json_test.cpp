#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::json {
namespace {

struct StringCase {
  std::string in;
  std::string want;  // the written JSON string, quotes included
};

TEST(JsonWrite, StringEscapes) {
  const std::vector<StringCase> cases = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"/", R"("/")"},
      // Valid non-ASCII text stays as it is.
      {"中文 é 😀 \u00ad \ufeff", "\"中文 é 😀 \u00ad \ufeff\""},
      // Each invalid byte becomes one U+FFFD.
      {"a\xff"
       "b",
       "\"a\uFFFD"
       "b\""},
      {"\xc0\x80", "\"\uFFFD\uFFFD\""},                      // overlong NUL
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},            // surrogate
      {"\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},  // above U+10FFFF
      {"\xe2\x82", "\"\uFFFD\uFFFD\""},                      // truncated
      {"\xe2\x82"
       "x",
       "\"\uFFFD\uFFFDx\""},
      {"\x80\xbf", "\"\uFFFD\uFFFD\""},  // stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(Json(c.in)), c.want) << "input: " << c.in;
    EXPECT_EQ(Write(Ordered(c.in)), c.want) << "input: " << c.in;
  }
}

TEST(JsonWrite, KeysAreEscapedToo) {
  Json v;
  v["<k>\xff"] = 1;
  EXPECT_EQ(Write(v), "{\"\\u003ck\\u003e\uFFFD\":1}");
}

TEST(JsonWrite, CompactWithKeyOrder) {
  Json sorted;
  sorted["b"] = 1;
  sorted["a"] = Json::array({1, "x", nullptr, true, false});
  sorted["B"] = Json::object();
  sorted["c"] = Json::array();
  sorted["é"] = 2;  // bytes C3 A9 sort after ASCII
  EXPECT_EQ(Write(sorted),
            R"({"B":{},"a":[1,"x",null,true,false],"b":1,"c":[],"é":2})");

  Ordered ordered;
  ordered["z"] = 1;
  ordered["a"] = Ordered::object({{"y", 2}, {"b", 3}});
  ordered["m"] = Ordered::array({Ordered::object({{"k", "v"}})});
  EXPECT_EQ(Write(ordered), R"({"z":1,"a":{"y":2,"b":3},"m":[{"k":"v"}]})");
}

TEST(JsonWrite, Numbers) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(INT64_MIN), "-9223372036854775808"},
      {Json(UINT64_MAX), "18446744073709551615"},
      {Json(1.5), "1.5"},
      {Json(0.1), "0.1"},
      {Json(1e100), "1e+100"},
      {Json(-2.5e-7), "-2.5e-07"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Write(v), want);
  // Shortest text that reads back as the same double.
  const double x = 0.1 + 0.2;
  EXPECT_EQ(Parse(Write(Json(x)))->get<double>(), x);
}

TEST(JsonWrite, DeepNestingDoesNotRecurse) {
  constexpr int kDepth = 100000;
  Json arrays = Json::array();
  Ordered objects = Ordered::object();
  for (int i = 0; i < kDepth; ++i) {
    Json a = Json::array();
    a.push_back(std::move(arrays));
    arrays = std::move(a);
    Ordered o = Ordered::object();
    o["k"] = std::move(objects);
    objects = std::move(o);
  }
  EXPECT_EQ(Write(arrays),
            std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']'));
  std::string want;
  for (int i = 0; i < kDepth; ++i) want += "{\"k\":";
  want += "{}" + std::string(kDepth, '}');
  EXPECT_EQ(Write(objects), want);

  // The parser copes with the same depth (when our own text is read
  // without the limits for outside text).
  auto parsed = Parse(Write(arrays), kNoLimits);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(Write(*parsed).size(), 2u * (kDepth + 1));
}

// Outside text is parsed under limits that no real message comes near:
// nesting and the number of values, each refused with a clear message and
// never by exhausting the stack.
TEST(JsonParse, NestingIsBounded) {
  auto arrays = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  auto objects = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
    return s + "null" + std::string(depth, '}');
  };
  for (const auto& make : {+arrays, +objects}) {
    EXPECT_TRUE(Parse(make(128)).has_value());
    EXPECT_TRUE(ParseOrdered(make(128)).has_value());
    for (size_t depth : {129, 100000}) {
      auto j = ParseOrdered(make(depth));
      ASSERT_FALSE(j.has_value()) << depth;
      EXPECT_NE(j.error().message.find("128"), std::string::npos)
          << j.error().message;
      EXPECT_FALSE(Parse(make(depth)).has_value());
    }
  }
}

TEST(JsonParse, ValueCountIsBounded) {
  // kMaxValues in all: the array, its members and (in objects) their names.
  auto zeros = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  auto members = [](size_t n) {
    std::string s = "{";
    for (size_t i = 0; i < n; ++i)
      s += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return s + "}";
  };
  EXPECT_TRUE(ParseOrdered(zeros(kMaxValues - 1)).has_value());
  EXPECT_TRUE(ParseOrdered(members((kMaxValues - 1) / 2)).has_value());
  for (const std::string& text :
       {zeros(kMaxValues), members(kMaxValues / 2), zeros(1000000)}) {
    auto j = ParseOrdered(text);
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().message, "json: more than 10000 values in one text");
    EXPECT_FALSE(Parse(text).has_value());
  }
  EXPECT_TRUE(Parse(zeros(1000000), kNoLimits).has_value());
}

TEST(JsonParse, RoundTripAndOrder) {
  auto sorted = Parse(" {\"b\":1,\"a\":[true,null,\"\\u003c\"]} \n");
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(Write(*sorted), R"({"a":[true,null,"\u003c"],"b":1})");

  auto ordered = ParseOrdered(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(Write(*ordered), R"({"b":1,"a":2})");
}

TEST(JsonParse, ErrorsAreValues) {
  const std::vector<std::string> bad = {
      "",          "{",        "{\"a\":}", "[1,]", "nul",  "1 2",
      "{\"a\" 1}", "\"\xff\"", "// c\n1",  "'x'",  "[1]x",
  };
  for (const auto& text : bad) {
    auto j = Parse(text);
    ASSERT_FALSE(j.has_value()) << text;
    EXPECT_FALSE(j.error().message.empty());
    EXPECT_FALSE(ParseOrdered(text).has_value()) << text;
  }
  EXPECT_NE(Parse("{").error().message.find("parse error"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::json
