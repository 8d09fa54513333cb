#include "runner/text_file.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"
#include "base/utf8_decode.h"

namespace tarvo::runner {
namespace {

constexpr size_t kFragment = 4096;
constexpr size_t kMaxLineBytes = 8000;
constexpr size_t kMaxLineChars = 2000;
constexpr size_t kMaxOutput = 65536;

constexpr const char* kBinary = "不支持读取二进制文件";
constexpr const char* kCutMarker = "……行已截断";
constexpr const char* kContinue = "\n后续内容从第 %d 行继续读取。\n";
constexpr const char* kTooLarge = "修改文件的大小不能超过 8 MiB";
constexpr const char* kNotText = "仅支持修改 UTF-8 文本文件";
constexpr const char* kBadNewContent =
    "文件内容必须是大小不超过 8 MiB 的 UTF-8 文本";
constexpr const char* kBom = "写入内容不能包含 UTF-8 BOM";
constexpr const char* kEmptyOld = "old_string 不能为空";
constexpr const char* kMatchCount = "原文匹配 %d 处，默认必须恰好匹配一次";

// The line's text as shown: each run of invalid bytes becomes one U+FFFD,
// and at most 2000 code points are kept, then the marker if anything was cut.
std::string ShowLine(std::string_view raw, bool cut) {
  std::string out;
  out.reserve(raw.size());
  size_t chars = 0;
  bool in_bad_run = false;
  for (size_t i = 0; i < raw.size();) {
    const utf8::Decoded d = utf8::Decode(raw, i);
    i += d.len;
    if (!d.valid && in_bad_run) continue;
    in_bad_run = !d.valid;
    if (chars == kMaxLineChars) {
      cut = true;
      break;
    }
    utf8::Append(out, d.cp);
    ++chars;
  }
  if (cut) out += kCutMarker;
  return out;
}

// The first place of needle in text at or after from; npos when there is
// none. Linear in both whatever they hold: a plain find turns quadratic on
// texts like "aaaa" and needles like "aa…ab", and old_string comes from the
// AI and is searched before anyone approves anything.
size_t FindBytes(std::string_view text, std::string_view needle, size_t from) {
#if defined(_WIN32)
  // No memmem on Windows: a linear search must come with its build.
  return text.find(needle, from);
#else
  const void* at = ::memmem(text.data() + from, text.size() - from,
                            needle.data(), needle.size());
  return at ? size_t(static_cast<const char*>(at) - text.data())
            : std::string_view::npos;
#endif
}

// A 4096-byte read buffer handing out fragments of lines.
class LineReader {
 public:
  explicit LineReader(const ReadFn& read) : read_(read) {}

  struct Fragment {
    std::string_view bytes;  // without the line feed
    bool ends_line = false;
  };

  // The next fragment; an empty fragment that does not end a line means end
  // of file.
  StatusOr<Fragment> Next() {
    if (pos_ == len_) {
      auto n = Refill();
      if (!n) return Fail(std::move(n.error()));
      if (*n == 0) return Fragment{};
    }
    std::string_view avail(buf_.data() + pos_, len_ - pos_);
    const size_t lf = avail.find('\n');
    Fragment frag{avail.substr(0, lf), lf != std::string_view::npos};
    // Only the bytes handed out count: a NUL further on in the buffer may
    // lie past the last line the caller wants.
    if (frag.bytes.find('\0') != std::string_view::npos) return Fail(kBinary);
    pos_ += frag.ends_line ? lf + 1 : avail.size();
    return frag;
  }

  // Whether at least one more byte can be read.
  StatusOr<bool> More() {
    if (pos_ < len_) return true;
    auto n = Refill();
    if (!n) return Fail(std::move(n.error()));
    return *n > 0;
  }

 private:
  StatusOr<size_t> Refill() {
    pos_ = len_ = 0;
    auto n = read_(buf_.data(), buf_.size());
    if (n) len_ = std::min(*n, buf_.size());
    return n;
  }

