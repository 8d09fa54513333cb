#include "proto/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::proto {
namespace {

using json::Ordered;

TEST(Tools, CatalogueNamesTitlesAndReadOnlyHints) {
  struct Row {
    const ToolSpec& tool;
    const char* name;
    const char* title;
    bool read_only;
    std::span<const FieldSpec> fields;
  };
  const Row rows[] = {
      {ExecSpec(), "exec", "执行命令", false, ExecArgs::Fields()},
      {StartSpec(), "start", "启动后台任务", false, StartArgs::Fields()},
      {PollSpec(), "poll", "读取任务输出", true, PollArgs::Fields()},
      {KillSpec(), "kill", "终止任务", false, KillArgs::Fields()},
      {ReadFileSpec(), "read_file", "读取文件", true, ReadFileArgs::Fields()},
      {WriteFileSpec(), "write_file", "写入文件", false,
       WriteFileArgs::Fields()},
      {EditFileSpec(), "edit_file", "编辑文件", false, EditFileArgs::Fields()},
      {SysinfoSpec(), "sysinfo", "系统信息", true, SysinfoArgs::Fields()},
  };
  // The catalogue is these tools in this order, each with its own record's
  // fields.
  ASSERT_EQ(Catalogue().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(&Catalogue()[i], &row.tool) << row.name;
    EXPECT_EQ(row.tool.name, row.name);
    EXPECT_EQ(row.tool.title, row.title) << row.name;
    EXPECT_EQ(row.tool.read_only, row.read_only) << row.name;
    EXPECT_EQ(row.tool.fields.data(), row.fields.data()) << row.name;
    EXPECT_EQ(row.tool.fields.size(), row.fields.size()) << row.name;
    EXPECT_FALSE(row.tool.description.empty()) << row.name;
    EXPECT_EQ(row.tool.description.find('%'), std::string::npos) << row.name;
  }
  // Built once: the same object every time.
  EXPECT_EQ(&ExecSpec(), &ExecSpec());
}

TEST(Tools, TemplatesAreFilledWithTheLimits) {
  EXPECT_EQ(
      ExecSpec().description,
      "在目标机器上以非交互方式执行一条命令并等待结束，返回退出码与合并后的 "
      "stdout/stderr。没有 stdin 和 TTY，需要交互输入的命令（sudo "
      "密码、编辑器、分页器）会失败或超时。默认超时 120 秒，最长 600 "
      "秒；更久的任务请用 start + poll。输出超过约 32KB 时只保留开头和结尾。");
  EXPECT_EQ(PollSpec().description,
            "读取 start 启动的任务的新输出与运行状态。暂无新输出时最多等待 "
            "wait 秒（默认 10，最长 60）。每个任务保留最近约 1MB "
            "输出，更早的部分会被丢弃。");
  EXPECT_EQ(ReadFileSpec().description,
            "读取目标机器上的文本文件，每行带行号（格式：行号<TAB>"
            "内容）。默认最多 2000 行，可用 offset/limit 分段读取；超过 2000 "
            "字符的行会被截断。二进制文件会被拒绝。");
  EXPECT_EQ(ReadFileSpec().description.find('\t'), std::string::npos);
}

TEST(Tools, FixedDescriptions) {
  EXPECT_EQ(StartSpec().description,
            "在目标机器上后台启动一条长时间运行的命令（构建、日志跟踪等），立即"
            "返回任务 ID 与最初的输出；之后用 poll 读取输出，用 kill "
            "终止。tarvo 退出时所有后台任务都会被终止。");
  EXPECT_EQ(KillSpec().description, "终止 start 启动的任务及其全部子进程。");
  EXPECT_EQ(WriteFileSpec().description,
            "把完整内容写入目标机器上的文件（新建或覆盖），返回改动的行数统计。"
            "修改已有文件的局部内容时优先用 edit_file。");
  EXPECT_EQ(
      EditFileSpec().description,
      "把文件中的 old_string 精确替换为 new_string。old_string "
      "必须逐字匹配且默认只能出现一次，否则报错；需要替换全部匹配处时设置 "
      "replace_all。先用 read_file 查看文件再编辑（行号前缀不属于文件内容）。");
  EXPECT_EQ(SysinfoSpec().description,
            "返回目标机器的系统、主机名、用户、Shell、工作目录，以及本次 tarvo "
            "会话的授权模式与剩余时长。拿到新的会话码后先调用一次。");
}

struct Field {
  std::string key;
  FieldType type;
  bool required;
  std::string description;
  bool operator==(const Field&) const = default;
};

std::vector<Field> Listed(std::span<const FieldSpec> fields) {
  std::vector<Field> out;
  for (const FieldSpec& f : fields) {
    out.push_back(
        {std::string(f.key), f.type, f.required, std::string(f.description)});
  }
  return out;
}

void PrintTo(const Field& f, std::ostream* os) {
  *os << f.key << "/" << static_cast<int>(f.type) << "/" << f.required;
}

TEST(Tools, ArgumentFields) {
  using enum FieldType;
  const std::string cwd = "工作目录，默认是 tarvo 启动时所在的目录";
  EXPECT_EQ(Listed(ExecArgs::Fields()),
            (std::vector<Field>{
                {"command", kString, true,
                 "要执行的命令。Linux/macOS 用 bash（没有 bash 时用 "
                 "sh），Windows 用 PowerShell"},
                {"cwd", kString, false, cwd},
                {"timeout", kInteger, false,
                 "超时秒数，默认 120，最大 600；超时后命令会被终止"},
            }));
  EXPECT_EQ(
      Listed(StartArgs::Fields()),
      (std::vector<Field>{
          {"command", kString, true, "要在后台启动的命令，Shell 与 exec 相同"},
          {"cwd", kString, false, cwd},
      }));
  EXPECT_EQ(Listed(PollArgs::Fields()),
            (std::vector<Field>{
                {"job_id", kString, true, "start 返回的任务 ID"},
                {"offset", kNullableInteger, false,
                 "从该字节偏移开始读取输出；省略时接着上一次 poll 的位置继续"},
                {"wait", kInteger, false,
                 "暂无新输出时最多等待的秒数，默认 10，最大 60"},
            }));
  EXPECT_EQ(Listed(KillArgs::Fields()),
            (std::vector<Field>{{"job_id", kString, true, "要终止的任务 ID"}}));
  EXPECT_EQ(Listed(ReadFileArgs::Fields()),
            (std::vector<Field>{
                {"path", kString, true,
                 "文件路径；相对路径基于 tarvo 启动目录，支持 ~ 开头"},
                {"offset", kInteger, false, "起始行号（从 1 开始），默认 1"},
                {"limit", kInteger, false, "最多读取的行数，默认 2000"},
            }));
  EXPECT_EQ(Listed(WriteFileArgs::Fields()),
            (std::vector<Field>{
                {"path", kString, true, "文件路径；不存在的父目录会自动创建"},
                {"content", kString, true, "完整的文件内容，会覆盖原文件"},
            }));
  EXPECT_EQ(Listed(EditFileArgs::Fields()),
            (std::vector<Field>{
                {"path", kString, true, "要编辑的文件路径"},
                {"old_string", kString, true,
                 "要被替换的原文，必须与文件内容逐字一致（包括缩进与换行）"},
                {"new_string", kString, true, "替换后的新文本"},
                {"replace_all", kBoolean, false,
                 "为 true 时替换全部匹配处；默认要求原文在文件中只出现一次"},
            }));
  EXPECT_TRUE(SysinfoArgs::Fields().empty());
}

TEST(Tools, DecodeFillsMembersAndIgnoresUnknownOnes) {
  auto exec = ExecArgs::Decode(Ordered::parse(
      R"({"command":"ls -l","cwd":"/tmp","timeout":30,"machine":"X","extra":[1]})"));
  ASSERT_TRUE(exec.has_value()) << exec.error().message;
  EXPECT_EQ(exec->command, "ls -l");
  EXPECT_EQ(exec->cwd, "/tmp");
  EXPECT_EQ(exec->timeout, 30);

  auto start =
      StartArgs::Decode(Ordered::parse(R"({"command":"make","cwd":null})"));
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->command, "make");
  EXPECT_EQ(start->cwd, "");

