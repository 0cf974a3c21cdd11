// The write stage keeps the metadata it made last and makes it again only
// when something it is made from reads differently; the consent stamping
// keeps its reading while the change counts of the identity, the persisted
// settings, the consent settings and the app environment read the same.
// Made with the engine's own consent stamping, identity and sessions over a
// real database: after each kind of change, made through the owner of what
// changed, the metadata an event is stored under is the one a writer that
// keeps nothing makes (a kept metadata is never used once stale), and it
// differs from the metadata before the change where the change shows in it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MeasurementTestSupport.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLPurchaseHooks.h"
#include "analytics/foundation/core/GWLDataAdditions.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/DatabaseTestSupport.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLDefaultIdentitySupport.h"
#include "analytics/measurement/GWLEngineConsent.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/state/GWLSessionReporting.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/write/GWLEventWriter.h"
#include "analytics/wire/GWLPBConsentConfig.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "analytics/wire/GWLPBOnDeviceMeasurementValue.h"
#include "platform/env/AppEnvironment.h"
#include "tests/platform/TestSupport.h"

namespace {

constexpr const char* kKeptMetadataAdID = "6D1E5A2B-0C3F-4D2E-9A1B-2C3D4E5F6A7B";

// A session reporter whose session expires when the test says.
class KeptMetadataSessionReporter : public GWLSessionReporting {
 public:
  bool isSessionExpired() override { return expired.load(); }
  std::atomic<bool> expired{false};
};

// The stored on-device values in wire form, and a linkage answer the test sets.
class KeptMetadataOnDevice : public GWLOnDeviceMeasurementHooks {
 public:
  std::shared_ptr<GWLPBOnDeviceMeasurementValue> onDeviceMeasurementValueFromRow(
      const platform::Dictionary& row) override {
    auto value = GWLPBOnDeviceMeasurementValue::initWithMessageInfo();
    auto found = row.find("value");
    if (found != row.end() && found->second.stringValue()) value->setValue(*found->second.stringValue());
    return value;
  }
  bool isGWLPrivateSetMembershipClientLinked() override { return linked.load(); }
  std::atomic<bool> linked{false};
};

// Puts the process's time zone (TZ) and app environment back as they were.
struct KeptMetadataProcessState {
  KeptMetadataProcessState() : environment(platform::AppEnvironment::shared()) {}
  ~KeptMetadataProcessState() { platform::AppEnvironment::setShared(environment); }
  platform::testing::SavedTimeZone timeZone;
  std::shared_ptr<platform::AppEnvironment> environment;
};

// The app's analytics-storage consent, as its consent call sets it.
void setKeptMetadataAnalyticsStorage(GWLConsentSettingsUtil& consent, const char* status) {
  consent.updateSettings({{kGWLConsentTypeAnalyticsStorage, platform::Object(status)}},
                                         kGWLConsentSource1P);
}

class KeptRawEventMetadataTest : public database_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(open());
    platform_->set({true, 3, true, std::string(kKeptMetadataAdID)});
    GWLIdentity::Dependencies identity;
    identity.identitySupport = GWLDefaultIdentitySupport::create(platform_, {monitor_, std::chrono::seconds(10)});
    identity.clock = clock_;
    identity.monitor = monitor_;
    identity.remoteConfig = [config = remoteConfig_] { return config; };
    identity.identifierForVendor = [] { return std::string("11111111-2222-4333-8444-555555555555"); };
    identity.consentSettings = consentSettings_;
    identity_ = GWLIdentity::initWithPersistedConfig(settings_, identity);
    ASSERT_TRUE(identity_);
    state_->setEnabled(true);
    onWorker([&] {
      onQueue();
      state_->publish([&](GWLStateInForce::Snapshot& snapshot) {
        snapshot.database = database_;
        snapshot.engineConfig = remoteConfig_;
        snapshot.identity = identity_;
        snapshot.sessionReporter = reporter_;
      });
    });
    GWLSessions::Context sessionsContext;
    sessionsContext.state = state_;
    sessionsContext.scheduler = scheduler_;
    sessionsContext.settings = settings_;
    sessionsContext.monitor = monitor_;
    sessions_ = GWLSessions::create(std::move(sessionsContext));
    consent_ = std::make_shared<GWLEngineConsent>(state_, settings_, sessions_, consentSettings_);
    writer_ = makeWriter(consent_);
  }
  // A writer over the fixture's state with a consent stamping of its own.
  std::shared_ptr<GWLEventWriter> makeWriter(const std::shared_ptr<GWLEngineConsent>& consent) {
    GWLEventWriter::Context context;
    context.settings = settings_;
    context.scheduler = scheduler_;
    context.clock = clock_;
    context.monitor = monitor_;
    context.state = state_;
    context.environment = std::make_shared<GWLEnvironmentInfo>();
    context.purchases = std::make_shared<GWLPurchaseHooks>();
    context.onDevice = onDevice_;
    context.libraryVersion = 120500;
    context.hasTrackingAuthorizationClass = [] { return true; };
    context.sessions = sessions_;
    context.consent = consent;
    return GWLEventWriter::create(std::move(context));
  }
  void TearDown() override {
    writer_.reset();
    consent_.reset();
    DatabaseTest::TearDown();
  }

  void onWorker(const std::function<void()>& work) { scheduler_->workerQueue()->sync(work); }
  void onQueue() const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) { scheduler_->assertOnWorkerQueue("test"); }

  // Writes an event under `consent` (none: the consent of the moment) and
  // answers the fingerprint it was stored under, with the fingerprint of the
  // metadata made right after it, under the same consent, by a writer and a
  // consent stamping that keep nothing from before.
  std::pair<int64_t, int64_t> writeEvent(const std::shared_ptr<const GWLConsentSnapshot>& consent) {
    uint64_t fresh = 0;
    onWorker([&] {
      onQueue();
      writer_->handleEventOnWorkerQueue(
          GWLEvent::initWithOrigin("app", true, "level_up", clock_->now(), 0, GWLRawParameters{}, GWLValueLimits{}),
          consent);
      auto freshConsent = std::make_shared<GWLEngineConsent>(state_, settings_, sessions_, consentSettings_);
      auto freshWriter = makeWriter(freshConsent);
      auto made = freshWriter->rawEventMetadataMadeNow(consent);
      ASSERT_TRUE(made);
      fresh = gwl_64LSBMD5(made->protoBuffer().value_or(std::vector<uint8_t>{}));
    });
    auto rows = database_->allRawEventsWithError();
    EXPECT_TRUE(rows && !rows->empty());
    return {rows && !rows->empty() ? rows->back()->metadataFingerprint() : 0, static_cast<int64_t>(fresh)};
  }

  void setUserProperty(const std::string& name, const std::string& value) {
    onWorker([&] {
      ASSERT_TRUE(database_->updateUserAttribute(
          GWLUserAttribute::initWithOrigin("app", name, *GWLValue::initWithString(value), clock_->now())));
    });
  }

  std::shared_ptr<GWLScheduler> scheduler_ = std::make_shared<GWLScheduler>("KeptRawEventMetadataTest");
  std::shared_ptr<GWLStateInForce> state_ = std::make_shared<GWLStateInForce>();
  std::shared_ptr<measurement_test::FakePlatformIdentity> platform_ =
      std::make_shared<measurement_test::FakePlatformIdentity>();
  std::shared_ptr<KeptMetadataSessionReporter> reporter_ = std::make_shared<KeptMetadataSessionReporter>();
  std::shared_ptr<KeptMetadataOnDevice> onDevice_ = std::make_shared<KeptMetadataOnDevice>();
  std::shared_ptr<GWLIdentity> identity_;
  std::shared_ptr<GWLSessions> sessions_;
  std::shared_ptr<GWLEngineConsent> consent_;
  // The consent state of the test's own, which the identity and the stamping are handed.
  std::shared_ptr<GWLConsentSettingsUtil> consentSettings_ = std::make_shared<GWLConsentSettingsUtil>();
  std::shared_ptr<GWLEventWriter> writer_;
};

