#include "runner/diff.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tarvo::runner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPath = "/tmp/x/f.txt";
constexpr std::string_view kMarker = "\\ No newline at end of file";

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// Parses "start" or "start,len" as diff -u writes it and returns the index of
// the first line of the range; false if the form is not the canonical one.
bool ParseRange(std::string_view s, int64_t* index, int64_t* len) {
  size_t comma = s.find(',');
  std::string start(s.substr(0, comma));
  if (start.empty() ||
      start.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int64_t st = std::stoll(start);
  if (comma == std::string_view::npos) {
    *len = 1;
  } else {
    std::string l(s.substr(comma + 1));
    if (l.empty() || l.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *len = std::stoll(l);
    if (*len == 1) return false;  // written without ",1"
  }
  if (*len == 0) {
    *index = st;  // the line before an empty range
  } else {
    if (st == 0) return false;
    *index = st - 1;
  }
  return true;
}

// What a strict patch does with a diff: checks the header lines, each hunk
// header against its body, every context and removed line against the old
// text, the no-newline markers, and the hunk layout (3 lines of context,
// changes within 6 lines of each other in one hunk). Gives the new text, or
// the first fault in *error.
struct Patched {
  std::string text;
  std::string error;
  int64_t added = 0, removed = 0;
};

Patched Apply(std::string_view diff, std::string_view old_text) {
  Patched p;
  if (diff.empty()) {
    p.text = old_text;
    return p;
  }
  auto fail = [&](std::string why) {
    p.error = std::move(why);
    return p;
  };
  if (diff.back() != '\n') return fail("diff does not end with a line feed");
  std::vector<std::string_view> pieces;
  for (size_t pos = 0; pos < diff.size();) {
    size_t nl = diff.find('\n', pos);
    pieces.push_back(diff.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (pieces.size() < 3 || pieces[0] != "--- " + std::string(kPath) ||
      pieces[1] != "+++ " + std::string(kPath))
    return fail("bad header lines");

  const std::vector<std::string> old_lines = SplitLines(old_text);
  const int64_t n = old_lines.size();
  int64_t cursor = 0;            // next old line to use
  int64_t new_lines = 0;         // lines of the new text so far
  int64_t prev_change_end = -1;  // old line after the last change so far
  size_t k = 2;
  while (k < pieces.size()) {
    std::string_view h = pieces[k++];
    if (!h.starts_with("@@ -") || !h.ends_with(" @@"))
      return fail("bad hunk header: " + std::string(h));
    std::string_view ranges = h.substr(4, h.size() - 7);
    size_t plus = ranges.find(" +");
    if (plus == std::string_view::npos) return fail("bad hunk header");
    int64_t os, ol, ns, nl;
    if (!ParseRange(ranges.substr(0, plus), &os, &ol) ||
        !ParseRange(ranges.substr(plus + 2), &ns, &nl))
      return fail("bad range in " + std::string(h));
    if (os < cursor || os > n) return fail("hunk out of order");
    for (; cursor < os; ++cursor, ++new_lines) p.text += old_lines[cursor];
    if (ns != new_lines)
      return fail("new start does not match: " + std::string(h));

    int64_t used_old = 0, used_new = 0, run = 0;
    int64_t first_change = -1, last_change_end = -1;
    bool trailing_check = false;
    while (k < pieces.size() && !pieces[k].starts_with("@@")) {
      std::string_view line = pieces[k++];
      if (line.empty()) return fail("empty diff line");
      std::string text(line.substr(1));
      text += '\n';
      if (k < pieces.size() && pieces[k] == kMarker) {
        text.pop_back();
        ++k;
      }
      char tag = line[0];
      if (tag == ' ' || tag == '-') {
        if (cursor >= n || old_lines[cursor] != text)
          return fail("old line " + std::to_string(cursor + 1) +
                      " does not match");
        ++cursor;
        ++used_old;
      }
      if (tag == ' ') {
        p.text += text;
        ++used_new;
        ++run;
      } else if (tag == '-' || tag == '+') {
        if (tag == '+') {
          p.text += text;
          ++used_new;
          ++p.added;
        } else {
          ++p.removed;
        }
        if (first_change < 0) {
          first_change = cursor - (tag == '-');
          if (run != std::min<int64_t>(3, first_change - os))
            return fail("wrong leading context");
          if (prev_change_end >= 0 && first_change - prev_change_end <= 6)
            return fail("hunks close enough to merge");
        } else if (run > 6) {
          return fail("hunk should have been split");
        }
        run = 0;
        last_change_end = cursor;
      } else {
        return fail("bad line tag");
      }
      trailing_check = true;
    }
    if (!trailing_check || first_change < 0)
      return fail("hunk without changes");
    if (run != std::min<int64_t>(3, n - last_change_end))
      return fail("wrong trailing context");
    new_lines += used_new;
    if (used_old != ol || used_new != nl)
      return fail("hunk lengths do not match: " + std::string(h));
    prev_change_end = last_change_end;
  }
  for (; cursor < n; ++cursor) p.text += old_lines[cursor];
  return p;
}

// The diff of old against new applies back to give new byte for byte, and its
// counts agree with the lines the patch added and removed.
void ExpectRoundTrip(const std::string& diff, const std::string& old_text,
                     const std::string& new_text) {
  Patched p = Apply(diff, old_text);
  auto show = [&] {
    return "old: " + testing::PrintToString(old_text) +
           "\nnew: " + testing::PrintToString(new_text) +
           "\ndiff: " + testing::PrintToString(diff);
  };
  ASSERT_EQ(p.error, "") << show();
  ASSERT_EQ(p.text, new_text) << show();
  DiffLineCounts c = CountDiffLines(diff);
  EXPECT_EQ(c.added, p.added);
  EXPECT_EQ(c.removed, p.removed);
  EXPECT_EQ(diff.empty(), old_text == new_text);
}

int64_t LcsLength(const std::vector<std::string>& a,
                  const std::vector<std::string>& b) {
  std::vector<int64_t> row(b.size() + 1, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    int64_t diag = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      int64_t up = row[j + 1];
      row[j + 1] = a[i] == b[j] ? diag + 1 : std::max(row[j + 1], row[j]);
      diag = up;
    }
  }
  return row[b.size()];
}

std::string Numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

struct Case {
  const char* name;
  std::string old_text, new_text;
  const char* want = nullptr;  // the whole diff, where it is unambiguous
};

std::vector<Case> Cases() {
  const std::string twenty = Numbered(1, 20);
  auto replace_line = [](std::string s, int line, const std::string& with) {
    std::string from = "line " + std::to_string(line) + "\n";
    s.replace(s.find(from), from.size(), with);
    return s;
  };
  return {
      {"identical", twenty, twenty, ""},
      {"both empty", "", "", ""},
      {"empty old", "", "a\nb\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n"
       "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"empty new", "a\nb\nc\n", "",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n"
       "@@ -1,3 +0,0 @@\n-a\n-b\n-c\n"},
      {"one line", "a\n", "b\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n"
       "@@ -1 +1 @@\n-a\n+b\n"},
      {"only final newline added", "a\nb", "a\nb\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n"
       "\\ No newline at end of file\n+b\n"},
      {"only final newline removed", "a\nb\n", "a\nb",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n"
       "+b\n\\ No newline at end of file\n"},
      {"no final newline on either side", "a\nb\nc", "a\nB\nc",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n"
       " c\n\\ No newline at end of file\n"},
      {"no newline, empty new", "x", "",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1 +0,0 @@\n-x\n"
       "\\ No newline at end of file\n"},
      {"no newline, empty old", "", "x",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -0,0 +1 @@\n+x\n"
       "\\ No newline at end of file\n"},
      {"single newline", "\n", "", nullptr},
      {"newlines only", "\n\n\n", "\n\n\n\n\n", nullptr},
      {"crlf lines", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,3 +1,3 @@\n a\r\n-b\r\n"
       "+B\r\n c\r\n"},
      {"crlf to lf", "a\r\nb\r\n", "a\nb\n", nullptr},
      {"lone carriage returns stay in the line", "a\rb\n", "a\rc\n", nullptr},
      {"change at start", twenty, "first\n" + twenty.substr(7),
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,4 +1,4 @@\n-line 1\n"
       "+first\n line 2\n line 3\n line 4\n"},
      {"change at end", twenty, replace_line(twenty, 20, "last"),
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -17,4 +17,4 @@\n line 17\n"
       " line 18\n line 19\n-line 20\n+last\n"
       "\\ No newline at end of file\n"},
      {"insert in middle", twenty, replace_line(twenty, 10, "line 10\nnew\n"),
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -8,6 +8,7 @@\n line 8\n"
       " line 9\n line 10\n+new\n line 11\n line 12\n line 13\n"},
      {"contexts touching merge (6 apart)", twenty,
       replace_line(replace_line(twenty, 5, "X\n"), 12, "Y\n"),
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -2,14 +2,14 @@\n line 2\n"
       " line 3\n line 4\n-line 5\n+X\n line 6\n line 7\n line 8\n line 9\n"
       " line 10\n line 11\n-line 12\n+Y\n line 13\n line 14\n line 15\n"},
      {"contexts apart split (7 apart)", twenty,
       replace_line(replace_line(twenty, 5, "X\n"), 13, "Y\n"),
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -2,7 +2,7 @@\n line 2\n"
       " line 3\n line 4\n-line 5\n+X\n line 6\n line 7\n line 8\n"
       "@@ -10,7 +10,7 @@\n line 10\n line 11\n line 12\n-line 13\n+Y\n"
       " line 14\n line 15\n line 16\n"},
      {"adjacent changes", twenty,
       replace_line(replace_line(twenty, 5, "X\n"), 7, "Y\n"), nullptr},
      {"byte order mark line", "\xEF\xBB\xBFhead\nbody\n", "head\nbody\n",
       nullptr},
      {"invalid utf-8", "a\n\xff\xfe\n\xc3\n", "a\n\xc3\xa9\n\xff\n", nullptr},
      {"line starting with markers", "x\n", "++ y\n-- z\n@@ w\n\\ v\n",
       nullptr},
      // Runs of changes that could sit in several places go where diff -u
      // puts them: lined up with the other side's run, else as low as they
      // slide.
      {"runs line up", "a\r\na\na\nx\n", "a\na\na\nx\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,4 +1,4 @@\n-a\r\n+a\n a\n"
       " a\n x\n"},
      {"deleted repeat slides down", "x\na\nb\na\nb\ny\n", "x\na\nb\ny\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,6 +1,4 @@\n x\n a\n b\n"
       "-a\n-b\n y\n"},
      {"inserted repeat slides down", "a\nb\nc\n", "a\nb\na\nb\nc\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,3 +1,5 @@\n a\n b\n+a\n"
       "+b\n c\n"},
      {"runs merge", "a\nb\nx\nx\nx\na\n", "a\nx\nM\nx\na\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,6 +1,5 @@\n a\n-b\n-x\n"
       " x\n+M\n x\n a\n"},
      {"runs merge and line up", "a\na\nb\na\nb\nx\n", "N\na\nb\nb\nx\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,6 +1,5 @@\n-a\n+N\n a\n b\n"
       "-a\n b\n x\n"},
      {"added runs merge", "a\nx\nb\na\na\n", "b\nb\nx\na\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,5 +1,4 @@\n-a\n-x\n b\n-a\n"
       "+b\n+x\n a\n"},
      {"run slides to line up", "x\nx\nb\nb\n", "N\nx\nM\nb\nb\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,4 +1,5 @@\n+N\n x\n-x\n+M\n"
       " b\n b\n"},
      {"runs line up inside", "a\nb\nc\na\nc\nx\nb\nc\nc\nx\n",
       "a\nc\nc\na\nc\nb\nx\nb\na\nc\nx\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,10 +1,11 @@\n a\n-b\n+c\n"
       " c\n a\n c\n+b\n x\n b\n-c\n+a\n c\n x\n"},
      {"removed runs line up inside", "a\nc\nc\na\nc\nb\nx\nb\na\nc\nx\n",
       "a\nb\nc\na\nc\nx\nb\nc\nc\nx\n",
       "--- /tmp/x/f.txt\n+++ /tmp/x/f.txt\n@@ -1,11 +1,10 @@\n a\n-c\n+b\n"
       " c\n a\n c\n-b\n x\n b\n-a\n+c\n c\n x\n"},
      {"repeated lines", "a\na\nb\na\na\n", "a\nb\na\nb\na\n", nullptr},
      {"moved block", Numbered(1, 10) + Numbered(11, 20),
       Numbered(11, 20) + Numbered(1, 10), nullptr},
  };
}

TEST(UnifiedDiff, TableAppliesBackAndMatchesWhereGiven) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string diff = UnifiedDiff(kPath, c.old_text, c.new_text);
    ExpectRoundTrip(diff, c.old_text, c.new_text);
    if (c.want != nullptr) {
      EXPECT_EQ(diff, c.want);
    }
  }
}

// Random texts over a few distinct lines (so most lines repeat and the
// pairing is ambiguous), edited at random; every diff must apply back and be
// as short as a longest common subsequence allows.
TEST(UnifiedDiff, RandomEditsApplyBackAndAreMinimal) {
  const std::vector<std::string> vocab = {"a",    "b", "c", "",   "a\r",
                                          "\xff", "{", "}", "b b"};
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> lines(pick(40));
    for (auto& l : lines) l = vocab[pick(vocab.size())] + "\n";
    std::vector<std::string> edited = lines;
    const size_t edits = pick(8);
    for (size_t e = 0; e < edits; ++e) {
      const std::string l = vocab[pick(vocab.size())] + "\n";
      switch (pick(3)) {
        case 0:
          edited.insert(edited.begin() + pick(edited.size() + 1), l);
          break;
        case 1:
          if (!edited.empty())
            edited.erase(edited.begin() + pick(edited.size()));
          break;
        default:
          if (!edited.empty()) edited[pick(edited.size())] = l;
      }
    }
    // Some texts lose their final line feed ("\n" alone then goes away).
    for (auto* t : {&lines, &edited}) {
      if (t->empty() || pick(4) != 0) continue;
      t->back().pop_back();
      if (t->back().empty()) t->pop_back();
    }
    std::string old_text, new_text;
    for (const auto& l : lines) old_text += l;
    for (const auto& l : edited) new_text += l;

    std::string diff = UnifiedDiff(kPath, old_text, new_text);
    ExpectRoundTrip(diff, old_text, new_text);
    DiffLineCounts c = CountDiffLines(diff);
    const int64_t lcs = LcsLength(lines, edited);
    EXPECT_EQ(c.removed, static_cast<int64_t>(lines.size()) - lcs);
    EXPECT_EQ(c.added, static_cast<int64_t>(edited.size()) - lcs);
  }
}

