#include "runner/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/utf8_decode.h"

namespace tarvo::runner {
namespace {

constexpr const char* kNeedsTerminal =
    "--approve 需要可交互终端，不能在无终端环境中等待审批";
constexpr const char* kRefused = "操作已由机器管理者拒绝";
constexpr const char* kKilled = "program was killed: ";
constexpr const char* kKeyLine =
    "\n\n放行 [y] / 拒绝 [n，默认] / 结束会话 [Ctrl+C]\n";
constexpr int kPromptLines = 3;  // heading, blank line, key line

// Marks every screen row of the text under approval, which comes from the AI:
// the prompt's own lines never start with it, so no text can pass for them.
constexpr const char* kGutter = "│ ";
// The gutter's columns on screen: "│" is two wide on some CJK terminals.
constexpr int kGutterCols = 3;
constexpr const char* kLongText =
    "以上待审批内容共 %d 行，超出一屏，请向上滚动核对全部内容";
// Assumed when the terminal does not tell its size.
constexpr int kDefaultRows = 24;
constexpr int kDefaultCols = 80;

// Our own cursor control, written around the prompt (never cleaned).
constexpr const char* kLineStart = "\r";
constexpr const char* kCursorUp = "\x1b[1A";
constexpr const char* kClearLine = "\x1b[2K";

// How long the bytes of an escape sequence may trail its ESC. Terminals send
// a sequence in one write; the grace only covers a split on a slow link.
constexpr int kEscapeGraceMs = 10;

// A pipe that the call's context writes to when it ends, so that the prompt
// can wait on the terminal and the context at once. Shared with the context's
// callback, which may still run after the registration is undone.
struct WakePipe {
  int r = -1;
  int w = -1;

