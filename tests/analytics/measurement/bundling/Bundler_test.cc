// The bundling stage made on its own, over a database and settings of the
// test's published as the state in force, with its peer the user-properties
// stage over a consent double: a run into one bundle in order with its raw
// events deleted once bundled, and a failed pass that leaves everything as it
// was, the "_npa" refresh it ran included.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/storage/GWLEventAggregates.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/measurement/bundling/GWLBundler.h"
#include "analytics/measurement/sampling/GWLEventSampler.h"
#include "analytics/measurement/state/GWLNetworkRequestGate.h"
#include "analytics/measurement/user_properties/StageTestSupport.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"

namespace {

constexpr double kTenOClock = 1599991200;  // 2020-09-13 10:00:00 UTC

// Audiences that see each event and whose results cannot be read when `fail` is set.
class RecordedAudiences : public GWLAudienceEvaluating {
 public:
  bool evaluateFiltersForEvent(const std::shared_ptr<GWLEvent>& event, const std::shared_ptr<GWLEventAggregates>&,
                               const std::shared_ptr<GWLAudienceTimestampsCache>&) override {
    events.push_back(event->name());
    return true;
  }
  std::optional<LeafResults> resultsForBundling() override {
    if (fail) return std::nullopt;
    return LeafResults{};
  }
  bool fail = false;
  std::vector<std::string> events;
};

class BundlerTest : public stage_test::StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    onWorker([&] {
      onQueue();
      state_->publish([&](GWLStateInForce::Snapshot& snapshot) { snapshot.audience = audiences_; });
    });

    GWLEventSampler::Context sampling;
    sampling.state = state_;
    sampling.random = GWLDefaultSamplingRandom();
    sampling.monitor = monitor_;
    sampling.workerQueue = scheduler_->workerQueue();
    GWLBundler::Context context;
    context.state = state_;
    context.settings = settings_;
    context.clock = clock_;
    context.monitor = monitor_;
    context.libraryMonitor = monitor_;
    context.sampler = std::make_shared<GWLEventSampler>(std::move(sampling));
    context.consent.description = [] { return "consent"; };
    context.identityAppID = [] { return "1:1:ios:engine"; };
    context.gate = gate_;
    context.workerQueue = scheduler_->workerQueue();
    context.userProperties = userProperties_;
    bundler_ = GWLBundler::create(std::move(context));
  }

  // One pass, on the worker queue.
  bool bundle() {
    bool consumed = false;
    onWorker([&] {
      onQueue();
      consumed = bundler_->bundleRawEvents();
    });
    return consumed;
  }

  // A stored metadata bundle with `consent` signals; answers its fingerprint.
  int64_t storeMetadata(const std::string& appID, const std::string& consent = "G111") {
    auto metadata = GWLPBMeasurementBundle::initWithMessageInfo();
    metadata->setProtocolVersion(1);
    metadata->setPlatform("ios");
    metadata->setAppId(appID);
    metadata->setConsentSignals(consent);
    auto fingerprint = database_->insertIfNotExistsRawEventMetadataBytes(*metadata->protoBuffer());
    EXPECT_TRUE(fingerprint.has_value());
    return fingerprint.value_or(0);
  }
  void store(const std::string& name, int64_t fingerprint, const platform::Dictionary& parameters = {}) {
    auto event = GWLEvent::initWithOrigin("app", false, name, kTenOClock + stored_++, 0, parameters, GWLValueLimits{});
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(database_->insertRawEvent(event, fingerprint, false));
  }
  std::vector<std::shared_ptr<GWLPBMeasurementBundle>> queued() {
    std::vector<std::shared_ptr<GWLPBMeasurementBundle>> bundles;
    auto found = database_->queryBundlesWithCountLimit(100, 1 << 30);
    EXPECT_TRUE(found.has_value());
    for (const auto& entry : found.value_or(std::vector<GWLQueuedBundle>{})) bundles.push_back(entry.bundle);
    return bundles;
  }
  static std::vector<std::string> names(const GWLPBMeasurementBundle& bundle) {
    std::vector<std::string> result;
    for (const auto& event : bundle.events()) result.push_back(event->name().value_or(""));
    return result;
  }
  size_t rawEventCount() { return database_->allRawEventsWithError()->size(); }

  std::shared_ptr<GWLBundler> bundler_;
  // Uploads suspended until a bundle is queued.
  std::shared_ptr<GWLNetworkRequestGate> gate_ = [] {
    auto gate = std::make_shared<GWLNetworkRequestGate>(GWLNetworkRequestGate::Context{});
    gate->setSuspendedUploadTimestamp(42);
    return gate;
  }();
  std::shared_ptr<RecordedAudiences> audiences_ = std::make_shared<RecordedAudiences>();
  int stored_ = 0;
};

