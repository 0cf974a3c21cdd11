#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "EntryClassTestSupport.h"
#include "analytics/foundation/values/GWLErrorEvents.h"
#include "analytics/foundation/values/GWLEventParameters.h"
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

// The library's tickets are counted but take none of the app's room: many
// of them out (the writer's error events past the day's limit, one for each
// event it writes) leave the app's calls taken at once.
TEST(EventBacklog, LibraryTicketsLeaveTheAppsRoomAlone) {
  auto backlog = GWLEventBacklog::create({2, 5, 1000});
  std::vector<Ticket> held;
  for (int i = 0; i < 100; ++i) held.push_back(backlog->admitAlways());
  for (int i = 0; i < 2; ++i) held.push_back(*backlog->admit());
  EXPECT_EQ(backlog->waits(), 0);
  EXPECT_EQ(backlog->waiting(), 102);
  EXPECT_EQ(backlog->appWaiting(), 2);
  held.erase(held.begin(), held.begin() + 100);
  EXPECT_EQ(backlog->appWaiting(), 2) << "giving back the library's tickets frees none of the app's";
  held.clear();
  EXPECT_EQ(backlog->waiting(), 0);
  EXPECT_EQ(backlog->appWaiting(), 0);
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

// A caller waiting at the bound is let in once a sixteenth of the bound is
// free, not at the first place given back; should the worker give places
// back slowly, it takes any room there is after its patience.
TEST(EventBacklog, WakesAWaitingCallerWhenRoomIsWorthTaking) {
  struct Case {
    const char* what;
    double patience;
    int givenBack;  // places given back while the caller waits
    bool letInEarly;  // long before its patience ends
  };
  for (const Case& c : {Case{"one place: it holds out", 30, 1, false},
                        Case{"a sixteenth of the bound", 30, 2, true},
                        Case{"one place and a short patience", 0.02, 1, true}}) {
    SCOPED_TRACE(c.what);
    auto backlog = GWLEventBacklog::create({32, 60, 1000, c.patience});
    ASSERT_EQ(backlog->resumeAt(), 30);
    std::vector<Ticket> held;
    for (int i = 0; i < 32; ++i) held.push_back(*backlog->admit());
    auto caller = std::async(std::launch::async, [&] { return backlog->admit().has_value(); });
    while (backlog->waits() == 0) std::this_thread::yield();
    held.resize(held.size() - static_cast<size_t>(c.givenBack));
    const auto answered = caller.wait_for(std::chrono::seconds(c.letInEarly ? 10 : 0) + std::chrono::milliseconds(200));
    if (c.letInEarly) {
      ASSERT_EQ(answered, std::future_status::ready);
      EXPECT_TRUE(caller.get());
    } else {
      EXPECT_EQ(answered, std::future_status::timeout) << "woken for a single place";
      held.pop_back();  // the sixteenth: now it is let in
      EXPECT_TRUE(caller.get());
    }
    EXPECT_EQ(backlog->takeLost(), 0);
  }
}

using EntryBacklogTest = measurement_test::EntryClassTest;

// With the bound reached and held, every event the library logs itself, from
// any thread or queue and by any of its calls, is taken at once and none is
// lost; the app's own call alone waits, and is refused when no room comes.
TEST_F(EntryBacklogTest, OnlyTheAppsOwnCallsWaitAtTheBound) {
  auto backlog = GWLEventBacklog::create({2, 0.05, 1000});
  auto analytics = make(with([&](Setup& setup) { setup.eventBacklog = backlog; }));
  start();
  std::vector<Ticket> held;
  for (int i = 0; i < 2; ++i) held.push_back(*backlog->admit());

  auto libraryCalls = [&] {
    analytics->logInternalEventWithOrigin("auto", "_s", GWLRawParameters{});
    analytics->logInternalEventWithOrigin("auto", "_e", 1.0, std::nullopt);
    analytics->logEventWithOrigin("fcm", false, "_nr", std::optional<GWLRawParameters>());
    analytics->logEventWithOrigin("auto", false, "_ab", GWLRawParameters{}, 2.0, false, false);
    analytics->logInternalEventConvertingAdEventID("gw", "_xa", std::nullopt);
    GWLLogErrorEvent(kGWLEventErrorPublicEventLimitReached);  // as the writer does past the day's limit
  };
  libraryCalls();
  std::thread(libraryCalls).join();
  analytics->queue()->sync(libraryCalls);
  settle();
  EXPECT_EQ(backlog->waits(), 0) << "no event of the library's waited";
  EXPECT_EQ(backlog->takeLost(), 0) << "none was refused";
  std::map<std::string, int> seen;
  for (const auto& event : engine_->events()) ++seen[event.name];
  EXPECT_EQ(seen, (std::map<std::string, int>{{"_s", 3}, {"_e", 3}, {"_nr", 3}, {"_ab", 3}, {"_xa", 3}, {"_err", 3}}));

  // The app's call at the bound waits, and nothing being given back, is lost.
  analytics->logEventWithName("sheet_edited", std::nullopt);
  EXPECT_EQ(backlog->waits(), 1);
  EXPECT_EQ(backlog->takeLost(), 1);
  held.clear();
  analytics->logEventWithName("sheet_edited", std::nullopt);
  settle();
  EXPECT_EQ(backlog->waits(), 1) << "room again: taken at once";
  EXPECT_EQ(engine_->events().back().name, "sheet_edited");
}

TEST_F(EntryBacklogTest, AnAppsCallTheLibraryAnswersWithItsOwnEventIsHeldToTheBound) {
  // A flood of invalid names or screen views from the app becomes the
  // library's events, which never wait: the app's call waits for them.
  auto backlog = GWLEventBacklog::create({2, 0.05, 1000});
  auto analytics = make(with([&](Setup& setup) { setup.eventBacklog = backlog; }));
  start();
  std::vector<Ticket> held;
  for (int i = 0; i < 2; ++i) held.push_back(backlog->admitAlways());  // the library's, filling the whole bound

  analytics->logEventWithName("1_invalid", std::nullopt);
  analytics->logEventWithName("screen_view", GWLRawParameters{});
  EXPECT_EQ(backlog->waits(), 2);
  EXPECT_EQ(backlog->takeLost(), 2);
  settle();
  for (const auto& event : engine_->events()) EXPECT_NE(event.name, "_err") << "the refused call logged nothing";

  held.clear();
  analytics->logEventWithName("1_invalid", std::nullopt);
  settle();
  EXPECT_EQ(backlog->waits(), 2) << "room again: taken at once";
  ASSERT_FALSE(engine_->events().empty());
  EXPECT_EQ(engine_->events().back().name, "_err");
}

}  // namespace