  Status Open() {
    int fds[2];
    if (::pipe(fds) != 0) return Fail("pipe: " + ErrnoText(errno));
    r = fds[0];
    w = fds[1];
    for (int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return {};
  }
  void Notify() const {
    char c = 1;
    ssize_t n = ::write(w, &c, 1);
    (void)n;  // a full pipe already wakes the reader
  }
  ~WakePipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

bool Printable(unsigned char c) { return c >= 0x20 && c != 0x7f; }

// Reads keys from the terminal in raw mode and names them as the prompt's
// model expects.
class KeyReader {
 public:
  enum class Wait { kData, kWoken, kTimeout };

  KeyReader(int terminal, int wake) : terminal_(terminal), wake_(wake) {}

  // The next key's name; nullopt once the context has ended.
  StatusOr<std::optional<std::string>> Next() {
    while (pending_.empty()) {
      auto w = fill(-1);
      if (!w) return Fail(w.error());
      if (*w == Wait::kWoken) return std::optional<std::string>();
    }
    unsigned char c = pending_[0];
    if (c == 0x1b) return escape();
    if (c == 0x03) return take(1, "ctrl+c");
    if (c == '\r' || c == '\n') return take(1, "enter");
    if (!Printable(c)) return take(1, "ctrl");
    size_t len = utf8::Decode(pending_, 0).len;
    std::string text = pending_.substr(0, len);
    pending_.erase(0, len);
    if (text == " ") return std::optional<std::string>("space");
    return std::optional<std::string>(std::move(text));
  }

 private:
  StatusOr<std::optional<std::string>> take(size_t n, std::string name) {
    pending_.erase(0, n);
    return std::optional<std::string>(std::move(name));
  }

  // A lone ESC is the esc key; ESC with bytes right behind it is a sequence
  // (arrow keys, function keys, alt+key), which the prompt ignores.
  StatusOr<std::optional<std::string>> escape() {
    if (pending_.size() == 1) {
      auto w = fill(kEscapeGraceMs);
      if (!w) return Fail(w.error());
      if (*w == Wait::kWoken) return std::optional<std::string>();
      if (pending_.size() == 1) return take(1, "esc");
    }
    unsigned char b = pending_[1];
    if (b != '[' && b != 'O') return take(2, "alt");
    // CSI runs to a final byte in 0x40..0x7e; SS3 is one more byte.
    for (;;) {
      if (b == 'O' && pending_.size() >= 3) return take(3, "sequence");
      if (b == '[') {
        for (size_t i = 2; i < pending_.size(); ++i) {
          unsigned char f = pending_[i];
          if (f >= 0x40 && f <= 0x7e) return take(i + 1, "sequence");
        }
      }
      auto w = fill(kEscapeGraceMs);
      if (!w) return Fail(w.error());
      if (*w == Wait::kWoken) return std::optional<std::string>();
      if (*w == Wait::kTimeout) return take(pending_.size(), "sequence");
    }
  }

  // Waits up to timeout_ms (-1: no limit) for terminal input or the wake-up,
  // appending what the terminal has.
  StatusOr<Wait> fill(int timeout_ms) {
    for (;;) {
      struct pollfd fds[2] = {{terminal_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("poll: " + ErrnoText(errno));
      }
      if (n == 0) return Wait::kTimeout;
      if (fds[1].revents != 0) return Wait::kWoken;
      char buf[256];
      ssize_t got = ::read(terminal_, buf, sizeof buf);
      if (got > 0) {
        pending_.append(buf, static_cast<size_t>(got));
        return Wait::kData;
      }
      if (got == 0) return Fail("读取终端输入失败：EOF");
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(std::string("读取终端输入失败：") + ErrnoText(errno));
    }
  }

  int terminal_;
  int wake_;
  std::string pending_;
};

// Puts the terminal into raw mode and restores its settings on every way out.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {}
  ~RawMode() { Restore(); }

  Status Enter() {
    if (::tcgetattr(fd_, &saved_) != 0) {
      return Fail("tcgetattr: " + ErrnoText(errno));
    }
    struct termios raw = saved_;
    // No echo, no line buffering, no signals (Ctrl+C arrives as a byte), no
    // input translation; output processing stays so line feeds still return
    // the carriage.
    raw.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH drops keys typed before the prompt appeared: only a key
    // pressed while the question is on screen answers it.
    if (::tcsetattr(fd_, TCSAFLUSH, &raw) != 0) {
      return Fail("tcsetattr: " + ErrnoText(errno));
    }
    active_ = true;
    return {};
  }

  void Restore() {
    if (!active_) return;
    active_ = false;
    while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

struct ScreenSize {
  int rows = kDefaultRows;
  int cols = kDefaultCols;
};

ScreenSize TerminalSize(int fd) {
  ScreenSize size;
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    size.rows = ws.ws_row;
    size.cols = ws.ws_col;
  }
  return size;
}

// Columns a character may take at most: the terminal wraps a row by what it
// shows, so an estimate must never be short. ASCII takes one, a tab at most
// eight, anything else at most two.
int MaxColumns(unsigned char lead) {
  if (lead == '\t') return 8;
  return lead < 0x80 ? 1 : 2;
}

// The screen rows of a cleaned text, each short enough that the terminal
// never wraps it and so never starts a row without the gutter.
std::vector<std::string> ScreenRows(std::string_view text, int cols) {
  const int width = std::max(cols - kGutterCols, 2);
  std::vector<std::string> rows;
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (;;) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    std::string row;
    int used = 0;
    for (size_t i = 0; i < line.size();) {
      size_t len = utf8::Decode(line, i).len;
      int w = MaxColumns(line[i]);
      if (used + w > width && !row.empty()) {
        rows.push_back(std::move(row));
        row.clear();
        used = 0;
      }
      row.append(line.substr(i, len));
      used += w;
      i += len;
    }
    rows.push_back(std::move(row));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return rows;
}

// The text under approval as written above the prompt: every row in the
// gutter, and when the whole does not fit on the screen, how many rows to
// scroll back through.
std::string ApprovalText(std::string_view cleaned, ScreenSize size) {
  std::vector<std::string> rows = ScreenRows(cleaned, size.cols);
  std::string out;
  for (const auto& row : rows) {
    out += kGutter;
    out += row;
    out += '\n';
  }
  if (int(rows.size()) + kPromptLines > size.rows) {
    out += Fill(kLongText, {std::to_string(rows.size())}) + '\n';
  }
  return out;
}

}  // namespace

std::string terminalText(std::string_view s) { return TerminalText(s); }

bool approvalModel::Update(std::string_view key) {
  if (key == "y" || key == "Y") {
    accepted = true;
    finished = true;
    return true;
  }
  if (key == "n" || key == "N" || key == "enter" || key == "esc") {
    finished = true;  // refusing is the default
    return true;
  }
  if (key == "ctrl+c") {
    revoke = true;
    finished = true;
    return true;
  }
  return false;
}

std::string approvalModel::View() const {
  if (finished) return accepted ? "已放行\n" : "已拒绝\n";
  return description + kKeyLine;
}

StatusOr<std::unique_ptr<Console>> Console::New(Options opts) {
  std::unique_ptr<Console> c(new Console(std::move(opts)));
  if (c->opts_.approve) {
    int fd =
        ::open(c->opts_.terminal_path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail(kNeedsTerminal);
    if (!::isatty(fd) || !::isatty(c->opts_.output_fd)) {
      ::close(fd);
      return Fail(kNeedsTerminal);
    }
    c->terminal_ = fd;
  }
  return c;
}

Console::~Console() { Close(); }

void Console::Close() {
  std::lock_guard lk(mu_);
  if (terminal_ >= 0) ::close(terminal_);
  terminal_ = -1;
}

void Console::writeLocked(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(opts_.output_fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the console has nowhere else to report it
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void Console::Log(std::string_view text) {
  std::string s = terminalText(text);
  if (s.empty()) return;
  if (s.back() != '\n') s += '\n';
  std::lock_guard lk(mu_);
  writeLocked(s);
}

Status Console::Approve(const ContextPtr& ctx, const std::string& description) {
  bool revoke = false;
  Status verdict;
  {
    std::lock_guard lk(mu_);
    if (ctx->Done()) return Fail(ctx->Err());
    if (terminal_ < 0) return Fail(kNeedsTerminal);
    writeLocked(
        ApprovalText(terminalText(description), TerminalSize(opts_.output_fd)));
    auto model = promptLocked(ctx);
    if (!model) {
      verdict = Fail(model.error());
    } else {
      revoke = model->revoke;
      if (!model->accepted) verdict = Fail(kRefused);
    }
  }
  // Outside mu_: ending the run cancels contexts, whose callbacks may log.
  if (revoke && opts_.revoke) opts_.revoke();
  return verdict;
}

StatusOr<approvalModel> Console::promptLocked(const ContextPtr& ctx) {
  auto wake = std::make_shared<WakePipe>();
  if (auto st = wake->Open(); !st) return Fail(st.error());
  RawMode raw(terminal_);
  if (auto st = raw.Enter(); !st) return Fail(st.error());
  Context::Registration reg = ctx->OnDone([wake] { wake->Notify(); });

  approvalModel model;
  writeLocked(model.View());
  auto erase = [this] {
    std::string s = std::string(kLineStart) + kClearLine;
    for (int i = 0; i < kPromptLines; ++i) {
      s += kCursorUp;
      s += kClearLine;
    }
    writeLocked(s);
  };

  KeyReader keys(terminal_, wake->r);
  for (;;) {
    auto key = keys.Next();
    if (!key || !*key) {
      raw.Restore();
      erase();
      if (!key) return Fail(key.error());
      return Fail(kKilled + ctx->Err());
    }
    if (model.Update(**key)) break;
  }
  raw.Restore();
  erase();
  writeLocked(model.View());
  return model;
}

}  // namespace tarvo::runner
