#include "runner/text_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tarvo::runner {
namespace {

// Hands out `text` at most `chunk` bytes per read and counts what was read.
struct Source {
  std::string text;
  size_t chunk = 1 << 20;
  size_t pos = 0;
  ReadFn Fn() {
    return [this](char* buf, size_t n) -> StatusOr<size_t> {
      n = std::min({n, chunk, text.size() - pos});
      std::copy_n(text.data() + pos, n, buf);
      pos += n;
      return n;
    };
  }
};

std::string Window(const std::string& text, int64_t start, int64_t limit,
                   size_t chunk = 1 << 20) {
  Source src{text, chunk};
  auto out = ReadLineWindow(nullptr, src.Fn(), start, limit);
  return out ? *out : "ERROR: " + out.error().message;
}

const std::string kCut = "……行已截断";

TEST(ReadLineWindowTest, Lines) {
  const std::string a2000(2000, 'a'), a2001(2001, 'a');
  std::string long_cjk;  // 2001 three-byte characters
  for (int i = 0; i < 2001; ++i) long_cjk += "中";
  struct Case {
    std::string text;
    int64_t start, limit;
    std::string want;
  } cases[] = {
      {"a\nb\nc\n", 1, 2000, "1\ta\n2\tb\n3\tc\n"},
      {"a\nb\nc", 1, 2000, "1\ta\n2\tb\n3\tc\n"},
      {"", 1, 2000, ""},
      {"\n", 1, 2000, "1\t\n"},
      {"a\r\nb\rc\r\n\r", 1, 2000, "1\ta\n2\tb\rc\n3\t\r\n"},
      {"a\nb\nc\n", 2, 1, "2\tb\n\n后续内容从第 3 行继续读取。\n"},
      {"only\n", 1, 1, "1\tonly\n"},
      {"a\nb\nc\n", 10, 2000, ""},
      {"a\nb\nc\n", 3, 2000, "3\tc\n"},
      {a2000 + "\n", 1, 2000, "1\t" + a2000 + "\n"},
      {a2001 + "\n", 1, 2000, "1\t" + a2000 + kCut + "\n"},
      {std::string(9000, 'x') + "\nz", 1, 2000,
       "1\t" + std::string(2000, 'x') + kCut + "\n2\tz\n"},
      // 2001 characters of three bytes each: cut by the character count.
      {long_cjk, 1, 2000, "1\t" + long_cjk.substr(0, 6000) + kCut + "\n"},
      {"ok\xff\xfe\x80ok\xc3\n", 1, 2000, "1\tok\uFFFDok\uFFFD\n"},
      {"\xe4\xb8\n", 1, 2000, "1\t\uFFFD\n"},
      // A NUL byte past the window is never consumed: it does not count,
      // whether it shares the read buffer with the window or not.
      {std::string("line1\nline2\n\0bin\n", 17), 1, 1,
       "1\tline1\n\n后续内容从第 2 行继续读取。\n"},
      {std::string("a\n\0", 3), 1, 1, "1\ta\n\n后续内容从第 2 行继续读取。\n"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
      EXPECT_EQ(Window(c.text, c.start, c.limit, chunk), c.want)
          << testing::PrintToString(c.text.substr(0, 40)) << " start "
          << c.start << " limit " << c.limit << " chunk " << chunk;
    }
  }
}

TEST(ReadLineWindowTest, CarriageReturnAtAFragmentBoundary) {
  // The "\r" ends the 4096-byte buffer; the "\n" comes with the next read.
  const std::string head(4095, 'q');
  EXPECT_EQ(Window(head + "\r\nx\n", 1, 2000),
            "1\t" + std::string(2000, 'q') + kCut + "\n2\tx\n");
  EXPECT_EQ(Window(head + "\r\nx\n", 2, 2000), "2\tx\n");
  const std::string short_head(10, 'q');
  Source src{short_head + "\r"};
  src.chunk = 11;
  src.text += "\nx\n";
  auto out = ReadLineWindow(nullptr, src.Fn(), 1, 2000);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "1\t" + short_head + "\n2\tx\n");
}

TEST(ReadLineWindowTest, BudgetsAndNotes) {
  std::string many;
  for (int i = 1; i <= 5000; ++i) many += "l" + std::to_string(i) + "\n";
  std::string out = Window(many, 1, 2000);
  EXPECT_TRUE(out.starts_with("1\tl1\n"));
  EXPECT_TRUE(out.ends_with("2000\tl2000\n\n后续内容从第 2001 行继续读取。\n"));

  // Lines of 1000 bytes: the line that brings the output to 64 KiB is the
  // last one, and the note follows.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += std::string(999, 'w') + "\n";
  out = Window(wide, 1, 2000);
  const size_t note = out.find("\n\n后续内容从第 ");
  ASSERT_NE(note, std::string::npos);
  const std::string body = out.substr(0, note + 1);
  EXPECT_GE(body.size(), 65536u);
  EXPECT_LT(body.size() - 1006, 65536u);  // one line fewer stays below
  const int64_t last = std::count(body.begin(), body.end(), '\n');
  EXPECT_EQ(out.substr(note),
            "\n\n后续内容从第 " + std::to_string(last + 1) + " 行继续读取。\n");

  // Exactly `limit` lines and nothing after them: no note.
  EXPECT_EQ(Window("a\nb\n", 1, 2), "1\ta\n2\tb\n");
}

