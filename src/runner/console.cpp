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
// Longer than any sequence or answer a terminal sends.
constexpr size_t kMaxSequence = 4096;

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

// C1 introducers, sent as one byte by terminals in 8-bit mode and as the
// UTF-8 form of U+0080..U+009F by others.
constexpr char32_t kCsi = 0x9B;
bool StringIntroducer(char32_t c) {
  return c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F;
}

// Reads keys from the terminal in raw mode and names them as the prompt's
// model expects. Escape sequences and control strings are skipped whole:
// besides keys they carry a terminal's answers to queries (a title, a colour,
// a mode), which a program writing to the terminal can provoke, and whose
// letters must never count as keys.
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
    // Enter sends a carriage return; a line feed is Ctrl+J.
    if (c == '\r') return take(1, "enter");
    if (c == '\n') return take(1, "ctrl+j");
    if (!Printable(c)) return take(1, "ctrl");
    const utf8::Decoded d = utf8::Decode(pending_, 0);
    const char32_t c1 = d.valid ? d.cp : c;
    if (c1 == kCsi) return skip(d.len, &KeyReader::csiEnd);
    if (StringIntroducer(c1)) return skip(d.len, &KeyReader::stringEnd);
    std::string text = pending_.substr(0, d.len);
    pending_.erase(0, d.len);
    if (text == " ") return std::optional<std::string>("space");
    return std::optional<std::string>(std::move(text));
  }

 private:
  using EndFn = size_t (KeyReader::*)(size_t start) const;

  StatusOr<std::optional<std::string>> take(size_t n, std::string name) {
    pending_.erase(0, n);
    return std::optional<std::string>(std::move(name));
  }

  // A lone ESC is the esc key; ESC with bytes right behind it is a sequence
  // (arrow keys, function keys, a terminal's answer) or alt+key.
  StatusOr<std::optional<std::string>> escape() {
    if (pending_.size() == 1) {
      auto w = fill(kEscapeGraceMs);
      if (!w) return Fail(w.error());
      if (*w == Wait::kWoken) return std::optional<std::string>();
      if (pending_.size() == 1) return take(1, "esc");
    }
    const unsigned char b = pending_[1];
    if (b == '[') return skip(2, &KeyReader::csiEnd);
    if (b == 'O') return skip(2, &KeyReader::ss3End);
    // ESC and a letter from @ to _ is the 7-bit form of a C1 introducer.
    if (StringIntroducer(char32_t(b) + 0x40))
      return skip(2, &KeyReader::stringEnd);
    return take(2, "alt");
  }

  // Where a sequence whose body starts at `start` ends; 0 while incomplete.
  // CSI runs to a final byte in 0x40..0x7e.
  size_t csiEnd(size_t start) const {
    for (size_t i = start; i < pending_.size(); ++i) {
      const unsigned char f = pending_[i];
      if (f >= 0x40 && f <= 0x7e) return i + 1;
    }
    return 0;
  }
  // SS3 is one more byte.
  size_t ss3End(size_t start) const {
    return pending_.size() > start ? start + 1 : 0;
  }
  // A control string runs to BEL, ESC \ or ST.
  size_t stringEnd(size_t start) const {
    for (size_t i = start; i < pending_.size(); ++i) {
      const unsigned char c = pending_[i];
      if (c == 0x07) return i + 1;
      if (i + 1 < pending_.size() &&
          ((c == 0x1b && pending_[i + 1] == '\\') ||
           (c == 0xC2 && static_cast<unsigned char>(pending_[i + 1]) == 0x9C)))
        return i + 2;
    }
    return 0;
  }

  // Skips the sequence that starts pending_ once end finds its end. One that
  // stops arriving within the grace, or grows past anything a terminal
  // sends, is dropped as far as it came.
  StatusOr<std::optional<std::string>> skip(size_t start, EndFn end) {
    for (;;) {
      if (size_t n = (this->*end)(start); n != 0) return take(n, "sequence");
      if (pending_.size() > kMaxSequence)
        return take(pending_.size(), "sequence");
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

// Rows of text from outside, each in the gutter.
std::string Guttered(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += kGutter;
    out += row;
    out += '\n';
  }
  return out;
}

// The text under approval as written above the prompt: every row in the
// gutter, and when the whole does not fit on the screen, how many rows to
// scroll back through.
std::string ApprovalText(std::string_view cleaned, ScreenSize size) {
  std::vector<std::string> rows = ScreenRows(cleaned, size.cols);
  std::string out = Guttered(rows);
  if (int(rows.size()) + kPromptLines > size.rows) {
    out += Fill(kLongText, {std::to_string(rows.size())}) + '\n';
  }
  return out;
}

// A heading of our own that may carry a name from outside (a tool's name):
// one line, and rows the terminal would wrap to are in the gutter.
std::string HeadingText(std::string_view heading, int cols) {
  std::string cleaned = ShownText(heading);
  std::string one_line;
  for (char c : cleaned) {
    if (c == '\n') {
      one_line += "\uFFFD";
    } else {
      one_line += c;
    }
  }
  std::vector<std::string> rows = ScreenRows(one_line, cols);
  std::string out = rows.front() + '\n';
  rows.erase(rows.begin());
  return out + Guttered(rows);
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

void Console::Quote(std::string_view heading, std::string_view text) {
  std::string s;
  const int cols = TerminalSize(opts_.output_fd).cols;
  if (!heading.empty()) s = HeadingText(heading, cols);
  if (!text.empty()) s += Guttered(ScreenRows(ShownText(text), cols));
  if (s.empty()) return;
  std::lock_guard lk(mu_);
  writeLocked(s);
}

void Console::Output(std::string_view chunk) {
  // Progress bars redraw their line with carriage returns: dropped here as
  // in any other log entry, which is no harm in the gutter.
  std::string cleaned = TerminalText(chunk);
  if (cleaned.empty()) return;
  std::string s =
      Guttered(ScreenRows(cleaned, TerminalSize(opts_.output_fd).cols));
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
        ApprovalText(ShownText(description), TerminalSize(opts_.output_fd)));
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