  const ReadFn& read_;
  std::array<char, kFragment> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

StatusOr<std::string> ReadLineWindow(const ContextPtr& ctx, const ReadFn& read,
                                     int64_t start, int64_t limit) {
  LineReader reader(read);
  std::string out;
  std::string line;  // the shown line's bytes, at most kMaxLineBytes
  bool cut = false;
  bool in_line = false;  // bytes of the current line have been read
  bool held_cr = false;  // a fragment ended in "\r"; it may precede the "\n"
  int64_t number = 1;
  int64_t shown = 0;
  const auto keep = [&](std::string_view bytes) {
    const size_t room = kMaxLineBytes - line.size();
    if (bytes.size() > room) cut = true;
    line.append(bytes.substr(0, std::min(room, bytes.size())));
  };
  for (;;) {
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    auto frag = reader.Next();
    if (!frag) return Fail(std::move(frag.error()));
    const bool eof = frag->bytes.empty() && !frag->ends_line;
    if (eof && !in_line) return out;
    if (number >= start) {
      std::string_view bytes = frag->bytes;
      // A "\r" right before the line feed is not part of the line.
      if (held_cr && !(frag->ends_line && bytes.empty())) keep("\r");
      held_cr = false;
      if (!bytes.empty() && bytes.back() == '\r' && !eof) {
        bytes.remove_suffix(1);
        held_cr = !frag->ends_line;
      }
      keep(bytes);
    }
    in_line = true;
    if (!frag->ends_line && !eof) continue;
    // A complete line; at end of file the last one, without a line feed.
    if (number >= start) {
      out += Fill("%d\t%s\n", {std::to_string(number), ShowLine(line, cut)});
      ++shown;
    }
    line.clear();
    cut = false;
    in_line = false;
    ++number;
    if (eof) return out;
    if (shown >= limit || out.size() >= kMaxOutput) break;
  }
  auto more = reader.More();
  if (!more) return Fail(std::move(more.error()));
  if (*more) out += Fill(kContinue, {std::to_string(number)});
  return out;
}

StatusOr<std::string> ReadEditableContent(const ReadFn& read,
                                          size_t size_hint) {
  std::string content;
  // One byte more than allowed tells a file at the limit from a larger one.
  const size_t want = kMaxEditableBytes + 1;
  // The promised size and the byte after it in one read, without the copies
  // of a growing buffer; beyond that 64 KiB at a time.
  content.reserve(std::min(want, size_hint + 1));
  while (content.size() < want) {
    const size_t have = content.size();
    const size_t room =
        std::min(want, std::max(content.capacity(), have + (64 << 10)));
    StatusOr<size_t> n = 0;
    // Read straight into the new room, without filling it with zeros first.
    content.resize_and_overwrite(room, [&](char* buf, size_t) {
      n = read(buf + have, room - have);
      return have + (n ? std::min(*n, room - have) : 0);
    });
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) break;
  }
  if (content.size() > kMaxEditableBytes) return Fail(kTooLarge);
  if (content.find('\0') != std::string::npos || !ValidUtf8(content))
    return Fail(kNotText);
  return content;
}

Status CheckNewContent(std::string_view content) {
  if (content.size() > kMaxEditableBytes ||
      content.find('\0') != std::string_view::npos || !ValidUtf8(content))
    return Fail(kBadNewContent);
  if (content.starts_with("\xEF\xBB\xBF")) return Fail(kBom);
  return {};
}

StatusOr<std::string> ReplaceText(std::string_view content,
                                  std::string_view old_string,
                                  std::string_view new_string,
                                  bool replace_all) {
  if (old_string.empty()) return Fail(kEmptyOld);
  const auto find = [&](size_t from) {
    return FindBytes(content, old_string, from);
  };
  int64_t count = 0;
  for (size_t at = find(0); at != std::string_view::npos;
       at = find(at + old_string.size()))
    ++count;
  if (count == 0 || (!replace_all && count != 1))
    return Fail(Fill(kMatchCount, {std::to_string(count)}));
  // Refused before it is built: many occurrences times a long new_string
  // would otherwise take far more memory than any file that may be written.
  const size_t kept = content.size() - size_t(count) * old_string.size();
  if (new_string.size() >
      (kMaxEditableBytes - std::min(kept, kMaxEditableBytes)) / size_t(count))
    return Fail(kBadNewContent);
  std::string out;
  out.reserve(kept + size_t(count) * new_string.size());
  size_t from = 0;
  for (size_t at = find(0); at != std::string_view::npos; at = find(from)) {
    out.append(content.substr(from, at - from));
    out.append(new_string);
    from = at + old_string.size();
  }
  out.append(content.substr(from));
  return out;
}

}  // namespace tarvo::runner
