// The TCF client's step at start and before every upload, with consent
// strings of growing length (the keys may hold anything another component
// writes): unchanged keys (read, state string, compare) and a change each time
// (also the decision, "_tcf", the stored copies and the consent). The cost per
// byte should stay flat from a kilobyte to a megabyte.
#include <benchmark/benchmark.h>

#include <string>

#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLUserDefaults.h"
#include "analytics/measurement/consent/GWLAnalyticsConsent.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/consent/GWLTCFClient.h"
#include "platform/dispatch/Clock.h"
#include "platform/env/AppEnvironment.h"
#include "platform/storage/PreferencesStore.h"

namespace {

// Drops every internal event and user property the client hands it, so each timed step ends at the
// client and nothing it reports is kept.
class NoSink : public GWLAnalyticsConsentSink {
 public:
  void logInternalEvent(const std::string&, const std::string&, const platform::Dictionary&) override {}
  void setUserPropertyString(const std::optional<std::string>&, const std::string&) override {}
};

// Builds a GWLUserDefaults suite named `name` over a PreferencesStore created for that name; each
// call creates its own store, so the app, analytics and TCF suites are built separately.
std::shared_ptr<GWLUserDefaults> memorySuite(const std::string& name) {
  return std::make_shared<GWLUserDefaults>(platform::PreferencesStore::create(name, std::string(), nullptr, nullptr),
                                           name);
}

// Builds one client for one string length: its own monitor, a consent object, the app suite the
// TCF keys are read from and the TCF suite, then writes every key and runs the step once.
struct Setup {
  std::shared_ptr<GWLUserDefaults> appDefaults = memorySuite("app");
  std::shared_ptr<NoSink> sink = std::make_shared<NoSink>();
  std::unique_ptr<GWLTCFClient> client;

  explicit Setup(size_t length) {
    GWLMonitor::Dependencies monitorDependencies;  // no preferences: nothing is stored
    monitorDependencies.clock = std::make_shared<platform::ManualClock>();
    auto monitor = GWLMonitor::create(6, nullptr, 1, monitorDependencies);
    // Each Setup replaces the registry's monitor, and each benchmark argument builds a new Setup,
    // so no run inherits another's monitor.
    GWLMeasurementRegistry::resetForTesting(monitor);
    GWLAnalyticsConsent::Dependencies consentDependencies;
    consentDependencies.settings = std::make_shared<GWLConsentSettingsUtil>();
    consentDependencies.defaults = memorySuite(kGWLAnalyticsSuiteName);
    consentDependencies.monitor = monitor;
    // The consent object is given a provider that returns no remote configuration.
    consentDependencies.remoteConfig = [] { return std::shared_ptr<GWLRemoteConfig>(); };
    GWLTCFClient::Dependencies dependencies;
    dependencies.consent = std::make_shared<GWLAnalyticsConsent>(consentDependencies);
    dependencies.eventSink = sink;
    dependencies.appDefaults = appDefaults;
    dependencies.userDefaults = memorySuite(kGWLTCFSuiteName);
    dependencies.environment = platform::AppEnvironment::create({});
    client = std::make_unique<GWLTCFClient>(dependencies);

    // The string is all '0' except one '1' at index 754, so `length` must be above 754; the
    // smallest argument, 1024, is.
    std::string vendors(length, '0');
    vendors[754] = '1';
    appDefaults->setObject(platform::Object(1), kGWLTCFEnableAdvertiserConsentModeKey);
    appDefaults->setObject(platform::Object(1), kGWLTCFGdprAppliesKey);
    appDefaults->setObject(platform::Object(4), kGWLTCFPolicyVersionKey);
    appDefaults->setObject(platform::Object(vendors), kGWLTCFVendorConsentsKey);
    appDefaults->setObject(platform::Object(vendors), kGWLTCFVendorLegitimateInterestsKey);
    appDefaults->setObject(platform::Object(std::string(length, '1')), kGWLTCFPurposeConsentsKey);
    appDefaults->setObject(platform::Object(std::string(length, '1')), kGWLTCFPurposeLegitimateInterestsKey);
    // Ten restriction keys, one per purpose from 1 to 10, each holding `length` characters of '2';
    // with the six strings above, that makes the sixteen strings the byte count is meant to cover.
    for (int purpose = 1; purpose <= 10; ++purpose) {
      appDefaults->setObject(platform::Object(std::string(length, '2')),
                             kGWLTCFPublisherRestrictionsKey + std::to_string(purpose));
    }
    // This first call does the change work once, so the unchanged benchmark's calls all meet keys
    // identical to what was last seen.
    client->setConsentFromTCFData();
  }
};

// Six strings of `length` characters and ten restriction strings.
int64_t bytesPerCall(size_t length) { return static_cast<int64_t>(length) * 14; }

void BM_TCFStepUnchanged(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  Setup setup(length);
  for (auto _ : state) setup.client->setConsentFromTCFData();
  // At 1024 characters bytesPerCall gives 14 × 1024 = 14336 bytes per call.
  state.SetBytesProcessed(state.iterations() * bytesPerCall(length));
}
// Lengths of 1 KiB, 64 KiB and 1 MiB, so a flat cost per byte shows as a constant bytes-per-second
// figure.
BENCHMARK(BM_TCFStepUnchanged)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_TCFStepChanged(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  Setup setup(length);
  int64_t cmpSDKID = 0;
  for (auto _ : state) {
    // Setup never writes the CMP SDK ID, and the pre-increment starts it at 1, so every iteration,
    // the first included, presents a changed key and takes the change path.
    setup.appDefaults->setObject(platform::Object(++cmpSDKID), kGWLTCFCmpSdkIDKey);
    setup.client->setConsentFromTCFData();
  }
  state.SetBytesProcessed(state.iterations() * bytesPerCall(length));
}
BENCHMARK(BM_TCFStepChanged)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
