#include "proto/tools.h"

#include <array>
#include <initializer_list>
#include <string>

#include "base/text.h"
#include "proto/fields.h"

namespace tarvo::proto {

namespace {

using json::Ordered;

constexpr const char* kExecDescription =
    "在目标机器上以非交互方式执行一条命令并等待结束，返回退出码与合并后的 "
    "stdout/stderr。没有 stdin 和 TTY，需要交互输入的命令（sudo "
    "密码、编辑器、分页器）会失败或超时。默认超时 %d 秒，最长 %d "
    "秒；更久的任务请用 "
    "start + poll。输出超过约 32KB 时只保留开头和结尾。";
constexpr const char* kStartDescription =
    "在目标机器上后台启动一条长时间运行的命令（构建、日志跟踪等），立即返回任务"
    " ID "
    "与最初的输出；之后用 poll 读取输出，用 kill 终止。tarvo "
    "退出时所有后台任务都会被终止。";
constexpr const char* kPollDescription =
    "读取 start 启动的任务的新输出与运行状态。暂无新输出时最多等待 wait "
    "秒（默认 %d，最长 "
    "%d）。每个任务保留最近约 1MB 输出，更早的部分会被丢弃。";
constexpr const char* kKillDescription =
    "终止 start 启动的任务及其全部子进程。";
constexpr const char* kReadFileDescription =
    "读取目标机器上的文本文件，每行带行号（格式：行号<TAB>内容）。默认最多 %d "
    "行，可用 "
    "offset/limit 分段读取；超过 2000 字符的行会被截断。二进制文件会被拒绝。";
constexpr const char* kWriteFileDescription =
    "把完整内容写入目标机器上的文件（新建或覆盖），返回改动的行数统计。修改已有"
    "文件的局部内容时"
    "优先用 edit_file。";
constexpr const char* kEditFileDescription =
    "把文件中的 old_string 精确替换为 new_string。old_string "
    "必须逐字匹配且默认只能出现一次，否则报错；需要替换全部匹配处时设置 "
    "replace_all。先用 "
    "read_file 查看文件再编辑（行号前缀不属于文件内容）。";
constexpr const char* kSysinfoDescription =
    "返回目标机器的系统、主机名、用户、Shell、工作目录，以及本次 tarvo "
    "会话的授权模式与剩余时长。拿到新的会话码后先调用一次。";

constexpr const char* kArgsNotObject = "参数必须是 JSON 对象";

// Reads the members of a call's args; absent and null members stay empty.
class Args {
 public:
  explicit Args(const Ordered& obj) : obj_(obj) {}

  Status String(std::string_view key, std::string& out) const {
    const Ordered* v = fields::Member(obj_, key);
    if (!v) return {};
    if (!v->is_string()) return WrongType(key, "字符串");
    out = v->get<std::string>();
    return {};
  }

  Status Bool(std::string_view key, bool& out) const {
    const Ordered* v = fields::Member(obj_, key);
    if (!v) return {};
    if (!v->is_boolean()) return WrongType(key, "布尔值");
    out = v->get<bool>();
    return {};
  }

  Status Int(std::string_view key, int64_t& out) const {
    std::optional<int64_t> v;
    if (auto st = OptInt(key, v); !st) return st;
    if (v) out = *v;
    return {};
  }

  Status OptInt(std::string_view key, std::optional<int64_t>& out) const {
    const Ordered* v = fields::Member(obj_, key);
    if (!v) return {};
    int64_t n = 0;
    switch (fields::ToInt64(*v, n)) {
      case fields::IntIssue::kNone:
        out = n;
        return {};
      case fields::IntIssue::kOutOfRange:
        return Fail("参数 " + std::string(key) + " 超出 64 位整数范围");
      case fields::IntIssue::kNotNumber:
      case fields::IntIssue::kNotIntegral:
        break;
    }
    return WrongType(key, "整数");
  }

 private:
  static std::unexpected<Failure> WrongType(std::string_view key,
                                            const char* want) {
    return Fail("参数 " + std::string(key) + " 必须是" + want);
  }

