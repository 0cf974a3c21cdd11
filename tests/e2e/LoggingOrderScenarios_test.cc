// Events logged from several threads at once keep each thread's order and
// none is lost, while another thread toggles the consent, the collection
// switch and wipes the analytics data: per thread, the stored raw events
// are exactly the events the log-event listener heard of since the last
// wipe, in the order they were logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/measurement/CVNAnalytics.h"
#include "analytics/measurement/GWLAnalytics.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "e2e/E2EHarness.h"
#include "platform/dispatch/Queue.h"

namespace e2e {
namespace {

constexpr int kThreads = 4;
constexpr int kEventsPerThread = 400;
constexpr int kToggles = 24;
constexpr const char* kEventName = "ordered";
constexpr const char* kThreadParameter = "thread";
constexpr const char* kNumberParameter = "n";

// Each thread's event numbers, in the order seen.
using Sequences = std::map<int64_t, std::vector<int64_t>>;

void add(Sequences& sequences, const GWLEvent& event) {
  if (event.name() != kEventName) return;
  const auto thread = event.parameters().find(kThreadParameter);
  const auto number = event.parameters().find(kNumberParameter);
  if (thread == event.parameters().end() || number == event.parameters().end()) return;
  sequences[thread->second.int64Value()].push_back(number->second.int64Value());
}

class LoggingOrderScenarios : public E2ETest {};

TEST_F(LoggingOrderScenarios, ThreadsKeepTheirOrderAndNothingIsLostWhileConsentCollectionAndWipesToggle) {
  Scenario scenario;
  scenario.debugMode = false;  // no upload takes raw events away while the test reads them
  ASSERT_NO_FATAL_FAILURE(start(scenario));

  std::mutex heardMutex;
  Sequences heard;
  const auto token = CVNAnalytics::addLogEventListener([&](const std::shared_ptr<const GWLEvent>& event) {
    std::lock_guard lock(heardMutex);
    add(heard, *event);
  });

  std::atomic<bool> togglesDone{false};
  std::atomic<int64_t> logged{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t, &togglesDone, &logged] {
      // Each thread logs its share, and goes on until the toggles are over,
      // so that events follow the last wipe on every thread.
      int64_t n = 0;
      for (; n < kEventsPerThread || !togglesDone.load(); ++n) {
        CVNAnalytics::logEventWithName(kEventName, GWLRawParameters{{kThreadParameter, GWLValue::initWithInt64(t)},
                                                                    {kNumberParameter, GWLValue::initWithInt64(n)}});
        logged.fetch_add(1);
      }
      for (int64_t tail = n + 100; n < tail; ++n) {
        CVNAnalytics::logEventWithName(kEventName, GWLRawParameters{{kThreadParameter, GWLValue::initWithInt64(t)},
                                                                    {kNumberParameter, GWLValue::initWithInt64(n)}});
      }
    });
  }
  std::thread toggler([&togglesDone, &logged] {
    const platform::Dictionary denied = {{"analytics_storage", std::string("denied")}};
    const platform::Dictionary granted = {{"analytics_storage", std::string("granted")}};
    for (int i = 0; i < kToggles; ++i) {
      // Spread over the loggers' run: one toggle per share of their events.
      while (logged.load() < i * kThreads * kEventsPerThread / kToggles) std::this_thread::yield();
      switch (i % 3) {
        case 0: CVNAnalytics::setConsent(i % 2 ? granted : denied); break;
        case 1: CVNAnalytics::setAnalyticsCollectionEnabled(i % 2 == 0); break;
        default: CVNAnalytics::resetAnalyticsData(); break;
      }
    }
    // Everything on again, then the last wipe: what follows it must all be stored.
    CVNAnalytics::setConsent(granted);
    CVNAnalytics::setAnalyticsCollectionEnabled(true);
    CVNAnalytics::resetAnalyticsData();
    togglesDone = true;
  });
  toggler.join();
  for (auto& logger : loggers) logger.join();
  ASSERT_TRUE(settle());
  CVNAnalytics::removeLogEventListener(token);

  auto engine = std::dynamic_pointer_cast<GWLMeasurement>(GWLMeasurement::sharedInstance());
  ASSERT_TRUE(engine);
  Sequences stored;
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("LoggingOrderScenarios", [&] {
    auto rows = engine->database()->allRawEventsWithError();
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) add(stored, *row->rawEvent());
  });

  std::lock_guard lock(heardMutex);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const std::vector<int64_t>& reported = heard[t];
    const std::vector<int64_t>& rows = stored[t];
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()) &&
                std::adjacent_find(reported.begin(), reported.end()) == reported.end())
        << "the listener heard the thread's events out of order or twice";
    // The stored rows are the events heard since the last wipe: the end of
    // what the listener heard, whole and in order, up to the thread's last event.
    ASSERT_LE(rows.size(), reported.size());
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), reported.end() - static_cast<std::ptrdiff_t>(rows.size())))
        << "stored " << rows.size() << " events from " << rows.front() << " to " << rows.back()
        << "; the listener heard " << reported.size() << " up to " << reported.back();
    EXPECT_GE(rows.size(), 100u) << "the events logged after the last wipe";
  }
}

// From the app's call to the committed row, an event passes from one thread
// to another exactly twice: onto GWLAnalyticsQueue, then onto the worker
// queue. Nothing waits for another thread, and no other queue is given a
// block per event.
TEST_F(LoggingOrderScenarios, AnEventIsHandedOnlyToTheEntryQueueAndThenTheWorkerQueue) {
  Scenario scenario;
  scenario.debugMode = false;
  ASSERT_NO_FATAL_FAILURE(start(scenario));
  ASSERT_TRUE(settle());
  auto engine = std::dynamic_pointer_cast<GWLMeasurement>(GWLMeasurement::sharedInstance());
  ASSERT_TRUE(engine);
  const auto entryQueue = GWLAnalytics::sharedInstance()->queue();
  const auto worker = engine->scheduler()->workerQueue();
  constexpr uint64_t kEvents = 100;

  std::map<std::string, platform::HandOffCounter::Counts> counts;
  {
    platform::HandOffCounter counter;
    for (uint64_t i = 0; i < kEvents; ++i) {
      CVNAnalytics::logEventWithName("handed_on", GWLRawParameters{{"n", GWLValue::initWithInt64(static_cast<int64_t>(i))}});
    }
    platform::settleQueues({entryQueue, worker});  // the test's own waits: flushes, no posts
    counts = counter.byLabel();
  }
  EXPECT_EQ(counts[entryQueue->label()].posted, kEvents);
  EXPECT_EQ(counts[worker->label()].posted, kEvents);
  // Work that falls due now and then (the identity's refresh, at most once a
  // second; the settings' file write it may cause) may come up once while the
  // events are written, but no other queue is given anything per event.
  for (const auto& [label, each] : counts) {
    if (label == entryQueue->label() || label == worker->label()) continue;
    EXPECT_LE(each.total(), 2u) << label << " was given " << each.posted << " blocks and waited for "
                                << each.waited << " times";
  }
}

}  // namespace
}  // namespace e2e
