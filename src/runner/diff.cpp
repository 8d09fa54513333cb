#include "runner/diff.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "proto/code.h"

namespace tarvo::runner {
namespace {

constexpr int64_t kContext = 3;
constexpr std::string_view kNoNewline = "\n\\ No newline at end of file\n";
constexpr size_t kNone = std::string_view::npos;

// Search work (diagonals visited plus lines compared) after which the rest of
// a diff is replaced whole: a few tenths of a second at most.
constexpr int64_t kWorkLimit = 50'000'000;
// Boxes with fewer edits than this are always solved exactly.
constexpr int32_t kMinCost = 256;
// Line numbers in the search are 32-bit, and two texts' lines together must
// stay below 2^31; longer texts are replaced whole. Callers hold texts far
// below this.
constexpr size_t kMaxSearchedText = (size_t{1} << 30) - 1;

// Old lines [i0, i1) replaced by new lines [j0, j1).
struct Change {
  int64_t i0, i1, j0, j1;
};

// Byte scans a word at a time: texts are megabytes of short lines, where a
// call per line or a byte loop costs more than the diff itself.
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kNewlines = 0x0A0A0A0A0A0A0A0AULL;

uint64_t Load(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The high bit of each byte of w that is a line feed, and no other bit.
uint64_t NewlineBits(uint64_t w) {
  const uint64_t x = w ^ kNewlines;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// How many line feeds the words at p hold, for at most 31 words: each byte
// lane of the sum stays below 256.
int CountBlock(const char* p, int words) {
  uint64_t lanes = 0;
  for (int k = 0; k < words; ++k) lanes += NewlineBits(Load(p + 8 * k)) >> 7;
  return static_cast<int>((lanes * 0x0101010101010101ULL) >> 56);
}

constexpr int kBlockWords = 31;
constexpr size_t kBlockBytes = 8 * kBlockWords;

int64_t CountNewlines(std::string_view s) {
  int64_t n = 0;
  size_t i = 0;
  for (; i + kBlockBytes <= s.size(); i += kBlockBytes) {
    n += CountBlock(&s[i], kBlockWords);
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

int64_t CountLines(std::string_view text) {
  return CountNewlines(text) + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The position after the k-th line feed from pos, or the end.
size_t SkipLines(std::string_view s, size_t pos, int64_t k) {
  while (k > 0 && pos + kBlockBytes <= s.size()) {
    const int c = CountBlock(&s[pos], kBlockWords);
    if (c >= k) break;
    k -= c;
    pos += kBlockBytes;
  }
  for (; k > 0 && pos < s.size(); ++pos) k -= s[pos] == '\n';
  return pos;
}

// Length of the common start of a and b.
size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  constexpr size_t kBlock = 4096;
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(&a[i], &b[i], kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Length of the common end of a and b, at most limit.
size_t CommonSuffix(std::string_view a, std::string_view b, size_t limit) {
  constexpr size_t kBlock = 4096;
  size_t r = 0;
  while (r + kBlock <= limit &&
         std::memcmp(a.data() + a.size() - r - kBlock,
                     b.data() + b.size() - r - kBlock, kBlock) == 0) {
    r += kBlock;
  }
  while (r < limit && a[a.size() - 1 - r] == b[b.size() - 1 - r]) ++r;
  return r;
}

// Walks a text line by line; each line keeps its "\n" if it has one.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool Done() const { return pos_ >= text_.size(); }
  int64_t line() const { return line_; }
  std::string_view Next() {
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == kNone ? text_.size() : nl + 1;
    std::string_view s = text_.substr(pos_, end - pos_);
    pos_ = end;
    ++line_;
    return s;
  }
  size_t pos() const { return pos_; }
  void Seek(size_t pos, int64_t line) {
    pos_ = pos;
    line_ = line;
  }
  void SkipTo(int64_t n) {
    if (line_ >= n) return;
    pos_ = SkipLines(text_, pos_, n - line_);
    line_ = n;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int64_t line_ = 0;
};

// Where two texts differ: the lines between their equal head and equal tail.
// Context is read from begin, up to kContext lines before the middle.
struct Window {
  size_t head = 0;  // the middle's start, the same in both texts
  size_t old_tail = 0, new_tail = 0;  // the middle's ends
  size_t begin = 0;
  int64_t first_line = 0;  // lines before begin
  int64_t lead = 0;        // lines from begin to head
};

Window FindWindow(std::string_view a, std::string_view b) {
  Window w;
  const size_t common = std::min(a.size(), b.size());
  const size_t q = CommonPrefix(a, b);
  // Head lines are equal only up to their "\n": "x" and "x\n" differ.
  const size_t last_nl = q == 0 ? kNone : a.rfind('\n', q - 1);
  w.head = last_nl == kNone ? 0 : last_nl + 1;

  const size_t room = common - w.head;
  const size_t r = CommonSuffix(a, b, room);
  w.old_tail = a.size() - r;
  w.new_tail = b.size() - r;
  auto line_start = [](std::string_view s, size_t p) {
    return p == 0 || s[p - 1] == '\n';
  };
  if (!line_start(a, w.old_tail) || !line_start(b, w.new_tail)) {
    const size_t nl = a.find('\n', w.old_tail);
    const size_t skip = (nl == kNone ? a.size() : nl + 1) - w.old_tail;
    w.old_tail += skip;
    w.new_tail += skip;
  }

  w.begin = w.head;
  for (; w.lead < kContext && w.begin > 0; ++w.lead) {
    const size_t nl = w.begin >= 2 ? a.rfind('\n', w.begin - 2) : kNone;
    w.begin = nl == kNone ? 0 : nl + 1;
  }
  w.first_line = CountNewlines(a.substr(0, w.begin));
  return w;
}

void Prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#endif
}

// A line's hash, keyed per process so that lines cannot be chosen to
// collide and crowd the table.
uint64_t HashLine(std::string_view s) {
  static const uint64_t seed = [] {
    uint64_t v;
    proto::RandomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v;
  }();
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t h = seed ^ (s.size() * kMul);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) h = (std::rotl(h, 23) ^ Load(&s[i])) * kMul;
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, &s[i], s.size() - i);
    h = (std::rotl(h, 23) ^ w) * kMul;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 33);
}

// Gives equal lines equal numbers: an open-addressing table of line numbers.
class LineIds {
 public:
  static constexpr size_t kMaxInitialSlots = size_t{1} << 22;

  // Sized for `lines` different lines (up to a cap) at a load of at most
  // 3/4, so that the usual text never rehashes; its pages are zeroed lazily, so
  // a text of few different lines touches few of them.
  explicit LineIds(size_t lines) {
    Alloc(std::bit_ceil(std::clamp<size_t>(lines, 1024, kMaxInitialSlots)));
    lines_.reserve(std::min<size_t>(lines, kMaxInitialSlots));
  }

  // Numbers every line of the old text in order.
  void InternOld(std::string_view text, std::vector<uint32_t>& out) {
    InternAll(text, out, {}, true);
  }

  // Numbers every line of the new text in order. Most new lines follow the
  // old line that the previous one matched, which a comparison confirms
  // without the table; old is the numbering of the old text.
  void InternNew(std::string_view text, std::vector<uint32_t>& out,
                 std::span<const uint32_t> old) {
    InternAll(text, out, old, false);
  }

  size_t size() const { return lines_.size(); }

 private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };

  // The table is far larger than the caches, so each line's slot is
  // fetched several lines before it is needed.
  void InternAll(std::string_view text, std::vector<uint32_t>& out,
                 std::span<const uint32_t> old, bool is_old) {
    constexpr size_t kAhead = 16;
    struct Pending {
      std::string_view line;
      uint64_t hash;
      int64_t id;  // known already, or -1
    };
    Pending ring[kAhead];
    LineReader r(text);
    int64_t guess = 0;  // the old line the next fetched line may equal
    bool lost = false;  // the last guess failed
    size_t fetched = 0;
    auto fetch = [&] {
      Pending& p = ring[fetched++ % kAhead];
      p.line = r.Next();
      p.id = -1;
      if (guess < static_cast<int64_t>(old.size()) &&
          lines_[old[guess]] == p.line) {
        p.id = old[guess];
      } else {
        p.hash = HashLine(p.line);
        Prefetch(&slots_[p.hash & mask_]);
      }
      lost = p.id < 0;
      ++guess;  // after a failed guess, as if the line was replaced
    };
    while (fetched < kAhead && !r.Done()) fetch();
    for (size_t k = 0; k < fetched; ++k) {
      const Pending& p = ring[k % kAhead];
      const uint32_t id = p.id >= 0 ? p.id : Intern(p.line, p.hash);
      out.push_back(id);
      if (is_old && id == first_old_.size()) first_old_.push_back(k);
      if (!is_old && lost && p.id < 0 && id < first_old_.size()) {
        // Line k is old line first_old_[id]; guess on from there.
        guess = first_old_[id] + (fetched - k);
      }
      if (!r.Done()) fetch();
    }
  }

  uint32_t Intern(std::string_view line, uint64_t h) {
    if ((lines_.size() + 1) * 4 > size_ * 3) Grow();
    const uint64_t tag = h >> 32;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint64_t s = slots_[i];
      if (s == 0) {
        lines_.push_back(line);
        slots_[i] = (tag << 32) | lines_.size();
        return static_cast<uint32_t>(lines_.size() - 1);
      }
      const uint32_t id = static_cast<uint32_t>(s) - 1;
      if ((s >> 32) == tag && lines_[id] == line) return id;
    }
  }

  void Alloc(size_t n) {
    slots_.reset(static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t))));
    if (!slots_) throw std::bad_alloc();
    size_ = n;
    mask_ = n - 1;
  }

  void Grow() {
    Alloc(size_ * 2);
    for (size_t id = 0; id < lines_.size(); ++id) {
      const uint64_t h = HashLine(lines_[id]);
      size_t i = h & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = ((h >> 32) << 32) | (id + 1);
    }
  }

  std::unique_ptr<uint64_t[], Free> slots_;  // hash high bits << 32 | id + 1
  size_t size_ = 0, mask_ = 0;
  std::vector<std::string_view> lines_;  // by id
  std::vector<uint32_t> first_old_;      // by id: its first old line, if any
};

