// The deferred deep link: the gate, the lookup's URL, its answers over
// loopback from the local collection service, and the hand-over to the app
// delegate.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "DeepLinksTestSupport.h"
#include "analytics/wire/GWLPBConsentConfig.h"
#include "analytics/wire/GWLPBCorePlatformServiceEntry.h"
#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "platform/appdelegate/HVUAppDelegateSwizzler.h"
#include "tests/platform/TestSupport.h"
#ifdef TABULO_HAS_COLLECTION_SERVICE
#include "tests/tools/CollectionServiceProcess.h"
#include "tests/tools/LoopbackHTTP.h"
#endif

namespace deeplink_test {
namespace {

// The resettable device identifier the facts carry. The lookup URL must contain it verbatim as its
// rdid parameter.
constexpr const char* kDeviceID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
// The health sample key expected after the remote switch turns the feature off. That refusal
// prints at a silent level, so the sample is the only place it shows.
constexpr const char* kDeferredDisabledKey = "1W_120500:Deferred Deep Link feature disabled";

// The default Facts have no device ID and limit ad tracking. Setting an ID and turning the limit
// off is what lets the gate's advertising-identifier check pass.
Facts withAdvertisingIdentifier() {
  Facts facts;
  facts.resettableDeviceID = kDeviceID;
  facts.limitedAdTracking = false;
  return facts;
}

// A configuration of the test app with the DMA flag and core platform services.
std::shared_ptr<GWLPBMeasurementConfig> consentConfiguration(bool dmaRegion, std::vector<std::string> services) {
  // One service entry is added per name, in the order given. The lookup URL's sorted order
  // therefore comes from the deep links themselves.
  auto consent = GWLPBConsentConfig::initWithMessageInfo();
  consent->setIsDmaRegion(dmaRegion);
  std::vector<std::shared_ptr<GWLPBCorePlatformServiceEntry>> entries;
  for (const auto& name : services) {
    entries.push_back(GWLPBCorePlatformServiceEntry::initWithMessageInfo());
    entries.back()->setServiceName(name);
  }
  consent->setCorePlatformServices(entries);
  // The configuration carries kTestAppID, the app the engine's remote configuration was created
  // for.
  auto config = GWLPBMeasurementConfig::initWithMessageInfo();
  config->setAppId(kTestAppID);
  config->setConsentConfig(*consent);
  return config;
}

class DeferredDeepLinkTest : public DeepLinksTest {
 public:
  void SetUp() override {
    DeepLinksTest::SetUp();
    engine_->setFacts(withAdvertisingIdentifier());
    // Drops what SetUp and setFacts printed, so codes() in a test holds only what the test itself
    // triggers.
    reports();
  }
  // The gate is worker-only, so onQueue comes first in the block. The call runs synchronously, so
  // `allowed` is set by the time it is returned.
  bool gate() {
    bool allowed = false;
    engine_->onWorkerQueue([&] {
      engine_->onQueue();
      allowed = deepLinks_->shouldAllowRequestDeferredDeepLink();
    });
    return allowed;
  }
  std::optional<std::string> lookupURL() {
    std::optional<std::string> url;
    // Runs on the worker queue and waits, so `url` is filled in when this returns.
    engine_->onWorkerQueue([&] { url = deepLinks_->deferredDeepLinkURL(); });
    return url;
  }
};

// Each case resets the same state and then changes one thing. Every case expects at most one
// printed code, so a refused case shows only the check that refused it. A stored
// retrieval-complete value of 0 still reads as already retrieved, so the gate looks at whether
// that value is set, not at what it is.
TEST_F(DeferredDeepLinkTest, GateAsksInItsOrder) {
  const struct {
    const char* name;
    std::function<void(DeferredDeepLinkTest&)> arrange;
    bool allowed;
    std::vector<int64_t> printed;
    // An empty key means the case does not check the health sample.
    std::string sampled = {};  // the health sample's key afterwards, for the silent level
  } cases[] = {
      {"allowed with an advertising identifier", [](DeferredDeepLinkTest&) {}, true,
       {kGWLDeferredDeepLinkEnabledCode}},
      {"switched off remotely",
       [](DeferredDeepLinkTest& t) { t.engine_->remoteConfig()->replaceCachedValues({{"measurement.ddl.enabled", "0"}}); },
       false, {}, kDeferredDisabledKey},
      {"no Info switch", [](DeferredDeepLinkTest& t) { t.setInfo({}); }, false, {}},
      {"Info switch is text",
       [](DeferredDeepLinkTest& t) { t.setInfo({{kGWLDeferredDeepLinkEnabledInfoKey, "YES"}}); }, false, {}},
      {"Info switch is false",
       [](DeferredDeepLinkTest& t) { t.setInfo({{kGWLDeferredDeepLinkEnabledInfoKey, int64_t{0}}}); }, false, {}},
      {"already retrieved",
       [](DeferredDeepLinkTest& t) { t.persistedConfig_->setDeferredDeepLinkRetrievalComplete(int64_t{0}); }, false,
       {kGWLDeferredDeepLinkAlreadyRetrievedCode}},
      {"retry limit reached",
       [](DeferredDeepLinkTest& t) { t.persistedConfig_->setDeferredDeepLinkRetryCount(5); }, false,
       {kGWLDeferredDeepLinkRetryLimitCode}},
      {"ad storage denied",
       [](DeferredDeepLinkTest& t) {
         // The identifier is kept, so consent is the only fact that differs.
         Facts facts = withAdvertisingIdentifier();
         facts.isAdStorageDenied = true;
         t.engine_->setFacts(facts);
       },
       false, {kGWLDeferredDeepLinkAdStorageDeniedCode}},
      {"tracking limited",
       [](DeferredDeepLinkTest& t) { t.engine_->setFacts(Facts{}); }, false, {kGWLDeferredDeepLinkNoIDFACode}},
      {"no advertising-identifier service",
       [](DeferredDeepLinkTest& t) {
         // An identifier is present but no advertising-identifier service is reported. This prints
         // the same code as limited tracking.
         Facts facts = withAdvertisingIdentifier();
         facts.hasLimitedAdTracking = false;
         t.engine_->setFacts(facts);
       },
       false, {kGWLDeferredDeepLinkNoIDFACode}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset order matters. Clearing persisted values drops the retry count and the completion
    // mark, and an empty cache drops remote switches. setInfo restores the switch and rebuilds
    // deepLinks_, all before `arrange`, so the case's own change wins.
    persistedConfig_->clearValues();
    engine_->remoteConfig()->replaceCachedValues({});
    engine_->setFacts(withAdvertisingIdentifier());
    setInfo({{kGWLDeferredDeepLinkEnabledInfoKey, true}});
    c.arrange(*this);
    // Discards anything `arrange` printed, such as a rebuild after setInfo. codes() then holds
    // only the gate's own reports.
    reports();
    EXPECT_EQ(gate(), c.allowed);
    EXPECT_EQ(codes(), c.printed);
    if (!c.sampled.empty()) {
      EXPECT_EQ(lastSampledKey(), c.sampled);
    }
  }
}

// With a remote retry limit of 2, a stored count of 1 passes and a count of 2 refuses. Reaching
// the limit stores completion as 1, so the next gate reports already retrieved instead of the
// limit again.
TEST_F(DeferredDeepLinkTest, RetryLimitCompletesTheLookupForGood) {
  engine_->remoteConfig()->replaceCachedValues({{"measurement.ddl.retry_count", "2"}});
  persistedConfig_->setDeferredDeepLinkRetryCount(1);
  EXPECT_TRUE(gate());
  persistedConfig_->setDeferredDeepLinkRetryCount(2);
  EXPECT_FALSE(gate());
  // A lookup that finished stores completion as 0 (see the loopback tests). Hitting the retry
  // limit stores 1.
  EXPECT_EQ(persistedConfig_->deferredDeepLinkRetrievalComplete(), platform::Object(int64_t{1}));
  reports();
  EXPECT_FALSE(gate());
  EXPECT_EQ(codes(), std::vector<int64_t>{kGWLDeferredDeepLinkAlreadyRetrievedCode});
}

TEST_F(DeferredDeepLinkTest, LookupURLForAFixedState) {
  persistedConfig_->setDeferredDeepLinkRetryCount(2);
  // The stored retry count of 2 appears as retry=2. bundleid comes from the facts' app ID.
  const std::string base = std::string("https://adconversion.halcyra.invalid/adconv/app/deeplink?sdk_version=120500&rdid=") +
                           kDeviceID + "&id_type=idfa&bundleid=1:1234:ios:abcd&retry=2";
  // No consent configuration has been parsed yet, and the URL still ends with dma=1.
  EXPECT_EQ(lookupURL(), base + "&dma=1");

  const struct {
    const char* name;
    std::function<void(DeferredDeepLinkTest&, Facts&)> arrange;
    std::string suffix;
  } cases[] = {
      {"debug launch argument",
       [](DeferredDeepLinkTest& t, Facts&) { t.setInfo({}, {"tabulo", "-DebugDeferredDeepLink"}); }, "&ddl_test=1&dma=1"},
      {"debug launch argument in a store build",
       [](DeferredDeepLinkTest& t, Facts&) {
         // A store installation drops ddl_test even when the debug launch argument is present.
         t.setInfo({}, {"tabulo", "-DebugDeferredDeepLink"});
         t.appStoreInstallation_ = true;
       },
       "&dma=1"},
      {"consent signals", [](DeferredDeepLinkTest&, Facts& f) { f.consentSignals = "G111"; }, "&zcs=G111&dma=1"},
      {"outside the DMA region",
       [](DeferredDeepLinkTest& t, Facts&) {
         // Services are listed here but are left out of the URL. Outside the DMA region only dma=0
         // is sent.
         t.engine_->remoteConfig()->parseRemoteConfigFromMeasurementConfig(consentConfiguration(false, {"b", "a"}));
       },
       "&dma=0"},
      {"core platform services, sorted and joined",
       [](DeferredDeepLinkTest& t, Facts&) {
         // The service names are sorted and then concatenated with no separator: {"gw","az"}
         // becomes "azgw".
         t.engine_->remoteConfig()->parseRemoteConfigFromMeasurementConfig(consentConfiguration(true, {"gw", "az"}));
       },
       "&dma=1&dma_cps=azgw"},
      {"ad user data denied",
       [](DeferredDeepLinkTest& t, Facts& f) {
         // When ad user data is denied, the service list is replaced by "-".
         t.engine_->remoteConfig()->parseRemoteConfigFromMeasurementConfig(consentConfiguration(true, {"gw"}));
         f.isAdUserDataDenied = true;
       },
       "&dma=1&dma_cps=-"},
      {"ad personalisation on", [](DeferredDeepLinkTest&, Facts& f) { f.adPersonalization = true; }, "&dma=1&npa=0"},
      {"ad personalisation off", [](DeferredDeepLinkTest&, Facts& f) { f.adPersonalization = false; }, "&dma=1&npa=1"},
      {"everything",
       [](DeferredDeepLinkTest& t, Facts& f) {
         // Parameters always appear in a fixed order: ddl_test, zcs, dma, then npa.
         t.setInfo({}, {"tabulo", "-DebugDeferredDeepLink"});
         f.consentSignals = "G1--";
         f.adPersonalization = false;
       },
       "&ddl_test=1&zcs=G1--&dma=1&npa=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts as a non-store build with no launch argument. The consent configuration is
    // in the DMA region with no services, so no dma_cps appears unless the case adds it.
    appStoreInstallation_ = false;
    setInfo({});
    engine_->remoteConfig()->parseRemoteConfigFromMeasurementConfig(consentConfiguration(true, {}));
    Facts facts = withAdvertisingIdentifier();
    // `arrange` edits a local copy, which is then installed in one setFacts call. setInfo calls
    // inside `arrange` rebuild deepLinks_, so the last environment set is the one used.
    c.arrange(*this, facts);
    engine_->setFacts(facts);
    EXPECT_EQ(lookupURL(), base + c.suffix);
  }
}

// The query values are percent-encoded. &, =, space and # are escaped, ä becomes its UTF-8 bytes
// %C3%A4, and '/' is left as is. With nothing stored, the retry count is 0.
TEST_F(DeferredDeepLinkTest, LookupValuesAreEncodedForTheQuery) {
  Facts facts = withAdvertisingIdentifier();
  facts.resettableDeviceID = "id&retry=9 #x";
  facts.appID = "app/ä";
  facts.consentSignals = "G1&npa=0";
  engine_->setFacts(facts);
  EXPECT_EQ(lookupURL(),
            "https://adconversion.halcyra.invalid/adconv/app/deeplink?sdk_version=120500&rdid=id%26retry%3D9%20%23x"
            "&id_type=idfa&bundleid=app/%C3%A4&retry=0&zcs=G1%26npa%3D0&dma=1");
}

// Parses answer bodies directly, with no request. An empty body and a body that is not a JSON
// object each print a code. Objects with no usable string link yield nothing and print nothing. A
// link beside 5000 levels of nesting must still be found.
TEST_F(DeferredDeepLinkTest, AnswerBodies) {
  const struct {
    std::string body;
    bool hasLink;
    std::vector<int64_t> printed;
  } cases[] = {
      {"", false, {kGWLDeferredDeepLinkEmptyResponseCode}},
      {"not json", false, {kGWLDeferredDeepLinkBadJSONCode}},
      {R"(["tabulo://open"])", false, {kGWLDeferredDeepLinkBadJSONCode}},
      {R"({"hclid": "h"})", false, {}},
      {R"({"deeplink": 7})", false, {}},
      {R"({"deeplink": "no url here"})", false, {}},
      {R"({"deeplink": ""})", false, {}},
      {R"({"deeplink": "tabulo://open?utm_source=x", "timestamp": 17})", true, {}},
      {std::string(R"({"deeplink": "tabulo://x", "deep": )") + std::string(5000, '[') + std::string(5000, ']') + "}",
       true, {}},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 characters because the nested body runs past 10000.
    SCOPED_TRACE(c.body.substr(0, 60));
    const std::vector<uint8_t> bytes(c.body.begin(), c.body.end());
    auto info = deepLinks_->deepLinkInfoFromResponseData(bytes);
    EXPECT_EQ(info.has_value(), c.hasLink);
    EXPECT_EQ(codes(), c.printed);
  }
}

// A host containing a space cannot form a URL, so the request stops before being sent. There is no
// pending mark, the retry count is unchanged and no completion is stored, so a later launch tries
// again without counting this attempt.
TEST_F(DeferredDeepLinkTest, UnformableURLIsNotCounted) {
  GWLServiceHosts hosts = GWLServiceHosts::builtIn();
  hosts.adConversion.host = "bad host";
  deepLinks_ = makeDeepLinks(hosts);
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    deepLinks_->requestDeferredDeepLink();
  });
  EXPECT_EQ(codes(), std::vector<int64_t>{kGWLDeferredDeepLinkInvalidURLCode});
  EXPECT_TRUE(engine_->pendingMarks().empty());
  EXPECT_EQ(persistedConfig_->deferredDeepLinkRetryCount(), 0);
  EXPECT_FALSE(persistedConfig_->deferredDeepLinkRetrievalComplete());
}

#ifdef TABULO_HAS_COLLECTION_SERVICE

// The lookup against the local collection service, which answers as its
// scenario says and captures every request.
class DeferredDeepLinkLoopbackTest : public DeferredDeepLinkTest {
 protected:
  // Writes the scenario and creates the capture directory before the service starts. The service
  // must report a real port, and the deep links are rebuilt to use plain HTTP to it on loopback.
  void startService(const std::string& scenario) {
    platform::testing::writeFile(directory_ / "scenario.json", scenario);
    std::filesystem::create_directories(directory_ / "capture");
    service_ = std::make_unique<tabulo::test::CollectionServiceProcess>(std::vector<std::string>{
        "--attribution", directory_ / "scenario.json", "--capture", directory_ / "capture"});
    ASSERT_GT(service_->port(), 0);
    deepLinks_ = makeDeepLinks(GWLServiceHosts::local("http", "127.0.0.1", static_cast<uint16_t>(service_->port())));
  }

  // Makes the lookup and waits for its answer on the worker queue (real
  // socket I/O), then runs what it posted to the main queue and the worker queue.
  void lookUp() {
    // A request marks pending as true and later as false, so two new marks mean the answer has
    // been handled. The worker queue is flushed, then the main queue is drained for the delegate
    // hand-over, then the worker queue is flushed again for whatever the main queue posted back.
    const size_t before = engine_->pendingMarks().size();
    engine_->onWorkerQueue([&] {
      engine_->onQueue();
      deepLinks_->requestDeferredDeepLink();
    });
    // Waits up to waitFor's default of 30 seconds. A timeout fails the test here.
    ASSERT_TRUE(engine_->waitFor([&] { return engine_->pendingMarkCountLocked() >= before + 2; }));
    engine_->flush();
    mainQueue_->drain();
    engine_->flush();
  }

  std::vector<std::string> captured() const { return tabulo::test::capturedRequests(directory_ / "capture"); }

  // Asks the service to fail exactly its next request with `status`. The control call itself must
  // answer 204.
  void failNext(int status) {
    ASSERT_EQ(tabulo::test::exchange("POST", service_->url("/control/fail?status=" + std::to_string(status) + "&count=1"))
                  .status,
              204);
  }

  platform::testing::ScratchDirectory directory_;
  std::unique_ptr<tabulo::test::CollectionServiceProcess> service_;
};

// The retry count of 1 and the debug argument both show in the request. The clock is moved 30
// seconds ahead so the campaign event's time can be told apart from kNow.
TEST_F(DeferredDeepLinkLoopbackTest, LinkReachesTheAppDelegateThenTheCampaign) {
  startService(R"({"deeplink": {"answer": {"deeplink": "tabulo://open?utm_campaign=spring&vrt_k=v",
                   "hclid": "hc-1", "hbraid": "hb-1", "timestamp": 1699990000}}})");
  persistedConfig_->setDeferredDeepLinkRetryCount(1);
  setInfo({{kGWLDeferredDeepLinkEnabledInfoKey, true}}, {"tabulo", "-DebugDeferredDeepLink"});
  // setInfo rebuilt the deep links without the loopback hosts, so they are rebuilt again here.
  deepLinks_ = makeDeepLinks(GWLServiceHosts::local("http", "127.0.0.1", static_cast<uint16_t>(service_->port())));
  setup_.clock->setNow(kNow + 30);
  lookUp();

  const auto requests = captured();
  ASSERT_EQ(requests.size(), 1u);
  // rfind at position 0 checks that the captured request starts with this exact request line.
  EXPECT_EQ(requests[0].rfind(std::string("GET /adconv/app/deeplink?sdk_version=120500&rdid=") + kDeviceID +
                                  "&id_type=idfa&bundleid=1:1234:ios:abcd&retry=1&ddl_test=1&dma=1 HTTP/1.1\r\n",
                              0),
            0u)
      << requests[0];
  EXPECT_EQ(engine_->pendingMarks(), (std::vector<bool>{true, false}));
  EXPECT_EQ(persistedConfig_->deferredDeepLinkRetrievalComplete(), platform::Object(int64_t{0}));
  // A successful lookup leaves the retry count as it was.
  EXPECT_EQ(persistedConfig_->deferredDeepLinkRetryCount(), 1);

  const auto calls = delegateCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, "tabulo://open?utm_campaign=spring&vrt_k=v");
  // The answer's timestamp reaches the delegate only as an option. The event's time is taken from
  // the clock.
  EXPECT_EQ(calls[0].options, (platform::Dictionary{{"timestamp", int64_t{1699990000}}}));
  EXPECT_TRUE(calls[0].onMainThread);

