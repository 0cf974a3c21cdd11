// The configuration fetch stage made on its own, with a database, settings,
// a configuration and a network-request gate of the test's, and doubles of
// its peers: what
// each kind of answer does, and a configuration that is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/config/GWLDeepLinkHooks.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/foundation/storage/DatabaseTestSupport.h"
#include "analytics/foundation/storage/GWLDatabaseRemoteConfigStore.h"
#include "analytics/measurement/config_fetch/GWLConfigFetcher.h"
#include "analytics/measurement/consent/GWLConsentDecisions.h"
#include "analytics/measurement/state/GWLNetworkRequestGate.h"
#include "analytics/measurement/state/GWLUploadScheduling.h"
#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "analytics/wire/NANOMessageBase.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/HTTPURLResponse.h"
#include "platform/net/HVUNetwork.h"
#include "PeakHeap.h"

namespace {

constexpr const char* kFetcherAppID = "1:123:ios:abc";

// The fetcher's peers, recorded as steps: the upload scheduling it hands on
// to, and the consent decisions a new configuration changes.
class RecordedPeers : public GWLUploadScheduling, public GWLConsentDecisions {
 public:
  void updateSchedule() override { add("schedule"); }
  void uploadDataOrRegisterAlarm() override { add("upload"); }
  void uploadData() override { add("upload now"); }
  void fetchRemoteConfig() override { add("fetch"); }
  void updateConsentSettingsUtilWithRemoteConfig(const GWLRemoteConfig& /*config*/) override { add("consent"); }
  void setIsDMARegion(bool isDMARegion) override { add("dma " + std::to_string(isDMARegion)); }
  // The questions the fetcher does not ask.
  std::optional<bool> shouldDisableAdPersonalization() override { return std::nullopt; }
  std::optional<char> adPersonalizationConsentSignal() const override { return std::nullopt; }
  void setAdPersonalizationDiagnosticSource(AdPersonalizationSource /*source*/) override {}
  void updateAdPersonalizationConsentFromNPAValue(int64_t /*value*/,
                                                  const std::shared_ptr<GWLPersistedConfig>& /*settings*/) override {}

  std::vector<std::string> take() { return std::exchange(steps, {}); }

 private:
  void add(std::string step) { steps.push_back(std::move(step)); }
  std::vector<std::string> steps;
};

class RecordedDeepLinks : public GWLDeepLinkHooks {
 public:
  void requestDeferredDeepLink() override { ++requests; }
  int requests = 0;
};

std::shared_ptr<const platform::HTTPURLResponse> fetchAnswer(int status) {
  auto response = std::make_shared<platform::HTTPURLResponse>();
  response->statusCode = status;
  return response;
}

std::vector<uint8_t> configurationFor(const std::string& appID) {
  auto config = GWLPBMeasurementConfig::initWithMessageInfo();
  config->setAppId(appID);
  return *config->protoBuffer();
}

class ConfigFetcherTest : public database_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(open());
    // The configuration over the database, as the engine makes it at start.
    store_ = std::make_shared<GWLDatabaseRemoteConfigStore>(database_);
    GWLRemoteConfig::Dependencies configDependencies;
    configDependencies.monitor = monitor_;
    configDependencies.clock = clock_;
    config_ = GWLRemoteConfig::initWithAppID(kFetcherAppID, store_, settings_, std::move(configDependencies));
    ASSERT_TRUE(config_);
    GWLConfigFetcher::Context context;
    context.database = database_;
    context.config = config_;
    context.audience = std::make_shared<GWLAudienceEvaluating>();
    context.settings = settings_;
    context.network = std::make_shared<platform::HVUNetwork>(std::string("127.0.0.1"));
    context.workerQueue = queue_;
    GWLNetworkRequestGate::Context gate;
    gate.network = context.network;
    gate.settings = settings_;
    gate.clock = clock_;
    gate.monitor = monitor_;
    gate_ = std::make_shared<GWLNetworkRequestGate>(std::move(gate));
    context.gate = gate_;
    context.clock = clock_;
    context.monitor = monitor_;
    context.onDevice = std::make_shared<GWLOnDeviceMeasurementHooks>();
    context.deepLinks = deepLinks_;
    context.uploads = peers_;
    context.consent = peers_;
    context.appID = [] { return std::optional<std::string>(kFetcherAppID); };
    fetcher_ = GWLConfigFetcher::create(std::move(context));
  }

  // The answer to a fetch, and a configuration applied, on the fetcher's queue.
  void answer(std::shared_ptr<const platform::HTTPURLResponse> response) {
    queue_->sync([&] {
      onQueue();
      fetcher_->networkRemoteConfigFetchCompletionHandler(response, {}, std::nullopt);
    });
  }
  bool apply(const std::vector<uint8_t>& body) {
    bool committed = false;
    queue_->sync([&] {
      onQueue();
      committed = fetcher_->applyFetchedConfigInTransaction(body);
    });
    return committed;
  }
  void onQueue() const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) { GWLAssertOnWorkerQueue(queue_.get(), "test"); }

  std::shared_ptr<platform::Queue> queue_ = platform::SerialQueue::create("ConfigFetcherTest");
  std::shared_ptr<RecordedPeers> peers_ = std::make_shared<RecordedPeers>();
  std::shared_ptr<GWLNetworkRequestGate> gate_;
  std::shared_ptr<RecordedDeepLinks> deepLinks_ = std::make_shared<RecordedDeepLinks>();
  std::shared_ptr<GWLDatabaseRemoteConfigStore> store_;
  std::shared_ptr<GWLRemoteConfig> config_;
  std::shared_ptr<GWLConfigFetcher> fetcher_;
};

