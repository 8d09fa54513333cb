#include "base/budget.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(Budget, LeasesTakeAllOrNothingAndGiveBackWhenTheyEnd) {
  auto b = std::make_shared<Budget>(100);
  {
    Lease a(b);
    EXPECT_TRUE(a.Resize(60));
    Lease c(b);
    EXPECT_FALSE(c.Resize(41));  // nothing taken
    EXPECT_EQ(b->used(), 60u);
    EXPECT_TRUE(c.Resize(40));
    EXPECT_FALSE(a.Resize(61));
    EXPECT_EQ(a.bytes(), 60u);
    EXPECT_TRUE(a.Resize(10));  // shrinking gives back
    EXPECT_EQ(b->used(), 50u);
    Lease moved = std::move(c);
    EXPECT_EQ(c.bytes(), 0u);
    EXPECT_EQ(b->used(), 50u);
    a = std::move(moved);  // a's own 10 bytes go back
    EXPECT_EQ(b->used(), 40u);
  }
  EXPECT_EQ(b->used(), 0u);

  Lease unbounded;
  EXPECT_TRUE(unbounded.Resize(SIZE_MAX));
}

}  // namespace
}  // namespace tarvo
