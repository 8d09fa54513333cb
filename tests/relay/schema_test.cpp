// Input schemas built from the tool catalogue's fields.

#include "relay/schema.h"

#include <gtest/gtest.h>

namespace tarvo::relay {
namespace {

TEST(InputSchema, ExactJsonOfPublishedTools) {
  auto exec = InputSchema(proto::ExecArgs::Fields());
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(
      json::Write(*exec),
      R"({"type":"object","properties":{)"
      R"("machine":{"type":"string","description":"目标机器的会话码，由用户在对话中提供，形如 H5NB-3TVC-J6RE-Y2GP"},)"
      R"("command":{"type":"string","description":"要执行的命令。Linux/macOS 用 bash（没有 bash 时用 sh），Windows 用 PowerShell"},)"
      R"("cwd":{"type":"string","description":"工作目录，默认是 tarvo 启动时所在的目录"},)"
      R"("timeout":{"type":"integer","description":"超时秒数，默认 120，最大 600；超时后命令会被终止"}},)"
      R"("required":["machine","command"],"additionalProperties":false})");

  auto poll = InputSchema(proto::PollArgs::Fields());
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(
      json::Write(*poll),
      R"({"type":"object","properties":{)"
      R"("machine":{"type":"string","description":"目标机器的会话码，由用户在对话中提供，形如 H5NB-3TVC-J6RE-Y2GP"},)"
      R"("job_id":{"type":"string","description":"start 返回的任务 ID"},)"
      R"("offset":{"type":["null","integer"],"description":"从该字节偏移开始读取输出；省略时接着上一次 poll 的位置继续"},)"
      R"("wait":{"type":"integer","description":"暂无新输出时最多等待的秒数，默认 10，最大 60"}},)"
      R"("required":["machine","job_id"],"additionalProperties":false})");

  auto sysinfo = InputSchema(proto::SysinfoArgs::Fields());
  ASSERT_TRUE(sysinfo.has_value());
  EXPECT_EQ(
      json::Write(*sysinfo),
      R"({"type":"object","properties":{)"
      R"("machine":{"type":"string","description":"目标机器的会话码，由用户在对话中提供，形如 H5NB-3TVC-J6RE-Y2GP"}},)"
      R"("required":["machine"],"additionalProperties":false})");

  auto edit = InputSchema(proto::EditFileArgs::Fields());
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(json::Write((*edit)["required"]),
            R"(["machine","path","old_string","new_string"])");
  EXPECT_EQ((*edit)["properties"]["replace_all"]["type"], "boolean");
}

TEST(InputSchema, FaultyRecordIsRefused) {
  const proto::FieldSpec dup[] = {{"a", proto::FieldType::kString, true, "x"},
                                  {"a", proto::FieldType::kString, false, "y"}};
  EXPECT_FALSE(InputSchema(dup).has_value());
  const proto::FieldSpec machine[] = {
      {"machine", proto::FieldType::kString, true, "x"}};
  EXPECT_FALSE(InputSchema(machine).has_value());
}

}  // namespace
}  // namespace tarvo::relay