TEST_F(ConfigFetcherTest, AnAnswerWithoutAConfigurationCountsAsAFailedRequest) {
  for (const int status : {0, 429, 500}) {
    SCOPED_TRACE(status);
    settings_->setLastFailedUploadTimestamp(5);
    settings_->setLastBackoffTimestamp(0);
    clock_->advance(10);
    answer(status ? fetchAnswer(status) : nullptr);
    EXPECT_EQ(peers_->take(), std::vector<std::string>{"schedule"});
    // The failure is recorded for the retry schedule; 429 also backs off.
    EXPECT_EQ(settings_->lastFailedUploadTimestamp(), clock_->now());
    EXPECT_EQ(settings_->lastBackoffTimestamp(), status == 429 ? clock_->now() : 0);
    EXPECT_FALSE(database_->lastRemoteConfigUpdateTimestamp().value_or(0) > 0);
  }
}

TEST_F(ConfigFetcherTest, AnUnchangedConfigurationResumesUploadsOrTheDeferredDeepLinkWaitingForIt) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred);
    settings_->setLastFailedUploadTimestamp(5);
    gate_->setSuspendedUploadTimestamp(7);
    fetcher_->setShouldRequestDeferredDeepLinkAfterConfigFetch(deferred);
    answer(fetchAnswer(304));
    EXPECT_EQ(settings_->lastFailedUploadTimestamp(), 0);
    EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(), clock_->now());
    EXPECT_EQ(gate_->suspendedUploadTimestamp(), 0) << "the stored fetch time resumes uploads";
    std::vector<std::string> expected;
    if (!deferred) expected.push_back("upload");
    expected.push_back("dma " + std::to_string(config_->isDMARegion()));
    EXPECT_EQ(peers_->take(), expected);
    EXPECT_EQ(deepLinks_->requests, deferred ? 1 : 0);
    EXPECT_FALSE(fetcher_->shouldRequestDeferredDeepLinkAfterConfigFetch());
  }
}

TEST_F(ConfigFetcherTest, AConfigurationIsAppliedOnlyForTheIdentitysAppAndStoredWithIt) {
  EXPECT_FALSE(apply(configurationFor("1:999:ios:other")));
  EXPECT_EQ(database_->queryMeasurementConfigWithError(), nullptr);
  EXPECT_TRUE(peers_->take().empty());

  EXPECT_TRUE(apply(configurationFor(kFetcherAppID)));
  auto stored = database_->queryMeasurementConfigWithError();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->appId(), kFetcherAppID);
  EXPECT_EQ(peers_->take(), std::vector<std::string>{"consent"});
}

