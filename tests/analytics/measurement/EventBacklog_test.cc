#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "analytics/measurement/GWLEventBacklog.h"

namespace {

using Ticket = GWLEventBacklog::Ticket;

// Below the bound a call is taken at once; at the bound it waits, and is
// taken when the worker gives a place back within the wait, else counted lost.
TEST(EventBacklog, BoundsTheWaitingEventsWaitsBrieflyAndCountsWhatItRefuses) {
  auto backlog = GWLEventBacklog::create({3, 0.05, 1000});
  std::vector<Ticket> held;
  for (int i = 0; i < 3; ++i) {
    auto ticket = backlog->admit();
    ASSERT_TRUE(ticket);
    held.push_back(std::move(*ticket));
  }
  EXPECT_EQ(backlog->waiting(), 3);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(backlog->admit()) << "full, and nothing given back within the wait";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40)) << "it waited";
  EXPECT_FALSE(backlog->admit());
  EXPECT_EQ(backlog->takeLost(), 2);
  EXPECT_EQ(backlog->takeLost(), 0) << "handed out once";

  // A place given back while a caller waits lets it in.
  auto late = GWLEventBacklog::create({1, 5, 1000});
  auto first = late->admit();
  ASSERT_TRUE(first);
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    *first = Ticket();
  });
  EXPECT_TRUE(late->admit()) << "let in once the place came back, long before the wait ended";
  giver.join();
  EXPECT_EQ(late->takeLost(), 0);

  // The library's own events are never refused, even past the bound, and count.
  Ticket own = backlog->admitAlways();
  EXPECT_EQ(backlog->waiting(), 4);
  EXPECT_EQ(backlog->peak(), 4);
  held.clear();
  EXPECT_EQ(backlog->waiting(), 1);
}

// Memory is given back once a burst of at least `trimAfter` events drained,
// once per burst; a small one leaves it alone.
TEST(EventBacklog, GivesMemoryBackOnceALargeBurstDrained) {
  auto backlog = GWLEventBacklog::create({100, 0.01, 10});
  int trims = 0;
  backlog->setTrimForTesting([&] { ++trims; });
  {
    std::vector<Ticket> burst;
    for (int i = 0; i < 5; ++i) burst.push_back(*backlog->admit());
  }
  EXPECT_EQ(trims, 0) << "a small burst";
  {
    std::vector<Ticket> burst;
    for (int i = 0; i < 20; ++i) burst.push_back(*backlog->admit());
    burst.resize(1);
    EXPECT_EQ(trims, 0) << "not drained yet";
  }
  EXPECT_EQ(trims, 1);
  EXPECT_EQ(backlog->waiting(), 0);
  { Ticket one = *backlog->admit(); }
  EXPECT_EQ(trims, 1) << "nothing new to give back";
}

}  // namespace
