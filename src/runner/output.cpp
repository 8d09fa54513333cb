#include "runner/output.h"

#include <algorithm>

#include "base/text.h"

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
      base_ += static_cast<int64_t>(data_.size() + p.size() - kRetain);
      data_.assign(p.substr(p.size() - kRetain));
    } else {
      if (data_.size() + p.size() > kRetain) {
        const size_t drop = data_.size() + p.size() - kRetain;
        data_.erase(0, drop);
        base_ += static_cast<int64_t>(drop);
      }
      // Room for the whole window at once: growing by doubling would leave
      // the smaller blocks behind, resident, in the allocator.
      if (data_.capacity() < kRetain && data_.size() + p.size() > kRetain / 8)
        data_.reserve(kRetain);
      data_.append(p);
    }
  }
  cv_.notify_all();
}

StatusOr<OutputBuffer::Chunk> OutputBuffer::Read(int64_t offset,
                                                 size_t max) const {
  std::lock_guard lk(mu_);
  const int64_t end = base_ + static_cast<int64_t>(data_.size());
  if (offset < 0 || offset > end)
    return Fail(Fill(kBadOffset, {std::to_string(end)}));
  const int64_t from = std::max(offset, base_);
  const int64_t n = std::min(end - from, static_cast<int64_t>(max));
  return Chunk{
      data_.substr(static_cast<size_t>(from - base_), static_cast<size_t>(n)),
      from + n, base_};
}

int64_t OutputBuffer::End() const {
  std::lock_guard lk(mu_);
  return base_ + static_cast<int64_t>(data_.size());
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
    return closed_ || ctx->Done() ||
           base_ + static_cast<int64_t>(data_.size()) > end;
  });
  return !ctx->Done();
}

}  // namespace tarvo::runner