// Longer texts of mostly distinct lines with lines deleted, added, copied
// and moved: the shortcuts for mostly equal texts and a table that has to
// grow must still find every equal line.
TEST(UnifiedDiff, LongerRandomEditsAreMinimal) {
  std::mt19937 rng(99);
  auto pick = [&](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> lines;
    const size_t n = 900 + pick(200);
    for (size_t i = 0; i < n; ++i) {
      lines.push_back("line " + std::to_string(round) + "." +
                      std::to_string(i) + "\n");
    }
    std::vector<std::string> edited = lines;
    for (size_t e = pick(700); e > 0 && !edited.empty(); --e) {
      edited.erase(edited.begin() + pick(edited.size()));
    }
    for (size_t e = pick(700); e > 0; --e) {
      edited.insert(edited.begin() + pick(edited.size() + 1),
                    "fresh " + std::to_string(e) + "\n");
    }
    for (size_t e = pick(20); e > 0; --e) {
      edited.insert(edited.begin() + pick(edited.size() + 1),
                    lines[pick(lines.size())]);
    }
    for (size_t e = pick(4); e > 0 && edited.size() > 40; --e) {
      const size_t len = 1 + pick(20), from = pick(edited.size() - len);
      std::vector<std::string> block(edited.begin() + from,
                                     edited.begin() + from + len);
      edited.erase(edited.begin() + from, edited.begin() + from + len);
      edited.insert(edited.begin() + pick(edited.size() + 1), block.begin(),
                    block.end());
    }
    std::string old_text, new_text;
    for (const auto& l : lines) old_text += l;
    for (const auto& l : edited) new_text += l;

    std::string diff = UnifiedDiff(kPath, old_text, new_text);
    ExpectRoundTrip(diff, old_text, new_text);
    DiffLineCounts c = CountDiffLines(diff);
    const int64_t lcs = LcsLength(lines, edited);
    EXPECT_EQ(c.removed, static_cast<int64_t>(lines.size()) - lcs);
    EXPECT_EQ(c.added, static_cast<int64_t>(edited.size()) - lcs);
  }
}