  const Ordered& obj_;
};

// Common frame of every Decode: null gives the empty record, anything but an
// object is refused.
template <class T, class Fill>
StatusOr<T> DecodeArgs(const Ordered& args, Fill fill) {
  T v{};
  if (args.is_null()) return v;
  if (!args.is_object()) return Fail(kArgsNotObject);
  if (auto st = fill(Args(args), v); !st) return std::unexpected(st.error());
  return v;
}

// Schema descriptions used by more than one record.
constexpr std::string_view kCwdDescription =
    "工作目录，默认是 tarvo 启动时所在的目录";

constexpr std::array kExecFields{
    FieldSpec{"command", FieldType::kString, true,
              "要执行的命令。Linux/macOS 用 bash（没有 bash 时用 sh），Windows "
              "用 PowerShell"},
    FieldSpec{"cwd", FieldType::kString, false, kCwdDescription},
    FieldSpec{"timeout", FieldType::kInteger, false,
              "超时秒数，默认 120，最大 600；超时后命令会被终止"},
};

constexpr std::array kStartFields{
    FieldSpec{"command", FieldType::kString, true,
              "要在后台启动的命令，Shell 与 exec 相同"},
    FieldSpec{"cwd", FieldType::kString, false, kCwdDescription},
};

constexpr std::array kPollFields{
    FieldSpec{"job_id", FieldType::kString, true, "start 返回的任务 ID"},
    FieldSpec{"offset", FieldType::kNullableInteger, false,
              "从该字节偏移开始读取输出；省略时接着上一次 poll 的位置继续"},
    FieldSpec{"wait", FieldType::kInteger, false,
              "暂无新输出时最多等待的秒数，默认 10，最大 60"},
};

constexpr std::array kKillFields{
    FieldSpec{"job_id", FieldType::kString, true, "要终止的任务 ID"},
};

constexpr std::array kReadFileFields{
    FieldSpec{"path", FieldType::kString, true,
              "文件路径；相对路径基于 tarvo 启动目录，支持 ~ 开头"},
    FieldSpec{"offset", FieldType::kInteger, false,
              "起始行号（从 1 开始），默认 1"},
    FieldSpec{"limit", FieldType::kInteger, false, "最多读取的行数，默认 2000"},
};

constexpr std::array kWriteFileFields{
    FieldSpec{"path", FieldType::kString, true,
              "文件路径；不存在的父目录会自动创建"},
    FieldSpec{"content", FieldType::kString, true,
              "完整的文件内容，会覆盖原文件"},
};

constexpr std::array kEditFileFields{
    FieldSpec{"path", FieldType::kString, true, "要编辑的文件路径"},
    FieldSpec{"old_string", FieldType::kString, true,
              "要被替换的原文，必须与文件内容逐字一致（包括缩进与换行）"},
    FieldSpec{"new_string", FieldType::kString, true, "替换后的新文本"},
    FieldSpec{"replace_all", FieldType::kBoolean, false,
              "为 true 时替换全部匹配处；默认要求原文在文件中只出现一次"},
};

}  // namespace

namespace {

// Positions in the catalogue.
enum Index : size_t {
  kExec,
  kStart,
  kPoll,
  kKill,
  kReadFile,
  kWriteFile,
  kEditFile,
  kSysinfo,
  kToolCount
};

const std::array<ToolSpec, kToolCount>& All() {
  static const std::array<ToolSpec, kToolCount> tools{{
      {"exec", "执行命令",
       Fill(kExecDescription, {std::to_string(kDefaultExecTimeoutSeconds),
                               std::to_string(kMaxExecTimeoutSeconds)}),
       false, ExecArgs::Fields()},
      {"start", "启动后台任务", kStartDescription, false, StartArgs::Fields()},
      {"poll", "读取任务输出",
       Fill(kPollDescription, {std::to_string(kDefaultPollWaitSeconds),
                               std::to_string(kMaxPollWaitSeconds)}),
       true, PollArgs::Fields()},
      {"kill", "终止任务", kKillDescription, false, KillArgs::Fields()},
      {"read_file", "读取文件",
       Fill(kReadFileDescription, {std::to_string(kDefaultReadLimitLines)}),
       true, ReadFileArgs::Fields()},
      {"write_file", "写入文件", kWriteFileDescription, false,
       WriteFileArgs::Fields()},
      {"edit_file", "编辑文件", kEditFileDescription, false,
       EditFileArgs::Fields()},
      {"sysinfo", "系统信息", kSysinfoDescription, true, SysinfoArgs::Fields()},
  }};
  return tools;
}

}  // namespace

std::span<const ToolSpec> Catalogue() { return All(); }

const ToolSpec& ExecSpec() { return All()[kExec]; }
const ToolSpec& StartSpec() { return All()[kStart]; }
const ToolSpec& PollSpec() { return All()[kPoll]; }
const ToolSpec& KillSpec() { return All()[kKill]; }
const ToolSpec& ReadFileSpec() { return All()[kReadFile]; }
const ToolSpec& WriteFileSpec() { return All()[kWriteFile]; }
const ToolSpec& EditFileSpec() { return All()[kEditFile]; }
const ToolSpec& SysinfoSpec() { return All()[kSysinfo]; }

StatusOr<ExecArgs> ExecArgs::Decode(const Ordered& args) {
  return DecodeArgs<ExecArgs>(args, [](const Args& a, ExecArgs& v) -> Status {
    if (auto st = a.String("command", v.command); !st) return st;
    if (auto st = a.String("cwd", v.cwd); !st) return st;
    return a.Int("timeout", v.timeout);
  });
}
std::span<const FieldSpec> ExecArgs::Fields() { return kExecFields; }

StatusOr<StartArgs> StartArgs::Decode(const Ordered& args) {
  return DecodeArgs<StartArgs>(args, [](const Args& a, StartArgs& v) -> Status {
    if (auto st = a.String("command", v.command); !st) return st;
    return a.String("cwd", v.cwd);
  });
}
std::span<const FieldSpec> StartArgs::Fields() { return kStartFields; }

StatusOr<PollArgs> PollArgs::Decode(const Ordered& args) {
  return DecodeArgs<PollArgs>(args, [](const Args& a, PollArgs& v) -> Status {
    if (auto st = a.String("job_id", v.job_id); !st) return st;
    if (auto st = a.OptInt("offset", v.offset); !st) return st;
    return a.Int("wait", v.wait);
  });
}
std::span<const FieldSpec> PollArgs::Fields() { return kPollFields; }

StatusOr<KillArgs> KillArgs::Decode(const Ordered& args) {
  return DecodeArgs<KillArgs>(args, [](const Args& a, KillArgs& v) -> Status {
    return a.String("job_id", v.job_id);
  });
}
std::span<const FieldSpec> KillArgs::Fields() { return kKillFields; }

StatusOr<ReadFileArgs> ReadFileArgs::Decode(const Ordered& args) {
  return DecodeArgs<ReadFileArgs>(
      args, [](const Args& a, ReadFileArgs& v) -> Status {
        if (auto st = a.String("path", v.path); !st) return st;
        if (auto st = a.Int("offset", v.offset); !st) return st;
        return a.Int("limit", v.limit);
      });
}
std::span<const FieldSpec> ReadFileArgs::Fields() { return kReadFileFields; }

StatusOr<WriteFileArgs> WriteFileArgs::Decode(const Ordered& args) {
  return DecodeArgs<WriteFileArgs>(
      args, [](const Args& a, WriteFileArgs& v) -> Status {
        if (auto st = a.String("path", v.path); !st) return st;
        return a.String("content", v.content);
      });
}
std::span<const FieldSpec> WriteFileArgs::Fields() { return kWriteFileFields; }

StatusOr<EditFileArgs> EditFileArgs::Decode(const Ordered& args) {
  return DecodeArgs<EditFileArgs>(
      args, [](const Args& a, EditFileArgs& v) -> Status {
        if (auto st = a.String("path", v.path); !st) return st;
        if (auto st = a.String("old_string", v.old_string); !st) return st;
        if (auto st = a.String("new_string", v.new_string); !st) return st;
        return a.Bool("replace_all", v.replace_all);
      });
}
std::span<const FieldSpec> EditFileArgs::Fields() { return kEditFileFields; }

StatusOr<SysinfoArgs> SysinfoArgs::Decode(const Ordered& args) {
  return DecodeArgs<SysinfoArgs>(
      args, [](const Args&, SysinfoArgs&) -> Status { return {}; });
}
std::span<const FieldSpec> SysinfoArgs::Fields() { return {}; }

}  // namespace tarvo::proto
