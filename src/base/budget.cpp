#include "base/budget.h"

#include <utility>

namespace tarvo {

bool Budget::TryTake(size_t n) {
  size_t used = used_.load();
  do {
    if (n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void Budget::Give(size_t n) { used_.fetch_sub(n); }

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Reset();
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

bool Lease::Resize(size_t bytes) {
  if (budget_) {
    if (bytes > bytes_) {
      if (!budget_->TryTake(bytes - bytes_)) return false;
    } else if (bytes < bytes_) {
      budget_->Give(bytes_ - bytes);
    }
  }
  bytes_ = bytes;
  return true;
}

}  // namespace tarvo