// Where the search gives up (a small work limit, or texts so unlike each
// other that the cut-off applies) the diff is coarser but still exact.
TEST(UnifiedDiff, CoarseDiffsStillApplyBack) {
  std::mt19937 rng(7);
  auto text = [&](int lines, int kinds) {
    std::string s;
    for (int i = 0; i < lines; ++i)
      s += std::string(1, 'a' + rng() % kinds) + "\n";
    return s;
  };
  for (int64_t limit : {0, 1, 50, 1000, 100000}) {
    SCOPED_TRACE(limit);
    for (int round = 0; round < 20; ++round) {
      std::string a = text(60, 3), b = text(60, 3);
      ExpectRoundTrip(UnifiedDiffWithWorkLimit(kPath, a, b, limit), a, b);
    }
  }
  // Two far-apart changes of repeated lines: the exact diff has two small
  // hunks, without search the whole stretch between them is replaced.
  std::string a = "x\ny\n" + Numbered(1, 30) + "x\ny\n";
  std::string b = "y\nx\n" + Numbered(1, 30) + "y\nx\n";
  std::string exact = UnifiedDiff(kPath, a, b);
  std::string coarse = UnifiedDiffWithWorkLimit(kPath, a, b, 0);
  ExpectRoundTrip(exact, a, b);
  ExpectRoundTrip(coarse, a, b);
  EXPECT_EQ(CountDiffLines(exact).added, 2);
  EXPECT_EQ(CountDiffLines(coarse).added, 34);

  // Unrelated texts large enough for the cost cut-off.
  std::string big_a = text(20000, 2), big_b = text(20000, 2);
  ExpectRoundTrip(UnifiedDiff(kPath, big_a, big_b), big_a, big_b);
}

