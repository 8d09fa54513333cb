#include "runner/command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "base/utf8_decode.h"
#include "runner/host.h"
#include "runner/policy.h"

namespace tarvo::runner {
namespace {

constexpr const char* kBadCommand = "命令不能为空，且不能超过 64 KiB";
constexpr const char* kNulInCommand = "命令不能包含 NUL 字符";
constexpr const char* kDescription = "工作目录：%s\n命令：%s";
constexpr const char* kWaitDelayExpired =
    "exec: WaitDelay expired before I/O complete";
constexpr size_t kMaxCommand = 65536;
constexpr size_t kChunk = 64 * 1024;

// White space as Unicode has it (ASCII blanks, NEL, no-break and the other
// space separators).
bool Space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool Blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::Decode(s, i);
    if (!d.valid || !Space(d.cp)) return false;
    i += d.len;
  }
  return true;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A pipe whose ends no command inherits.
int Pipe(int fds[2]) {
#if defined(__APPLE__)
  // No pipe2 there; the spawn closes every other descriptor itself.
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}

}  // namespace

Status authorizeCommand(Session& session, const ContextPtr& ctx,
                        std::string_view command, std::string_view cwd) {
  if (command.size() > kMaxCommand || Blank(command)) return Fail(kBadCommand);
  // The system cuts the command at a NUL byte: it would run less than what
  // is shown and authorized.
  if (command.find('\0') != std::string_view::npos) return Fail(kNulInCommand);
  auto dir = session.argPath(cwd);
  if (!dir) return Fail(std::move(dir.error()));
  std::string description = Fill(kDescription, {*dir, command});
  session.quote("", description);
  return session.authorize(ctx, ReadOnlyCommand(command, kBuildOS),
                           description);
}

ProcessDesc shellCommand(std::string_view command) {
  std::string shell = ShellProgram();
  return ProcessDesc{.program = shell,
                     .args = {shell, "-c", std::string(command)}};
}

CommandRun::CommandRun(std::unique_ptr<Process> process, ContextPtr ctx,
                       int read_fd, int stop_fd, int stop_write_fd, Sink sink)
    : process_(std::move(process)),
      ctx_(std::move(ctx)),
      read_fd_(read_fd),
      stop_fd_(stop_fd),
      stop_write_fd_(stop_write_fd),
      sink_(std::move(sink)),
      reader_([this] { Read(); }) {}

StatusOr<std::unique_ptr<CommandRun>> CommandRun::Start(ProcessEnv& env,
                                                        const ContextPtr& ctx,
                                                        ProcessDesc desc,
                                                        Sink sink) {
  int out[2], stop[2];
  if (Pipe(out) != 0) return Fail("pipe: " + ErrnoText(errno));
  if (Pipe(stop) != 0) {
    int err = errno;
    CloseFd(out[0]);
    CloseFd(out[1]);
    return Fail("pipe: " + ErrnoText(err));
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  desc.output_fd = out[1];
  auto process = env.Start(ctx, desc);
  CloseFd(out[1]);  // the tree holds it now; the end of output is theirs
  if (!process) {
    CloseFd(out[0]);
    CloseFd(stop[0]);
    CloseFd(stop[1]);
    return std::unexpected(std::move(process.error()));
  }
  return std::unique_ptr<CommandRun>(new CommandRun(
      std::move(*process), ctx, out[0], stop[0], stop[1], std::move(sink)));
}

CommandRun::~CommandRun() {
  if (reader_.joinable()) {
    process_.reset();  // kills the tree
    StopReader();
  }
  CloseFd(read_fd_);
  CloseFd(stop_fd_);
  CloseFd(stop_write_fd_);
}

void CommandRun::Read() {
  auto buf = std::make_unique<char[]>(kChunk);
  pollfd fds[2] = {{read_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  bool stopping = false;
  for (;;) {
    ssize_t n = ::read(read_fd_, buf.get(), kChunk);
    if (n > 0) {
      sink_(std::string_view(buf.get(), size_t(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN || stopping) break;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // Asked to stop: take what the pipe holds, then end.
    if (fds[1].revents != 0) stopping = true;
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

void CommandRun::StopReader() {
  if (stop_write_fd_ >= 0) {
    char c = 0;
    while (::write(stop_write_fd_, &c, 1) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
}

ExitInfo CommandRun::Wait() {
  ExitInfo info = process_->Wait();
  const auto exited = std::chrono::steady_clock::now();
  // Cut short: nothing of the tree is to live on, not even for the delay.
  if (ctx_->Done()) process_->End();
  bool drained;
  {
    std::unique_lock lk(mu_);
    drained = cv_.wait_until(lk, exited + kWaitDelay, [this] { return eof_; });
  }
  process_->End();
  StopReader();
  if (!drained && info.code == 0 && info.error.empty()) {
    info.error = kWaitDelayExpired;
  }
  return info;
}

}  // namespace tarvo::runner