TEST_F(BundlerTest, ARunBecomesOneBundleInOrderAndItsRawEventsGo) {
  const int64_t fingerprint = storeMetadata("1:1:ios:first");
  store("alpha", fingerprint);
  store("beta", fingerprint);

  EXPECT_TRUE(bundle());
  EXPECT_FALSE(bundle()) << "nothing is left";

  auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(names(*bundles[0]), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(bundles[0]->appId(), "1:1:ios:first");
  EXPECT_EQ(rawEventCount(), 0u);
  auto stillUsed = database_->containsRawEventWithMetadataFingerprint(fingerprint);
  ASSERT_TRUE(stillUsed.has_value());
  EXPECT_FALSE(*stillUsed);
  EXPECT_EQ(gate_->suspendedUploadTimestamp(), 0) << "a queued bundle resumes uploads";
  EXPECT_EQ(settings_->previousBundledConsentSignals(), "G111");
}

TEST_F(BundlerTest, AFailedPassLeavesTheDatabaseAndTheSettingsAsTheyWere) {
  const int64_t fingerprint = storeMetadata("1:1:ios:app", "G100");
  store("timed", fingerprint, {{"_et", platform::Object(int64_t{500})}});
  userProperties_->setShouldUpdateNPAUserProperty(true);
  consent_->wish = true;  // the app wants no personalised ads
  audiences_->fail = true;  // the pass fails at its last step but one

  EXPECT_FALSE(bundle());
  EXPECT_EQ(audiences_->events, (std::vector<std::string>{"timed"}));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(rawEventCount(), 1u);
  EXPECT_EQ(database_->userAttributeWithName("_lte"), nullptr) << "the engagement written in the pass is undone";
  EXPECT_EQ(database_->eventAggregatesWithName("timed"), nullptr);
  EXPECT_NE(settings_->previousBundledConsentSignals(), "G100");
  // The pass refreshed "_npa" (the wish became the consent, which lives
  // outside the database), and the property went with the rollback.
  EXPECT_EQ(consent_->npaValues.size(), 1u);
  EXPECT_EQ(storedProperty("_npa"), std::nullopt);
  EXPECT_TRUE(userProperties_->shouldUpdateNPAUserProperty());
  EXPECT_EQ(gate_->suspendedUploadTimestamp(), 42);

  audiences_->fail = false;
  EXPECT_TRUE(bundle());
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(settings_->previousBundledConsentSignals(), "G100");
  EXPECT_EQ(storedProperty("_npa"), 1) << "each pass that finds the flag set refreshes it";
  EXPECT_FALSE(userProperties_->shouldUpdateNPAUserProperty()) << "the refresh is done once its pass commits";
  auto lifetime = database_->userAttributeWithName("_lte");
  ASSERT_NE(lifetime, nullptr);
  EXPECT_EQ(lifetime->value().int64Value(), 500);
}

// Events stored under the default limits and bundled after the limits were
// lowered are made again under the lowered ones: the bundle holds, byte for
// byte, the events the full making gives, whether or not a stored event could
// keep its stored form.
TEST_F(BundlerTest, ABundleHoldsTheEventsTheFullMakingGivesUnderTheLimitsInForce) {
  const int64_t fingerprint = storeMetadata("1:1:ios:limits");
  const std::vector<std::string> eventNames = {"level_up", "_custom", "select_content"};
  std::vector<std::shared_ptr<GWLEvent>> written;
  for (int i = 0; i < 30; ++i) {
    platform::Dictionary parameters{{"n", platform::Object(int64_t{i})}, {"x", platform::Object(i * 0.5)},
                                    {"label", platform::Object(std::string(i % 4, 'k'))}};
    if (i % 3 == 0) parameters.emplace("long", platform::Object(std::string(250 + 10 * i, 'q')));
    if (i % 5 == 0) {
      for (int p = 0; p < 28; ++p) parameters.emplace("p" + std::to_string(10 + p), platform::Object(int64_t{p}));
    }
    if (i % 7 == 0) parameters.emplace("_ev", platform::Object(std::string(270, 'e')));
    auto event = GWLEvent::initWithOrigin("app", false, eventNames[i % 3], kTenOClock + i, 0, parameters,
                                          GWLValueLimits{});
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(database_->insertRawEvent(event, fingerprint, false));
    written.push_back(event);
  }
  setSettings({{kGWLSettingMaxPublicEventParameterValueLength, "100"}, {kGWLSettingMaxPublicEventParams, "25"}});
  const GWLValueLimits lowered = remoteConfig_->valueLimits();
  ASSERT_EQ(lowered.maxInternalEventParameterValueLength, 256);

  ASSERT_TRUE(bundle());
  auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto events = bundles[0]->events();
  ASSERT_EQ(events.size(), written.size());
  std::map<std::string, double> lastFired;
  int remade = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    const GWLEvent& stored = *written[i];
    GWLParameters parameters = stored.parameters();
    parameters.erase("_o");
    const auto last = lastFired.find(stored.name());
    auto expected = GWLEvent::initWithOrigin(stored.origin(), false, stored.name(), stored.timestamp(),
                                             last == lastFired.end() ? 0 : last->second,
                                             GWLRawParametersFromParameters(parameters), lowered);
    ASSERT_NE(expected, nullptr);
    if (expected->parameters() != stored.parameters()) ++remade;
    lastFired[stored.name()] = stored.timestamp();
    EXPECT_EQ(events[i]->protoBuffer(), expected->protoEvent()->protoBuffer()) << "event " << i;
  }
  EXPECT_GT(remade, 5) << "the lowered limits changed some of the events";
}