  const auto events = engine_->takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name(), "_cmp");
  EXPECT_EQ(parameter(*events[0], "_cis"), platform::Object("ddp"));
  EXPECT_EQ(parameter(*events[0], "campaign"), platform::Object("spring"));
  EXPECT_EQ(parameter(*events[0], "hclid"), platform::Object("hc-1"));
  EXPECT_EQ(parameter(*events[0], "hbraid"), platform::Object("hb-1"));
  EXPECT_DOUBLE_EQ(events[0]->timestamp(), kNow + 30);
  ASSERT_TRUE(storedCampaignInfo());
  EXPECT_EQ(storedCampaignInfo()->hclid(), "hc-1");
  // The URL's vrt_k parameter is kept as one vrt parameter in the stored campaign info.
  EXPECT_EQ(storedCampaignInfo()->deepLinkVrtParamsCount(), 1u);
  // When a link was handled, no schedule update is made. The empty-answer and failure tests each
  // expect one.
  EXPECT_EQ(engine_->scheduleUpdates(), 0);
}

// An answer with no link still completes the lookup and updates the schedule once. It reaches no
// delegate and logs no event, and later gates report already retrieved.
TEST_F(DeferredDeepLinkLoopbackTest, NoContentCompletesTheLookupForGood) {
  startService(R"({"deeplink": {}})");
  lookUp();
  EXPECT_EQ(captured().size(), 1u);
  EXPECT_EQ(persistedConfig_->deferredDeepLinkRetrievalComplete(), platform::Object(int64_t{0}));
  EXPECT_EQ(engine_->scheduleUpdates(), 1);
  EXPECT_TRUE(delegateCalls().empty());
  EXPECT_TRUE(engine_->takeEvents().empty());
  reports();
  EXPECT_FALSE(gate());
  EXPECT_EQ(codes(), std::vector<int64_t>{kGWLDeferredDeepLinkAlreadyRetrievedCode});
}