TEST(ReadLineWindowTest, StopsReadingOnceTheBudgetIsSpent) {
  Source src;
  src.text = "a\nb\n" + std::string(10 << 20, 'z');
  auto out = ReadLineWindow(nullptr, src.Fn(), 1, 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "1\ta\n\n后续内容从第 2 行继续读取。\n");
  EXPECT_LE(src.pos, 4096u);
}

TEST(ReadLineWindowTest, Failures) {
  // A NUL byte anywhere read fails, also before the window and in the cut-off
  // part of a long line.
  EXPECT_EQ(Window(std::string("a\0b\nx\ny\nz\nw\nv\n", 14), 5, 2000),
            "ERROR: 不支持读取二进制文件");
  EXPECT_EQ(Window(std::string(9000, 'x') + '\0' + "\n", 1, 2000),
            "ERROR: 不支持读取二进制文件");

  Source src{"a\nb\n"};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto out = ReadLineWindow(ctx, src.Fn(), 1, 2000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, ctx->Err());

  int reads = 0;
  ReadFn failing = [&](char*, size_t) -> StatusOr<size_t> {
    ++reads;
    return Fail("read x: Input/output error");
  };
  out = ReadLineWindow(nullptr, failing, 1, 2000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "read x: Input/output error");
}

TEST(ReadEditableContentTest, SizeAndEncoding) {
  struct Case {
    std::string text;
    std::string error;  // "" when it loads
  } cases[] = {
      {"", ""},
      {"héllo\n", ""},
      {"\xEF\xBB\xBF"
       "bom\n",
       ""},
      {std::string(kMaxEditableBytes, 'a'), ""},
      {std::string(kMaxEditableBytes + 1, 'a'), "修改文件的大小不能超过 8 MiB"},
      {std::string("a\0b", 3), "仅支持修改 UTF-8 文本文件"},
      {"bad \xff", "仅支持修改 UTF-8 文本文件"},
  };
  for (const Case& c : cases) {
    // The size from the file's status only sizes the buffer: a file that
    // grew or shrank since reads as it is now.
    for (size_t hint :
         {size_t(0), c.text.size(), c.text.size() / 2, c.text.size() * 2 + 5}) {
      SCOPED_TRACE(hint);
      Source src{c.text, 100000};
      auto got = ReadEditableContent(src.Fn(), hint);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.text);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.error);
      }
    }
  }
}

TEST(NewContentTest, Checks) {
  EXPECT_TRUE(CheckNewContent(""));
  EXPECT_TRUE(CheckNewContent("a\xEF\xBB\xBF"));  // a mark not at the start
  EXPECT_TRUE(CheckNewContent(std::string(kMaxEditableBytes, 'a')));
  for (const std::string& bad :
       {std::string(kMaxEditableBytes + 1, 'a'), std::string("a\0", 2),
        std::string("\xc0\xaf")}) {
    auto st = CheckNewContent(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "文件内容必须是大小不超过 8 MiB 的 UTF-8 文本");
  }
  auto st = CheckNewContent("\xEF\xBB\xBFx");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "写入内容不能包含 UTF-8 BOM");
}

TEST(ReplaceTextTest, Occurrences) {
  struct Case {
    std::string content, old_s, new_s;
    bool all;
    std::string want;  // or the error text
  } cases[] = {
      {"a b a", "b", "c", false, "a c a"},
      {"a b a", "a", "x", false, "原文匹配 2 处，默认必须恰好匹配一次"},
      {"a b a", "a", "x", true, "x b x"},
      {"abc", "z", "x", true, "原文匹配 0 处，默认必须恰好匹配一次"},
      {"abc", "", "x", true, "old_string 不能为空"},
      // Non-overlapping from the left: "aaa" holds one "aa", then "a".
      {"aaa", "aa", "b", false, "ba"},
      {"aaaa", "aa", "b", true, "bb"},
      {"abababa", "aba", "x", true, "xbx"},
      {"aaaab", "aab", "x", false, "aax"},
      {"baaaa", "baa", "x", false, "xaa"},
      // Texts and needles that make a plain search quadratic (the time is
      // measured in the file benchmark).
      {std::string(1 << 16, 'a'), std::string(4096, 'a') + "b", "x", true,
       "原文匹配 0 处，默认必须恰好匹配一次"},
      {std::string(1 << 16, 'a'), "b" + std::string(4096, 'a'), "x", true,
       "原文匹配 0 处，默认必须恰好匹配一次"},
      {"same", "same", "same", false, "same"},
      {"x", "x", "", false, ""},
      // A result over the limit is refused before it is built: many
      // occurrences times a long new text would otherwise take gigabytes.
      {std::string(1 << 20, 'a'), "a", std::string(64, 'b'), true,
       "文件内容必须是大小不超过 8 MiB 的 UTF-8 文本"},
      {std::string(kMaxEditableBytes - 1, 'a') + "b", "b", "cd", false,
       "文件内容必须是大小不超过 8 MiB 的 UTF-8 文本"},
      {std::string(kMaxEditableBytes - 1, 'a') + "b", "b", "c", false,
       std::string(kMaxEditableBytes - 1, 'a') + "c"},
  };
  for (const Case& c : cases) {
    auto got = ReplaceText(c.content, c.old_s, c.new_s, c.all);
    EXPECT_EQ(got ? *got : got.error().message, c.want)
        << c.content << " / " << c.old_s;
  }
}

}  // namespace
}  // namespace tarvo::runner