  auto kill = KillArgs::Decode(Ordered::parse(R"({"job_id":"j1"})"));
  ASSERT_TRUE(kill.has_value());
  EXPECT_EQ(kill->job_id, "j1");

  auto read = ReadFileArgs::Decode(
      Ordered::parse(R"({"path":"~/a","offset":3,"limit":9})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->path, "~/a");
  EXPECT_EQ(read->offset, 3);
  EXPECT_EQ(read->limit, 9);

  auto write =
      WriteFileArgs::Decode(Ordered::parse(R"({"path":"f","content":"a\nb"})"));
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(write->path, "f");
  EXPECT_EQ(write->content, "a\nb");

  auto edit = EditFileArgs::Decode(Ordered::parse(
      R"({"path":"f","old_string":"x","new_string":"y","replace_all":true})"));
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->old_string, "x");
  EXPECT_EQ(edit->new_string, "y");
  EXPECT_TRUE(edit->replace_all);

  // Absent members stay empty; null args give the empty record.
  auto empty = EditFileArgs::Decode(Ordered::parse("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->path, "");
  EXPECT_FALSE(empty->replace_all);
  auto none = ExecArgs::Decode(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->command, "");
  EXPECT_EQ(none->timeout, 0);

  // Integral values in any JSON spelling are integers.
  auto big =
      ExecArgs::Decode(Ordered::parse(R"({"timeout":9223372036854775807})"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->timeout, INT64_MAX);
  auto neg =
      ReadFileArgs::Decode(Ordered::parse(R"({"offset":-5,"limit":2.0})"));
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(neg->offset, -5);
  EXPECT_EQ(neg->limit, 2);
}

TEST(Tools, PollOffsetDistinguishesAbsentFromZero) {
  struct Row {
    const char* args;
    std::optional<int64_t> offset;
  };
  const Row rows[] = {
      {R"({"job_id":"j"})", std::nullopt},
      {R"({"job_id":"j","offset":null})", std::nullopt},
      {R"({"job_id":"j","offset":0})", 0},
      {R"({"job_id":"j","offset":1048576})", 1048576},
  };
  for (const Row& row : rows) {
    auto poll = PollArgs::Decode(Ordered::parse(row.args));
    ASSERT_TRUE(poll.has_value()) << row.args;
    EXPECT_EQ(poll->job_id, "j");
    EXPECT_EQ(poll->offset, row.offset) << row.args;
    EXPECT_EQ(poll->wait, 0);
  }
}

// The decoder's error text, "" on success.
template <class T>
std::string DecodeError(const Ordered& args) {
  auto r = T::Decode(args);
  return r.has_value() ? std::string() : r.error().message;
}

TEST(Tools, DecodeErrors) {
  struct Row {
    std::string (*decode)(const Ordered&);
    const char* args;
    const char* needle;  // expected in the message
  };
  auto* exec = &DecodeError<ExecArgs>;
  auto* poll = &DecodeError<PollArgs>;
  auto* edit = &DecodeError<EditFileArgs>;
  auto* read = &DecodeError<ReadFileArgs>;
  const Row rows[] = {
      {exec, R"({"command":5})", "command"},
      {exec, R"({"command":["ls"]})", "command"},
      {exec, R"({"command":"ls","cwd":{}})", "cwd"},
      {exec, R"({"command":"ls","timeout":"30"})", "timeout"},
      {exec, R"({"command":"ls","timeout":1.5})", "timeout"},
      {exec, R"({"command":"ls","timeout":true})", "timeout"},
      {exec, R"({"command":"ls","timeout":9223372036854775808})", "timeout"},
      {exec, R"({"command":"ls","timeout":1e19})", "timeout"},
      {poll, R"({"job_id":"j","offset":"0"})", "offset"},
      {poll, R"({"job_id":"j","offset":0.5})", "offset"},
      {poll, R"({"job_id":"j","wait":[]})", "wait"},
      {poll, R"({"job_id":1})", "job_id"},
      {edit, R"({"path":"f","replace_all":"true"})", "replace_all"},
      {edit, R"({"path":"f","replace_all":1})", "replace_all"},
      {edit, R"({"path":"f","new_string":false})", "new_string"},
      {read, R"({"path":"f","limit":"10"})", "limit"},
      {exec, R"("ls")", "参数必须是 JSON 对象"},
      {exec, R"(["ls"])", "参数必须是 JSON 对象"},
      {poll, R"(7)", "参数必须是 JSON 对象"},
      {edit, R"(true)", "参数必须是 JSON 对象"},
  };
  for (const Row& row : rows) {
    std::string msg = row.decode(Ordered::parse(row.args));
    ASSERT_FALSE(msg.empty()) << row.args;
    EXPECT_NE(msg.find(row.needle), std::string::npos)
        << row.args << ": " << msg;
  }
  EXPECT_EQ(DecodeError<StartArgs>(Ordered::parse("1")),
            "参数必须是 JSON 对象");
  EXPECT_NE(DecodeError<KillArgs>(Ordered::parse(R"({"job_id":["j"]})")), "");
  EXPECT_NE(DecodeError<WriteFileArgs>(Ordered::parse(R"({"content":1})")), "");
}

TEST(Tools, SysinfoAcceptsAnyObjectOrNull) {
  for (const char* ok : {"{}", R"({"verbose":true,"x":[1]})", "null"}) {
    EXPECT_TRUE(SysinfoArgs::Decode(Ordered::parse(ok)).has_value()) << ok;
  }
  for (const char* bad : {"[]", R"("x")", "0", "false"}) {
    auto r = SysinfoArgs::Decode(Ordered::parse(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "参数必须是 JSON 对象");
  }
}

}  // namespace
}  // namespace tarvo::proto
