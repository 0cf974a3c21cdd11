// Bundling and sampling tests: a started engine over a real database, with
// scripted sampling draws, an audience evaluator that records what it is
// asked, and helpers that store metadata and raw events the way the write
// pipeline leaves them and read the upload queue back.
#pragma once

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MeasurementTestEngine.h"
#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/config/GWLInstalledHook.h"
#include "analytics/foundation/core/GWLDataAdditions.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLEventAggregates.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/bundling/GWLBundler.h"
#include "analytics/measurement/sampling/GWLEventSampler.h"
#include "analytics/wire/GWLPBAudienceLeafFilterResult.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventConfig.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "analytics/wire/GWLPBUserAttribute.h"
#include "platform/util/Random.h"

namespace measurement_test {

// Draws in the order scripted. With a power-of-two rate r, a draw d gives
// d % r: 0 keeps the event, 1 drops it. An unscripted draw fails the test.
class ScriptedRandom : public platform::Random {
 public:
  // Replaces any draws still waiting with the new script.
  void script(std::vector<uint64_t> draws) {
    std::lock_guard lock(mutex_);
    draws_.assign(draws.begin(), draws.end());
  }
  // Every call counts as taken; an unscripted one fails the test and answers 0, which keeps the
  // event at any power-of-two rate.
  uint64_t nextUInt64() override {
    std::lock_guard lock(mutex_);
    ++taken_;
    if (draws_.empty()) {
      ADD_FAILURE() << "a sampling draw that was not scripted";
      return 0;
    }
    const uint64_t draw = draws_.front();
    draws_.pop_front();
    return draw;
  }
  int taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  // Guards draws_ and taken_ between the test thread, which scripts and reads them, and the worker
  // queue, which draws.
  std::mutex mutex_;
  std::deque<uint64_t> draws_;
  int taken_ = 0;
};

// Counts what bundling asks of the audiences; each bundle gets one result.
class RecordingAudience : public GWLAudienceEvaluating {
 public:
  // Records the event name in order of asking and always reports the filters as evaluated.
  bool evaluateFiltersForEvent(const std::shared_ptr<GWLEvent>& event, const std::shared_ptr<GWLEventAggregates>&,
                               const std::shared_ptr<GWLAudienceTimestampsCache>&) override {
    std::lock_guard lock(mutex);
    eventNames.push_back(event->name());
    return true;
  }
  // Counts each user property evaluation and always succeeds.
  bool evaluateFiltersForNanoUserProperty(const std::shared_ptr<GWLPBUserAttribute>&,
                                          const std::shared_ptr<GWLAudienceTimestampsCache>&,
                                          std::optional<double>) override {
    std::lock_guard lock(mutex);
    ++propertyEvaluations;
    return true;
  }
  // Builds a fresh result with audience ID 7 on every call; it touches no recorded state, so it
  // takes no lock.
  std::optional<LeafResults> resultsForBundling() override {
    auto result = GWLPBAudienceLeafFilterResult::initWithMessageInfo();
    result->setAudienceId(7);
    return LeafResults{result};
  }
  bool clearEvaluationResultsForSessionScopedFilters() override {
    std::lock_guard lock(mutex);
    ++sessionClears;
    return true;
  }
  // Records how many definitions came in and answers audienceUpdatesSucceed, which a test can set
  // to false.
  bool updateAudiences(const Audiences& audiences) override {
    std::lock_guard lock(mutex);
    audienceUpdates.push_back(audiences.size());
    return audienceUpdatesSucceed;
  }

