#include "runner/output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::runner {
namespace {

using namespace std::chrono_literals;

// Deterministic bytes so a slice shows where it came from.
std::string Bytes(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (from + i) % 26);
  return s;
}

TEST(HeadTailTest, KeepsTheEndsAndCountsTheRest) {
  constexpr size_t k = HeadTail::kKeep;
  struct Case {
    size_t total;
    std::vector<size_t> chunks;  // write sizes, repeated until total
  } cases[] = {
      {0, {1}},
      {2 * k, {2 * k}},
      {2 * k + 1, {2 * k + 1}},
      {2 * k + 1, {7}},
      {5 * k + 3, {1000}},
      {5 * k + 3, {k - 1, 3 * k}},
      {3 * k, {k + 5, 1}},
  };
  for (const Case& c : cases) {
    const std::string all = Bytes(c.total);
    HeadTail ht;
    size_t at = 0;
    for (size_t i = 0; at < all.size(); ++i) {
      const size_t n = std::min(c.chunks[i % c.chunks.size()], all.size() - at);
      ht.Write(std::string_view(all).substr(at, n));
      at += n;
    }
    std::string want = all;
    if (c.total > 2 * k)
      want = all.substr(0, k) + "\n……省略 " + std::to_string(c.total - 2 * k) +
             " 字节……\n" + all.substr(c.total - k);
    EXPECT_EQ(ht.Text(), want) << "total " << c.total;
  }
}

TEST(OutputBufferTest, OffsetsAndRetention) {
  OutputBuffer buf;
  EXPECT_EQ(buf.Read(0, 10)->next, 0);
  buf.Write("abc");
  auto err = buf.Read(5, 10);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "输出偏移超出范围，有效范围为 0 至 3");
  EXPECT_FALSE(buf.Read(-1, 10));
  auto at_end = buf.Read(3, 10);
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->bytes, "");
  EXPECT_EQ(at_end->next, 3);

  // 1 MiB + 100 bytes in uneven writes: the first 100 are gone.
  OutputBuffer big;
  const std::string all = Bytes(OutputBuffer::kRetain + 100);
  for (size_t at = 0; at < all.size(); at += 4099)
    big.Write(std::string_view(all).substr(at, 4099));
  auto c = big.Read(0, 32768);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base, 100);
  EXPECT_EQ(c->next, 100 + 32768);
  EXPECT_EQ(c->bytes, all.substr(100, 32768));
  // The newest bytes sit where the oldest were: a read across that seam.
  c = big.Read(static_cast<int64_t>(all.size()) - 200, 32768);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bytes, all.substr(all.size() - 200));
  // One write larger than the whole buffer keeps its own last megabyte.
  big.Write(Bytes(OutputBuffer::kRetain + 5, 7));
  c = big.Read(big.End() - 3, 32768);
  EXPECT_EQ(
      c->bytes,
      Bytes(OutputBuffer::kRetain + 5, 7).substr(OutputBuffer::kRetain + 2));
  EXPECT_EQ(c->base, static_cast<int64_t>(all.size() + 5));
}

TEST(OutputBufferTest, WaitersWakeOnWriteCloseDeadlineAndContext) {
  OutputBuffer buf;
  const auto far = SteadyNow() + 60s;
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    buf.Write("x");
  });
  EXPECT_TRUE(buf.WaitBeyond(0, far, Context::Background()));
  EXPECT_EQ(buf.End(), 1);
  writer.join();

  const auto start = SteadyNow();
  EXPECT_TRUE(buf.WaitBeyond(1, start + 30ms, Context::Background()));
  EXPECT_GE(SteadyNow() - start, 30ms);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(buf.WaitBeyond(1, far, ctx));
  canceller.join();

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    buf.Close();
  });
  EXPECT_TRUE(buf.WaitBeyond(1, far, Context::Background()));
  EXPECT_TRUE(buf.Closed());
  closer.join();
}

// The console's share of a command's output: a burst, then a steady rate,
// whole lines where it can, and a count of what it left out.
TEST(EchoLimiterTest, BurstThenRate) {
  SteadyClock::time_point now{};
  std::string shown;
  std::vector<std::string> notes;
  EchoLimiter echo([&](std::string_view c) { shown += c; },
                   [&](const std::string& n) { notes.push_back(n); },
                   [&] { return now; });
  const std::string line(1023, 'a');
  const std::string chunk16 = [&] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += line + "\n";
    return s;
  }();
  // 160 KiB at once: the burst of 64 KiB is shown, the rest left out.
  for (int i = 0; i < 10; ++i) echo.Write(chunk16);
  EXPECT_EQ(shown.size(), EchoLimiter::kBurst);
  EXPECT_TRUE(notes.empty());
  // A second later 8 KiB more may be shown: first the note, then whole
  // lines.
  now += std::chrono::seconds(1);
  echo.Write(chunk16);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "（已省略 98304 字节输出）");
  EXPECT_EQ(shown.size(), EchoLimiter::kBurst + EchoLimiter::kRate);
  EXPECT_TRUE(shown.ends_with("\n"));
  echo.Flush();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], "（已省略 8192 字节输出）");
  echo.Flush();
  EXPECT_EQ(notes.size(), 2u);

  // A line longer than what may be shown is cut between characters.
  now += std::chrono::seconds(1);
  shown.clear();
  echo.Write(std::string(8191, 'x') + "中文");
  EXPECT_EQ(shown, std::string(8191, 'x'));
}

// Output at a pace a person can read is shown whole.
TEST(EchoLimiterTest, SteadyOutputIsAllShown) {
  SteadyClock::time_point now{};
  size_t shown = 0;
  int notes = 0;
  EchoLimiter echo([&](std::string_view c) { shown += c.size(); },
                   [&](const std::string&) { ++notes; }, [&] { return now; });
  for (int i = 0; i < 600; ++i) {
    echo.Write(std::string(4096, 'b'));  // 4 KiB every half second
    now += std::chrono::milliseconds(500);
  }
  echo.Flush();
  EXPECT_EQ(shown, 600u * 4096);
  EXPECT_EQ(notes, 0);
}

}  // namespace
}  // namespace tarvo::runner