TEST_F(DeferredDeepLinkLoopbackTest, FailureIsCountedAndTriedAgainLater) {
  startService(R"({"deeplink": {"answer": {"deeplink": "tabulo://open?utm_source=x"}}})");
  // Only the next request fails, so the second lookUp below reaches the scenario's answer.
  failNext(503);
  reports();
  lookUp();
  EXPECT_EQ(codes(), std::vector<int64_t>{kGWLDeferredDeepLinkFailedCode});
  // A failure adds one to the retry count and leaves completion unset, so the gate still allows
  // another try.
  EXPECT_EQ(persistedConfig_->deferredDeepLinkRetryCount(), 1);
  EXPECT_FALSE(persistedConfig_->deferredDeepLinkRetrievalComplete());
  EXPECT_EQ(engine_->scheduleUpdates(), 1);
  EXPECT_TRUE(delegateCalls().empty());
  EXPECT_TRUE(gate());
  // The next launch's lookup sends the count and succeeds.
  lookUp();
  const auto requests = captured();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("&retry=1&"), std::string::npos) << requests[1];
  EXPECT_EQ(engine_->takeEvents().size(), 1u);
}

// An app delegate that answers the open-URL operation and records what it was handed.
class OpeningDelegate : public platform::ApplicationDelegate {
 public:
  explicit OpeningDelegate(bool handles) : handles_(handles) {}
  bool openURL(const std::string& url, const platform::Dictionary&) override {
    handed.push_back(url);
    return handles_;
  }
  std::vector<std::string> handed;