  // Held by the methods above while they record and by tests while they read the fields below.
  std::mutex mutex;
  std::vector<std::string> eventNames;
  int propertyEvaluations = 0;
  int sessionClears = 0;
  // The number of definitions of each update.
  std::vector<size_t> audienceUpdates;
  bool audienceUpdatesSucceed = true;
};

class RecordingAudienceMaker : public GWLAudienceEvaluatorMaker {
 public:
  // Answers the same audience for any database, so the test reads exactly what the engine asked of
  // it.
  std::shared_ptr<GWLAudienceEvaluating> audienceWithDatabase(const std::shared_ptr<GWLDatabase>&) override {
    return audience;
  }
  std::shared_ptr<RecordingAudience> audience = std::make_shared<RecordingAudience>();
};

// Experiments in force: the IDs the bundles carry.
class StaticExperimentsClient : public GWLExperimentsClient {
 public:
  // No snapshot is activated and no flag has a value, so the only thing these clients add is their
  // experiment IDs.
  bool activateLatestSnapshot(platform::Error*) override { return false; }
  std::optional<platform::Object> experimentFlag(const std::string&) const override { return std::nullopt; }
};
class StaticExperimentsManager : public GWLExperimentsManaging {
 public:
  std::shared_ptr<GWLExperimentsClient> registerSDKProperty(const std::string&, int64_t,
                                                            std::weak_ptr<GWLExperimentsObserver>) override {
    return std::make_shared<StaticExperimentsClient>();
  }
  // These two IDs are the experiment IDs the manager reports.
  std::vector<int32_t> experimentIDs() override { return {5, 11}; }
  void reset() override {}
};

// How the configuration in force treats one event name.
struct EventSetting {
  std::string name;
  // When unset, configure leaves the sampling rate out of the event's configuration.
  std::optional<int32_t> samplingRate;
  bool blocked = false;
  bool conversion = false;
};

class BundlingTest : public EngineTest {
 public:
  static constexpr const char* kAppID = "1:123:ios:abc";
  // 2026-01-05 10:59:00 UTC.
  static constexpr double kT0 = 1767610740;

 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Moves the clock by the difference, so the time is kT0 + 600 whatever it was before.
    clock_->advance(kT0 + 600 - clock_->now());
    // The audience hook, the experiments manager and samplingRandom are all set before makeEngine
    // builds the engine.
    GWLInstalledHook<GWLAudienceEvaluatorMaker>::install(audienceMaker_);
    experiments = std::make_shared<StaticExperimentsManager>();
    // The engine's sampling draws come from the scripted source, so tests choose which sampled
    // events are kept.
    samplingRandom = random_;
    makeEngine();
    // Work queued at start-up is drained, and its reports are taken, before any test stores
    // anything.
    drain();
    ASSERT_NE(engine->database(), nullptr);
    reports();
  }

  void TearDown() override {
    EngineTest::TearDown();
    // The hook is reset after the engine's teardown, so it does not outlive this test.
    GWLInstalledHook<GWLAudienceEvaluatorMaker>::resetForTesting();
  }

 public:
  std::shared_ptr<GWLDatabase> database() { return engine->database(); }
  RecordingAudience& audience() { return *audienceMaker_->audience; }

  // Runs `block` on the worker queue (the database's) and answers its result.
  template <class F>
  auto onWorkerQueue(F block) -> decltype(block()) {
    // An optional holds the result, so its type need not be default-constructible; it is read once
    // onWorker returns.
    std::optional<decltype(block())> result;
    onWorker([&] { result.emplace(block()); });
    return std::move(*result);
  }

  // Settings and event configurations in force (configuration version 3).
  void configure(const std::map<std::string, std::string>& settings, const std::vector<EventSetting>& events = {}) {
    // Each call builds a whole new configuration, so an event left out of events has no settings.
    auto config = GWLPBMeasurementConfig::initWithMessageInfo();
    config->setAppId(kAppID);
    config->setVersion(3);
    std::vector<std::shared_ptr<GWLPBEventConfig>> entries;
    for (const EventSetting& setting : events) {
      auto entry = GWLPBEventConfig::initWithMessageInfo();
      entry->setEventName(setting.name);
      if (setting.samplingRate) entry->setSamplingRate(*setting.samplingRate);
      if (setting.blocked) entry->setBlocklisted(true);
      if (setting.conversion) entry->setCustomConversion(true);
      entries.push_back(entry);
    }
    config->setEventConfig(entries);
    // The event configuration is updated before the cached settings are replaced, both on the
    // worker queue.
    onWorker([&] {
      EXPECT_TRUE(engine->engineRemoteConfig()->updateMeasurementConfig(config));
      engine->engineRemoteConfig()->replaceCachedValues(settings);
    });
  }

  // Stores a metadata bundle (app ID and platform, then `change`); answers its fingerprint.
  int64_t storeMetadata(const std::function<void(GWLPBMeasurementBundle&)>& change = {}) {
    // Every bundle starts with protocol version 1, platform "ios" and kAppID, and change can
    // overwrite them.
    auto metadata = GWLPBMeasurementBundle::initWithMessageInfo();
    metadata->setProtocolVersion(1);
    metadata->setPlatform("ios");
    metadata->setAppId(kAppID);
    if (change) change(*metadata);
    EXPECT_TRUE(onWorkerQueue([&] { return database()->insertIfNotExistsRawEventMetadata(*metadata); }));
    auto bytes = metadata->protoBuffer();
    // The fingerprint is the 64-bit MD5 value of the serialized metadata, reinterpreted as a
    // signed int64_t, so it can be negative.
    return static_cast<int64_t>(gwl_64LSBMD5(*bytes));
  }