TEST_F(KeptRawEventMetadataTest, TheMetadataStoredAfterEachKindOfChangeIsAFreshMaking) {
  const KeptMetadataProcessState restore;
  platform::testing::SavedTimeZone::use("UTC0");
  auto adStorageDenied = std::make_shared<GWLConsentSnapshot>();
  adStorageDenied->signals = "G101";
  adStorageDenied->diagnostics = "19911";
  adStorageDenied->afterStartConsent = true;

  struct Change {
    const char* what;
    std::function<void()> apply;
    // Whether the stored metadata differs from the one before.
    bool shows;
    std::shared_ptr<const GWLConsentSnapshot> consent = nullptr;
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}, false},
      {"a user property set", [&] { setUserProperty("favorite", "tea"); }, true},
      {"a user property removed",
       [&] { onWorker([&] { ASSERT_TRUE(database_->deleteUserAttributeWithName("favorite")); }); }, true},
      {"the consent of the call", [] {}, true, adStorageDenied},
      // The call's consent stays; the identity reads the consent settings
      // of the moment for the session stitching token, which goes.
      {"analytics storage denied by the app, under the same call's consent",
       [&] { setKeptMetadataAnalyticsStorage(*consentSettings_, kGWLConsentStatusDenied); }, true, adStorageDenied},
      {"analytics storage granted again", [&] { setKeptMetadataAnalyticsStorage(*consentSettings_, kGWLConsentStatusGranted); }, true,
       adStorageDenied},
      {"the consent of the call back to the consent of the moment", [] {}, true},
      {"the session number", [&] { settings_->setSessionNumber(settings_->sessionNumber() + 3); }, true},
      {"the session's expiry", [&] { reporter_->expired = true; }, true},
      {"the installation ID", [&] { identity_->setCorvaneInstallationID(std::string("fid-2")); }, true},
      {"the app instance ID stored in the settings",
       [&] { settings_->setAppInstanceID(std::string("0123456789ABCDEF0123456789ABCDEF")); }, true},
      {"the session stitching token reset", [&] { identity_->resetSessionStitchingToken(); }, true},
      {"the platform app ID",
       [&] {
         identity_->setAppIDFromQRX(std::string("1:999:ios:def"));
         identity_->updateIdentifiersAndWait();
       },
       true},
      {"the advertising identifier",
       [&] {
         platform_->setIdentifier(std::string("11111111-2222-4333-8444-000000000000"));
         clock_->advance(5);
         identity_->updateIdentifiersAndWait();
       },
       true},
      {"the advertising identifier, seen when its refresh falls due",
       [&] {
         platform_->setIdentifier(std::string("11111111-2222-4333-8444-000000000001"));
         clock_->advance(5);
       },
       true},
      {"the configuration",
       [&] {
         // Outside the DMA region.
         auto consent = GWLPBConsentConfig::initWithMessageInfo();
         consent->setIsDmaRegion(false);
         auto config = GWLPBMeasurementConfig::initWithMessageInfo();
         config->setConsentConfig(*consent);
         onWorker([&] { remoteConfig_->parseRemoteConfigFromMeasurementConfig(config); });
       },
       true},
      {"the time zone",
       [] {
         platform::testing::SavedTimeZone::use("UTC-3");
       },
       true},
      // The identifiers were refreshed 10 s after the token was made (its
      // reset above, then two refreshes 5 s apart): with a day's cache time,
      // the token's lifetime ends first, with nothing else to tell of it.
      {"the identifiers' cache time set to a day",
       [&] { setSettings({{kGWLSettingAdIDCacheTime, std::to_string(86400 * 1000)}}); }, false},
      {"a day passing (the session stitching token expires; no refresh is due)",
       [&] { clock_->advance(86400 - 5); }, true},
      {"the user ID set", [&] { setUserProperty("_id", "user-1"); }, true},
      {"an on-device value stored",
       [&] { onWorker([&] { ASSERT_TRUE(database_->updateODMValue("42", "odm1_value", clock_->now())); }); }, true},
      {"a linked on-device client", [&] { onDevice_->linked = true; }, true},
      {"the device's language and system version",
       [] {
         platform::AppEnvironment::Configuration configuration;
         configuration.systemVersion = "18.1";
         configuration.preferredLanguages = std::vector<std::string>{"de-AT"};
         platform::AppEnvironment::setShared(platform::AppEnvironment::create(configuration));
       },
       true},
      {"nothing again", [] {}, false},
  };

  int64_t before = writeEvent(nullptr).first;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply();
    const auto [stored, fresh] = writeEvent(change.consent);
    EXPECT_EQ(stored, fresh) << "the metadata kept from before was used";
    EXPECT_EQ(stored != before, change.shows);
    before = stored;
  }
}

}  // namespace
