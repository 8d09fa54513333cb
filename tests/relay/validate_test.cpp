// Tool arguments checked against the published schemas.

#include "relay/validate.h"

#include <gtest/gtest.h>

#include "relay/schema.h"

namespace tarvo::relay {
namespace {

using json::Ordered;

TEST(ValidateArguments, Rows) {
  auto exec = *InputSchema(proto::ExecArgs::Fields());
  auto poll = *InputSchema(proto::PollArgs::Fields());
  auto sysinfo = *InputSchema(proto::SysinfoArgs::Fields());
  auto edit = *InputSchema(proto::EditFileArgs::Fields());
  struct Row {
    const Ordered* schema;
    const char* args;
    const char* want;  // nullptr: valid
  } rows[] = {
      {&exec, R"({"machine":"m","command":"ls"})", nullptr},
      {&exec, R"({"machine":"m","command":"ls","cwd":"/","timeout":5})",
       nullptr},
      {&exec, R"({"machine":"m","command":"ls","timeout":5.0})", nullptr},
      {&exec, R"({})", R"(missing properties: ["machine","command"])"},
      {&exec, R"({"machine":"m"})", R"(missing properties: ["command"])"},
      {&exec, R"({"machine":5,"command":"ls"})",
       R"(property "machine": type: 5 has type "integer", want "string")"},
      {&exec, R"({"machine":"m","command":"ls","timeout":"x"})",
       R"(property "timeout": type: "x" has type "string", want "integer")"},
      {&exec, R"({"machine":"m","command":"ls","timeout":1.5})",
       R"(property "timeout": type: 1.5 has type "number", want "integer")"},
      {&exec, R"({"machine":"m","command":"ls","timeout":null})",
       R"(property "timeout": type: null has type "null", want "integer")"},
      {&exec, R"({"machine":"m","command":"ls","foo":1,"bar":2})",
       R"(unexpected additional properties ["foo","bar"])"},
      {&exec, R"([])", R"(type: [] has type "array", want "object")"},
      {&exec, R"(null)", R"(type: null has type "null", want "object")"},
      {&poll, R"({"machine":"m","job_id":"j","offset":null})", nullptr},
      {&poll, R"({"machine":"m","job_id":"j","offset":0})", nullptr},
      {&poll, R"({"machine":"m","job_id":"j","offset":"3"})",
       R"(property "offset": type: "3" has type "string", want one of ["null","integer"])"},
      {&sysinfo, R"({"machine":"m"})", nullptr},
      {&sysinfo, R"({"machine":"m","verbose":true})",
       R"(unexpected additional properties ["verbose"])"},
      {&edit,
       R"({"machine":"m","path":"p","old_string":"a","new_string":"b","replace_all":"yes"})",
       R"(property "replace_all": type: "yes" has type "string", want "boolean")"},
  };
  for (const auto& r : rows) {
    auto args = json::ParseOrdered(r.args);
    ASSERT_TRUE(args.has_value()) << r.args;
    auto got = ValidateArguments(*r.schema, *args);
    if (r.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << r.args << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << r.args;
      EXPECT_EQ(*got, r.want) << r.args;
    }
  }
}

TEST(ValidateArguments, LongValuesAreCutInTheMessage) {
  auto exec = *InputSchema(proto::ExecArgs::Fields());
  Ordered args = Ordered::object();
  args["machine"] = Ordered::array();
  for (int i = 0; i < 10000; ++i) args["machine"].push_back("一二三");
  args["command"] = "ls";
  auto got = ValidateArguments(exec, args);
  ASSERT_TRUE(got.has_value());
  EXPECT_LT(got->size(), 200u);
  EXPECT_NE(got->find("has type \"array\", want \"string\""), std::string::npos)
      << *got;
  EXPECT_NE(got->find("…"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::relay
