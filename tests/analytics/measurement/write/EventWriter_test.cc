// The write stage made on its own, with a database, settings and a
// configuration of the test's in its state in force, and a double of its
// peers the upload schedule and the consent stamping: what an
// event is stored with, what ends it before it is stored, and what an
// internal event takes on its way.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/foundation/config/GWLConditionalUserPropertyControlling.h"
#include "analytics/foundation/config/GWLEventEditingRuntime.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLPurchaseHooks.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/DatabaseTestSupport.h"
#include "analytics/foundation/storage/GWLDailyCounts.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/state/GWLConsentStamping.h"
#include "analytics/measurement/state/GWLUploadScheduling.h"
#include "analytics/measurement/write/GWLEventWriter.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "platform/dispatch/Queue.h"

namespace {

constexpr const char* kWriterAppID = "1:123:ios:abc";
constexpr int64_t kLibraryVersion = 120400;

// The writer's peers: a stamping whose identity names the app, and the other
// steps recorded, with the event listeners the writer is handed.
class RecordedEngine : public GWLUploadScheduling, public GWLConsentStamping {
 public:
  void updateSchedule() override { add("schedule"); }
  void uploadData() override { add("upload"); }
  void uploadDataOrRegisterAlarm() override { add("upload or alarm"); }
  void fetchRemoteConfig() override { add("fetch"); }

  void updateIdentifiers() override { add("identifiers"); }
  void stampRawEventMetadata(GWLPBMeasurementBundle& bundle, bool /*hasUserID*/,
                             const std::shared_ptr<const GWLConsentSnapshot>& /*consent*/) override {
    bundle.setAppId(kWriterAppID);
  }
  bool stampQueuedBundles(std::vector<GWLQueuedBundle>&, const GWLRemoteConfig&) override { return true; }
  void applyDataControls(GWLPBMeasurementBundle&, const std::vector<std::string>&) override {}
  bool areBundlesCompatible(const GWLPBMeasurementBundle&, const GWLPBMeasurementBundle&) const override {
    return true;
  }

  void add(std::string step) { steps.push_back(std::move(step)); }
  std::vector<std::string> take() { return std::exchange(steps, {}); }

 private:
  std::vector<std::string> steps;
};

// An editing program that renames every event it is given.
class RenamingEditing : public GWLEventEditingRuntime {
 public:
  void setModuleCreator(ModuleCreator, const std::string&) override {}
  bool loadProgram(const std::shared_ptr<GWLPBProgram>&, platform::Error*) override { return true; }
  bool handleEvent(const GWLEditableEvent& event, platform::Error*) override {
    output = event;
    output.name = "edited_" + event.name;
    return true;
  }
  bool hasEdits() const override { return true; }
  bool hasCreatedEvents() const override { return false; }
  GWLEditableEvent outputEvent() const override { return output; }
  std::vector<GWLEditableEvent> eventsToLog() const override { return {}; }

 private:
  GWLEditableEvent output;
};

// Conditional user properties that trigger one event after each event they see.
class TriggeringProperties : public GWLConditionalUserPropertyControlling {
 public:
  std::optional<Events> processEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event) override {
    if (event->name() == "_cupt") return Events{};
    return Events{GWLEvent::initWithOrigin("auto", false, "_cupt", event->timestamp(), 0, GWLRawParameters{},
                                           GWLValueLimits{})};
  }
};