// A shortest edit script of two number sequences by the linear-space divide
// and conquer of Myers (1986), with an explicit stack instead of recursion.
// A box whose search passes max_cost_ edits is cut at the furthest point
// reached instead (a shorter path may exist), and once the work limit is
// spent every box left is replaced whole.
class EditScript {
 public:
  EditScript(std::span<const uint32_t> a, std::span<const uint32_t> b,
             int64_t work_limit)
      : a_(a),
        b_(b),
        limit_(work_limit),
        shift_(static_cast<int32_t>(b.size()) + 1),
        // Only the diagonals of the boxes searched are ever written or read.
        fwd_(
            std::make_unique_for_overwrite<int32_t[]>(a.size() + b.size() + 3)),
        bwd_(std::make_unique_for_overwrite<int32_t[]>(a.size() + b.size() +
                                                       3)) {
    max_cost_ = std::max(
        kMinCost,
        static_cast<int32_t>(std::sqrt(double(a.size() + b.size() + 3))));
  }

  // Marks the deleted elements of a and the inserted elements of b.
  void Run(std::vector<uint8_t>& del, std::vector<uint8_t>& ins) {
    std::vector<Box> stack{{0, static_cast<int32_t>(a_.size()), 0,
                            static_cast<int32_t>(b_.size()), false}};
    while (!stack.empty()) {
      Box x = stack.back();
      stack.pop_back();
      const int32_t o1 = x.off1;
      while (x.off1 < x.lim1 && x.off2 < x.lim2 && a_[x.off1] == b_[x.off2]) {
        ++x.off1, ++x.off2;
      }
      while (x.off1 < x.lim1 && x.off2 < x.lim2 &&
             a_[x.lim1 - 1] == b_[x.lim2 - 1]) {
        --x.lim1, --x.lim2;
      }
      work_ += 1 + (x.off1 - o1);
      Cut cut;
      if (x.off1 == x.lim1 || x.off2 == x.lim2 || work_ >= limit_ ||
          !Split(x, &cut)) {
        std::fill(del.begin() + x.off1, del.begin() + x.lim1, 1);
        std::fill(ins.begin() + x.off2, ins.begin() + x.lim2, 1);
        continue;
      }
      stack.push_back({cut.i1, x.lim1, cut.i2, x.lim2, cut.exact_hi});
      stack.push_back({x.off1, cut.i1, x.off2, cut.i2, cut.exact_lo});
    }
  }