 private:
  bool handles_;
};

TEST_F(DeferredDeepLinkLoopbackTest, DelegateWithoutTheOperationGetsNoCampaign) {
  startService(R"({"deeplink": {"answer": {"deeplink": "tabulo://open?utm_source=x"}}})");
  const auto hosts = GWLServiceHosts::local("http", "127.0.0.1", static_cast<uint16_t>(service_->port()));
  auto swizzler = platform::HVUAppDelegateSwizzler::sharedInstance();
  deepLinks_ = makeDeepLinks(hosts, /*platformAppDelegate=*/true);

  // No app delegate, and one that keeps the platform's operation (which handles nothing).
  using Delegate = std::shared_ptr<platform::ApplicationDelegate>;
  // A missing delegate and one that keeps the platform's operation both print the no-delegate code
  // once and log no event. Both still mark the lookup complete.
  for (const Delegate& delegate : {Delegate(), std::make_shared<platform::ApplicationDelegate>()}) {
    swizzler->setAppDelegate(delegate);
    // Clears the completion mark and counts so each iteration starts like a first launch.
    persistedConfig_->clearValues();
    reports();
    lookUp();
    const auto printed = codes();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), kGWLDeferredDeepLinkNoAppDelegateCode), 1);
    EXPECT_TRUE(engine_->takeEvents().empty());
    EXPECT_EQ(persistedConfig_->deferredDeepLinkRetrievalComplete(), platform::Object(int64_t{0}));
  }

  // One that declines the link counts the same; one that handles it gets the campaign.
  for (bool handles : {false, true}) {
    auto delegate = std::make_shared<OpeningDelegate>(handles);
    swizzler->setAppDelegate(delegate);
    persistedConfig_->clearValues();
    reports();
    lookUp();
    // Detaches the delegate from the shared swizzler so none is left installed once the loop ends.
    swizzler->setAppDelegate({});
    EXPECT_EQ(delegate->handed, std::vector<std::string>{"tabulo://open?utm_source=x"});
    const auto printed = codes();
    // A delegate that declines the link prints the no-delegate code, just as having no delegate
    // does. Only one that handles it gets the campaign event.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), kGWLDeferredDeepLinkNoAppDelegateCode), handles ? 0 : 1);
    EXPECT_EQ(engine_->takeEvents().size(), handles ? 1u : 0u);
  }
}

#endif  // TABULO_HAS_COLLECTION_SERVICE

}  // namespace
}  // namespace deeplink_test