// Events taken from their stored bytes, whose wire forms are shorter and
// longer than a one-byte length holds (127 bytes and up), each sit in the
// bundle as their full making encodes them, in order.
TEST_F(BundlerTest, EventsAroundAOneByteLengthKeepTheirFullEncoding) {
  const int64_t fingerprint = storeMetadata("1:1:ios:lengths");
  std::vector<std::shared_ptr<GWLEvent>> written;
  for (int i = 0; i < 40; ++i) {
    const platform::Dictionary parameters{{"label", platform::Object(std::string(80 + 2 * i, 'k'))},
                                          {"n", platform::Object(int64_t{i})}};
    auto event = GWLEvent::initWithOrigin("app", false, i % 2 ? "_custom" : "select_content", kTenOClock + i, 0,
                                          parameters, GWLValueLimits{});
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(database_->insertRawEvent(event, fingerprint, false));
    written.push_back(event);
  }
  ASSERT_TRUE(bundle());
  auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto events = bundles[0]->events();
  ASSERT_EQ(events.size(), written.size());
  std::map<std::string, double> lastFired;
  std::set<size_t> sizes;
  for (size_t i = 0; i < written.size(); ++i) {
    const auto expected = written[i]->copyWithPreviousTimestamp(lastFired[written[i]->name()]);
    lastFired[written[i]->name()] = written[i]->timestamp();
    const auto encoded = expected->protoEvent()->protoBuffer();
    ASSERT_TRUE(encoded);
    sizes.insert(encoded->size() < 0x80 ? 1 : 2);
    EXPECT_EQ(events[i]->protoBuffer(), encoded) << "event " << i;
  }
  EXPECT_EQ(sizes, (std::set<size_t>{1, 2})) << "the lengths take one byte and two";
}

}  // namespace
