// The automatic events stage made on its own, over a database and settings of
// the test's, with a double of the engine that stores the properties it is
// handed and records the rest: the first open and the property checks it
// waits for, an app update, and "_npa" with the consent it implies.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/foundation/config/GWLDeepLinkHooks.h"
#include "analytics/foundation/config/GWLPurchaseHooks.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/DatabaseTestSupport.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/automatic_events/GWLAutomaticEvents.h"
#include "platform/dispatch/Queue.h"
#include "platform/storekit/SKAdNetwork.h"

namespace {

using Source = GWLAutomaticEvents::AdPersonalizationSource;

// 2020-09-13 10:20:05 UTC, and the next full hour in milliseconds.
constexpr double kTwentyPastTen = 1599992405;
constexpr int64_t kElevenMillis = 1599994800000;

// The engine's side. Properties go to the database (unless refused by name);
// events, logged events and consent steps are recorded.
class RecordedEngine : public GWLAutomaticEvents::Engine {
 public:
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override { return config; }
  double initTimestamp() const override { return initTime; }
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event) override { events.push_back(event); }
  // As the write pipeline does: the store runs inside the event's transaction,
  // and the event is kept exactly when the transaction is (`failingWrite`: it fails).
  bool handleInternalEventWithStoreOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                 const std::function<bool()>& storeWithEvent) override {
    const bool kept = database->performTransaction([&] { return storeWithEvent() && !failingWrite; });
    if (kept) events.push_back(event);
    return kept;
  }
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) override {
    writes.push_back(attribute->name());
    if (attribute->name() != refusedProperty) {
      EXPECT_TRUE(database->updateUserAttribute(attribute));
    }
  }
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const GWLRawParameters& parameters) override {
    logged.push_back({origin, name, parameters});
  }
  GWLParameters screenParameters() const override { return {}; }
  void reportSessionStartOnWorkerQueueWithTimestamp(double, bool) override { steps.push_back("sessionStart"); }
  void removeSessionUserPropertiesOnWorkerQueue() override { steps.push_back("removeSessionProperties"); }
  void updateAdPersonalizationConsentFromNPAValue(int64_t value) override { npaConsents.push_back(value); }
  bool isSessionExpired() const override { return false; }
  bool startNewSessionIfDue() override { return false; }
  std::shared_ptr<GWLUserAttribute> sessionIDPropertyWithTimestamp(double) override { return nullptr; }
  std::shared_ptr<GWLUserAttribute> sessionNumberProperty() override { return nullptr; }
  std::shared_ptr<GWLEvent> sessionStartEvent(int64_t, bool, double, const GWLParameters&,
                                              const GWLValueLimits&) override {
    return nullptr;
  }
  std::optional<std::string> previousFirstOpenCount() const override { return firstOpenCount; }
  void setPreviousFirstOpenCount(const std::optional<std::string>& count) override { firstOpenCount = count; }
  std::optional<std::string> previousQRXAppID() const override { return previousAppID; }
  std::optional<std::string> appVersion() const override { return version; }
  bool isAnalyticsCollectionDeferred() const override { return deferred; }
  void endDeferredAnalyticsCollection() override { deferred = false; }
  bool shouldAllowAdNetworkRegistration() const override { return true; }
  std::optional<bool> shouldDisableAdPersonalization() override { return wish; }
  bool foundAdPersonalizationPlistFlag() const override { return plistFlag; }
  void setShouldUpdateNPAUserProperty(bool) override {}
  std::optional<bool> adPersonalizationConsent() const override { return std::nullopt; }
  std::optional<char> adPersonalizationConsentSignal() const override { return consentSignal; }
  bool hasDefaultAdPersonalizationConsent() const override { return defaultConsent; }
  void updateConsentSettings(const platform::Dictionary& settings) override { consentUpdates.push_back(settings); }
  void setAdPersonalizationDiagnosticSource(Source source) override { sources.push_back(source); }
  void setConsentDefaults(const platform::Dictionary&, const platform::Dictionary&) override {}
  void setRegionalConsentDefaults(const std::optional<platform::Dictionary>&) override {}

  struct Logged {
    std::string origin;
    std::string name;
    GWLRawParameters parameters;
  };

  std::shared_ptr<GWLDatabase> database;
  std::shared_ptr<GWLRemoteConfig> config;
  double initTime = kTwentyPastTen;
  std::string refusedProperty;
  bool failingWrite = false;
  std::optional<std::string> firstOpenCount;
  std::optional<std::string> previousAppID;
  std::optional<std::string> version;
  bool deferred = false;
  std::optional<bool> wish;
  bool plistFlag = false;
  std::optional<char> consentSignal;
  bool defaultConsent = false;

  std::vector<std::shared_ptr<GWLEvent>> events;
  std::vector<std::string> writes;
  std::vector<Logged> logged;
  std::vector<std::string> steps;
  std::vector<int64_t> npaConsents;
  std::vector<platform::Dictionary> consentUpdates;
  std::vector<Source> sources;
};