// A configuration answer of half a mebibyte made of one list of empty
// items (settings, event configurations, audiences, programs, data
// controls), applied (decoded, checked, stored, parsed) and read back as
// after a restart: refused, within the decode bound of the answer's size
// (64 bytes per byte and 64 KiB).
TEST_F(ConfigFetcherTest, AConfigurationOfManyEmptyItemsIsRefusedWithinTheDecodeBound) {
  constexpr size_t kSize = 512 * 1024;
  const std::vector<uint8_t> before = configurationFor(kFetcherAppID);
  ASSERT_TRUE(apply(before));
  for (const uint32_t field : {4u, 5u, 6u, 9u, 10u}) {
    SCOPED_TRACE(field);
    std::vector<uint8_t> body = before;
    while (body.size() + 2 <= kSize) {
      body.push_back(static_cast<uint8_t>(field << 3 | 2));
      body.push_back(0);
    }
    tabulo::test::PeakHeap::restart();
    EXPECT_FALSE(apply(body));
    auto stored = database_->queryMeasurementConfigWithError();
    const size_t peak = tabulo::test::PeakHeap::peakBytes();
    std::printf("field %u: peak %zu bytes (%.1f per answer byte)\n", field, peak,
                static_cast<double>(peak) / static_cast<double>(body.size()));
    EXPECT_LE(peak, NANODecodeMemoryBound(body.size()));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->protoBuffer(), before) << "the configuration before stays";
  }
}

// The same with tiny items that are not empty (a one-letter name each):
// they decode within the bound, but parsing makes an object of each, so a
// configuration of more list items than one may hold is refused before it
// is stored or parsed; one of fewer is applied as before.
TEST_F(ConfigFetcherTest, AConfigurationOfMoreListItemsThanOneMayHoldIsRefused) {
  constexpr size_t kSize = 512 * 1024;
  const std::vector<uint8_t> before = configurationFor(kFetcherAppID);
  ASSERT_TRUE(apply(before));
  auto withItems = [&](uint32_t field, size_t items) {
    std::vector<uint8_t> body = before;
    for (size_t i = 0; i < items; ++i) {
      for (uint8_t byte : {static_cast<uint8_t>(field << 3 | 2), uint8_t{3}, uint8_t{0x0a}, uint8_t{1}, uint8_t{'a'}}) {
        body.push_back(byte);
      }
    }
    return body;
  };
  for (const uint32_t field : {4u, 5u, 10u}) {
    SCOPED_TRACE(field);
    const std::vector<uint8_t> body = withItems(field, kSize / 5);
    tabulo::test::PeakHeap::restart();
    EXPECT_FALSE(apply(body));
    EXPECT_LE(tabulo::test::PeakHeap::peakBytes(), NANODecodeMemoryBound(body.size()));
    auto stored = database_->queryMeasurementConfigWithError();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->protoBuffer(), before) << "the configuration before stays";
  }
  // Whole settings ("a" = "1") at the limit and one past it.
  auto withSettings = [&](size_t items) {
    std::vector<uint8_t> body = before;
    for (size_t i = 0; i < items; ++i) {
      for (uint8_t byte : {uint8_t{4 << 3 | 2}, uint8_t{6}, uint8_t{0x0a}, uint8_t{1}, uint8_t{'a'}, uint8_t{0x12},
                           uint8_t{1}, uint8_t{'1'}}) {
        body.push_back(byte);
      }
    }
    return body;
  };
  EXPECT_FALSE(apply(withSettings(GWLRemoteConfig::kGWLMaxConfigListItems + 1)));
  EXPECT_TRUE(apply(withSettings(GWLRemoteConfig::kGWLMaxConfigListItems))) << "one at the limit is applied";
}

}  // namespace
