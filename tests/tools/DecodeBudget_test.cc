#include "tools/collection_service/DecodeBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kNoWait{0};
constexpr milliseconds kLongWait{30000};

TEST(DecodeBudget, SharesAreHeldUntilTheyGoAndNeverPassTheBudget) {
  DecodeBudget budget(100);
  std::optional<DecodeBudget::Grant> first = budget.acquire(60, kNoWait);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.acquire(60, kNoWait)) << "60 more do not fit beside 60";
  {
    std::optional<DecodeBudget::Grant> second = budget.acquire(40, kNoWait);
    ASSERT_TRUE(second);
  }
  first->shrink(10);
  std::optional<DecodeBudget::Grant> third = budget.acquire(90, kNoWait);
  ASSERT_TRUE(third) << "what a share gives back is free again";
  first.reset();
  third.reset();
  std::optional<DecodeBudget::Grant> whole = budget.acquire(1000, kNoWait);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes(), 100u) << "no share is more than the budget";
}

// The oldest waiting request goes first: a small one that would fit does not
// overtake a larger one before it, and a request whose wait ends lets the
// next one go.
TEST(DecodeBudget, WaitingRequestsGoInTheOrderTheyAsked) {
  DecodeBudget budget(100);
  std::optional<DecodeBudget::Grant> held = budget.acquire(50, kNoWait);
  ASSERT_TRUE(held);
  auto large = std::async(std::launch::async, [&] { return budget.acquire(100, kLongWait).has_value(); });
  // Once the large request is in line, a small one that would fit cannot pass it.
  const auto began = std::chrono::steady_clock::now();
  while (budget.acquire(10, kNoWait) && std::chrono::steady_clock::now() - began < kLongWait) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(budget.acquire(10, kNoWait));
  held.reset();
  EXPECT_TRUE(large.get());

  std::optional<DecodeBudget::Grant> all = budget.acquire(100, kNoWait);
  ASSERT_TRUE(all);
  auto impatient = std::async(std::launch::async, [&] { return budget.acquire(100, milliseconds(50)).has_value(); });
  EXPECT_FALSE(impatient.get());
  all.reset();
  EXPECT_TRUE(budget.acquire(100, kNoWait)) << "a request whose wait ended is out of the line";
}

}  // namespace