class RecordedDeepLinks : public GWLDeepLinkHooks {
 public:
  void reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampInMs) override {
    clicks.push_back(clickTimestampInMs);
  }
  std::vector<std::optional<int64_t>> clicks;
};

class RecordedAdNetwork : public platform::SKAdNetworkRegistering {
 public:
  void registerAppForAdNetworkAttribution() override { ++registrations; }
  int registrations = 0;
};

class AutomaticEventsTest : public database_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(open());
    GWLSetAppActiveProvider([] { return false; });
    engine_->database = database_;
    engine_->config = remoteConfig_;
    GWLAutomaticEvents::Context context;
    context.database = database_;
    context.settings = settings_;
    context.scheduler = scheduler_;
    context.notificationCenter = platform::NotificationCenter::create();
    context.clock = clock_;
    context.monitor = monitor_;
    context.purchases = std::make_shared<GWLPurchaseHooks>();  // not the version first installed
    context.deepLinks = deepLinks_;
    context.adNetwork = adNetwork_;
    context.environmentInfo = GWLEnvironmentInfo::sharedInstance();
    context.engine = engine_;
    stage_ = GWLAutomaticEvents::create(std::move(context));
  }
  void TearDown() override {
    GWLSetAppActiveProvider(nullptr);
    DatabaseTest::TearDown();
  }

  std::optional<int64_t> storedProperty(const std::string& name) {
    auto attribute = database_->userAttributeWithName(name);
    if (!attribute) return std::nullopt;
    return attribute->value().int64Value();
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& event : engine_->events) names.push_back(event->name());
    return names;
  }

  // Runs `work` on the worker queue, where the stage's worker methods run;
  // `work` begins with onQueue().
  void onWorker(const std::function<void()>& work) { scheduler_->workerQueue()->sync(work); }
  void onQueue() const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) { scheduler_->assertOnWorkerQueue("test"); }

  std::shared_ptr<GWLScheduler> scheduler_ = std::make_shared<GWLScheduler>("AutomaticEventsTest");
  std::shared_ptr<RecordedEngine> engine_ = std::make_shared<RecordedEngine>();
  std::shared_ptr<RecordedDeepLinks> deepLinks_ = std::make_shared<RecordedDeepLinks>();
  std::shared_ptr<RecordedAdNetwork> adNetwork_ = std::make_shared<RecordedAdNetwork>();
  std::shared_ptr<GWLAutomaticEvents> stage_;
};

TEST_F(AutomaticEventsTest, TheFirstOpenIsWrittenOnceWithItsProperties) {
  engine_->firstOpenCount = "3";  // a reinstall
  engine_->previousAppID = "1:9:ios:old";
  engine_->deferred = true;
  onWorker([&] { onQueue(); stage_->reportFirstOpenOnWorkerQueue(); });

  EXPECT_EQ(storedProperty("_fi"), 1) << "a count of earlier first opens makes it a first install";
  EXPECT_EQ(storedProperty("_fot"), kElevenMillis);
  ASSERT_EQ(eventNames(), (std::vector<std::string>{"_f", "_e"}));
  const GWLParameters& open = engine_->events[0]->parameters();
  EXPECT_EQ(engine_->events[0]->timestamp(), kTwentyPastTen);
  EXPECT_EQ(open.at("_pfo"), GWLValue::initWithInt64(3));
  EXPECT_EQ(open.at("_uwa"), GWLValue::initWithInt64(0));
  EXPECT_EQ(open.at("_dac"), GWLValue::initWithInt64(1));
  EXPECT_EQ(open.at("_pqrx"), *GWLValue::initWithString("1:9:ios:old"));
  EXPECT_EQ(engine_->events[1]->parameters().at("_et"), GWLValue::initWithInt64(1));
  EXPECT_FALSE(engine_->deferred);
  EXPECT_EQ(settings_->firstOpenTimestampMilliseconds(), static_cast<int64_t>(kTwentyPastTen * 1000));
  EXPECT_EQ(deepLinks_->clicks, (std::vector<std::optional<int64_t>>{int64_t{1599992404999}}));
  EXPECT_EQ(adNetwork_->registrations, 1);

  onWorker([&] { onQueue(); stage_->reportFirstOpenOnWorkerQueue(); });
  EXPECT_EQ(engine_->events.size(), 2u) << "once per install";
  EXPECT_EQ(engine_->writes.size(), 2u);
  EXPECT_EQ(adNetwork_->registrations, 1);
}