  static std::shared_ptr<GWLEvent> event(const std::string& name, double timestamp,
                                         const platform::Dictionary& parameters = {},
                                         const std::string& origin = "app") {
    // Events are built with default value limits; a null result fails the test and is still
    // returned.
    auto made = GWLEvent::initWithOrigin(origin, false, name, timestamp, 0, parameters, GWLValueLimits{});
    EXPECT_NE(made, nullptr) << name;
    return made;
  }

  void store(const std::shared_ptr<GWLEvent>& event, int64_t fingerprint) {
    // The real-time flag stored with the row is the event's own.
    EXPECT_TRUE(onWorkerQueue([&] { return database()->insertRawEvent(event, fingerprint, event->isRealtime()); }));
  }
  void store(const std::string& name, double timestamp, int64_t fingerprint,
             const platform::Dictionary& parameters = {}) {
    store(event(name, timestamp, parameters), fingerprint);
  }

  // Runs onQueue and then one pass of the bundler on the worker queue, answering what
  // bundleRawEvents answered.
  bool bundle() {
    return onWorkerQueue([&] {
      onQueue();
      return engine->bundler()->bundleRawEvents();
    });
  }
  // Bundles until nothing is left; answers how many passes consumed raw events.
  int bundleAll() {
    // Stops at the first pass that answers false, which is not counted.
    int passes = 0;
    while (bundle()) ++passes;
    return passes;
  }

  std::vector<std::shared_ptr<GWLPBMeasurementBundle>> queued() {
    return onWorkerQueue([&] {
      std::vector<std::shared_ptr<GWLPBMeasurementBundle>> bundles;
      // Reads up to 1000 bundles with no practical size limit; a failed query fails the test and
      // yields no bundles.
      auto found = database()->queryBundlesWithCountLimit(1000, std::numeric_limits<int32_t>::max());
      EXPECT_TRUE(found.has_value());
      for (const auto& queuedBundle : found.value_or(std::vector<GWLQueuedBundle>{})) {
        bundles.push_back(queuedBundle.bundle);
      }
      return bundles;
    });
  }

  int64_t rawEventCount() {
    return onWorkerQueue([&] { return database()->allRawEventsWithError()->size(); });
  }

  std::shared_ptr<GWLEventAggregates> aggregates(const std::string& name) {
    return onWorkerQueue([&] { return database()->eventAggregatesWithName(name); });
  }

  static std::vector<std::string> names(const GWLPBMeasurementBundle& bundle) {
    std::vector<std::string> result;
    // An event with no name is listed as "".
    for (const auto& event : bundle.events()) result.push_back(event->name().value_or(""));
    return result;
  }

  // The event names of each bundle.
  static std::vector<std::vector<std::string>> groups(
      const std::vector<std::shared_ptr<GWLPBMeasurementBundle>>& bundles) {
    std::vector<std::vector<std::string>> result;
    for (const auto& bundle : bundles) result.push_back(names(*bundle));
    return result;
  }
  static std::shared_ptr<GWLPBEventParam> param(const GWLPBEvent& event, const std::string& name) {
    // The first parameter with that name wins; nullptr when there is none.
    for (const auto& param : event.params()) {
      if (param->name() == name) return param;
    }
    return nullptr;
  }
  // Answers nullopt when the event has no parameter of that name.
  static std::optional<int64_t> intParam(const GWLPBEvent& event, const std::string& name) {
    auto found = param(event, name);
    if (!found) return std::nullopt;
    return found->intValue();
  }
  static int paramCount(const GWLPBEvent& event, const std::string& name) {
    int count = 0;
    // Counts every parameter with that name, so repeated names show up.
    for (const auto& param : event.params()) count += param->name() == name ? 1 : 0;
    return count;
  }
  static std::shared_ptr<GWLPBUserAttribute> property(const GWLPBMeasurementBundle& bundle, const std::string& name) {
    // The first property with that name wins; nullptr when there is none.
    for (const auto& attribute : bundle.userAttributes()) {
      if (attribute->name() == name) return attribute;
    }
    return nullptr;
  }

  // The codes of the printed reports since the last call.
  std::vector<int64_t> printedCodes() { return codes(); }
  // True when code is among the codes that codes() answers.
  bool printed(int64_t code) {
    auto all = codes();
    return std::find(all.begin(), all.end(), code) != all.end();
  }

  std::shared_ptr<RecordingAudienceMaker> audienceMaker_ = std::make_shared<RecordingAudienceMaker>();
  // The same object is given to the engine as samplingRandom in SetUp.
  std::shared_ptr<ScriptedRandom> random_ = std::make_shared<ScriptedRandom>();
};

}  // namespace measurement_test
