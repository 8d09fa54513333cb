#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fast.h"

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
    // Appended after text already there, the buffer growing or not.
    for (size_t room : {size_t{0}, size_t{256}}) {
      std::string out = "x";
      out.reserve(room);
      AppendString(out, c.in);
      EXPECT_EQ(out, "x" + c.want) << "input: " << c.in << ", room " << room;
    }
    // The writer's literal is recognised as such, up to its closing quote.
    EXPECT_EQ(WrittenStringLength(c.want + R"(,"y")"), c.want.size())
        << "input: " << c.in;
  }
}

// Literals that read as strings but are not what the writer gives for them
// are not passed on as written.
TEST(JsonWrite, OtherLiteralsAreNotTakenAsWritten) {
  const std::string rows[] = {
      R"("\u0041")",        // an escape the writer does not use
      R"("\/")",            //
      R"("\u003C")",        // upper-case hex
      R"("\u0022")",        // a byte with a two-character escape
      R"("\u000a")",        //
      R"("\ud83d\ude00")",  // the writer puts the character itself
      R"("\u00e9")",        //
      R"("\u00ff")",        // no such escape for a byte above ASCII
      R"("\u007f")",        // nor for DEL
      "\"<\"",              // bytes the writer escapes
      "\"&\"",              //
      "\"\xe2\x80\xa8\"",   // U+2028 itself
      "\"\xc3\"",           // not UTF-8
      "\"\xed\xa0\x80\"",   // an encoded surrogate
      "\"a\x01\"",          // a raw control character
      R"("abc)",            // no closing quote
      R"("ab\")",           //
      R"("\u00)",           // cut escape
      "abc",                // not a string
      "",
  };
  for (const std::string& row : rows)
    EXPECT_EQ(WrittenStringLength(row), 0u) << row;
  // The first of two literals only.
  EXPECT_EQ(WrittenStringLength(R"("a\"b" "c")"), 6u);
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

// Same values and same storage: the library keeps non-negative integers
// unsigned and negative ones signed, and callers read them by type.
template <class J>
bool Identical(const J& a, const J& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (!a.is_structured()) return a == b;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (a.is_object() && i.key() != j.key()) return false;
    if (!Identical(*i, *j)) return false;
  }
  return true;
}

// The quick reader's tree for text, or nothing where it gives up.
template <class J>
std::optional<J> Quick(std::string_view text) {
  J root;
  nlohmann::detail::json_sax_dom_parser<J> dom(root, false);
  if (!FastSax(text, dom)) return std::nullopt;
  return root;
}

// Text is written and read in blocks: escapes and non-ASCII text at every
// place in and across them, several in a row, come out as one byte at a time
// would, and read back as they went in.
TEST(JsonWrite, StringEscapesAtEveryPlace) {
  auto by_byte = [](std::string_view s) {
    std::string o = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          o += "\\\"";
          break;
        case '\\':
          o += "\\\\";
          break;
        case '\n':
          o += "\\n";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
          } else {
            o += static_cast<char>(c);
          }
      }
    }
    return o + "\"";
  };
  for (const std::string put : {"\"", "\\", "\n", "\x01", "<", "&\"\"", "é"}) {
    for (size_t len : {15, 16, 17, 31, 32, 33, 48}) {
      for (size_t at = 0; at < len; ++at) {
        std::string in(len, 'a');
        in.replace(at, 1, put);
        in[len / 2] = in[len / 2] == 'a' ? '"' : in[len / 2];
        const std::string want = by_byte(in);
        std::string out = "x";
        AppendString(out, in);
        EXPECT_EQ(out, "x" + want) << "input: " << in;
        EXPECT_EQ(WrittenStringLength(want + ",1"), want.size()) << in;
        auto back = Quick<Ordered>(want);
        ASSERT_TRUE(back.has_value()) << want;
        EXPECT_EQ(back->get_ref<const std::string&>(), in);
      }
    }
  }
  // Raw, a control or a byte that is not UTF-8 is refused wherever it stands.
  for (const std::string bad : {"\x01", "\n", "\xff", "\xc3"}) {
    for (size_t len : {16, 17, 33}) {
      for (size_t at = 0; at < len; ++at) {
        std::string raw(len, 'a');
        raw.replace(at, 1, bad);
        EXPECT_FALSE(Quick<Ordered>("\"" + raw + "\"")) << raw;
      }
    }
  }
}

