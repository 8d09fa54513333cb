#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace tarvo {

// A fixed number of bytes shared by everything that outside input can make a
// server hold. Thread-safe.
class Budget {
 public:
  explicit Budget(size_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes n bytes, all or nothing; false when that would pass the limit.
  bool TryTake(size_t n);
  void Give(size_t n);

  size_t used() const { return used_.load(); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Bytes held from a budget, given back when the lease ends. A lease without
// a budget always succeeds (and only counts).
class Lease {
 public:
  Lease() = default;
  explicit Lease(std::shared_ptr<Budget> budget) : budget_(std::move(budget)) {}
  Lease(Lease&& o) noexcept
      : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Reset(); }

  // Makes the lease hold `bytes`; growing fails (and changes nothing) when
  // the budget cannot give the difference.
  bool Resize(size_t bytes);
  void Reset() { Resize(0); }
  size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<Budget> budget_;
  size_t bytes_ = 0;
};

}  // namespace tarvo
