#include "tools/collection_service/DecodeBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = DecodeBudget::Clock;
using Refusal = DecodeBudget::Refusal;
using std::chrono::milliseconds;

Clock::time_point now() { return Clock::now(); }
Clock::time_point inLongWhile() { return Clock::now() + std::chrono::seconds(60); }

// Waits until `budget` has `count` reservations in its line.
void untilWaiting(const DecodeBudget& budget, size_t count = 1) {
  while (budget.waiting() < count) std::this_thread::sleep_for(milliseconds(1));
}

// A reservation is granted once every one asked for before it has been, and
// its whole fits: a small one that would fit beside what is held waits behind
// a large one that does not, and both go as soon as they fit, in turn.
TEST(DecodeBudget, ReservationsAreGrantedInTheOrderAskedNoLaterOnePassing) {
  DecodeBudget budget(100);
  std::optional<DecodeBudget::Share> holder(budget.open(now()));
  ASSERT_TRUE(holder->reserve(60));
  DecodeBudget::Share large = budget.open(inLongWhile());
  auto largeGranted = std::async(std::launch::async, [&] { return large.reserve(80); });
  untilWaiting(budget);
  DecodeBudget::Share small = budget.open(inLongWhile());
  auto smallGranted = std::async(std::launch::async, [&] { return small.reserve(10); });
  untilWaiting(budget, 2);
  EXPECT_EQ(smallGranted.wait_for(milliseconds(100)), std::future_status::timeout)
      << "40 are free, but a reservation asked for before it waits";
  holder.reset();
  EXPECT_TRUE(largeGranted.get());
  EXPECT_TRUE(smallGranted.get()) << "80 and 10 fit together once the holder has gone";
  EXPECT_EQ(budget.used(), 90u);
}

