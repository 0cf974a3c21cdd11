#include "tools/collection_service/DecodeBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace {

using Clock = DecodeBudget::Clock;
using Refusal = DecodeBudget::Refusal;
using std::chrono::milliseconds;

Clock::time_point now() { return Clock::now(); }
Clock::time_point inLongWhile() { return Clock::now() + std::chrono::seconds(60); }

// Waits until `budget` has a take in its line.
void untilWaiting(const DecodeBudget& budget) {
  while (budget.waiting() == 0) std::this_thread::sleep_for(milliseconds(1));
}

TEST(DecodeBudget, SharesTakeWhatTheirWorkNeedsAndNeverPassTheBudget) {
  DecodeBudget budget(100);
  DecodeBudget::Share first = budget.open(now());
  DecodeBudget::Share second = budget.open(now());
  EXPECT_EQ(first.take(10, 60), 60u) << "as many as are free, up to the most asked";
  EXPECT_EQ(second.take(10, 60), 40u) << "at least the least asked";
  EXPECT_EQ(second.take(1, 1), 0u) << "nothing is free and the wait has ended";
  EXPECT_EQ(second.refusal(), Refusal::waitEnded);
  EXPECT_EQ(second.take(61, 61), 0u);
  EXPECT_EQ(second.refusal(), Refusal::tooLarge) << "more than the budget less what the share holds";
  first.giveBack(30);
  EXPECT_EQ(second.take(0, 50), 30u) << "a take of least 0 gets what is free at once";
  EXPECT_EQ(budget.used(), 100u);
  {
    DecodeBudget::Share third = budget.open(now());
    EXPECT_EQ(third.take(0, 10), 0u);
  }
  second.giveBack(1000);
  EXPECT_EQ(second.bytes(), 0u);
  EXPECT_EQ(budget.used(), 30u);
  DecodeBudget::Share moved = std::move(first);
  EXPECT_EQ(moved.bytes(), 30u);
  { DecodeBudget::Share gone = std::move(moved); }
  EXPECT_EQ(budget.used(), 0u) << "a share gives back what it holds when it goes";
}

// Waiting takes go in the order they asked, each as soon as it fits: a small
// take passes a large one that does not fit yet, and the large one goes as
// soon as it does; one whose wait ends leaves the line.
TEST(DecodeBudget, WaitingTakesGoAsSoonAsTheyFitInTheOrderTheyAsked) {
  DecodeBudget budget(100);
  std::optional<DecodeBudget::Share> holder(budget.open(now()));
  ASSERT_EQ(holder->take(50, 50), 50u);
  DecodeBudget::Share large = budget.open(inLongWhile());
  auto waiting = std::async(std::launch::async, [&] { return large.take(100, 100); });
  untilWaiting(budget);
  std::optional<DecodeBudget::Share> small(budget.open(now()));
  EXPECT_EQ(small->take(10, 10), 10u) << "a small take that fits passes a large one waiting";
  DecodeBudget::Share impatient = budget.open(now() + milliseconds(50));
  EXPECT_EQ(impatient.take(60, 60), 0u);
  EXPECT_EQ(impatient.refusal(), Refusal::waitEnded);
  EXPECT_EQ(budget.waiting(), 1u) << "a take whose wait ended is out of the line";
  holder.reset();
  EXPECT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout) << "90 are free, not 100";
  small.reset();
  EXPECT_EQ(waiting.get(), 100u);
}

// What comes free goes first to the waiting share that holds least, whatever
// the order the takes asked in: an upload that has only begun is not held
// behind one that has taken much and asks for more.
TEST(DecodeBudget, WhatComesFreeGoesFirstToTheShareHoldingLeast) {
  DecodeBudget budget(100);
  std::optional<DecodeBudget::Share> atWork(budget.open(now()));
  DecodeBudget::Share greedy = budget.open(inLongWhile());
  DecodeBudget::Share beginning = budget.open(inLongWhile());
  ASSERT_EQ(atWork->take(50, 50), 50u);
  ASSERT_EQ(greedy.take(50, 50), 50u);
  auto greedyMore = std::async(std::launch::async, [&] { return greedy.take(10, 50); });
  untilWaiting(budget);
  auto firstTake = std::async(std::launch::async, [&] { return beginning.take(10, 10); });
  while (budget.waiting() < 2) std::this_thread::sleep_for(milliseconds(1));
  atWork->giveBack(10);
  EXPECT_EQ(firstTake.get(), 10u) << "the share holding nothing goes before the one that asked first";
  EXPECT_EQ(greedyMore.wait_for(milliseconds(100)), std::future_status::timeout);
  atWork.reset();
  EXPECT_EQ(greedyMore.get(), 40u);
}

// When every share that holds memory waits for more, the one holding most
// gives way and the others go on once it has given back what it held; while
// one of them is still at work, the others wait for it instead.
TEST(DecodeBudget, WhenAllThatHoldMemoryWaitTheLargestGivesWay) {
  DecodeBudget budget(100);
  std::optional<DecodeBudget::Share> large(budget.open(inLongWhile()));
  DecodeBudget::Share small = budget.open(inLongWhile());
  ASSERT_EQ(large->take(60, 60), 60u);
  ASSERT_EQ(small.take(30, 30), 30u);
  // The large share is at work: the small one waits for it.
  auto smallMore = std::async(std::launch::async, [&] { return small.take(20, 20); });
  untilWaiting(budget);
  EXPECT_EQ(smallMore.wait_for(milliseconds(100)), std::future_status::timeout);
  // Now the large one waits too: it holds most, so it gives way.
  EXPECT_EQ(large->take(20, 20), 0u);
  EXPECT_EQ(large->refusal(), Refusal::gaveWay);
  EXPECT_EQ(smallMore.wait_for(milliseconds(200)), std::future_status::timeout)
      << "the memory comes free when the share that gave way goes";
  large.reset();
  EXPECT_EQ(smallMore.get(), 20u);
  EXPECT_EQ(small.bytes(), 50u);
}

}  // namespace
