#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/scope.h"
#include "base/sync.h"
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
constexpr const char* kFolderChanged =
    "审批期间文件夹已变化，请重新读取并提交修改";
constexpr const char* kReadsStuck = "先前的文件读取仍卡在系统中，请稍后再试";
constexpr const char* kChangeHeading = "文件变更：";
constexpr const char* kDirSyncFailed = "文件已替换，但同步文件夹失败：";
constexpr const char* kTempPrefix = ".tarvo-";

constexpr int64_t kDefaultLimit = 2000;
constexpr int64_t kMaxLimit = 10000;
// Longer diffs are too much to read at an approval prompt.
constexpr size_t kMaxApprovalDiff = 32768;
// Each read the system never answered keeps a thread; past this many, new
// reads are refused instead of piling up threads.
constexpr int kMaxStuckReads = 16;
// A helper thread waits this long for the next read before it ends.
constexpr auto kIdleReadHelper = std::chrono::seconds(10);

ReadFn ReaderOf(File& file) {
  return [&file](char* buf, size_t n) { return file.Read({buf, n}); };
}

// read_file's whole work on the file: status, opening, reading.
StatusOr<std::string> ReadWindow(FileEnv& files, const std::string& path,
                                 const ContextPtr& ctx, int64_t start,
                                 int64_t limit) {
  auto info = files.Stat(path);
  if (!info) return Fail(std::move(info.error()));
  if (!info->regular || info->pseudo) return Fail(kReadNotRegular);
  auto file = files.OpenRead(path);
  if (!file) return Fail(std::move(file.error()));
  if (*file == nullptr) return Fail(OsError("open", path, ENOENT));
  // Checked again on what was opened: a FIFO, a device or a kernel file put
  // in the file's place since the first look must not be read.
  auto opened = (*file)->Stat();
  if (!opened) return Fail(std::move(opened.error()));
  if (!opened->regular || opened->pseudo) return Fail(kReadNotRegular);
  return ReadLineWindow(ctx, ReaderOf(**file), start, limit);
}

// One read, shared by the call and the helper thread that runs it. The call
// may stop waiting and go; the helper then finishes with what it holds here.
struct ReadJob {
  ReadJob(FileEnv& f, std::string p, ContextPtr c, int64_t s, int64_t l)
      : files(f), path(std::move(p)), ctx(std::move(c)), start(s), limit(l) {}

  // Runs the read and hands its result over; true when the call had stopped
  // waiting for it.
  bool Run() {
    auto r = ReadWindow(files, path, ctx, start, limit);
    std::lock_guard lk(mu);
    result = std::move(r);
    done = true;
    bell.Ring();
    return abandoned;
  }

  FileEnv& files;
  const std::string path;
  const ContextPtr ctx;
  const int64_t start;
  const int64_t limit;
  std::mutex mu;  // guards what follows
  Doorbell bell;  // wakes the waiting call
  bool done = false;
  bool abandoned = false;  // the call stopped waiting
  StatusOr<std::string> result;
};

// The threads that run reads, kept for the next read: starting a thread
// costs more than reading a small file. One set for the process, as threads
// are the process's.
class ReadHelpers {
 public:
  static ReadHelpers& Get() {
    // Never destroyed: a helper held by a stuck read may still use it while
    // the process exits.
    static ReadHelpers* helpers = new ReadHelpers;
    return *helpers;
  }

  // Starts job on an idle helper or a new one; refused, with nothing
  // started, while too many earlier reads are stuck.
  Status Run(std::shared_ptr<ReadJob> job) {
    std::unique_lock lk(mu_);
    if (stuck_ >= kMaxStuckReads) return Fail(kReadsStuck);
    if (!idle_.empty()) {
      std::shared_ptr<Slot> slot = std::move(idle_.back());
      idle_.pop_back();
      slot->job = std::move(job);
      lk.unlock();
      slot->bell.Ring();
      return {};
    }
    lk.unlock();
    try {
      std::thread([this, job = std::move(job)]() mutable {
        Serve(std::move(job));
      }).detach();
    } catch (const std::system_error& e) {
      return Fail(e.what());
    }
    return {};
  }

  // The call stopped waiting for a read that has not returned.
  void Abandoned() {
    std::lock_guard lk(mu_);
    ++stuck_;
  }

 private:
  struct Slot {
    std::shared_ptr<ReadJob> job;
    Doorbell bell;
  };