 private:
  struct Box {
    int32_t off1, lim1, off2, lim2;
    bool exact;  // no cut-off: the box is known to be cheap
  };
  struct Cut {
    int32_t i1, i2;
    bool exact_lo, exact_hi;
  };
  static constexpr int32_t kFar = std::numeric_limits<int32_t>::max();

  int32_t& F(int32_t d) { return fwd_[d + shift_]; }
  int32_t& B(int32_t d) { return bwd_[d + shift_]; }

  // Finds where a shortest path through the box crosses its middle, walking
  // furthest-reaching paths from both corners. Returns false when the work
  // limit runs out first.
  bool Split(const Box& x, Cut* cut) {
    const int32_t dmin = x.off1 - x.lim2, dmax = x.lim1 - x.off2;
    const int32_t fmid = x.off1 - x.off2, bmid = x.lim1 - x.lim2;
    const bool odd = ((fmid - bmid) & 1) != 0;
    int32_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    F(fmid) = x.off1;
    B(bmid) = x.lim1;
    for (int32_t ec = 1;; ++ec) {
      if (fmin > dmin) {
        F(--fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        F(++fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (int32_t d = fmax; d >= fmin; d -= 2) {
        int32_t i1 = F(d - 1) >= F(d + 1) ? F(d - 1) + 1 : F(d + 1);
        const int32_t start = i1;
        int32_t i2 = i1 - d;
        while (i1 < x.lim1 && i2 < x.lim2 && a_[i1] == b_[i2]) ++i1, ++i2;
        work_ += 1 + (i1 - start);
        F(d) = i1;
        if (odd && bmin <= d && d <= bmax && B(d) <= i1) {
          *cut = {i1, i2, true, true};
          return true;
        }
      }

      if (bmin > dmin) {
        B(--bmin - 1) = kFar;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        B(++bmax + 1) = kFar;
      } else {
        --bmax;
      }
      for (int32_t d = bmax; d >= bmin; d -= 2) {
        int32_t i1 = B(d - 1) < B(d + 1) ? B(d - 1) : B(d + 1) - 1;
        const int32_t start = i1;
        int32_t i2 = i1 - d;
        while (i1 > x.off1 && i2 > x.off2 && a_[i1 - 1] == b_[i2 - 1]) {
          --i1, --i2;
        }
        work_ += 1 + (start - i1);
        B(d) = i1;
        if (!odd && fmin <= d && d <= fmax && i1 <= F(d)) {
          *cut = {i1, i2, true, true};
          return true;
        }
      }

      if (work_ >= limit_) return false;
      if (x.exact || ec < max_cost_) continue;

      // Too expensive: cut at the point, forward or backward, that got
      // furthest from its corner. The part behind it took ec edits, so it
      // can be solved exactly.
      int32_t fbest = -1, fbest1 = -1;
      for (int32_t d = fmax; d >= fmin; d -= 2) {
        int32_t i1 = std::min(F(d), x.lim1);
        int32_t i2 = i1 - d;
        if (i2 > x.lim2) i1 = x.lim2 + d, i2 = x.lim2;
        if (i1 + i2 > fbest) fbest = i1 + i2, fbest1 = i1;
      }
      int32_t bbest = kFar, bbest1 = kFar;
      for (int32_t d = bmax; d >= bmin; d -= 2) {
        int32_t i1 = std::max(x.off1, B(d));
        int32_t i2 = i1 - d;
        if (i2 < x.off2) i1 = x.off2 + d, i2 = x.off2;
        if (i1 + i2 < bbest) bbest = i1 + i2, bbest1 = i1;
      }
      if ((x.lim1 + x.lim2) - bbest < fbest - (x.off1 + x.off2)) {
        *cut = {fbest1, fbest - fbest1, true, false};
      } else {
        *cut = {bbest1, bbest - bbest1, false, true};
      }
      return true;
    }
  }

  std::span<const uint32_t> a_, b_;
  int64_t limit_;
  int64_t work_ = 0;
  int32_t max_cost_ = kMinCost;
  int32_t shift_;  // diagonal d = i1 - i2 is stored at d + shift_
  std::unique_ptr<int32_t[]> fwd_, bwd_;
};

// Slides each run of changed lines of one side over equal lines, so that runs
// merge where they can and otherwise line up with a run of the other side
// ("-x +y" rather than "-x y +y"). Every step keeps the script valid and as
// long, so running out of work only stops the tidying early.
void Compact(std::span<const uint32_t> e, std::vector<uint8_t>& chg,
             const std::vector<uint8_t>& other, int64_t& work) {
  const int64_t n = e.size(), m = other.size();
  int64_t i = 0, j = 0;  // j: the other side's line paired with line i
  while (true) {
    while (i < n && !chg[i]) {
      while (j < m && other[j]) ++j;
      ++i, ++j;
      if (--work < 0) return;
    }
    if (i == n) return;
    int64_t start = i;
    while (i < n && chg[i]) ++i;
    while (j < m && other[j]) ++j;
    int64_t corresponding, len;
    do {
      len = i - start;
      // Up while the line before equals the run's last line, merging with
      // the runs it meets.
      while (start > 0 && e[start - 1] == e[i - 1]) {
        chg[--start] = 1;
        chg[--i] = 0;
        while (start > 0 && chg[start - 1]) --start, --work;
        do --j, --work;
        while (j > 0 && other[j]);
        if (--work < 0) return;
      }
      // Where the run ends against a run of the other side, if it does.
      corresponding = j > 0 && other[j - 1] ? i : n;
      // Then down as far as it goes, again merging.
      while (i < n && e[start] == e[i]) {
        chg[start++] = 0;
        chg[i++] = 1;
        while (i < n && chg[i]) ++i, --work;
        for (++j; j < m && other[j]; ++j, --work) corresponding = i;
        if (--work < 0) return;
      }
    } while (len != i - start);
    while (corresponding < i) {
      chg[--start] = 1;
      chg[--i] = 0;
      do --j, --work;
      while (j > 0 && other[j]);
      if (--work < 0) return;
    }
  }
}

// The changed runs of two windows of n and m lines.
std::vector<Change> FindChanges(std::string_view a, int64_t n,
                                std::string_view b, int64_t m,
                                int64_t work_limit) {
  std::vector<uint32_t> ida, idb;
  std::vector<uint8_t> seen;  // by id: 1 in a, 2 in b
  {
    LineIds ids(n + m);
    ida.reserve(n);
    idb.reserve(m);
    ids.InternOld(a, ida);
    ids.InternNew(b, idb, ida);
    seen.resize(ids.size());
  }
  for (uint32_t id : ida) seen[id] |= 1;
  for (uint32_t id : idb) seen[id] |= 2;

  // A line found on one side only cannot be matched; leaving such lines out
  // of the search keeps it small and the result as short.
  std::vector<uint8_t> del(n, 1), ins(m, 1);
  std::vector<uint32_t> ra, rb;
  std::vector<int32_t> ra_at, rb_at;
  for (int32_t i = 0; i < n; ++i) {
    if (seen[ida[i]] == 3) ra.push_back(ida[i]), ra_at.push_back(i);
  }
  for (int32_t j = 0; j < m; ++j) {
    if (seen[idb[j]] == 3) rb.push_back(idb[j]), rb_at.push_back(j);
  }
  std::vector<uint8_t>().swap(seen);
  {
    std::vector<uint8_t> rdel(ra.size()), rins(rb.size());
    EditScript(ra, rb, work_limit).Run(rdel, rins);
    for (size_t x = 0; x < ra.size(); ++x) del[ra_at[x]] = rdel[x];
    for (size_t y = 0; y < rb.size(); ++y) ins[rb_at[y]] = rins[y];
  }

  int64_t work = 4 * (n + m) + 1'000'000;
  Compact(ida, del, ins, work);
  Compact(idb, ins, del, work);

  // The k-th kept line of a is equal to the k-th kept line of b.
  std::vector<Change> changes;
  int64_t i = 0, j = 0;
  while (true) {
    while (i < n && j < m && !del[i] && !ins[j]) ++i, ++j;
    if (i == n && j == m) break;
    Change c{i, 0, j, 0};
    while (i < n && del[i]) ++i;
    while (j < m && ins[j]) ++j;
    if (i == c.i0 && j == c.j0) i = n, j = m;  // unpaired: cannot happen
    c.i1 = i;
    c.j1 = j;
    changes.push_back(c);
  }
  return changes;
}

struct SizeSink {
  size_t size = 0;
  void Put(std::string_view s) { size += s.size(); }
};

struct StringSink {
  std::string& out;
  void Put(std::string_view s) { out.append(s); }
};

template <class Sink>
void PutLine(Sink& out, std::string_view prefix, std::string_view line) {
  out.Put(prefix);
  out.Put(line);
  if (line.back() != '\n') out.Put(kNoNewline);
}

// A hunk range as diff -u writes it, so that patch reads it: an empty range
// names the line before it, and a length of 1 is left out.
template <class Sink>
void PutRange(Sink& out, int64_t start, int64_t len) {
  char buf[48];
  char* p = buf;
  char* const end = buf + sizeof buf;
  if (len == 0) {
    p = std::to_chars(p, end, start).ptr;
    *p++ = ',';
    *p++ = '0';
  } else {
    p = std::to_chars(p, end, start + 1).ptr;
    if (len > 1) {
      *p++ = ',';
      p = std::to_chars(p, end, len).ptr;
    }
  }
  out.Put(std::string_view(buf, p - buf));
}

// Where each hunk starts in both texts, found by the first pass over the
// diff and reused by the second.
struct HunkStart {
  size_t pos_a, pos_b;
  int64_t line_a, line_b;
};

template <class Sink>
void PutDiff(Sink& out, std::string_view path, std::string_view a,
             std::string_view b, int64_t first_line, int64_t n,
             const std::vector<Change>& changes, std::vector<HunkStart>& starts,
             bool replay) {
  out.Put("--- ");
  out.Put(path);
  out.Put("\n+++ ");
  out.Put(path);
  out.Put("\n");
  LineReader ra(a), rb(b);
  size_t hunk = 0;
  for (size_t k = 0; k < changes.size();) {
    // Changes whose contexts touch or overlap share a hunk.
    size_t last = k;
    while (last + 1 < changes.size() &&
           changes[last + 1].i0 - changes[last].i1 <= 2 * kContext) {
      ++last;
    }
    const Change& f = changes[k];
    const Change& l = changes[last];
    const int64_t o0 = std::max<int64_t>(0, f.i0 - kContext);
    const int64_t n0 = f.j0 - (f.i0 - o0);
    const int64_t o1 = std::min(n, l.i1 + kContext);
    const int64_t n1 = l.j1 + (o1 - l.i1);
    out.Put("@@ -");
    PutRange(out, first_line + o0, o1 - o0);
    out.Put(" +");
    PutRange(out, first_line + n0, n1 - n0);
    out.Put(" @@\n");
    if (replay) {
      const HunkStart& h = starts[hunk++];
      ra.Seek(h.pos_a, h.line_a);
      rb.Seek(h.pos_b, h.line_b);
    } else {
      ra.SkipTo(o0);
      rb.SkipTo(n0);
      starts.push_back({ra.pos(), rb.pos(), o0, n0});
    }
    for (size_t c = k; c <= last; ++c) {
      while (ra.line() < changes[c].i0) {
        rb.Next();
        PutLine(out, " ", ra.Next());
      }
      while (ra.line() < changes[c].i1) PutLine(out, "-", ra.Next());
      while (rb.line() < changes[c].j1) PutLine(out, "+", rb.Next());
    }
    while (ra.line() < o1) {
      rb.Next();
      PutLine(out, " ", ra.Next());
    }
    k = last + 1;
  }
}

}  // namespace

std::string UnifiedDiffWithWorkLimit(std::string_view path,
                                     std::string_view old_text,
                                     std::string_view new_text,
                                     int64_t work_limit) {
  if (old_text == new_text) return {};
  const Window w = FindWindow(old_text, new_text);
  const std::string_view mid_a = old_text.substr(w.head, w.old_tail - w.head);
  const std::string_view mid_b = new_text.substr(w.head, w.new_tail - w.head);
  const int64_t n = CountLines(mid_a), m = CountLines(mid_b);
  std::vector<Change> changes;
  if (std::max(old_text.size(), new_text.size()) > kMaxSearchedText) {
    changes.push_back({0, n, 0, m});
  } else {
    changes = FindChanges(mid_a, n, mid_b, m, work_limit);
  }
  for (Change& c : changes) {
    c.i0 += w.lead, c.i1 += w.lead, c.j0 += w.lead, c.j1 += w.lead;
  }

  // Context after the middle comes from the equal tail, so the hunks are
  // laid out over everything from begin to the end.
  const std::string_view a = old_text.substr(w.begin);
  const std::string_view b = new_text.substr(w.begin);
  const int64_t lines = w.lead + n + CountLines(old_text.substr(w.old_tail));
  // The size first, so that the diff is written into one allocation.
  std::vector<HunkStart> starts;
  SizeSink size;
  PutDiff(size, path, a, b, w.first_line, lines, changes, starts, false);
  std::string out;
  out.reserve(size.size);
  StringSink sink{out};
  PutDiff(sink, path, a, b, w.first_line, lines, changes, starts, true);
  return out;
}

std::string UnifiedDiff(std::string_view path, std::string_view old_text,
                        std::string_view new_text) {
  return UnifiedDiffWithWorkLimit(path, old_text, new_text, kWorkLimit);
}

DiffLineCounts CountDiffLines(std::string_view diff) {
  DiffLineCounts counts;
  size_t pos = 0;
  for (int piece = 0;; ++piece) {
    const size_t nl = diff.find('\n', pos);
    const std::string_view p = diff.substr(pos, nl == kNone ? kNone : nl - pos);
    if (piece >= 2 && !p.empty()) {
      if (p[0] == '+') ++counts.added;
      if (p[0] == '-') ++counts.removed;
    }
    if (nl == kNone) break;
    pos = nl + 1;
  }
  return counts;
}

}  // namespace tarvo::runner