// Byte for byte what diff -u prints, for the cases whose diff is given.
TEST(UnifiedDiff, MatchesSystemDiff) {
  if (::access("/usr/bin/diff", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/diff";
  std::string tmpl = (fs::temp_directory_path() / "diff-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  auto write = [](const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  };
  int compared = 0;
  for (const Case& c : Cases()) {
    if (c.want == nullptr || c.old_text == c.new_text) continue;
    SCOPED_TRACE(c.name);
    write(dir / "old", c.old_text);
    write(dir / "new", c.new_text);
    std::string cmd = "/usr/bin/diff -u --label " + std::string(kPath) +
                      " --label " + std::string(kPath) + " " +
                      (dir / "old").string() + " " + (dir / "new").string();
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
    ::pclose(f);
    EXPECT_EQ(UnifiedDiff(kPath, c.old_text, c.new_text), out);
    ++compared;
  }
  fs::remove_all(dir);
  EXPECT_GT(compared, 0);
}

TEST(CountDiffLines, CountsPiecesAfterTheHeader) {
  struct {
    std::string diff;
    int64_t added, removed;
  } cases[] = {
      {"", 0, 0},
      {"--- p\n+++ p\n@@ -0,0 +1,2 @@\n+a\n+b\n", 2, 0},
      {"--- p\n+++ p\n@@ -1 +1 @@\n-x\n+++ y\n", 1, 1},
      {"--- p\n+++ p\n@@ -1,2 +0,0 @@\n--- z\n-++\n", 0, 2},
      {"--- p\n+++ p\n@@ -1 +1 @@\n-x\n\\ No newline at end of file\n+x\n", 1,
       1},
      {"--- p\n+++ p\n@@ -1,2 +1,2 @@\n +x\n -y\n-a\n+b\n", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diff);
    DiffLineCounts got = CountDiffLines(c.diff);
    EXPECT_EQ(got.added, c.added);
    EXPECT_EQ(got.removed, c.removed);
  }
  // From real diffs: a new file, a rewrite to nothing, added "++" lines.
  DiffLineCounts add = CountDiffLines(UnifiedDiff(kPath, "", "a\nb\n"));
  EXPECT_EQ(add.added, 2);
  EXPECT_EQ(add.removed, 0);
  DiffLineCounts gone = CountDiffLines(UnifiedDiff(kPath, "a\nb\nc\n", ""));
  EXPECT_EQ(gone.added, 0);
  EXPECT_EQ(gone.removed, 3);
  DiffLineCounts plus =
      CountDiffLines(UnifiedDiff(kPath, "x\n", "x\n++ y\n+++ z\n"));
  EXPECT_EQ(plus.added, 2);
  EXPECT_EQ(plus.removed, 0);
}

}  // namespace
}  // namespace tarvo::runner
