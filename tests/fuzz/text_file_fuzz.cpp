// The text-file rules of read_file, write_file and edit_file on any bytes:
// the numbered window read through reads of any size, what may be replaced,
// what may be written, and edit_file's replacement against a plain model.
//
// Input: three bytes choosing the window's start, its line budget and the
// read size, then the file's content. For the edit rules the content is cut
// at the first two 0xFE bytes into text, old_string and new_string.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "runner/text_file.h"

namespace tarvo::fuzz {
namespace {

using runner::ReadFn;

constexpr std::string_view kNote = "\n后续内容从第 ";
constexpr std::string_view kBinary = "不支持读取二进制文件";

// Hands out text at most chunk bytes per read.
ReadFn Reader(std::string_view text, size_t chunk) {
  return [text, chunk, pos = size_t{0}](char* buf,
                                        size_t n) mutable -> StatusOr<size_t> {
    n = std::min({n, chunk, text.size() - pos});
    std::copy_n(text.data() + pos, n, buf);
    pos += n;
    return n;
  };
}

StatusOr<std::string> Window(std::string_view text, int64_t start,
                             int64_t limit, size_t chunk) {
  StatusOr<std::string> out;
  FUZZ_NO_THROW(
      out = runner::ReadLineWindow(nullptr, Reader(text, chunk), start, limit));
  return out;
}

// Where line n (from 1) begins in text; text.size() when it has fewer lines.
size_t LineStart(std::string_view text, int64_t n) {
  size_t at = 0;
  for (int64_t i = 1; i < n && at < text.size(); ++i) {
    const size_t lf = text.find('\n', at);
    at = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return at;
}

// The number of the line that the note names, or 0 when there is no note.
int64_t NoteLine(const std::string& out) {
  const size_t at = out.rfind(kNote);
  if (at == std::string::npos) return 0;
  return std::stoll(out.substr(at + kNote.size()));
}

// Counts the shown lines and checks their numbers run on from start.
int64_t ShownLines(const std::string& out, int64_t start) {
  const size_t note = out.rfind(kNote);
  // The note begins with its own blank line, after the last line's feed.
  const std::string_view body = std::string_view(out).substr(0, note);
  int64_t shown = 0;
  for (size_t at = 0; at < body.size();) {
    const std::string num = std::to_string(start + shown);
    FUZZ_CHECK(body.substr(at, num.size() + 1) == num + "\t");
    const size_t lf = body.find('\n', at);
    FUZZ_CHECK(lf != std::string_view::npos);
    at = lf + 1;
    ++shown;
  }
  return shown;
}

void CheckWindow(std::string_view text, int64_t start, int64_t limit,
                 size_t chunk) {
  const auto out = Window(text, start, limit, chunk);
  // The size of the reads never matters.
  for (size_t other : {size_t{1}, size_t{4096}}) {
    const auto again = Window(text, start, limit, other);
    FUZZ_CHECK(out.has_value() == again.has_value());
    FUZZ_CHECK(out ? *out == *again
                   : out.error().message == again.error().message);
  }
  if (!out) {
    FUZZ_CHECK(out.error().message == kBinary);
    // The reader got as far as the first line holding a NUL: up to the
    // line before it, it neither stopped nor found anything binary.
    const size_t nul = text.find('\0');
    FUZZ_CHECK(nul != std::string_view::npos);
    const size_t line_start = text.rfind('\n', nul);
    const std::string_view before = text.substr(
        0, line_start == std::string_view::npos ? 0 : line_start + 1);
    const auto prefix = Window(before, start, limit, chunk);
    FUZZ_CHECK(prefix.has_value());
    FUZZ_CHECK(NoteLine(*prefix) == 0);
    FUZZ_CHECK(ShownLines(*prefix, start) < limit);
    FUZZ_CHECK(prefix->size() < 65536);
    return;
  }
  FUZZ_CHECK(StrictUtf8(*out));
  const int64_t shown = ShownLines(*out, start);
  FUZZ_CHECK(shown <= limit);
  const int64_t next = NoteLine(*out);
  if (next == 0) {
    // Read to the end: every byte was looked at.
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    return;
  }
  FUZZ_CHECK(shown > 0 && next == start + shown);
  // Only what was consumed counts: anything after the last shown line, a
  // NUL included, leaves the window as it was.
  const size_t rest = LineStart(text, next);
  FUZZ_CHECK(rest < text.size());
  std::string changed(text.substr(0, rest));
  changed += '\0';
  changed += text.substr(rest);
  const auto with_nul = Window(changed, start, limit, chunk);
  FUZZ_CHECK(with_nul.has_value() && *with_nul == *out);
}

// Non-overlapping occurrences from the left, by the plain search.
int64_t Count(std::string_view text, std::string_view needle) {
  int64_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

void CheckEdit(std::string_view text, std::string_view old_s,
               std::string_view new_s, bool all) {
  StatusOr<std::string> out;
  FUZZ_NO_THROW(out = runner::ReplaceText(text, old_s, new_s, all));
  if (old_s.empty()) {
    FUZZ_CHECK(!out && out.error().message == "old_string 不能为空");
    return;
  }
  const int64_t n = Count(text, old_s);
  if (n == 0 || (!all && n != 1)) {
    FUZZ_CHECK(!out && out.error().message == "原文匹配 " + std::to_string(n) +
                                                  " 处，默认必须恰好匹配一次");
    return;
  }
  FUZZ_CHECK(out.has_value());
  std::string want;
  size_t from = 0;
  for (size_t at = text.find(old_s); at != std::string_view::npos;
       at = text.find(old_s, from)) {
    want.append(text.substr(from, at - from));
    want.append(new_s);
    from = at + old_s.size();
  }
  want.append(text.substr(from));
  FUZZ_CHECK(*out == want);
}

void CheckContent(std::string_view text) {
  const bool text_ok =
      text.find('\0') == std::string_view::npos && StrictUtf8(text);
  StatusOr<std::string> loaded;
  FUZZ_NO_THROW(loaded = runner::ReadEditableContent(Reader(text, 7), 3));
  FUZZ_CHECK(loaded.has_value() == text_ok);
  if (loaded) FUZZ_CHECK(*loaded == text);
  Status st;
  FUZZ_NO_THROW(st = runner::CheckNewContent(text));
  FUZZ_CHECK(st.has_value() == (text_ok && !text.starts_with("\xEF\xBB\xBF")));
}

}  // namespace
}  // namespace tarvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo::fuzz;
  if (size < 3) return 0;
  const int64_t start = 1 + data[0] % 8;
  const int64_t limit = data[1] == 0xFF ? 2000 : 1 + data[1] % 8;
  const size_t chunk = 1 + data[2] % 64;
  const std::string_view text = AsText(data + 3, size - 3);
  CheckWindow(text, start, limit, chunk);
  CheckContent(text);
  const size_t cut1 = text.find('\xFE');
  const size_t cut2 =
      cut1 == std::string_view::npos ? cut1 : text.find('\xFE', cut1 + 1);
  if (cut2 != std::string_view::npos) {
    CheckEdit(text.substr(0, cut1), text.substr(cut1 + 1, cut2 - cut1 - 1),
              text.substr(cut2 + 1), data[0] & 0x80);
  }
  return 0;
}
