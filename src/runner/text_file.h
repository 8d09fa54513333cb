#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

// The file-format rules of read_file, write_file and edit_file, apart from
// opening and replacing files, so they can be tested on byte sources.
namespace tarvo::runner {

// Reads up to n bytes into buf; 0 at end of file.
using ReadFn = std::function<StatusOr<size_t>(char* buf, size_t n)>;

inline constexpr size_t kMaxEditableBytes = 8 << 20;

inline constexpr const char* kReadNotRegular = "仅支持读取普通文本文件";
inline constexpr const char* kEditNotRegular = "仅支持修改普通文件";

// The numbered window of a text file that read_file returns: lines from
// `start` (counted from 1), at most `limit` of them, stopping early once the
// output reaches 64 KiB. Holds at most one line (8000 bytes) besides the
// output, whatever the file's size. Fails on a NUL byte in any line it
// reads, shown or not; bytes past the last line read do not count.
StatusOr<std::string> ReadLineWindow(const ContextPtr& ctx, const ReadFn& read,
                                     int64_t start, int64_t limit);

// Reads what write_file and edit_file may replace: at most 8 MiB of UTF-8
// text without NUL bytes. size_hint, the size the file's status gives, only
// sizes the buffer; the content may turn out longer or shorter.
StatusOr<std::string> ReadEditableContent(const ReadFn& read,
                                          size_t size_hint = 0);

// Whether `content` may become a file's new content.
Status CheckNewContent(std::string_view content);

// edit_file's replacement: `old_string` must occur exactly once, or at least
// once with replace_all; occurrences are counted without overlap from the
// left.
StatusOr<std::string> ReplaceText(std::string_view content,
                                  std::string_view old_string,
                                  std::string_view new_string,
                                  bool replace_all);

}  // namespace tarvo::runner
