#include "runner/output.h"

#include <algorithm>

#include "base/text.h"
#include "runner/session.h"

namespace tarvo::runner {
namespace {

constexpr const char* kOmitted = "\n……省略 %d 字节……\n";
constexpr const char* kBadOffset = "输出偏移超出范围，有效范围为 0 至 %d";

}  // namespace

void HeadTail::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  total_ += static_cast<int64_t>(p.size());
  if (head_.size() < kKeep) {
    const size_t n = std::min(kKeep - head_.size(), p.size());
    head_.append(p.substr(0, n));
    p.remove_prefix(n);
  }
  if (p.size() >= kKeep) {
    tail_.assign(p.substr(p.size() - kKeep));
    return;
  }
  tail_.append(p);
  if (tail_.size() > kKeep) tail_.erase(0, tail_.size() - kKeep);
}

std::string HeadTail::Text() const {
  std::lock_guard lk(mu_);
  const int64_t kept = static_cast<int64_t>(head_.size() + tail_.size());
  if (kept < total_)
    return head_ + Fill(kOmitted, {std::to_string(total_ - kept)}) + tail_;
  return head_ + tail_;
}

void OutputBuffer::Write(std::string_view p) {
  {
    std::lock_guard lk(mu_);
    if (p.size() >= kRetain) {
      base_ += static_cast<int64_t>(size_ + p.size() - kRetain);
      p.remove_prefix(p.size() - kRetain);
      start_ = size_ = 0;
    } else if (size_ + p.size() > kRetain) {
      const size_t drop = size_ + p.size() - kRetain;
      base_ += static_cast<int64_t>(drop);
      start_ = (start_ + drop) % kRetain;
      size_ -= drop;
    }
    // Room for the whole window at once when it fills past an eighth:
    // growing by doubling would leave the smaller blocks behind, resident,
    // in the allocator. Until then the bytes sit at the front unwrapped.
    if (ring_.size() < kRetain && size_ + p.size() > ring_.size()) {
      std::string grown(size_ + p.size() > kRetain / 8
                            ? kRetain
                            : std::max(size_ + p.size(), 2 * ring_.size()),
                        '\0');
      CopyOut(0, size_, grown.data());
      ring_ = std::move(grown);
      start_ = 0;
    }
    size_t at = (start_ + size_) % ring_.size();
    const size_t first = std::min(p.size(), ring_.size() - at);
    std::copy_n(p.data(), first, ring_.data() + at);
    std::copy_n(p.data() + first, p.size() - first, ring_.data());
    size_ += p.size();
  }
  cv_.notify_all();
}

void OutputBuffer::CopyOut(size_t pos, size_t n, char* out) const {
  if (n == 0) return;
  const size_t at = (start_ + pos) % ring_.size();
  const size_t first = std::min(n, ring_.size() - at);
  std::copy_n(ring_.data() + at, first, out);
  std::copy_n(ring_.data(), n - first, out + first);
}

StatusOr<OutputBuffer::Chunk> OutputBuffer::Read(int64_t offset,
                                                 size_t max) const {
  std::lock_guard lk(mu_);
  const int64_t end = base_ + static_cast<int64_t>(size_);
  if (offset < 0 || offset > end)
    return Fail(Fill(kBadOffset, {std::to_string(end)}));
  const int64_t from = std::max(offset, base_);
  const size_t n =
      static_cast<size_t>(std::min(end - from, static_cast<int64_t>(max)));
  Chunk c{std::string(n, '\0'), from + static_cast<int64_t>(n), base_};
  CopyOut(static_cast<size_t>(from - base_), n, c.bytes.data());
  return c;
}

int64_t OutputBuffer::End() const {
  std::lock_guard lk(mu_);
  return base_ + static_cast<int64_t>(size_);
}

void OutputBuffer::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool OutputBuffer::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool OutputBuffer::WaitBeyond(int64_t end, SteadyClock::time_point until,
                              const ContextPtr& ctx) const {
  // The context's end reaches the waiter through the same lock, so it
  // cannot slip in between the check and the sleep.
  auto reg = ctx->OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, until, [&] {
    return closed_ || ctx->Done() || base_ + static_cast<int64_t>(size_) > end;
  });
  return !ctx->Done();
}

namespace {

constexpr const char* kLeftOut = "（已省略 %d 字节输出）";

// The longest head of chunk within n bytes that ends a line, else one that
// does not cut a character.
size_t FittingPart(std::string_view chunk, size_t n) {
  if (n >= chunk.size()) return chunk.size();
  const size_t lf = chunk.substr(0, n).rfind('\n');
  if (lf != std::string_view::npos) return lf + 1;
  while (n > 0 && (static_cast<unsigned char>(chunk[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

EchoLimiter::EchoLimiter(const Session& session)
    : EchoLimiter([&session](std::string_view c) { session.output(c); },
                  [&session](const std::string& n) { session.log(n); }) {}

EchoLimiter::EchoLimiter(Show show, Note note, Now now)
    : show_(std::move(show)),
      note_(std::move(note)),
      now_(std::move(now)),
      last_(now_()) {}

void EchoLimiter::Write(std::string_view chunk) {
  const auto now = now_();
  const double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  allowance_ = std::min<double>(kBurst, allowance_ + seconds * kRate);
  const size_t shown = FittingPart(chunk, size_t(allowance_));
  if (shown > 0) {
    Flush();
    show_(chunk.substr(0, shown));
    allowance_ -= double(shown);
  }
  left_out_ += int64_t(chunk.size() - shown);
}

void EchoLimiter::Flush() {
  if (left_out_ == 0) return;
  note_(Fill(kLeftOut, {std::to_string(left_out_)}));
  left_out_ = 0;
}

}  // namespace tarvo::runner