class EventWriterTest : public database_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(open());
    // The state in force: collection on, the test's database and configuration.
    state_->setEnabled(true);
    onWorker([&] {
      onQueue();
      state_->publish([&](GWLStateInForce::Snapshot& snapshot) {
        snapshot.database = database_;
        snapshot.engineConfig = remoteConfig_;
      });
    });
    writer_ = makeWriter({});
    ASSERT_TRUE(writer_);
  }

  std::shared_ptr<GWLEventWriter> makeWriter(std::unordered_set<std::string> safelist) {
    return GWLEventWriter::create(context(std::move(safelist)));
  }

  GWLEventWriter::Context context(std::unordered_set<std::string> safelist = {}) {
    GWLEventWriter::Context context;
    context.settings = settings_;
    context.scheduler = scheduler_;
    context.clock = clock_;
    context.monitor = monitor_;
    context.state = state_;
    context.environment = std::make_shared<GWLEnvironmentInfo>();
    context.purchases = std::make_shared<GWLPurchaseHooks>();
    context.onDevice = std::make_shared<GWLOnDeviceMeasurementHooks>();
    context.libraryVersion = kLibraryVersion;
    context.safelist = std::move(safelist);
    context.eventListeners = [engine = engine_](const std::shared_ptr<const GWLEvent>& event) {
      engine->add("listeners " + event->name());
    };
    context.uploads = engine_;
    context.consent = engine_;
    return context;
  }

  std::shared_ptr<GWLEvent> event(const std::string& name, bool isPublic = true) {
    GWLRawParameters parameters{{"score", GWLValue::initWithInt64(3)}};
    return GWLEvent::initWithOrigin(isPublic ? "app" : "auto", isPublic, name, clock_->now(), 0, parameters,
                                    remoteConfig_->valueLimits());
  }

  std::vector<std::shared_ptr<GWLRawEventData>> stored() {
    return database_->allRawEventsWithError().value_or(std::vector<std::shared_ptr<GWLRawEventData>>{});
  }

  // Runs `work` on the worker queue, where the writer's methods run; `work`
  // begins with onQueue().
  void onWorker(const std::function<void()>& work) { scheduler_->workerQueue()->sync(work); }
  void onQueue() const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) { scheduler_->assertOnWorkerQueue("test"); }

  std::shared_ptr<GWLScheduler> scheduler_ = std::make_shared<GWLScheduler>("EventWriterTest");
  std::shared_ptr<GWLStateInForce> state_ = std::make_shared<GWLStateInForce>();
  std::shared_ptr<RecordedEngine> engine_ = std::make_shared<RecordedEngine>();
  std::shared_ptr<GWLEventWriter> writer_;
};

TEST_F(EventWriterTest, AnEventIsStoredWithItsCountsUnderTheMetadataTheEngineAndTheStageGive) {
  onWorker([&] { onQueue(); writer_->handleEventOnWorkerQueue(event("level_up")); });

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->rawEvent()->name(), "level_up");
  EXPECT_EQ(rows[0]->rawEvent()->parameters().at("score").int64Value(), 3);
  auto metadata = database_->queryRawEventsMetadataWithFingerprint(rows[0]->metadataFingerprint());
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->appId(), kWriterAppID);
  EXPECT_EQ(metadata->platform(), "ios");
  EXPECT_EQ(metadata->libraryVersion(), kLibraryVersion);
  auto counts = database_->dailyCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->allEventsCount(), 1);
  EXPECT_EQ(counts->publicEventsCount(), 1);
  // The identifiers are refreshed before the metadata is made; the schedule
  // follows the event.
  EXPECT_EQ(engine_->take(), (std::vector<std::string>{"identifiers", "schedule"}));
}

TEST_F(EventWriterTest, WhatEndsAnEventBeforeItIsStored) {
  // Collection off: nothing is stored and the schedule is not touched.
  state_->setEnabled(false);
  onWorker([&] { onQueue(); writer_->handleEventOnWorkerQueue(event("level_up")); });
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(engine_->take().empty());

  // A safelist keeps out the names it does not hold, and marks the ones it lets through.
  state_->setEnabled(true);
  auto safelisted = makeWriter({"allowed"});
  onWorker([&] { onQueue(); safelisted->handleEventOnWorkerQueue(event("level_up")); });
  EXPECT_TRUE(stored().empty());
  onWorker([&] { onQueue(); safelisted->handleEventOnWorkerQueue(event("allowed")); });
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->rawEvent()->name(), "allowed");
  EXPECT_EQ(rows[0]->rawEvent()->parameters().at("ha_safelisted").int64Value(), 1);
}

TEST_F(EventWriterTest, AnInternalEventTakesTheStoredDefaultsUnderItsOwnAndReachesTheListeners) {
  settings_->setDefaultEventParameters(platform::Dictionary{{"score", platform::Object(int64_t{9})},
                                                            {"channel", platform::Object("mail")}});
  onWorker([&] { onQueue(); writer_->handleInternalEventOnWorkerQueue(event("_made", false)); });

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  const GWLParameters& parameters = rows[0]->rawEvent()->parameters();
  EXPECT_EQ(parameters.at("score").int64Value(), 3);
  ASSERT_TRUE(parameters.at("channel").stringValue());
  EXPECT_EQ(*parameters.at("channel").stringValue(), "mail");
  EXPECT_EQ(engine_->take(), (std::vector<std::string>{"identifiers", "schedule", "listeners _made"}));
}

