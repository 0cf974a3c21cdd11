/*
 * Checks GWLIdentifiers, which answers app IDs, the app instance ID, the origin and ad event IDs
 * from an identity it looks up at each call: the engine's identity from the measurement registry
 * when an engine is installed, else the one the sharedIdentity dependency returns. A missing value
 * answers the empty string and leaves a report, whose message the tests read back from the health
 * sample. Every identity a fixture builds sits over the same persisted settings, so all of them
 * share one app instance ID.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "MeasurementTestSupport.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/testing/GWLEngineCallsStub.h"
#include "analytics/measurement/GWLDefaultIdentitySupport.h"
#include "analytics/measurement/GWLIdentifiers.h"
#include "analytics/measurement/GWLIdentity.h"

namespace measurement_test {
namespace {

// An engine that has an identity, as the registry hands it out.
class IdentityEngine : public GWLEngineCallsStub<> {
 public:
  // Hands out the one identity it was built with; the stubbed remote config is null.
  explicit IdentityEngine(std::shared_ptr<GWLIdentity> identity) : identity_(std::move(identity)) {}
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override { return nullptr; }
  std::shared_ptr<GWLIdentity> identity() const override { return identity_; }

 private:
  std::shared_ptr<GWLIdentity> identity_;
};

class IdentifiersTest : public MeasurementTest {
 protected:
  std::shared_ptr<GWLIdentity> makeIdentity(const std::optional<std::string>& appID) {
    GWLIdentity::Dependencies dependencies;
    // The default support gets no platform here, so it cannot supply any advertising identifier.
    dependencies.identitySupport = GWLDefaultIdentitySupport::create(nullptr, {monitor_, std::chrono::seconds(1)});
    dependencies.clock = clock_;
    dependencies.monitor = monitor_;
    dependencies.environment = environmentWith({});
    dependencies.identifierForVendor = [] { return std::nullopt; };
    auto identity = GWLIdentity::initWithPersistedConfig(persisted_, dependencies);
    // An absent app ID is passed on as the empty string, which the identity refuses (see
    // Identity_test), so it keeps no app ID from this call.
    identity->setAppIDFromQRX(appID.value_or(""));
    return identity;
  }

  GWLIdentifiers makeIdentifiers() {
    GWLIdentifiers::Dependencies dependencies;
    // The lambda reads shared_ at each call rather than copying it, so a later assignment to
    // shared_ is seen by identifiers already made.
    dependencies.sharedIdentity = [this] { return shared_; };
    dependencies.monitor = monitor_;
    return GWLIdentifiers(dependencies);
  }

  void installEngine(std::shared_ptr<GWLIdentity> identity) {
    // The registry is reset first so that only the engine installed here is the one it hands out.
    GWLMeasurementRegistry::resetForTesting(monitor_);
    GWLMeasurementRegistry::initializeSharedInstance([identity] { return std::make_shared<IdentityEngine>(identity); });
  }

  // The message of the last report that fed the health sample.
  std::string lastSampled() {
    std::string key = lastSampledKey();
    // For a key such as "1E_120500:some message" this returns "some message"; a key with no colon
    // comes back whole, since npos + 1 wraps to 0.
    return key.substr(key.find(':') + 1);
  }

  std::shared_ptr<GWLPersistedConfig> persisted_ = persistedConfig();
  std::shared_ptr<GWLIdentity> shared_;
};

TEST_F(IdentifiersTest, AskTheEngineIdentityWhenThereIsOneElseTheSharedOne) {
  shared_ = makeIdentity("shared-app");
  auto identifiers = makeIdentifiers();
  EXPECT_EQ(identifiers.halcyraAppID(), "shared-app");
  EXPECT_EQ(identifiers.analyticsAppID(), "shared-app");
  EXPECT_EQ(identifiers.appInstanceID(), *persisted_->appInstanceID());

  // The same identifiers object now answers from the engine's identity, which shows it looks the
  // identity up at each call rather than keeping the first one.
  installEngine(makeIdentity("engine-app"));
  EXPECT_EQ(identifiers.halcyraAppID(), "engine-app");
  EXPECT_EQ(identifiers.analyticsAppID(), "engine-app");
  EXPECT_EQ(identifiers.libraryVersion(), "120500");
}

TEST_F(IdentifiersTest, MissingValuesAnswerTheEmptyStringWithTheirReport) {
  struct Case {
    bool engine;  // an engine with an identity exists
    std::string (GWLIdentifiers::*accessor)() const;
    bool analyticsStorageDenied;
    const char* message;
  } cases[] = {
      {true, &GWLIdentifiers::halcyraAppID, false, kGWLNoAppIDFromEngineIdentityMessage},         // 37000
      {false, &GWLIdentifiers::halcyraAppID, false, kGWLNoAppIDFromSharedIdentityMessage},        // 37001
      {true, &GWLIdentifiers::appInstanceID, true, kGWLNoAppInstanceIDFromEngineIdentityMessage}, // 37002
      {false, &GWLIdentifiers::appInstanceID, true, kGWLNoAppInstanceIDFromSharedIdentityMessage},// 37003
      {true, &GWLIdentifiers::analyticsAppID, false, kGWLNoEffectiveAppIDMessage},                // 37005
      {false, &GWLIdentifiers::analyticsAppID, false, kGWLNoEffectiveAppIDMessage},
  };
  // Each case rebuilds the registry, the shared identity and consent, so no report or identity
  // carries over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    resetConsent();
    GWLMeasurementRegistry::resetForTesting(monitor_);
    shared_ = makeIdentity(std::nullopt);
    if (c.engine) installEngine(makeIdentity(std::nullopt));
    // Denying analytics storage is what leaves the app instance ID missing; the app ID cases keep
    // storage granted.
    if (c.analyticsStorageDenied) consentState().updateSettings({{"analytics_storage", "denied"}});
    auto identifiers = makeIdentifiers();
    EXPECT_EQ((identifiers.*c.accessor)(), "");
    EXPECT_EQ(lastSampled(), c.message);
  }
  // Without any identity at all.
  GWLMeasurementRegistry::resetForTesting(monitor_);
  // With no engine and no shared identity, the app ID still answers the empty string and reports
  // under the shared-identity message.
  shared_ = nullptr;
  auto identifiers = makeIdentifiers();
  EXPECT_EQ(identifiers.halcyraAppID(), "");
  EXPECT_EQ(lastSampled(), kGWLNoAppIDFromSharedIdentityMessage);
}

TEST_F(IdentifiersTest, OriginRefusesEmptyValues) {
  auto identifiers = makeIdentifiers();
  EXPECT_EQ(identifiers.origin(), std::nullopt);
  identifiers.setOrigin(std::string("cz"));
  // The empty origin is refused and reported; the earlier "cz" stays in place.
  identifiers.setOrigin(std::string(""));
  EXPECT_EQ(lastSampled(), kGWLEmptyOriginMessage);
  // Clearing with nullopt is ignored too, so the origin set first is still the answer.
  identifiers.setOrigin(std::nullopt);
  EXPECT_EQ(identifiers.origin(), "cz");
}

TEST_F(IdentifiersTest, AdEventIDsFromThreeThreadsNeitherRepeatNorSkip) {
  // The start lies close to the top, so the counter wraps on the way.
  const int64_t start = std::numeric_limits<int64_t>::max() - 1500;
  GWLIdentifiers::Dependencies dependencies;
  dependencies.adEventIDStart = start;
  GWLIdentifiers identifiers(dependencies);
  EXPECT_EQ(identifiers.adEventID(), std::to_string(start));
  EXPECT_EQ(identifiers.adEventID(), std::to_string(start + 1));

  std::vector<std::vector<std::string>> answers(3);
  std::vector<std::thread> threads;
  for (auto& answer : answers) {
    threads.emplace_back([&identifiers, &answer] {
      for (int i = 0; i < 1000; ++i) answer.push_back(identifiers.adEventID());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const auto& answer : answers) seen.insert(answer.begin(), answer.end());
  std::set<std::string> expected;
  // The two reads above used start and start + 1, so the threads' 3000 reads should cover exactly
  // start + 2 through start + 3001. The sum is done in uint64 so that the wrap is defined, then
  // cast back.
  for (uint64_t i = 2; i < 3002; ++i) expected.insert(std::to_string(static_cast<int64_t>(static_cast<uint64_t>(start) + i)));
  EXPECT_EQ(seen, expected);
  // Proves the expected range crosses the wrap, so a counter that stopped or skipped at the top
  // would fail the set comparison.
  EXPECT_TRUE(expected.count(std::to_string(std::numeric_limits<int64_t>::min())));
}

}  // namespace
}  // namespace measurement_test
