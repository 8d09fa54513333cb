#include <algorithm>
#include <cerrno>

#include "base/scope.h"
#include "proto/tools.h"
#include "runner/diff.h"
#include "runner/handlers.h"
#include "runner/text_file.h"

namespace tarvo::runner {
namespace {

constexpr const char* kEmptyPath = "path 不能为空";
constexpr const char* kBadWindow =
    "offset 不能小于零，limit 必须介于 0 和 10000 之间";
constexpr const char* kReadOnlyChange = "只读模式不允许修改文件";
constexpr const char* kDiffTooLarge =
    "差异超过 32 KiB，请拆分为较小的 edit_file 操作";
constexpr const char* kChangedMeanwhile =
    "审批期间文件内容已变化，请重新读取并提交修改";
constexpr const char* kChangeHeading = "文件变更：";
constexpr const char* kDirSyncFailed = "文件已替换，但同步文件夹失败：";
constexpr const char* kTempPrefix = ".tarvo-";

constexpr int64_t kDefaultLimit = 2000;
constexpr int64_t kMaxLimit = 10000;
// Longer diffs are too much to read at an approval prompt.
constexpr size_t kMaxApprovalDiff = 32768;

ReadFn ReaderOf(File& file) {
  return [&file](char* buf, size_t n) { return file.Read({buf, n}); };
}

// What a change may replace: the file's bytes and status; a missing file is
// empty, with permission 0600 and no owner to keep (uid and gid -1).
struct Editable {
  std::string content;
  FileInfo info{.regular = true, .perm = 0600};
};

StatusOr<Editable> ReadEditable(FileEnv& files, const std::string& path) {
  // A device or FIFO is refused on its status, before it is opened: opening
  // one can have effects of its own. A failure here (nothing there, above
  // all) is left to the opening below.
  if (auto pre = files.Stat(path); pre && !pre->regular) {
    return Fail(kEditNotRegular);
  }
  auto file = files.OpenRead(path);
  if (!file) return Fail(std::move(file.error()));
  Editable out;
  if (*file == nullptr) return out;
  auto info = (*file)->Stat();
  if (!info) return Fail(std::move(info.error()));
  if (!info->regular) return Fail(kEditNotRegular);
  auto content = ReadEditableContent(ReaderOf(**file),
                                     size_t(std::max<int64_t>(info->size, 0)));
  if (!content) return Fail(std::move(content.error()));
  out.content = std::move(*content);
  out.info = *info;
  return out;
}

// The argument records of write_file and edit_file, as one request.
struct Change {
  std::string path;
  std::string content;  // write_file
  bool edit = false;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

StatusOr<Change> DecodeChange(std::string_view tool,
                              const json::Ordered& args) {
  Change c;
  if (tool == "edit_file") {
    auto a = proto::EditFileArgs::Decode(args);
    if (!a) return Fail(std::move(a.error()));
    c.path = std::move(a->path);
    c.edit = true;
    c.old_string = std::move(a->old_string);
    c.new_string = std::move(a->new_string);
    c.replace_all = a->replace_all;
  } else {
    auto a = proto::WriteFileArgs::Decode(args);
    if (!a) return Fail(std::move(a.error()));
    c.path = std::move(a->path);
    c.content = std::move(a->content);
  }
  return c;
}

// Writes content to a new temporary file beside target and renames it over
// target. On any failure the target is untouched and the temporary file is
// gone.
Status Replace(Session& session, const ContextPtr& ctx,
               const std::string& target, const std::string& content,
               const Editable& old) {
  FileEnv& files = session.files();
  const std::string dir = ParentDir(target);
  if (auto st = files.MakeDirs(dir, 0700); !st) return st;
  auto temp = files.CreateTempBeside(target, kTempPrefix);
  if (!temp) return Fail(std::move(temp.error()));
  bool renamed = false;
  ScopeExit cleanup([&] {
    temp->file.reset();  // closed before it is removed
    if (!renamed) (void)files.Remove(temp->path);
  });
  File& file = *temp->file;
  // The replacement keeps the old file's owner, so that editing as root does
  // not hand someone's file to root.
  if (auto st = file.SetOwner(old.info); !st) return st;
  if (auto st = file.SetPerm(old.info.perm); !st) return st;
  if (auto st = file.Write(content); !st) return st;
  if (auto st = file.Sync(); !st) return st;
  if (auto st = file.Close(); !st) return st;
  if (ctx->Done()) return Fail(ctx->Err());
  if (auto st = files.Rename(temp->path, target); !st) return st;
  renamed = true;
  // Makes the rename itself survive a power cut. The file is replaced
  // already, so a failure here is reported on the console only.
  if (auto st = files.SyncDir(dir); !st) {
    session.log(kDirSyncFailed + st.error().message);
  }
  return {};
}

}  // namespace

StatusOr<ToolValue> ReadFileTool(Session& session, const ContextPtr& ctx,
                                 std::string_view, const json::Ordered& args) {
  auto a = proto::ReadFileArgs::Decode(args);
  if (!a) return Fail(std::move(a.error()));
  if (a->path.empty()) return Fail(kEmptyPath);
  if (a->offset < 0 || a->limit < 0 || a->limit > kMaxLimit) {
    return Fail(kBadWindow);
  }
  const int64_t start = a->offset == 0 ? 1 : a->offset;
  const int64_t limit = a->limit == 0 ? kDefaultLimit : a->limit;
  const std::string path = session.path(a->path);

  FileEnv& files = session.files();
  auto info = files.Stat(path);
  if (!info) return Fail(std::move(info.error()));
  if (!info->regular) return Fail(kReadNotRegular);
  auto file = files.OpenRead(path);
  if (!file) return Fail(std::move(file.error()));
  if (*file == nullptr) return Fail(OsError("open", path, ENOENT));
  // Checked again on what was opened: a FIFO or device put in the file's
  // place since the first look must not be read.
  auto opened = (*file)->Stat();
  if (!opened) return Fail(std::move(opened.error()));
  if (!opened->regular) return Fail(kReadNotRegular);
  auto text = ReadLineWindow(ctx, ReaderOf(**file), start, limit);
  if (!text) return Fail(std::move(text.error()));
  return ToolValue(std::move(*text));
}

StatusOr<ToolValue> ChangeFileTool(Session& session, const ContextPtr& ctx,
                                   std::string_view tool,
                                   const json::Ordered& args) {
  if (session.config().mode == kModeReadOnly) return Fail(kReadOnlyChange);
  // Held to the end, approval included, so that what the person approves is
  // what gets written.
  if (auto st = session.fileGate().Acquire(ctx); !st)
    return Fail(std::move(st.error()));
  ScopeExit release([&session] { session.fileGate().Release(); });

  auto change = DecodeChange(tool, args);
  if (!change) return Fail(std::move(change.error()));
  if (change->path.empty()) return Fail(kEmptyPath);

  FileEnv& files = session.files();
  std::string target = session.path(change->path);
  auto resolved = files.ResolveLinks(target);
  if (!resolved) return Fail(std::move(resolved.error()));
  if (*resolved) target = std::move(**resolved);

  auto old = ReadEditable(files, target);
  if (!old) return Fail(std::move(old.error()));

  std::string content;
  if (change->edit) {
    // edit_file never creates a file.
    if (auto info = files.Stat(target); !info) return Fail(info.error());
    auto replaced = ReplaceText(old->content, change->old_string,
                                change->new_string, change->replace_all);
    if (!replaced) return Fail(std::move(replaced.error()));
    content = std::move(*replaced);
  } else {
    content = std::move(change->content);
  }
  if (auto st = CheckNewContent(content); !st)
    return Fail(std::move(st.error()));

  const std::string diff = UnifiedDiff(target, old->content, content);
  if (session.config().mode == kModeApprove && diff.size() > kMaxApprovalDiff) {
    return Fail(kDiffTooLarge);
  }
  if (auto st =
          session.authorize(ctx, false, kChangeHeading + target + "\n" + diff);
      !st) {
    return Fail(std::move(st.error()));
  }

  if (ctx->Done()) return Fail(ctx->Err());
  auto now = ReadEditable(files, target);
  if (!now) return Fail(std::move(now.error()));
  if (now->content != old->content) return Fail(kChangedMeanwhile);
  if (auto st = Replace(session, ctx, target, content, *old); !st)
    return Fail(std::move(st.error()));

  const DiffLineCounts counts = CountDiffLines(diff);
  json::Json rec = json::Json::object();
  rec["path"] = target;
  rec["added_lines"] = counts.added;
  rec["removed_lines"] = counts.removed;
  rec["bytes"] = static_cast<int64_t>(content.size());
  return ToolValue(std::move(rec));
}

}  // namespace tarvo::runner