// The first open and its two properties are kept together or not at all: a
// property refused, or the event's own write failing, leaves none of them.
TEST_F(AutomaticEventsTest, AFirstOpenWaitsForItsPropertiesToBeStored) {
  const struct {
    const char* refused;
    bool failingWrite;
  } cases[] = {{"_fi", false}, {"_fot", false}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.refused) + (c.failingWrite ? "the event's write fails" : ""));
    engine_->refusedProperty = c.refused;
    engine_->failingWrite = c.failingWrite;
    onWorker([&] { onQueue(); stage_->reportFirstOpenOnWorkerQueue(); });
    EXPECT_TRUE(engine_->events.empty());
    EXPECT_EQ(storedProperty("_fot"), std::nullopt);
    EXPECT_EQ(storedProperty("_fi"), std::nullopt);
    EXPECT_EQ(settings_->firstOpenTimestampMilliseconds(), 0);
    EXPECT_TRUE(deepLinks_->clicks.empty());
    EXPECT_EQ(adNetwork_->registrations, 0);
  }

  engine_->refusedProperty.clear();
  engine_->failingWrite = false;
  onWorker([&] { onQueue(); stage_->reportFirstOpenOnWorkerQueue(); });
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"_f", "_e"})) << "the next start tries again";
  EXPECT_EQ(storedProperty("_fi"), 0) << "not the version first installed, no earlier first open";
  EXPECT_EQ(engine_->events[0]->parameters().at("_uwa"), GWLValue::initWithInt64(1));
}

TEST_F(AutomaticEventsTest, AnAppUpdateIsLoggedWithThePreviousVersion) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> running;
    std::optional<std::string> loggedPrevious;
  };
  const Case cases[] = {
      {std::nullopt, "1.0", std::nullopt},  // the very first run only stores its version
      {"1.0", "1.1", "1.0"},
      {"1.1", "1.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running.value_or("none"));
    settings_->setAppVersion(c.stored);
    engine_->version = c.running;
    engine_->logged.clear();
    onWorker([&] { onQueue(); stage_->reportAppUpdateOnWorkerQueue(); });
    EXPECT_EQ(settings_->appVersion(), c.running);
    if (!c.loggedPrevious) {
      EXPECT_TRUE(engine_->logged.empty());
      continue;
    }
    ASSERT_EQ(engine_->logged.size(), 1u);
    EXPECT_EQ(engine_->logged[0].origin, "auto");
    EXPECT_EQ(engine_->logged[0].name, "_au");
    EXPECT_EQ(engine_->logged[0].parameters.at("_pv"), GWLRawParameter(platform::Object(*c.loggedPrevious)));
  }
}

TEST_F(AutomaticEventsTest, NPAFollowsTheWishAndGoesWithIt) {
  // A wish without a consent value sets the property and becomes the consent.
  engine_->wish = true;
  onWorker([&] { onQueue(); stage_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(storedProperty("_npa"), 1);
  EXPECT_EQ(engine_->npaConsents, std::vector<int64_t>{1});

  // The same wish under a consent value writes nothing.
  engine_->consentSignal = '0';
  onWorker([&] { onQueue(); stage_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(engine_->writes, std::vector<std::string>{"_npa"});
  EXPECT_EQ(engine_->npaConsents, std::vector<int64_t>{1});

  // No wish: the property goes, and the consent no longer names a source.
  engine_->wish.reset();
  onWorker([&] { onQueue(); stage_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(storedProperty("_npa"), std::nullopt);
  EXPECT_EQ(engine_->sources, std::vector<Source>{Source::kNone});
  onWorker([&] { onQueue(); stage_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(engine_->sources.size(), 1u) << "nothing stored, nothing to remove";
}

TEST_F(AutomaticEventsTest, TheConsentAnNPAValueImpliesNamesWhereTheWishCameFrom) {
  struct Case {
    const char* what;
    bool persisted;
    bool plistFlag;
    bool defaultConsent;
    std::optional<Source> source;
  };
  const Case cases[] = {
      {"persisted", true, true, true, Source::kPersistedSetting},
      {"info dictionary", false, true, true, Source::kInfoDictionary},
      {"default consent", false, false, true, Source::kDefaultConsent},
      {"none", false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_->setAllowPersonalizedAds(c.persisted ? platform::Object(false) : platform::Object());
    engine_->plistFlag = c.plistFlag;
    engine_->defaultConsent = c.defaultConsent;
    engine_->consentUpdates.clear();
    engine_->sources.clear();
    stage_->updateAdPersonalizationConsentFromNPAValue(1);
    const platform::Dictionary denied{{"ad_personalization", platform::Object("denied")}};
    EXPECT_EQ(engine_->consentUpdates, std::vector<platform::Dictionary>{denied});
    EXPECT_EQ(engine_->sources, c.source ? std::vector<Source>{*c.source} : std::vector<Source>{});
  }

  engine_->consentSignal = '1';
  engine_->consentUpdates.clear();
  stage_->updateAdPersonalizationConsentFromNPAValue(0);
  EXPECT_TRUE(engine_->consentUpdates.empty()) << "a consent that agrees stays";
}

}  // namespace
