// Consent and identifiers changed and read from several threads at once; the
// value of this test is its run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>

#include "MeasurementTestSupport.h"
#include "analytics/measurement/GWLDefaultIdentitySupport.h"
#include "analytics/measurement/GWLIdentifiers.h"
#include "analytics/measurement/GWLIdentity.h"

namespace measurement_test {
namespace {

using platform::Dictionary;

class ConsentIdentityThreadsTest : public MeasurementTest {};

// Five threads of 200 rounds each work at once. Two write consent through different sources and
// also set defaults and delegations. One reads consent, and two change and read identifiers. The
// test succeeds when every read sees a whole state and the persisted consent source matches the
// state's.
TEST_F(ConsentIdentityThreadsTest, ChangesAndQuestionsFromSeveralThreads) {
  auto platform = std::make_shared<FakePlatformIdentity>();
  platform->set({true, 3, true, std::string("6D1E5A2B-0C3F-4D2E-9A1B-2C3D4E5F6A7B")});
  // An ad ID cache time of 0 is set, so identifier reads do not serve a cached value.
  auto config = configWith(monitor_, {{kGWLSettingAdIDCacheTime, "0"}}, {{3, 1}});
  GWLIdentity::Dependencies identityDependencies;
  identityDependencies.identitySupport =
      GWLDefaultIdentitySupport::create(platform, {monitor_, std::chrono::milliseconds(10)});
  identityDependencies.clock = clock_;
  identityDependencies.monitor = monitor_;
  identityDependencies.remoteConfig = [config] { return config; };
  identityDependencies.environment = environmentWith({});
  identityDependencies.identifierForVendor = [] { return std::string("11111111-2222-4333-8444-555555555555"); };
  auto identity = GWLIdentity::initWithPersistedConfig(persistedConfig(), identityDependencies);
  ASSERT_TRUE(identity);

  GWLAnalyticsConsent::Dependencies consentDependencies;

  consentDependencies.settings = consentSettings_;
  consentDependencies.defaults = foundation_test::suiteIn(app_.path(), kGWLAnalyticsSuiteName);
  consentDependencies.monitor = monitor_;
  consentDependencies.remoteConfig = [config] { return config; };
  GWLAnalyticsConsent consent(consentDependencies);
  auto sink = std::make_shared<RecordingSink>();
  // The sink reads the consent state while it is being notified, which exercises re-entry from
  // inside a consent change.
  sink->duringCall = [this] { (void)consentState().consentDiagnostics(); };
  consent.setSink(sink);

  GWLIdentifiers::Dependencies identifiersDependencies;
  identifiersDependencies.sharedIdentity = [identity] { return identity; };
  identifiersDependencies.monitor = monitor_;
  GWLIdentifiers identifiers(identifiersDependencies);

  constexpr int kRounds = 200;
  std::atomic<int> answered{0};
  std::list<std::thread> threads;  // a list: g++ 12 misreads the vector's growth of threads here (-Warray-bounds)
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      consent.setConsent(Dictionary{{"ad_storage", i % 2 ? "granted" : "denied"},
                                    {"ad_user_data", i % 3 ? "granted" : "denied"}});
    }
  });
  // Alternates between the 3P and TCF source keys, so concurrent changes from different sources
  // interleave with the first thread's.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      consent.setConsent(Dictionary{{"analytics_storage", i % 2 ? "granted" : "denied"}},
                         i % 2 ? kGWLConsentSettings3PKey : kGWLConsentSettingsTCFKey);
      consentState().setDefaultSettings(Dictionary{{"ad_personalization", i % 2 ? "granted" : "denied"}});
      consentState().setDelegatedSettings(Dictionary{{"ad_user_data", "ad_storage"}});
    }
  });
  // `answered` counts rounds whose signals have 4 characters and diagnostics 5. The final check
  // expects all 200, so no read may catch a half-written state.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string signals = consentState().consentSignals();
      const std::string diagnostics = consentState().consentDiagnostics();
      (void)consentState().description();
      (void)consentState().isAdUserDataDenied();
      (void)consentState().adPersonalization();
      if (signals.size() == 4 && diagnostics.size() == 5) ++answered;
    }
  });
  // Updates identifiers while another thread resets the stitching token and the ephemeral ID, so
  // reads and resets of the same fields overlap.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      identity->updateIdentifiers();
      (void)identity->appInstanceID();
      (void)identity->identifierForVendor();
      (void)identity->sessionStitchingToken(i / 10, i % 7 == 0, false);
      (void)identity->diversionKey();
      (void)identifiers.appInstanceID();
      (void)identifiers.adEventID();
      identity->setCorvaneInstallationID(std::to_string(i));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)identity->resettableDeviceID();
      (void)identity->corvaneInstallationID();
      (void)identifiers.adEventID();
      identity->resetSessionStitchingToken();
      identity->resetEphemeralAppInstanceID();
      (void)identity->ephemeralAppInstanceID();
    }
  });
  // Join every thread before the checks, because the threads capture locals by reference.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kRounds);
  // Consent calls persist in the order they change the state.
  EXPECT_EQ(consent.persistedConsentSource(), consentState().consentSource());
  // Waits for the identifier update work before the test's objects go out of scope.
  identity->updateIdentifiersAndWait();
}

}  // namespace
}  // namespace measurement_test
