/*
 * Exercises GWLIdentity over a fake platform, one set of persisted settings, a test clock, remote
 * settings and consent state. The default identity support sits between the identity and the
 * platform and bounds how long a platform read may take. The identity refreshes its advertising
 * and consent values on its own queue at most once per cache time, and its getters either read
 * what the last refresh kept or post a refresh when one is due. The tests cover app instance ID
 * creation, identifier refresh and hashing, vendor identifiers, session stitching tokens,
 * diversion keys, version parsing and app IDs. They also check how the identity and the support
 * behave when the platform is slow.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <regex>
#include <thread>

#include "MeasurementTestSupport.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLStringAdditions.h"
#include "analytics/foundation/experiments/GWLEExperimentRequestBuilder.h"
#include "analytics/foundation/experiments/GWLESDKProperty.h"
#include "analytics/measurement/GWLDefaultIdentitySupport.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/wire/GWLPBClientProperty.h"
#include "analytics/wire/GWLPBExperimentRequest.h"
#include "analytics/wire/NANO.h"
#include "platform/dispatch/Queue.h"

namespace measurement_test {
namespace {

using platform::Dictionary;

// kIDA is the advertising identifier the fake platform usually answers; kIDB is what every vendor
// read answers, and the other platform answer in a few cases.
constexpr const char* kIDA = "6D1E5A2B-0C3F-4D2E-9A1B-2C3D4E5F6A7B";
constexpr const char* kIDB = "11111111-2222-4333-8444-555555555555";

bool isAppInstanceID(const std::optional<std::string>& text) {
  // An app instance ID is 32 upper-case hex digits; the session stitching token is checked with
  // the same pattern. A missing value never matches.
  return text && std::regex_match(*text, std::regex("^[0-9A-F]{32}$"));
}

class IdentityTest : public MeasurementTest {
 protected:
  // A new identity over the test's settings, platform, clock and configuration.
  std::shared_ptr<GWLIdentity> makeIdentity(const Dictionary& info = {},
                                            const std::optional<std::string>& serviceFile = std::nullopt) {
    GWLIdentity::Dependencies dependencies;
    dependencies.identitySupport = support_;
    dependencies.clock = clock_;
    dependencies.monitor = monitor_;
    // Reads config_ when called, not when the identity is made, so useSettings takes effect for
    // any identity that asks afterwards.
    dependencies.remoteConfig = [this] { return config_; };
    dependencies.environment = environmentWith(info, serviceFile);
    // Records the thread of every vendor read under a lock, so VendorIdentifier can check that
    // there was a single read and on which thread it ran.
    dependencies.identifierForVendor = [this]() -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(vendorMutex_);
      vendorReads_.push_back(std::this_thread::get_id());
      return std::string(kIDB);
    };
    return GWLIdentity::initWithPersistedConfig(persisted_, dependencies);
  }

  void useSettings(const std::map<std::string, std::string>& settings) { config_ = configWith(monitor_, settings); }

  void denyStorage(const char* type) { consentState().updateSettings(Dictionary{{type, "denied"}}); }

  std::shared_ptr<GWLPersistedConfig> persisted_ = persistedConfig();
  std::shared_ptr<FakePlatformIdentity> platform_ = std::make_shared<FakePlatformIdentity>();
  // Built by a lambda that runs during member initialisation, so platform_ must stay declared
  // above support_ to exist by then. The ten-second wait never passes in practice, because the
  // fake answers at once.
  std::shared_ptr<GWLDefaultIdentitySupport> support_ = [this] {
    GWLDefaultIdentitySupport::Dependencies dependencies;
    dependencies.monitor = monitor_;
    dependencies.resettableDeviceIDWait = std::chrono::seconds(10);  // the fake answers at once
    return GWLDefaultIdentitySupport::create(platform_, dependencies);
  }();
  std::shared_ptr<GWLRemoteConfig> config_ = configWith(monitor_, {});
  std::mutex vendorMutex_;
  std::vector<std::thread::id> vendorReads_;
};

TEST_F(IdentityTest, FirstLaunchMakesAnAppInstanceIDOnlyWhileAnalyticsStorageIsGranted) {
  auto identity = makeIdentity();
  ASSERT_TRUE(identity);
  EXPECT_TRUE(isAppInstanceID(persisted_->appInstanceID()));
  EXPECT_EQ(identity->appInstanceID(), persisted_->appInstanceID());

  // Clearing the stored values removes the first identity's ID, so the denied identity starts with
  // nothing to reuse.
  persisted_->clearValues();
  denyStorage(kGWLConsentTypeAnalyticsStorage);
  auto denied = makeIdentity();
  denied->updateIdentifiersAndWait();
  EXPECT_EQ(persisted_->appInstanceID(), std::nullopt);
  EXPECT_EQ(denied->appInstanceID(), std::nullopt);
  // Granted again: the next refresh makes one.
  consentState().updateSettings(Dictionary{{"analytics_storage", "granted"}});
  EXPECT_TRUE(isAppInstanceID(denied->appInstanceID()));
}

TEST_F(IdentityTest, WithoutPersistedSettingsThereIsNoIdentity) {
  GWLIdentity::Dependencies dependencies;
  dependencies.monitor = monitor_;
  EXPECT_EQ(GWLIdentity::initWithPersistedConfig(nullptr, dependencies), nullptr);
  // The report key is the level-and-version prefix, a colon, then the message.
  EXPECT_EQ(lastSampledKey(), "1E_120500:" + std::string(kGWLIdentityWithoutPersistedConfigMessage));
}

TEST_F(IdentityTest, AdvertisingIdentifierRefresh) {
  const std::string hashA = *gwl_MD5String(kIDA);
  const std::string hashB = *gwl_MD5String(kIDB);
  // Each case gives the state before a refresh (an earlier identifier, the stored hash, ad-storage
  // consent, the gating setting, the platform's status and answer) and the result it expects. For
  // example, "changed with a stored hash" stores hashB while the platform answers kIDA, so the
  // refresh makes a new app instance ID, sets the reset flag and stores hashA. "first ever seen"
  // has no stored hash, so it stores hashA and keeps both the ID and the flag as they were.
  struct Case {
    const char* name;
    std::optional<std::string> previousID;  // fetched by an earlier refresh, when given
    std::optional<std::string> storedHash;
    bool adStorageDenied;
    bool gate;
    int64_t status;
    std::optional<std::string> platformID;
    // Expected:
    bool newAppInstanceID;
    bool resetFlag;
    std::optional<std::string> hash;
    std::optional<std::string> identifier;
    int fetches;  // platform calls made by this refresh
  } cases[] = {
      {"changed with a stored hash", std::nullopt, hashB, false, false, 3, kIDA, true, true, hashA, kIDA, 2},
      {"first ever seen", std::nullopt, std::nullopt, false, false, 3, kIDA, false, false, hashA, kIDA, 2},
      {"unchanged", std::nullopt, hashA, false, false, 3, kIDA, false, false, hashA, kIDA, 2},
      {"all zeros clears it", kIDA, hashA, false, false, 3, kGWLZeroResettableDeviceID, false, false, hashA,
       std::nullopt, 2},
      {"nothing answered keeps it", kIDA, hashA, false, false, 3, std::nullopt, false, false, hashA, kIDA, 2},
      {"gate on, not authorised", kIDA, hashA, false, true, 0, kIDB, false, false, hashA, kIDA, 1},
      {"gate on, authorised", std::nullopt, std::nullopt, false, true, 3, kIDA, false, false, hashA, kIDA, 2},
      {"gate off, not authorised", std::nullopt, std::nullopt, false, false, 2, kIDA, false, false, hashA, kIDA, 2},
      {"ad storage denied", kIDA, std::nullopt, true, false, 3, kIDB, false, false, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetConsent();
    persisted_->clearValues();
    useSettings({{kGWLSettingGateIDFAOnATTMASEnabled, c.gate ? "1" : "0"}});
    auto identity = makeIdentity();
    if (c.previousID) {
      // The earlier refresh runs with an authorised status, so previousID is fetched. The clock
      // then moves a second so the refresh under test is due and not held by the cache time.
      platform_->set({true, 3, true, c.previousID});
      identity->updateIdentifiersAndWait();
      clock_->advance(1);
    }
    // Overwritten after the earlier refresh, so the stored hash and the reset flag are exactly the
    // ones the case gives.
    persisted_->setHashedResettableDeviceID(c.storedHash);
    persisted_->setShouldSetLastAdvertisingIDResetUserProperty(false);
    if (c.adStorageDenied) denyStorage(kGWLConsentTypeAdStorage);
    // Read before the refresh, so a replaced app instance ID shows up as a difference.
    const auto appInstanceID = persisted_->appInstanceID();
    const int fetchesBefore = platform_->fetches();
    platform_->set({true, c.status, true, c.platformID});

    identity->updateIdentifiersAndWait();
    // One call answers limited ad tracking, the other fetches the identifier;
    // while ad storage is denied the platform is not asked at all.
    EXPECT_EQ(platform_->fetches() - fetchesBefore, c.fetches);
    EXPECT_EQ(persisted_->appInstanceID() != appInstanceID, c.newAppInstanceID);
    // Whether or not it was replaced, an app instance ID exists after every refresh, because
    // analytics storage stays granted here.
    EXPECT_TRUE(isAppInstanceID(persisted_->appInstanceID()));
    EXPECT_EQ(persisted_->shouldSetLastAdvertisingIDResetUserProperty(), c.resetFlag);
    EXPECT_EQ(persisted_->hashedResettableDeviceID(), c.hash);
    clock_->advance(1);
    EXPECT_EQ(identity->resettableDeviceID(), c.identifier);
    // With ad storage denied the getter answers no hash. For the other cases it answers the stored
    // one, which is kept even when the zero identifier clears the identifier itself.
    EXPECT_EQ(identity->hashedResettableDeviceID(), c.adStorageDenied ? std::nullopt : c.hash);
  }
}

TEST_F(IdentityTest, TrackingAuthorisationStatusCodes) {
  // Maps platform status to consent code: 0, 1, 2 and 3 give 4, 1, 2 and 3; 4, -1 and a missing
  // status give 5; no identifier manager gives 6.
  struct Case {
    bool hasIdentifierManager;
    bool hasStatus;
    int64_t platformStatus;
    uint64_t code;
  } cases[] = {
      {true, true, 0, 4}, {true, true, 1, 1},  {true, true, 2, 2},  {true, true, 3, 3},
      {true, true, 4, 5}, {true, true, -1, 5}, {true, false, 3, 5}, {false, true, 3, 6},
  };
  auto identity = makeIdentity();
  for (const auto& c : cases) {
    platform_->set({c.hasStatus, c.platformStatus, c.hasIdentifierManager, std::nullopt});
    // Moving the clock makes each getter's refresh due, so it reads the platform state just set
    // and not the previous case's.
    clock_->advance(1);
    EXPECT_EQ(identity->appleConsentStatus(), c.code) << c.platformStatus;
    EXPECT_EQ(identity->hasLimitedAdTracking(), c.hasIdentifierManager);
    // The platform answers no identifier in any of these cases, so limited ad tracking reads true
    // throughout.
    EXPECT_TRUE(identity->limitedAdTracking());
  }
}

TEST_F(IdentityTest, RefreshesAtMostOncePerCacheTime) {
  // 30000 ms means a refresh at 0 s holds every later one until 30 s. The refreshes at 0 s and
  // 29.5 s fetch nothing; the one at exactly 30 s fetches twice, one call for the status and one
  // for the identifier.
  useSettings({{kGWLSettingAdIDCacheTime, "30000"}});  // 30 s
  platform_->set({true, 3, true, kIDA});
  auto identity = makeIdentity();
  identity->updateIdentifiersAndWait();
  const int fetches = platform_->fetches();
  identity->updateIdentifiersAndWait();
  clock_->advance(29.5);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(platform_->fetches(), fetches);
  clock_->advance(0.5);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(platform_->fetches(), fetches + 2);
  // A last refresh that lies in the future (the clock was set back) does not hold the next one.
  clock_->setNow(clock_->now() - 3600);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(platform_->fetches(), fetches + 4);
  // Nor does a missing app instance ID.
  persisted_->setAppInstanceID(std::nullopt);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(platform_->fetches(), fetches + 6);
  EXPECT_TRUE(isAppInstanceID(persisted_->appInstanceID()));
}

TEST_F(IdentityTest, VendorIdentifier) {
  platform_->set({true, 3, true, std::nullopt});
  auto identity = makeIdentity();
  // The first read asks the platform and keeps the value; the second is answered from what was
  // kept.
  EXPECT_EQ(identity->identifierForVendor(), kIDB);
  EXPECT_EQ(identity->identifierForVendor(), kIDB);
  {
    std::lock_guard<std::mutex> lock(vendorMutex_);
    EXPECT_EQ(vendorReads_, std::vector<std::thread::id>{std::this_thread::get_id()});  // once, on this thread
  }
  // None while an advertising identifier is known.
  platform_->setIdentifier(kIDA);
  clock_->advance(1);
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
  // The all-zero identifier counts as no advertising identifier, so the vendor identifier comes
  // back.
  platform_->setIdentifier(kGWLZeroResettableDeviceID);
  clock_->advance(1);
  EXPECT_EQ(identity->identifierForVendor(), kIDB);
  // None while analytics storage is denied.
  denyStorage(kGWLConsentTypeAnalyticsStorage);
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
  resetConsent();
  // None when the Info dictionary switches it off; a true number or a missing switch lets it through.
  EXPECT_EQ(makeIdentity({{kGWLIDFVCollectionEnabledInfoKey, false}})->identifierForVendor(), std::nullopt);
  EXPECT_EQ(makeIdentity({{kGWLIDFVCollectionEnabledInfoKey, 0}})->identifierForVendor(), std::nullopt);
  EXPECT_EQ(makeIdentity({{kGWLIDFVCollectionEnabledInfoKey, 1}})->identifierForVendor(), kIDB);
  EXPECT_EQ(makeIdentity({{kGWLIDFVCollectionEnabledInfoKey, "NO"}})->identifierForVendor(), kIDB);
}

// The batch read a bundle takes answers what the six getters answer one by
// one, in every consent and switch state that changes one of them.
TEST_F(IdentityTest, AllIdentifiersAtOnceAnswerAsTheGettersDo) {
  struct Case {
    const char* name;
    std::optional<std::string> platformID;
    const char* deniedStorage;  // or null
    Dictionary info;
  } cases[] = {
      {"an advertising identifier", kIDA, nullptr, {}},
      {"the all-zero identifier: the vendor's instead", kGWLZeroResettableDeviceID, nullptr, {}},
      {"analytics storage denied", kGWLZeroResettableDeviceID, kGWLConsentTypeAnalyticsStorage, {}},
      {"ad storage denied", kIDA, kGWLConsentTypeAdStorage, {}},
      {"vendor identifier switched off", std::nullopt, nullptr, {{kGWLIDFVCollectionEnabledInfoKey, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetConsent();
    persisted_->clearValues();
    platform_->set({true, 3, true, c.platformID});
    auto identity = makeIdentity(c.info);
    // The first refresh makes an app instance ID under granted consent. The denial and a
    // one-second step follow, so the second refresh runs under the denial.
    identity->updateIdentifiersAndWait();  // an app instance ID made, then the denial, then a refresh
    if (c.deniedStorage) denyStorage(c.deniedStorage);
    clock_->advance(1);
    identity->updateIdentifiersAndWait();
    // The batch is compared with each getter after the same refresh, in every case, so neither
    // path can drift from the other.
    const GWLIdentity::Identifiers all = identity->identifiers();
    EXPECT_EQ(all.appleConsentStatus, identity->appleConsentStatus());
    EXPECT_EQ(all.hasLimitedAdTracking, identity->hasLimitedAdTracking());
    EXPECT_EQ(all.limitedAdTracking, identity->limitedAdTracking());
    EXPECT_EQ(all.resettableDeviceID, identity->resettableDeviceID());
    EXPECT_EQ(all.appInstanceID, identity->appInstanceID());
    EXPECT_EQ(all.identifierForVendor, identity->identifierForVendor());
  }
  // Leaves consent granted again after the last case has denied it.
  resetConsent();
}

TEST_F(IdentityTest, SessionStitchingToken) {
  // A step asks for a token for the given session number, expired flag and user-ID flag after
  // advancing the clock, and says whether it should equal the token before. For example, "expires
  // a day after it was made" keeps the token at 86399 s, then gets a new one at 86400 s. After a
  // user-ID request, the token survives two days and a later request without a user ID.
  struct Step {
    int64_t session;
    bool expired;
    bool userID;
    double advance;      // seconds before the request
    bool sameAsBefore;   // the token of the previous request stays
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> scenarios = {
      {"expired within the session", {{3, false, false, 0, false}, {3, true, false, 0, false}}},
      {"new session right after an expired one", {{3, true, false, 0, false}, {4, false, false, 0, true}}},
      {"same session", {{3, false, false, 0, false}, {3, false, false, 100, true}}},
      {"next session, none expired", {{3, false, false, 0, false}, {4, false, false, 0, false}}},
      {"a session skipped after expiry", {{3, true, false, 0, false}, {5, false, false, 0, false}}},
      {"expires a day after it was made",
       {{3, false, false, 0, false}, {3, false, false, 86399, true}, {3, false, false, 1, false}}},
      {"made with a user ID it does not expire",
       {{3, false, true, 0, false}, {3, false, true, 172800, true}, {3, false, false, 0, true}}},
  };
  for (const auto& [name, steps] : scenarios) {
    SCOPED_TRACE(name);
    auto identity = makeIdentity();
    std::optional<std::string> previous;
    for (const Step& step : steps) {
      clock_->advance(step.advance);
      auto token = identity->sessionStitchingToken(step.session, step.expired, step.userID);
      // Every answer while analytics storage is granted has the app instance ID's format.
      ASSERT_TRUE(isAppInstanceID(token));
      if (previous) {
        EXPECT_EQ(*token == *previous, step.sameAsBefore);
      }
      previous = token;
    }
    // After a reset the token differs, even for a request carrying a user ID, which would
    // otherwise keep it.
    identity->resetSessionStitchingToken();
    EXPECT_NE(identity->sessionStitchingToken(steps.back().session, steps.back().expired, true), previous);
  }
  auto identity = makeIdentity();
  denyStorage(kGWLConsentTypeAnalyticsStorage);
  // With analytics storage denied no token is made at all.
  EXPECT_EQ(identity->sessionStitchingToken(9, false, false), std::nullopt);
}

TEST_F(IdentityTest, DiversionKeyHasFiveCharacters) {
  auto identity = makeIdentity();
  struct Case {
    std::optional<std::string> stored;
    bool kept;
  } cases[] = {{std::nullopt, false}, {"", false}, {"abcd", false}, {"abcdef", false}, {"abcde", true},
               {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true}};  // five characters, ten bytes
  for (const auto& c : cases) {
    persisted_->setDiversionKey(c.stored);
    auto key = identity->diversionKey();
    ASSERT_TRUE(key);
    if (c.kept) {
      EXPECT_EQ(key, c.stored);
    } else {
      // Any other stored value, including none and the empty string, is replaced by five
      // upper-case hex digits, and the new key is persisted.
      EXPECT_TRUE(std::regex_match(*key, std::regex("^[0-9A-F]{5}$"))) << *key;
      EXPECT_EQ(persisted_->diversionKey(), key);
    }
  }
}

TEST_F(IdentityTest, TheIdentityServesTheExperimentsClient) {
  auto identity = makeIdentity();
  persisted_->setDiversionKey(std::string("K3Y12"));
  auto builder = std::make_shared<GWLEExperimentRequestBuilder>();
  builder->setIdentity(identity);
  builder->addSDKProperty(GWLESDKProperty::initWithName(platform::Object("sdk")));
  auto request = builder->request();
  auto properties = NANOGetMessageArray<GWLPBClientProperty>(request, GWLPBExperimentRequest::Field::client_properties);
  ASSERT_TRUE(properties && properties->size() == 1);
  // The request's diversion_id is the identity's diversion key, a hyphen, then the property's
  // name: "K3Y12" and "sdk" give "K3Y12-sdk".
  EXPECT_EQ(NANOGetString((*properties)[0], GWLPBClientProperty::Field::diversion_id), "K3Y12-sdk");
}

TEST_F(IdentityTest, VersionFields) {
  // Fields split on dots. Empty fields are skipped ("1..3" gives {1, 3}). A field with letters
  // keeps its leading digits or 0 ("4b" gives 4, "x.7" gives {0, 7}) and raises the non-numeric
  // report. Values too large for int32 are clamped to its maximum without a report.
  struct Case {
    std::optional<std::string> text;
    std::vector<int32_t> fields;
    bool nonNumeric;
  } cases[] = {
      {"2.10.3", {2, 10, 3}, false},
      {"1..3", {1, 3}, false},
      {"4b", {4}, true},
      {std::nullopt, {}, false},
      {".", {}, false},
      {"x.7", {0, 7}, true},
      {"99999999999.1", {std::numeric_limits<int32_t>::max(), 1}, false},
      {"2147483647.2147483648", {2147483647, 2147483647}, false},
  };
  for (const auto& c : cases) {
    // The stored monitor data and the reports are cleared so that lastSampledKey shows only what
    // this case reported.
    reports();
    setup_.monitorDefaults->removeObjectForKey(kGWLMonitorHealthMonitorKey);
    monitor_->clearMonitoringData();
    EXPECT_EQ(GWLIdentity::numericFieldsFromAppVersionNumeric(c.text, *monitor_), c.fields) << c.text.value_or("nil");
    EXPECT_EQ(lastSampledKey() == "1W_120500:" + std::string(kGWLAppVersionNonNumericMessage), c.nonNumeric);
  }
  auto identity = makeIdentity({{"CFBundleShortVersionString", "3.1"}, {"CFBundleVersion", "2.10"}});
  EXPECT_EQ(identity->appVersion(), "3.1");
  // Major and minor come from CFBundleVersion "2.10", not from the short version "3.1"; with no
  // third field, the release is absent.
  EXPECT_EQ(identity->appVersionMajor(), 2);
  EXPECT_EQ(identity->appVersionMinor(), 10);
  EXPECT_EQ(identity->appVersionRelease(), std::nullopt);
  EXPECT_EQ(identity->appID(), "com.halcyra.tabulo");
}

TEST_F(IdentityTest, LibraryVersion) {
  // The cases fit dropping the last three digits: "120500000" gives 120500, "1234" gives 1, and
  // "123" or empty gives 0.
  EXPECT_EQ(GWLIdentity::libraryVersionFromVersionText("120500000"), 120500);
  EXPECT_EQ(GWLIdentity::gaugewellLibraryVersion(), 120500);
  EXPECT_EQ(GWLIdentity::gaugewellLibraryVersion(), kGWLLibraryVersion);
  EXPECT_EQ(GWLIdentity::libraryVersionFromVersionText("1234"), 1);
  EXPECT_EQ(GWLIdentity::libraryVersionFromVersionText("123"), 0);
  EXPECT_EQ(GWLIdentity::libraryVersionFromVersionText(""), 0);
}

TEST_F(IdentityTest, PlatformAppID) {
  const std::string service =
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
      R"(<key>HALCYRA_APP_ID</key><string>1:1234:ios:abcd</string></dict></plist>)";
  // The app ID is read from the service file's property list. Unparseable text, or an integer in
  // place of a string, gives none.
  EXPECT_EQ(makeIdentity({}, service)->appIDFromQRX(), "1:1234:ios:abcd");
  EXPECT_EQ(makeIdentity({}, std::string("not a property list"))->appIDFromQRX(), std::nullopt);
  EXPECT_EQ(makeIdentity({}, std::string(R"(<plist version="1.0"><dict><key>HALCYRA_APP_ID</key><integer>4)"
                                         R"(</integer></dict></plist>)"))
                ->appIDFromQRX(),
            std::nullopt);

  auto identity = makeIdentity();
  EXPECT_EQ(identity->appIDFromQRX(), std::nullopt);
  identity->setAppIDFromQRX(std::string("first"));
  identity->setAppIDFromQRX(std::string("second"));
  // Only the first value given is kept; later ones are ignored.
  EXPECT_EQ(identity->appIDFromQRX(), "first");
  identity->setAppIDFromQRX(std::string(""));
  // An empty value is refused with an error report and leaves "first" in place.
  EXPECT_EQ(lastSampledKey(), "1E_120500:" + std::string(kGWLEmptyAppIDFromQRXMessage));
  EXPECT_EQ(identity->appIDFromQRX(), "first");
  // The first value given replaces the one of the service file.
  auto fromFile = makeIdentity({}, service);
  fromFile->setAppIDFromQRX(std::string("given"));
  EXPECT_EQ(fromFile->appIDFromQRX(), "given");
}

TEST_F(IdentityTest, EphemeralIDAndStoredValues) {
  auto identity = makeIdentity();
  const std::string ephemeral = identity->ephemeralAppInstanceID();
  EXPECT_TRUE(isAppInstanceID(ephemeral));
  // The ephemeral ID stays the same between reads until it is reset.
  EXPECT_EQ(identity->ephemeralAppInstanceID(), ephemeral);
  identity->resetEphemeralAppInstanceID();
  EXPECT_NE(identity->ephemeralAppInstanceID(), ephemeral);

  identity->setAppInstanceID(std::string("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_EQ(identity->appInstanceID(), "0123456789ABCDEF0123456789ABCDEF");
  identity->setShouldSetLastAdvertisingIDResetUserProperty(true);
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  identity->setCorvaneInstallationID(std::string("fid"));
  EXPECT_EQ(identity->corvaneInstallationID(), "fid");
}

TEST_F(IdentityTest, SharedInstanceIsTheExperimentsIdentity) {
  // Resets the shared instance before the test so that it is created here. The reset at the end
  // and the cleared builder identity keep it from reaching later tests.
  GWLIdentity::resetSharedInstanceForTesting();
  auto shared = GWLIdentity::sharedInstance();
  ASSERT_TRUE(shared);
  EXPECT_EQ(GWLIdentity::sharedInstance(), shared);
  auto builder = GWLEExperimentRequestBuilder::sharedInstance();
  builder->addSDKProperty(GWLESDKProperty::initWithName(platform::Object("shared_sdk")));
  auto properties =
      NANOGetMessageArray<GWLPBClientProperty>(builder->request(), GWLPBExperimentRequest::Field::client_properties);
  ASSERT_TRUE(properties);
  bool found = false;
  for (const auto& property : *properties) {
    // The shared builder uses the shared identity, so one of its properties carries that
    // identity's diversion key followed by "-shared_sdk".
    if (NANOGetString(property, GWLPBClientProperty::Field::diversion_id) == *shared->diversionKey() + "-shared_sdk")
      found = true;
  }
  EXPECT_TRUE(found);
  builder->setIdentity(nullptr);
  GWLIdentity::resetSharedInstanceForTesting();
}

// The platform support waits for a slow platform at most its wait, then
// answers what an earlier request fetched; the late answer serves the next one.
class SlowPlatform : public FakePlatformIdentity {
 public:
  std::optional<std::string> resettableDeviceID() const override {
    // Every call is counted on entry and then blocks until the platform is open. calls therefore
    // counts calls started, including any still blocked.
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    released_.wait(lock, [this] { return open_; });
    return answer_;
  }
  void answer(std::string identifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(identifier);
    open_ = true;
    // Wakes every blocked call, and each of them returns this answer.
    released_.notify_all();
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closes the platform so that every later call blocks until the next answer.
    open_ = false;
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  // Mutable because the const override counts its calls and waits on the lock and the condition.
  mutable int calls_ = 0;
  bool open_ = true;
  std::string answer_;
};

TEST_F(IdentityTest, ASlowPlatformCostsAtMostTheWaitAndNeverPilesUpCalls) {
  auto platform = std::make_shared<SlowPlatform>();
  GWLDefaultIdentitySupport::Dependencies dependencies;
  dependencies.monitor = monitor_;
  dependencies.resettableDeviceIDWait = std::chrono::seconds(10);
  auto patient = GWLDefaultIdentitySupport::create(platform, dependencies);
  platform->answer(kIDA);
  // The patient support waits up to ten seconds for the open platform and gets kIDA, so limited ad
  // tracking reads false.
  EXPECT_EQ(patient->resettableDeviceID(), kIDA);
  EXPECT_FALSE(patient->limitedAdTracking());

  // A support that does not wait at all, over a platform that does not answer.
  dependencies.resettableDeviceIDWait = std::chrono::microseconds(0);
  auto hasty = GWLDefaultIdentitySupport::create(platform, dependencies);
  platform->hold();
  const int callsBefore = platform->calls();
  // With a zero wait and a held platform, each request answers none at once instead of blocking.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(hasty->resettableDeviceID(), std::nullopt);
  EXPECT_TRUE(hasty->limitedAdTracking());
  platform->answer(kIDB);
  // The late answer serves a later request. Each poll below may start one
  // call of its own; the fifty requests made while the platform was silent
  // shared a single call.
  int polls = 0;
  // Polls every millisecond, up to 10000 times, until the late answer has been kept and served.
  while (hasty->resettableDeviceID() != kIDB && polls < 10000) {
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(hasty->resettableDeviceID(), kIDB);
  // Bounds the calls made since the hold: at most one per poll plus a few. The fifty silent
  // requests therefore could not each have started a call.
  EXPECT_LE(platform->calls() - callsBefore, polls + 3);
}

// A read right after a change on the same thread sees it, even while the
// identity's queue is still busy with an earlier refresh: the read waits.
TEST_F(IdentityTest, AReadAfterAChangeOnTheSameThreadSeesIt) {
  auto platform = std::make_shared<SlowPlatform>();
  GWLDefaultIdentitySupport::Dependencies dependencies;
  dependencies.monitor = monitor_;
  dependencies.resettableDeviceIDWait = std::chrono::seconds(30);
  // Replaces the fixture's support before makeIdentity, so the identity is built over the slow
  // platform with a 30-second wait.
  support_ = GWLDefaultIdentitySupport::create(platform, dependencies);
  platform->answer(kIDA);
  auto identity = makeIdentity();
  identity->updateIdentifiersAndWait();

  // A due refresh holds the queue while the platform does not answer.
  platform->hold();
  const int callsBefore = platform->calls();
  clock_->advance(1);
  // Posts a refresh without waiting. The spin below ensures the refresh is inside the blocked
  // platform call, holding the identity's queue.
  identity->updateIdentifiers();
  while (platform->calls() == callsBefore) std::this_thread::yield();
  const auto appInstanceIDBefore = persisted_->appInstanceID();
  identity->setAppIDFromQRX(std::string("1:99:ios:given"));
  identity->setAppInstanceID(std::string("0123456789ABCDEF0123456789ABCDEF"));
  // Both changes are queued behind the blocked refresh, so the persisted value has not changed
  // yet.
  EXPECT_EQ(persisted_->appInstanceID(), appInstanceIDBefore) << "still pending behind the refresh";

  platform::HandOffCounter counter;
  std::atomic<bool> readReturned{false};
  // The platform answers once a read below waits for the queue (or has returned without it).
  std::thread answer([&] {
    while (counter.byLabel()[kGWLIdentityQueueLabel].waited == 0 && !readReturned) std::this_thread::yield();
    platform->answer(kIDA);
  });
  const auto appID = identity->appIDFromQRX();
  readReturned = true;
  // The read waited for the queued change, so it sees the given app ID rather than none.
  EXPECT_EQ(appID, "1:99:ios:given");
  EXPECT_EQ(identity->appInstanceID(), "0123456789ABCDEF0123456789ABCDEF");
  answer.join();
}

// A getter posts a refresh only when one is due, and then reads its result;
// otherwise it reads what the last refresh kept, posting and waiting for nothing.
TEST_F(IdentityTest, AGetterRefreshesFirstOnlyWhenARefreshIsDue) {
  // Status 0 gives the not-determined code; no identifier is answered.
  platform_->set({true, 0, true, std::nullopt});
  auto identity = makeIdentity();
  EXPECT_EQ(identity->appleConsentStatus(), kGWLAppleConsentStatusNotDetermined);
  (void)identity->identifierForVendor();  // kept on the queue at its first read
  identity->updateIdentifiersAndWait();

  platform_->set({true, 3, true, kIDA});
  platform::HandOffCounter counter;
  // The platform has changed, but the clock has not moved, so no refresh is due. Every getter
  // answers the old state with no post or wait on the identity's queue.
  EXPECT_EQ(identity->appleConsentStatus(), kGWLAppleConsentStatusNotDetermined);
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->identifierForVendor(), kIDB);
  EXPECT_TRUE(isAppInstanceID(identity->appInstanceID()));
  EXPECT_EQ(counter.byLabel()[kGWLIdentityQueueLabel].total(), 0u);

  clock_->advance(1);
  // A second later the refresh is due. The first getter posts a single refresh and answers from
  // its result.
  EXPECT_EQ(identity->appleConsentStatus(), kGWLAppleConsentStatusAuthorized);
  EXPECT_EQ(counter.byLabel()[kGWLIdentityQueueLabel].posted, 1u);
  EXPECT_EQ(identity->resettableDeviceID(), kIDA);
  // The refresh fetched kIDA, so the vendor identifier is now withheld. The getters after the
  // first post nothing more.
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
  EXPECT_EQ(counter.byLabel()[kGWLIdentityQueueLabel].posted, 1u);
}

TEST_F(IdentityTest, DefaultIdentitySupportReports) {
  struct Case {
    std::shared_ptr<FakePlatformIdentity> platform;
    // The codes printed when the support is created: none with an identifier manager, the
    // ad-support code without one, and the identity-support code with no platform.
    std::vector<int64_t> printed;  // levels 4 and above print here; level 7 needs debug logging
  };
  auto withManager = std::make_shared<FakePlatformIdentity>();
  auto withoutManager = std::make_shared<FakePlatformIdentity>();
  withoutManager->set({true, 3, false, std::nullopt});
  const Case cases[] = {{withManager, {}}, {withoutManager, {kGWLAdSupportNotLinkedCode}},
                        {nullptr, {kGWLIdentitySupportNotLinkedCode}}};
  for (const auto& c : cases) {
    reports();
    GWLDefaultIdentitySupport::Dependencies dependencies;
    dependencies.monitor = monitor_;
    auto support = GWLDefaultIdentitySupport::create(c.platform, dependencies);
    EXPECT_EQ(codes(), c.printed);
    // With no platform, the support answers no status, status -1, no identifier and limited ad
    // tracking.
    if (!c.platform) {
      EXPECT_FALSE(support->hasAppDataConsentStatus());
      EXPECT_FALSE(support->hasLimitedAdTracking());
      EXPECT_EQ(support->appDataConsentStatus(), -1);
      EXPECT_EQ(support->resettableDeviceID(), std::nullopt);
      EXPECT_TRUE(support->limitedAdTracking());
    }
  }
  EXPECT_TRUE(GWLDefaultIdentitySupport::iOS14OrAbove());
}

}  // namespace
}  // namespace measurement_test