// However many newcomers keep asking for what would fit, a large reservation
// that waits is granted as soon as enough of what was held before it comes
// free: nothing granted after it asked stands in its way.
TEST(DecodeBudget, ALargeReservationIsNeverStarvedByNewcomers) {
  DecodeBudget budget(100);
  std::optional<DecodeBudget::Share> holder(budget.open(now()));
  ASSERT_TRUE(holder->reserve(50));
  DecodeBudget::Share large = budget.open(inLongWhile());
  auto largeGranted = std::async(std::launch::async, [&] { return large.reserve(100); });
  untilWaiting(budget);
  std::atomic<bool> stop{false};
  std::atomic<int> granted{0};
  std::vector<std::thread> newcomers;
  for (int i = 0; i < 8; ++i) {
    newcomers.emplace_back([&] {
      while (!stop) {
        DecodeBudget::Share share = budget.open(now() + milliseconds(20));
        if (share.reserve(5)) ++granted;
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(granted, 0) << "none of the newcomers passes the large reservation";
  holder.reset();
  EXPECT_TRUE(largeGranted.get());
  stop = true;
  for (auto& newcomer : newcomers) newcomer.join();
}

// A reservation of more than the whole budget can never be granted: refused
// at once, whether the budget is empty or others hold and wait. One whose
// deadline passes leaves the line, and the one behind it goes if it fits.
TEST(DecodeBudget, WhatCanNeverFitIsRefusedAtOnceAndAWaitThatEndsLeavesTheLine) {
  DecodeBudget budget(100);
  DecodeBudget::Share alone = budget.open(inLongWhile());
  EXPECT_FALSE(alone.reserve(101));
  EXPECT_EQ(alone.refusal(), Refusal::tooLarge);
  std::optional<DecodeBudget::Share> holder(budget.open(now()));
  ASSERT_TRUE(holder->reserve(70));
  // Long enough to be still waiting when the next one joins the line, on a
  // loaded machine under a sanitizer (a wait that ended before its thread
  // joined would never be seen waiting).
  DecodeBudget::Share impatient = budget.open(now() + milliseconds(3000));
  DecodeBudget::Share patient = budget.open(inLongWhile());
  auto impatientGranted = std::async(std::launch::async, [&] { return impatient.reserve(50); });
  untilWaiting(budget);
  auto patientGranted = std::async(std::launch::async, [&] { return patient.reserve(30); });
  untilWaiting(budget, 2);
  const auto asked = Clock::now();
  EXPECT_FALSE(alone.reserve(101)) << "at once, with others holding and waiting";
  EXPECT_EQ(alone.refusal(), Refusal::tooLarge);
  EXPECT_LT(Clock::now() - asked, milliseconds(50));
  EXPECT_FALSE(impatientGranted.get());
  EXPECT_EQ(impatient.refusal(), Refusal::waitEnded);
  EXPECT_TRUE(patientGranted.get()) << "30 fit once the one before it has left the line";
  EXPECT_EQ(budget.used(), 100u);
}

// The work takes from its reservation without waiting; past it, only what is
// free while no reservation waits (noRoom otherwise). Giving back returns
// memory to the share; release hands what the rest will not need to the line.
TEST(DecodeBudget, TheWorkTakesFromItsReservationAndPastItNeverBeforeTheLine) {
  DecodeBudget budget(100);
  DecodeBudget::Share work = budget.open(inLongWhile());
  ASSERT_TRUE(work.reserve(40));
  EXPECT_EQ(work.take(10, 30), 30u);
  EXPECT_EQ(work.take(5, 30), 10u) << "the rest of the reservation, at least the least asked";
  EXPECT_EQ(work.take(20, 20), 20u) << "past the reservation: free, and nobody waits";
  EXPECT_EQ(work.bytes(), 60u);
  work.giveBack(50);
  EXPECT_EQ(work.take(50, 50), 50u) << "what was given back serves the work again";
  DecodeBudget::Share waiting = budget.open(inLongWhile());
  auto granted = std::async(std::launch::async, [&] { return waiting.reserve(60); });
  untilWaiting(budget);
  EXPECT_EQ(work.take(10, 10), 0u) << "40 are free, but a reservation waits for them";
  EXPECT_EQ(work.refusal(), Refusal::noRoom);
  EXPECT_EQ(granted.wait_for(milliseconds(50)), std::future_status::timeout);
  work.giveBack(30);
  work.release(5);  // uses 30, keeps 5 more for its rest: 25 go back
  EXPECT_TRUE(granted.get());
  EXPECT_EQ(work.bytes(), 35u);
  EXPECT_EQ(budget.used(), 95u);
  { DecodeBudget::Share gone = std::move(work); }
  EXPECT_EQ(budget.used(), 60u) << "a share gives back all it holds when it goes";
}

// A share that keeps its turn stays first in the line: it looks at its
// work with a little memory, and then asks for the rest, granted as soon as
// it fits, before anyone who came after it; or it ends its turn (or goes),
// and the line goes on.
TEST(DecodeBudget, AShareThatKeepsItsTurnAsksForTheRestBeforeThoseBehindIt) {
  DecodeBudget budget(100);
  std::optional<DecodeBudget::Share> holder(budget.open(now()));
  ASSERT_TRUE(holder->reserve(50));
  DecodeBudget::Share looking = budget.open(inLongWhile());
  ASSERT_TRUE(looking.reserve(10, true));
  DecodeBudget::Share behind = budget.open(inLongWhile());
  auto behindGranted = std::async(std::launch::async, [&] { return behind.reserve(5); });
  untilWaiting(budget);
  EXPECT_EQ(behindGranted.wait_for(milliseconds(100)), std::future_status::timeout)
      << "40 are free, but the share first in line keeps its turn";
  EXPECT_EQ(looking.take(20, 20), 20u) << "past its reservation: free, and nobody waits before it";
  auto rest = std::async(std::launch::async, [&] { return looking.reserve(40); });
  EXPECT_EQ(rest.wait_for(milliseconds(100)), std::future_status::timeout) << "20 are free, not 40";
  holder.reset();
  EXPECT_TRUE(rest.get());
  EXPECT_EQ(looking.bytes(), 60u) << "20 taken, 40 more reserved";
  EXPECT_TRUE(behindGranted.get()) << "granted once the turn ended";
  DecodeBudget::Share refused = budget.open(inLongWhile());
  ASSERT_TRUE(refused.reserve(5, true));
  DecodeBudget::Share next = budget.open(inLongWhile());
  auto nextGranted = std::async(std::launch::async, [&] { return next.reserve(5); });
  untilWaiting(budget);
  refused.endTurn();
  EXPECT_TRUE(nextGranted.get());
}

// A share that holds memory and asks for more goes before the shares that
// hold none, which are granted only what leaves the room kept for it: so
// uploads holding their bodies never wait for each other in a circle.
TEST(DecodeBudget, AShareHoldingMemoryAsksBeforeThoseHoldingNoneWithinTheRoomKept) {
  DecodeBudget budget(100, 30);
  DecodeBudget::Share alone = budget.open(inLongWhile());
  EXPECT_FALSE(alone.reserve(71)) << "more than the budget less the room, holding nothing: never";
  EXPECT_EQ(alone.refusal(), DecodeBudget::Refusal::tooLarge);
  DecodeBudget::Share body = budget.open(inLongWhile());
  ASSERT_TRUE(body.reserve(60));
  ASSERT_EQ(body.take(60, 60), 60u);
  DecodeBudget::Share newcomer = budget.open(inLongWhile());
  auto newcomerGranted = std::async(std::launch::async, [&] { return newcomer.reserve(20); });
  untilWaiting(budget);
  EXPECT_EQ(newcomerGranted.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "40 are free, but only 10 beside the room kept";
  ASSERT_TRUE(body.reserve(30)) << "the share holding memory goes first, into the room";
  EXPECT_EQ(budget.used(), 90u);
  EXPECT_EQ(newcomerGranted.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  { DecodeBudget::Share gone = std::move(body); }
  EXPECT_TRUE(newcomerGranted.get());
  EXPECT_EQ(budget.used(), 20u);
}

// Many shares reserving at once, of any size up to the whole budget, and
// taking and giving back as they work: each is granted, and the shares never
// hold more than the budget together.
TEST(DecodeBudget, ManyAtOnceAreAllGrantedAndNeverPassTheBudget) {
  DecodeBudget budget(1000);
  std::atomic<bool> overBudget{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i));
      for (int round = 0; round < 50; ++round) {
        DecodeBudget::Share share = budget.open(inLongWhile());
        const size_t size = 1 + random() % 1000;
        if (!share.reserve(size)) {
          ++refused;
          continue;
        }
        EXPECT_EQ(share.take(1, size), size);
        if (budget.used() > budget.total()) overBudget = true;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        share.giveBack(size);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overBudget);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