// What the writer is handed in place of asking the engine: the conditional
// properties see each event and their events follow it; the editing program
// is the one that goes with the engine's configuration, so there is none
// before the start made that configuration; the tracking-authorisation answer
// is the first of the metadata's conversion flags.
TEST_F(EventWriterTest, TheCollaboratorsHandedInShapeWhatIsStored) {
  auto beforeStart = std::make_shared<GWLStateInForce>();
  beforeStart->setEnabled(true);
  onWorker([&] {
    onQueue();
    beforeStart->publish([&](GWLStateInForce::Snapshot& snapshot) { snapshot.database = database_; });
  });
  std::vector<const GWLRemoteConfig*> editingAskedFor;
  auto handedIn = [&](std::shared_ptr<const GWLStateInForce> state) {
    GWLEventWriter::Context made = context();
    made.state = std::move(state);
    made.conditionalProperties = std::make_shared<TriggeringProperties>();
    made.eventEditing = [&editingAskedFor](const GWLRemoteConfig& config) -> std::shared_ptr<GWLEventEditingRuntime> {
      editingAskedFor.push_back(&config);
      return std::make_shared<RenamingEditing>();
    };
    made.hasTrackingAuthorizationClass = [] { return true; };
    return GWLEventWriter::create(std::move(made));
  };

  auto early = handedIn(beforeStart);
  onWorker([&] { onQueue(); early->handleEventOnWorkerQueue(event("level_up")); });
  EXPECT_TRUE(editingAskedFor.empty());
  auto started = handedIn(state_);
  onWorker([&] { onQueue(); started->handleEventOnWorkerQueue(event("level_up")); });
  EXPECT_EQ(editingAskedFor, (std::vector<const GWLRemoteConfig*>{remoteConfig_.get()}));

  const auto rows = stored();
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row->rawEvent()->name());
  EXPECT_EQ(names, (std::vector<std::string>{"level_up", "_cupt", "edited_level_up", "_cupt"}));
  auto metadata = database_->queryRawEventsMetadataWithFingerprint(rows.at(0)->metadataFingerprint());
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->onDeviceConversionFlags() & 1, 1);
}

// Whether an event goes real-time, and the marks it leaves on it: "_r" as the
// event carries it (absent, 1, or not an integer), the day's real-time
// count under or at its limit, a conversion, and debug mode.
TEST_F(EventWriterTest, TheRealtimeDecisionAndTheMarksItLeaves) {
  const auto text = [](const char* value) { return *GWLValue::initWithString(value); };
  struct Case {
    const char* label;
    std::optional<GWLValue> realtime;
    bool conversion;
    bool atLimit;
    bool debug;
    bool answer;
    std::optional<GWLValue> realtimeAfter;
  };
  const GWLValue one = GWLValue::initWithInt64(1);
  const Case cases[] = {
      {"plain", std::nullopt, false, false, false, false, std::nullopt},
      {"plain at the limit", std::nullopt, false, true, false, false, std::nullopt},
      {"marked", one, false, false, false, true, one},
      {"marked at the limit", one, false, true, false, false, std::nullopt},
      {"marked with text", text("yes"), false, false, false, false, text("yes")},
      {"conversion", std::nullopt, true, false, false, true, std::nullopt},
      {"conversion at the limit", std::nullopt, true, true, false, false, std::nullopt},
      {"debug", std::nullopt, false, true, true, true, one},
  };
  for (const Case& c : cases) {
    GWLRawParameters parameters{{"score", GWLValue::initWithInt64(3)}};
    if (c.realtime) parameters.emplace("_r", *c.realtime);
    if (c.conversion) {
      parameters.emplace("_c", GWLValue::initWithInt64(1));
      parameters.emplace("value", GWLValue::initWithDouble(2.5));
      parameters.emplace("currency", text("USD"));
    }
    auto made = GWLEvent::initWithOrigin("app", false, "level_up", clock_->now(), 0, parameters,
                                         remoteConfig_->valueLimits());
    ASSERT_TRUE(made) << c.label;
    ASSERT_EQ(made->isConversion(), c.conversion) << c.label;
    const int32_t realtimeCount = c.atLimit ? static_cast<int32_t>(remoteConfig_->maxRealtimeEventCountPerDay()) : 0;
    const GWLDailyCounts counts(database_->currentDayIndex(), 0, 0, 0, 0, realtimeCount, 0);
    monitor_->setDebugModeEnabled(c.debug);
    ASSERT_EQ(monitor_->isDebugModeEnabled(), c.debug) << c.label;
    bool answer = false;
    onWorker([&] { onQueue(); answer = writer_->isRealtimeEvent(*made, counts); });
    monitor_->setDebugModeEnabled(false);
    EXPECT_EQ(answer, c.answer) << c.label;
    const GWLValue* after = made->findParameter("_r");
    EXPECT_EQ(after ? std::optional<GWLValue>(*after) : std::nullopt, c.realtimeAfter) << c.label;
    EXPECT_EQ(made->findParameter("_dbg") != nullptr, c.debug) << c.label;
  }
}

}  // namespace