  // A helper: runs its first read, then those handed to it while idle, until
  // it has waited too long.
  void Serve(std::shared_ptr<ReadJob> job) {
    auto slot = std::make_shared<Slot>();
    std::unique_lock lk(mu_);
    for (;;) {
      lk.unlock();
      const bool abandoned = job->Run();
      job.reset();
      lk.lock();
      if (abandoned) --stuck_;
      idle_.push_back(slot);
      const auto give_up = std::chrono::steady_clock::now() + kIdleReadHelper;
      while (!slot->job) {
        const auto left = give_up - std::chrono::steady_clock::now();
        if (left <= left.zero()) {
          std::erase(idle_, slot);
          return;
        }
        slot->bell.WaitFor(lk, left);
      }
      job = std::move(slot->job);
    }
  }

  std::mutex mu_;
  // Waiting for a read; the one that went idle last gets the next, as the
  // one most likely still warm.
  std::vector<std::shared_ptr<Slot>> idle_;
  int stuck_ = 0;  // reads whose call stopped waiting, still running
};

// Runs the read on a helper thread and waits for it or for the end of ctx,
// whichever comes first: a read the system never answers (a stalled network
// file system) must hold neither the call nor the engine's Close.
StatusOr<std::string> ReadAside(FileEnv& files, const std::string& path,
                                const ContextPtr& ctx, int64_t start,
                                int64_t limit) {
  auto job = std::make_shared<ReadJob>(files, path, ctx, start, limit);
  if (auto st = ReadHelpers::Get().Run(job); !st)
    return Fail(std::move(st.error()));
  Context::Registration reg = ctx->OnDone([j = job.get()] { j->bell.Ring(); });
  std::unique_lock lk(job->mu);
  while (!job->done && !ctx->Done()) {
    job->bell.WaitFor(lk, std::chrono::hours(1));
  }
  if (job->done) return std::move(job->result);
  job->abandoned = true;
  ReadHelpers::Get().Abandoned();
  return Fail(ctx->Err());
}

// Where a change writes: the deepest folder on the target's path that
// exists, held open from before the prompt until the rename, so that the
// change lands in the folder that was shown or nowhere; the folders still to
// be made below it; the file's name in the last of them.
struct Place {
  std::string target;
  std::unique_ptr<Dir> dir;
  FileId dir_id;
  std::vector<std::string> missing;  // outermost first
  std::string name;
};

StatusOr<Place> Locate(FileEnv& files, const std::string& target) {
  Place p;
  p.target = target;
  p.name = BaseName(target);
  if (p.name.empty()) return Fail(kEditNotRegular);  // the root folder
  std::string dir = ParentDir(target);
  for (;;) {
    auto d = files.OpenDir(dir);
    if (!d) return Fail(std::move(d.error()));
    if (*d) {
      p.dir = std::move(*d);
      break;
    }
    std::string up = ParentDir(dir);
    if (up == dir) return Fail(OsError("open", dir, ENOENT));
    p.missing.push_back(BaseName(dir));
    dir = std::move(up);
  }
  std::reverse(p.missing.begin(), p.missing.end());
  auto info = p.dir->Stat();
  if (!info) return Fail(std::move(info.error()));
  // Nothing in a kernel file system is a file to replace.
  if (info->pseudo) return Fail(kEditNotRegular);
  p.dir_id = info->id;
  return p;
}

// What a change may replace: the file's bytes and status; a missing file is
// empty, with permission 0600 and no owner to keep (uid and gid -1).
struct Editable {
  bool exists = false;
  std::string content;
  FileInfo info{.regular = true, .perm = 0600};
};

StatusOr<Editable> Load(Place& p) {
  Editable out;
  if (!p.missing.empty()) return out;
  // A device or FIFO is refused on its status, before it is opened: opening
  // one can have effects of its own.
  auto entry = p.dir->StatAt(p.name);
  if (!entry) return Fail(std::move(entry.error()));
  // Link resolution followed every link that leads somewhere; one left here
  // leads nowhere, and the change replaces the link itself.
  if (!*entry || (*entry)->link) return out;
  if (!(*entry)->regular) return Fail(kEditNotRegular);
  auto file = p.dir->OpenReadAt(p.name);
  if (!file) return Fail(std::move(file.error()));
  if (*file == nullptr) return out;
  auto info = (*file)->Stat();
  if (!info) return Fail(std::move(info.error()));
  if (!info->regular || info->pseudo) return Fail(kEditNotRegular);
  auto content = ReadEditableContent(ReaderOf(**file),
                                     size_t(std::max<int64_t>(info->size, 0)));
  if (!content) return Fail(std::move(content.error()));
  out.exists = true;
  out.content = std::move(*content);
  out.info = *info;
  return out;
}

