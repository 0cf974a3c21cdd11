/*
 * Tests for the registry that holds the single measurement engine. Before an engine exists, its
 * accessors answer with defaults, and when the public class is found they log one warning. A
 * creation attempt runs only once, even when it yields nothing, and threads that ask during
 * creation wait for it to finish. One monitor serves every thread. The fixture resets the registry
 * with its own monitor and installs a class lookup, and TearDown undoes both so later tests start
 * empty.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../FoundationTestSupport.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/testing/GWLEngineCallsStub.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "platform/core/Log.h"

namespace {

class FakeEngine : public GWLEngineCallsStub<> {
 public:
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override { return config; }
  std::shared_ptr<GWLRemoteConfig> config;
};

class MeasurementRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GWLMeasurementRegistry::resetForTesting(monitor_);
    // The lookup reports a class as present only when its name equals presentClass_, which a test
    // can clear.
    GWLMeasurementRegistry::setClassLookup([this](const std::string& name) { return name == presentClass_; });
  }
  void TearDown() override {
    // The lookup captures this, so it is removed before the fixture goes away.
    GWLMeasurementRegistry::setClassLookup(nullptr);
    GWLMeasurementRegistry::resetForTesting();
  }

  foundation_test::MonitorSetup setup_;
  // Members are built in declaration order, so setup_ exists before make() is called on it.
  std::shared_ptr<GWLMonitor> monitor_ = setup_.make();
  std::string presentClass_ = "CVNAnalytics";
};

constexpr const char* kNotCreatedLine =
    "I-ACS023147 Halcyra Analytics for Corvane has not been created. Please, configure Corvane by calling "
    "[CVNApp configure]";

TEST_F(MeasurementRegistryTest, AccessorsAnswerBeforeAnyEngineExists) {
  platform::log::ScopedCapture capture;
  EXPECT_FALSE(GWLMeasurementRegistry::hasSharedInstance());
  // Of these accessors only this call logs, which is why the capture ends up holding just the one
  // line.
  EXPECT_EQ(GWLMeasurementRegistry::sharedInstance(), nullptr);
  EXPECT_EQ(capture.sink().lines(), std::vector<std::string>{kNotCreatedLine});
  // With no engine, the default configuration answers, with an uploading interval of 3600.
  EXPECT_EQ(GWLMeasurementRegistry::remoteConfig(), GWLRemoteConfig::defaultInstance());
  EXPECT_EQ(GWLMeasurementRegistry::remoteConfig()->uploadingInterval(), 3600);
  EXPECT_EQ(GWLMeasurementRegistry::monitor(), monitor_);

  // Once the class lookup fails, the same null answer logs nothing.
  presentClass_.clear();
  capture.sink().clear();
  EXPECT_EQ(GWLMeasurementRegistry::sharedInstance(), nullptr);
  EXPECT_TRUE(capture.sink().lines().empty()) << "without the public class the answer is silent";
}

TEST_F(MeasurementRegistryTest, FailedCreationLeavesNoEngineForGood) {
  platform::log::ScopedCapture capture;
  // A creator that returns null still counts as the attempt, and its null is returned.
  EXPECT_EQ(GWLMeasurementRegistry::initializeSharedInstance([] { return nullptr; }), nullptr);
  EXPECT_FALSE(GWLMeasurementRegistry::hasSharedInstance());
  EXPECT_EQ(GWLMeasurementRegistry::sharedInstance(), nullptr);
  EXPECT_TRUE(capture.sink().lines().empty()) << "no warning once creation was attempted";

  bool secondAttemptRan = false;
  GWLMeasurementRegistry::initializeSharedInstance([&] {
    secondAttemptRan = true;
    return std::make_shared<FakeEngine>();
  });
  // The second creator is never called, so the registry stays empty for good.
  EXPECT_FALSE(secondAttemptRan);
  EXPECT_FALSE(GWLMeasurementRegistry::hasSharedInstance());
}

TEST_F(MeasurementRegistryTest, EngineAnswersWithItsOwnConfiguration) {
  auto engine = std::make_shared<FakeEngine>();
  // The engine's initialisers run under the class mutex and may use the accessors.
  GWLMeasurementRegistry::initializeSharedInstance([&] {
    // Inside the creator the engine is not yet published, so the accessors still give the
    // defaults.
    EXPECT_EQ(GWLMeasurementRegistry::remoteConfig(), GWLRemoteConfig::defaultInstance());
    EXPECT_FALSE(GWLMeasurementRegistry::hasSharedInstance());
    return engine;
  });
  EXPECT_TRUE(GWLMeasurementRegistry::hasSharedInstance());
  EXPECT_EQ(GWLMeasurementRegistry::sharedInstance(), engine);
  // An engine without a configuration falls back to the default instance.
  EXPECT_EQ(GWLMeasurementRegistry::remoteConfig(), GWLRemoteConfig::defaultInstance()) << "no configuration yet";
  engine->config = std::make_shared<GWLRemoteConfig>(monitor_);
  // The configuration is read from the engine on each call, so a later change shows at once.
  EXPECT_EQ(GWLMeasurementRegistry::remoteConfig(), engine->config);
}

TEST_F(MeasurementRegistryTest, OtherThreadsWaitForTheCreation) {
  std::atomic<bool> creating{false};
  std::atomic<bool> sawEngine{false};
  std::thread creator([&] {
    GWLMeasurementRegistry::initializeSharedInstance([&]() -> std::shared_ptr<GWLMeasurementEngine> {
      creating = true;
      std::this_thread::yield();
      return std::make_shared<FakeEngine>();
    });
  });
  while (!creating) std::this_thread::yield();
  // The creator is running at this point. This call must block until creation ends in order to see
  // true; an immediate answer would be false.
  sawEngine = GWLMeasurementRegistry::hasSharedInstance();
  creator.join();
  EXPECT_TRUE(sawEngine) << "hasSharedInstance waited until the engine existed";
}

TEST(MeasurementRegistryMonitor, OneMonitorForAllThreads) {
  foundation_test::DataDirectory data;
  GWLMeasurementRegistry::resetForTesting();
  std::shared_ptr<GWLMonitor> seen[4];
  std::vector<std::thread> threads;
  // Each thread asks for the monitor after a reset that left none, so they race to create it and
  // must all receive the same instance.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = GWLMeasurementRegistry::monitor(); });
  for (auto& thread : threads) thread.join();
  for (auto& monitor : seen) EXPECT_EQ(monitor, seen[0]);
  EXPECT_EQ(seen[0]->libraryVersion(), 120500);
  seen[0]->flush();
  GWLMeasurementRegistry::resetForTesting();
}

}  // namespace