TEST(JsonParse, QuickReaderAgreesWithTheLibrary) {
  struct Case {
    std::string text;
    bool quick;  // the quick reader must take it, not leave it to the library
  };
  const std::vector<Case> cases = {
      // What relay and agent send each other, and what MCP clients post.
      {R"({"type":"call","id":"k3J_x","body":{"tool":"sysinfo","args":{}}})"
       "\n",
       true},
      {R"({"type":"result","id":"a","body":{"text":"{\"os\":\"linux\"}\n\u003cok\u003e","is_error":true}})",
       true},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"exec","arguments":{"code":"ab-cd","command":"ls -l","timeout":-30}}})",
       true},
      {" [ 1 , -2 , 0 , -0 , 999999999999999999 , [ ] , { } , null , false ] ",
       true},
      {R"(["\"\\\/\b\f\n\r\t","\u00e9\u4e2d\ud83d\ude00\u0000","中文 é 😀 \u2028"])",
       true},
      {"{\"a\":1,\"a\":2,\"b\":{\"a\":[true]}}", true},  // a repeated key
      {R"(["\\","\u00e9","\"","\ud83d\ude00"])", true},  // escapes at the end
      {"\"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80"
       "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"",
       true},
      // Left to the library: numbers it does not read, and every error.
      {"1.5", false},
      {"[1e3]", false},
      {"1E3", false},
      {"1234567890123456789", false},
      {"-9223372036854775808", false},
      {"\xef\xbb\xbf{}", false},  // a byte order mark
      {"", false},
      {"  ", false},
      {"{", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{\"a\":1,}", false},
      {"{,}", false},
      {"[}", false},
      {"{]", false},
      {"01", false},
      {"-", false},
      {"-01", false},
      {"tru", false},
      {"nulll", false},
      {"[1]x", false},
      {"\"a", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"a\\\"", false},  // the quote is escaped: no end
      {"\"a\\", false},
      {R"("\ud83d\ude0")", false},  // a pair cut by the end
      {R"("\ud83d\")", false},
      {"\"\\u12g4\"", false},
      {"\"\\ud800\"", false},         // half a pair
      {"\"\\ud800\\u0041\"", false},  // not a low half
      {"\"\\udc00\"", false},         // a low half first
      {std::string("\"a\x00\"", 4), false},
      {"\"\t\"", false},
      {"\"\x80\"", false},
      {"\"\xc0\xaf\"", false},          // overlong
      {"\"\xe0\x9f\xbf\"", false},      // overlong
      {"\"\xed\xa0\x80\"", false},      // a surrogate in UTF-8
      {"\"\xf4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\xf5\x80\x80\x80\"", false},
      {"\"\xe4\xb8\"", false},  // cut short
      {"// c\n1", false},
  };
  for (const auto& c : cases) {
    auto quick = Quick<Ordered>(c.text);
    auto lib = Ordered::parse(c.text, nullptr, false);
    EXPECT_EQ(quick.has_value(), c.quick) << c.text;
    if (quick) {
      ASSERT_FALSE(lib.is_discarded()) << c.text;
      EXPECT_TRUE(Identical(*quick, lib)) << c.text;
    }
    // Through the public reader, whichever path it took.
    auto parsed = ParseOrdered(c.text);
    EXPECT_EQ(parsed.has_value(), !lib.is_discarded()) << c.text;
    if (parsed) {
      EXPECT_TRUE(Identical(*parsed, lib)) << c.text;
    }
    auto sorted = Parse(c.text);
    auto sorted_lib = Json::parse(c.text, nullptr, false);
    EXPECT_EQ(sorted.has_value(), !sorted_lib.is_discarded()) << c.text;
    if (sorted) {
      EXPECT_TRUE(Identical(*sorted, sorted_lib)) << c.text;
    }
  }
}

TEST(JsonParse, QuickReaderKeepsTheLimits) {
  // Past a limit the quick reader stops and the library names the limit.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto j = ParseOrdered(deep);
  ASSERT_FALSE(j.has_value());
  EXPECT_NE(j.error().message.find("nesting deeper than 128"),
            std::string::npos);
  std::string many = "[";
  for (size_t i = 0; i < kMaxValues; ++i) many += i ? ",0" : "0";
  many += "]";
  auto m = ParseOrdered(many);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().message.find("more than 10000 values"),
            std::string::npos);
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