// After the approval: the shown path must still lead to the held folder, and
// the folders to be made are made one by one without following a link.
Status Reach(FileEnv& files, Place& p) {
  auto shown = files.Stat(p.dir->path());
  if (!shown || shown->id != p.dir_id) return Fail(kFolderChanged);
  for (const std::string& name : p.missing) {
    auto entry = p.dir->StatAt(name);
    if (!entry) return Fail(std::move(entry.error()));
    if (*entry && !(*entry)->dir) return Fail(kFolderChanged);
    auto sub = p.dir->MakeDirAt(name, 0700);
    if (!sub) return Fail(std::move(sub.error()));
    p.dir = std::move(*sub);
  }
  p.missing.clear();
  return {};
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

// Writes content to a new temporary file in the place's folder and renames
// it over the file. On any failure the file is untouched and the temporary
// file is gone.
Status Replace(Session& session, const ContextPtr& ctx, Place& p,
               const std::string& content, const Editable& old) {
  Dir& dir = *p.dir;
  auto temp = dir.CreateTemp(kTempPrefix);
  if (!temp) return Fail(std::move(temp.error()));
  bool renamed = false;
  ScopeExit cleanup([&] {
    temp->file.reset();  // closed before it is removed
    if (!renamed) (void)dir.Remove(temp->name);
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
  if (auto st = dir.Rename(temp->name, p.name); !st) return st;
  renamed = true;
  // Makes the rename itself survive a power cut. The file is replaced
  // already, so a failure here is reported on the console only.
  if (auto st = dir.Sync(); !st) {
    // The error names the folder, which came from the AI.
    session.quote(kDirSyncFailed, st.error().message);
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
  auto path = session.argPath(a->path);
  if (!path) return Fail(std::move(path.error()));
  auto text = ReadAside(session.files(), *path, ctx, start, limit);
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
  auto target = session.argPath(change->path);
  if (!target) return Fail(std::move(target.error()));
  auto resolved = files.ResolveLinks(*target);
  if (!resolved) return Fail(std::move(resolved.error()));
  if (*resolved) *target = std::move(**resolved);

  auto place = Locate(files, *target);
  if (!place) return Fail(std::move(place.error()));
  auto old = Load(*place);
  if (!old) return Fail(std::move(old.error()));

  std::string content;
  if (change->edit) {
    // edit_file never creates a file.
    if (!old->exists) return Fail(OsError("stat", *target, ENOENT));
    auto replaced = ReplaceText(old->content, change->old_string,
                                change->new_string, change->replace_all);
    if (!replaced) return Fail(std::move(replaced.error()));
    content = std::move(*replaced);
  } else {
    content = std::move(change->content);
  }
  if (auto st = CheckNewContent(content); !st)
    return Fail(std::move(st.error()));

  const std::string diff = UnifiedDiff(*target, old->content, content);
  if (session.config().mode == kModeApprove && diff.size() > kMaxApprovalDiff) {
    return Fail(kDiffTooLarge);
  }
  if (auto st =
          session.authorize(ctx, false, kChangeHeading + *target + "\n" + diff);
      !st) {
    return Fail(std::move(st.error()));
  }

  if (ctx->Done()) return Fail(ctx->Err());
  if (auto st = Reach(files, *place); !st) return Fail(std::move(st.error()));
  auto now = Load(*place);
  if (!now) return Fail(std::move(now.error()));
  // The same file with the same bytes; a file that was missing may have
  // been created empty meanwhile.
  const bool same = old->exists ? now->exists && now->info.id == old->info.id &&
                                      now->content == old->content
                                : now->content.empty();
  if (!same) return Fail(kChangedMeanwhile);
  if (auto st = Replace(session, ctx, *place, content, *old); !st)
    return Fail(std::move(st.error()));

  const DiffLineCounts counts = CountDiffLines(diff);
  json::Json rec = json::Json::object();
  rec["path"] = *target;
  rec["added_lines"] = counts.added;
  rec["removed_lines"] = counts.removed;
  rec["bytes"] = static_cast<int64_t>(content.size());
  return ToolValue(std::move(rec));
}

}  // namespace tarvo::runner
