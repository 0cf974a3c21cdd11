/*
 * Tests for the persisted measurement settings. Values written through typed setters, generic
 * setters or the dictionary survive a simulated restart, each getter accepts only its own kind of
 * value, and the midnight offset is drawn once from an injected random source and then kept. The
 * tests pin down when the backing file is written: by the dictionary's delayed write, by a setter
 * of a durable setting, or by an explicit synchronisation. They also cover moving an old
 * preferences file, naming the shared instance, running with no data directory, and a process
 * kill. The fixture opens each config with a manual clock, its own notification center and a
 * predictable draw, and restart() drops cached preferences so the next open reads the files again.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "../FoundationTestSupport.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLPersistentDictionary.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/storage/PropertyList.h"
#include "tests/tools/ChildProcess.h"

namespace {

namespace fs = std::filesystem;

class PersistedConfigTest : public ::testing::Test {
 protected:
  // The registry is given this monitor before any config is opened.
  void SetUp() override { GWLMeasurementRegistry::resetForTesting(monitor_); }
  void TearDown() override {
    // The shared config is reset too, because SharedInstanceUsesTheLibrarySuite creates one.
    GWLPersistedConfig::resetSharedInstanceForTesting();
    GWLMeasurementRegistry::resetForTesting();
  }

  std::shared_ptr<GWLPersistedConfig> open() {
    GWLPersistedConfig::Dependencies dependencies;
    dependencies.clock = clock_;
    dependencies.monitor = monitor_;
    dependencies.notificationCenter = center_;
    // Each draw is one more than the last, modulo the bound. The first draw, 43210123, shows up as
    // the midnight offset 43210.123 and the next as 43210.124, as MidnightOffsetIsDrawnOnceAndKept
    // expects.
    dependencies.randomBelow = [this](uint64_t bound) { return nextDraw_++ % bound; };
    return GWLPersistedConfig::create(kGWLPersistedConfigSuiteName, dependencies);
  }
  // Simulates a new process: the preferences are read again from their files.
  void restart() { platform::PreferencesStore::resetForTesting(); }

  // Members are built in declaration order: data_, then setup_, then monitor_ from setup_.
  foundation_test::DataDirectory data_;
  foundation_test::MonitorSetup setup_;
  std::shared_ptr<GWLMonitor> monitor_ = setup_.make();
  // The clock moves only when a test advances it, so the timing of delayed writes depends only on
  // the test's advance calls.
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<platform::NotificationCenter> center_ = platform::NotificationCenter::create();
  uint64_t nextDraw_ = 43210123;
};

TEST_F(PersistedConfigTest, SettingsSurviveARestart) {
  {
    // The first config lives only inside this block, so it is gone before restart().
    auto config = open();
    ASSERT_TRUE(config && config->dictionary());
    config->setAppInstanceID(std::string("0123456789abcdef"));
    config->setSessionNumber(7);
    config->setLastSuccessfulUploadTimestamp(1700000000.5);
    config->setShouldSetLastAdvertisingIDResetUserProperty(true);
    config->setDefaultEventParameters(platform::Dictionary{{"plan", "pro"}, {"seats", 3}});
    config->setPreviousFirstOpenCount(2);
    config->setAdCampaignInfoBuffer(platform::Array{"campaign"});
    config->setConfigServerLastModifiedString(std::string("Tue, 01 Dec 2026 10:00:00 GMT"));
    config->setMeasurementEnabledState(2);
    config->synchronizeToDisk();  // the engine's request when the app resigns active
  }
  restart();
  auto config = open();
  EXPECT_EQ(config->appInstanceID(), "0123456789abcdef");
  EXPECT_EQ(config->sessionNumber(), 7);
  EXPECT_EQ(config->lastSuccessfulUploadTimestamp(), 1700000000.5);
  EXPECT_TRUE(config->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(config->defaultEventParameters(), (platform::Dictionary{{"plan", "pro"}, {"seats", 3}}));
  EXPECT_EQ(config->previousFirstOpenCount(), platform::Object(2));
  EXPECT_EQ(config->adCampaignInfoBuffer(), platform::Object(platform::Array{"campaign"}));
  EXPECT_EQ(config->configServerLastModifiedString(), "Tue, 01 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(config->measurementEnabledState(), 2);
  EXPECT_TRUE(fs::exists(GWLMeasurementPlistPath(kGWLPersistedConfigSuiteName)));
  EXPECT_EQ(fs::path(GWLMeasurementPlistPath(kGWLPersistedConfigSuiteName)).parent_path(),
            fs::path(data_.paths()->applicationSupportDirectory()) / "Halcyra" / "Measurement");
}

TEST_F(PersistedConfigTest, EachSettingReadsOnlyItsKind) {
  auto config = open();
  // Each setting is written with the wrong kind of value, so each getter must answer as if the
  // setting were absent: no version, session 0, no parameters.
  config->setNumber(5, kGWLPersistedConfigAppVersionKey);
  config->setString(std::string("12"), kGWLPersistedConfigSessionNumberKey);
  config->setString(std::string("x"), kGWLPersistedConfigDefaultEventParametersKey);
  EXPECT_EQ(config->appVersion(), std::nullopt);
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_EQ(config->defaultEventParameters(), std::nullopt);
  EXPECT_EQ(config->sessionTimeoutValue(), std::nullopt) << "absent";
  // An absent backoff time reads as 0.
  EXPECT_EQ(config->lastBackoffTimestamp(), 0);

  config->setSearchAdCampaignValue(1);
  // The string is refused, leaving the earlier number 1 in place.
  config->setSearchAdCampaignValue("yes");
  EXPECT_EQ(config->searchAdCampaignValue(), platform::Object(1)) << "a value that is not a number is ignored";

  // Clearing a setting that was never stored is harmless, and the last call removes "1.2".
  config->setAppVersion(std::nullopt);
  config->setAppVersion(std::string("1.2"));
  config->setAppVersion(std::nullopt);
  EXPECT_EQ(config->appVersion(), std::nullopt) << "nothing stored removes the setting";
}

TEST_F(PersistedConfigTest, UnsupportedDictionaryIsRefused) {
  platform::log::ScopedCapture capture;
  auto config = open();
  config->setDefaultEventParameters(platform::Dictionary{{"ok", 1}});
  // A null value anywhere in the dictionary refuses the whole write, so the earlier {"ok": 1}
  // stays.
  config->setDefaultEventParameters(platform::Dictionary{{"bad", platform::Object()}});
  EXPECT_EQ(config->defaultEventParameters(), (platform::Dictionary{{"ok", 1}}));
  // The warning is expected in the capture only after the monitor's pending work has run.
  monitor_->flush();
  EXPECT_TRUE(capture.sink().contains("Unsupported value passed in dictionary"));
}

TEST_F(PersistedConfigTest, MidnightOffsetIsDrawnOnceAndKept) {
  auto config = open();
  std::vector<double> seen(8);
  std::vector<std::thread> readers;
  // Eight threads read the offset at once before any offset is stored, and all must get the one
  // drawn value.
  for (auto& slot : seen) readers.emplace_back([&config, &slot] { slot = config->midnightOffset(); });
  for (auto& reader : readers) reader.join();
  for (double offset : seen) EXPECT_EQ(offset, seen[0]) << "concurrent first readers see one offset";
  EXPECT_EQ(seen[0], 43210.123);
  // The offset is a time within a day: at least 0 and under 86400.
  EXPECT_GE(seen[0], 0);
  EXPECT_LT(seen[0], 86400);

  config->synchronizeToDisk();
  // The config is released and the preferences are dropped, so the reopened config reads the
  // offset from the file.
  config.reset();
  restart();
  config = open();
  EXPECT_EQ(config->midnightOffset(), 43210.123) << "kept across restarts";

  // Clearing removes the offset, so the next read draws again. 43210124 gives 43210.124, and a
  // further read keeps that value.
  config->clearValues();
  EXPECT_EQ(config->midnightOffset(), 43210.124) << "a new offset after the settings are cleared";
  EXPECT_EQ(config->midnightOffset(), 43210.124);
  config->setDouble(1234.5, kGWLPersistedConfigMidnightOffsetKey);
  EXPECT_EQ(config->midnightOffset(), 1234.5) << "a stored offset written over";
}

// The settings read for every event are kept between changes: each read
// after a change, whichever way it was made, answers the new value.
TEST_F(PersistedConfigTest, SettingsReadForEveryEventFollowEachChange) {
  auto config = open();
  ASSERT_TRUE(config && config->dictionary());
  const platform::Dictionary plan{{"plan", "pro"}};
  const platform::Dictionary seats{{"seats", 3}};
  EXPECT_EQ(config->defaultEventParameters(), std::nullopt);
  EXPECT_FALSE(config->shouldSetLastAdvertisingIDResetUserProperty());
  // Each step changes both settings in a different way, and the loop checks that the getters then
  // agree with the dictionary's own reading.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"typed setters", [&] {
         config->setDefaultEventParameters(plan);
         config->setShouldSetLastAdvertisingIDResetUserProperty(true);
       }},
      {"generic setters", [&] {
         config->setDictionary(seats, kGWLPersistedConfigDefaultEventParametersKey);
         config->setInt64(0, kGWLPersistedConfigSetLastAdvertisingIdResetKey);
       }},
      {"the dictionary itself", [&] {
         config->dictionary()->setObject(platform::Object(plan), kGWLPersistedConfigDefaultEventParametersKey);
         config->dictionary()->setInteger(1, kGWLPersistedConfigSetLastAdvertisingIdResetKey);
       }},
      {"another setting's value in their place", [&] {
         // A string takes the place of a dictionary and of a number, so the getters must answer
         // nothing and false.
         config->dictionary()->setObject(platform::Object("text"), kGWLPersistedConfigDefaultEventParametersKey);
         config->dictionary()->setObject(platform::Object("text"), kGWLPersistedConfigSetLastAdvertisingIdResetKey);
       }},
      {"the dictionary refilled", [&] {
         config->setDefaultEventParameters(seats);
         config->setShouldSetLastAdvertisingIDResetUserProperty(true);
       }},
      {"cleared", [&] { config->clearValues(); }},
  };
  for (const auto& [how, change] : changes) {
    // Read before the change, so that an answer kept from then would show.
    (void)config->defaultEventParameters();
    (void)config->shouldSetLastAdvertisingIDResetUserProperty();
    change();
    // The expected side reads the dictionary directly, so it follows whatever the change left
    // there.
    EXPECT_EQ(config->defaultEventParameters(),
              config->dictionary()->dictionaryForKey(kGWLPersistedConfigDefaultEventParametersKey))
        << how;
    EXPECT_EQ(config->shouldSetLastAdvertisingIDResetUserProperty(),
              config->dictionary()->integerForKey(kGWLPersistedConfigSetLastAdvertisingIdResetKey) != 0)
        << how;
  }
  // The last change cleared everything, so both settings read as absent.
  EXPECT_EQ(config->defaultEventParameters(), std::nullopt);
  EXPECT_FALSE(config->shouldSetLastAdvertisingIDResetUserProperty());
}

TEST_F(PersistedConfigTest, ClearingKeepsTheEnabledStateInTheSharedPreferences) {
  auto config = open();
  config->setMeasurementEnabledState(1);
  config->setSessionNumber(3);
  // Clearing resets the session number to 0 but keeps the enabled state, which also lives in the
  // shared user defaults.
  config->clearValues();
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_EQ(config->measurementEnabledState(), 1);
  EXPECT_EQ(GWLUserDefaults::sharedUserDefaults()->integerForKey(kGWLPersistedConfigMeasurementEnabledStateKey), 1);
}

TEST_F(PersistedConfigTest, SynchronisationFollowsTheLastWriteOfABurst) {
  auto config = open();
  for (int i = 0; i < 5; ++i) {
    // Writes land at 0, 0.5, 1, 1.5 and 2 on the manual clock, which then stands at 2.5. Advancing
    // by 1 more brings it to 3.5, past the request due at 3.
    config->setLastBackoffTimestamp(i);
    clock_->advance(0.5);
  }
  // The dictionary's own delayed write came a second after the first change
  // and held the values of then; the request one second after the last write
  // brings the file up to date.
  clock_->advance(1);
  // The dictionary's delayed write runs first and leaves the older values. The request that
  // follows must overwrite them with the last value, 4.
  config->dictionary()->flush();
  config->flush();  // the request, on the settings queue
  auto file = platform::PropertyList::readFile(GWLMeasurementPlistPath(kGWLPersistedConfigSuiteName));
  ASSERT_TRUE(file);
  // The backoff time is stored as a floating-point number, so the integer 4 reads back as 4.0.
  EXPECT_EQ(*file->find(kGWLPersistedConfigLastBackoffKey), platform::Object(4.0));
}

// What events and the person's choices already depend on is on disk when its
// setter returns; what may wait still waits for the delayed write.
TEST_F(PersistedConfigTest, DurableSettingsAreOnDiskWhenTheirSetterReturns) {
  auto config = open();
  const std::string path = GWLMeasurementPlistPath(kGWLPersistedConfigSuiteName);
  // Reads the file afresh on each call, so it shows only what has reached disk.
  auto inFile = [&](const char* key) -> std::optional<platform::Object> {
    auto file = platform::PropertyList::readFile(path);
    const platform::Object* found = file ? file->find(key) : nullptr;
    return found ? std::optional(*found) : std::nullopt;
  };
  config->setLastBackoffTimestamp(5);
  // The backoff time is not durable, so here it stays only in memory.
  EXPECT_FALSE(inFile(kGWLPersistedConfigLastBackoffKey)) << "an upload time waits for the delayed write";

  config->setAppInstanceID(std::string("0123456789abcdef"));
  EXPECT_EQ(inFile(kGWLPersistedConfigAppInstanceIdKey), platform::Object("0123456789abcdef"));
  // The whole dictionary is written, so the pending backoff time reaches disk together with the
  // instance ID.
  EXPECT_EQ(inFile(kGWLPersistedConfigLastBackoffKey), platform::Object(5.0)) << "written with it";
  config->setSessionNumber(3);
  // The session number is stored as a 64-bit integer.
  EXPECT_EQ(inFile(kGWLPersistedConfigSessionNumberKey), platform::Object(int64_t{3}));
  config->setAppVersion(std::string("2.1"));
  config->setOSVersion(std::string("17.4"));
  EXPECT_EQ(inFile(kGWLPersistedConfigAppVersionKey), platform::Object("2.1"));
  EXPECT_EQ(inFile(kGWLPersistedConfigOsVersionKey), platform::Object("17.4"));
  // The first read draws the offset and writes it to disk at once.
  const double offset = config->midnightOffset();
  EXPECT_EQ(inFile(kGWLPersistedConfigMidnightOffsetKey), platform::Object(offset));

  // Cleared and committed at once, as a reset does before it counts as finished.
  config->clearValues();
  EXPECT_TRUE(inFile(kGWLPersistedConfigAppInstanceIdKey)) << "clearing alone waits";
  // synchronizeNow reports success and writes the cleared state, removing both keys from the file.
  EXPECT_TRUE(config->synchronizeNow());
  EXPECT_FALSE(inFile(kGWLPersistedConfigAppInstanceIdKey));
  EXPECT_FALSE(inFile(kGWLPersistedConfigSessionNumberKey));
}

TEST_F(PersistedConfigTest, MovesTheOldPreferencesFileIntoTheLibraryDirectory) {
  const std::string oldPath = GWLPreferencesFilePath(kGWLPersistedConfigSuiteName);
  const std::string newPath = GWLMeasurementPlistPath(kGWLPersistedConfigSuiteName);
  ASSERT_TRUE(platform::PropertyList::writeFile(
      oldPath, platform::Dictionary{{kGWLPersistedConfigAppInstanceIdKey, "from-old-place"}}));
  // Opening reads the old file's value and moves the file to the new place.
  EXPECT_EQ(open()->appInstanceID(), "from-old-place");
  EXPECT_FALSE(fs::exists(oldPath));
  EXPECT_TRUE(fs::exists(newPath));

  // With both files present the old one is deleted and the new one kept.
  ASSERT_TRUE(platform::PropertyList::writeFile(
      oldPath, platform::Dictionary{{kGWLPersistedConfigAppInstanceIdKey, "stale"}}));
  // With both files present, the new file's value wins and the stale old file is removed.
  EXPECT_EQ(open()->appInstanceID(), "from-old-place");
  EXPECT_FALSE(fs::exists(oldPath));
}

TEST_F(PersistedConfigTest, SharedInstanceUsesTheLibrarySuite) {
  auto shared = GWLPersistedConfig::sharedInstance();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared, GWLPersistedConfig::sharedInstance());
  // The shared instance uses its own suite name, not the one the fixture opens, and its file path
  // follows from that name.
  EXPECT_EQ(shared->name(), "com.halcyra.qrx.measurement");
  EXPECT_EQ(shared->dictionary()->filePath(), GWLMeasurementPlistPath("com.halcyra.qrx.measurement"));
}

TEST(PersistedConfigWithoutDataDirectory, ReadsDefaultsAndKeepsOneMidnightOffset) {
  // With no paths set there is no data directory, so the config gets no dictionary.
  platform::Paths::setCurrent(nullptr);
  platform::log::ScopedCapture capture;
  foundation_test::MonitorSetup setup;
  GWLMeasurementRegistry::resetForTesting(setup.make());
  GWLPersistedConfig::Dependencies dependencies;
  dependencies.sharedUserDefaults = setup.sharedDefaults;
  // Only the shared defaults are supplied, and the other dependencies are left unset.
  auto config = GWLPersistedConfig::create(kGWLPersistedConfigSuiteName, dependencies);
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->dictionary());
  config->setSessionNumber(4);
  // Without a dictionary the setter keeps nothing, so the session number still reads 0.
  EXPECT_EQ(config->sessionNumber(), 0);
  double offset = config->midnightOffset();
  // Even without storage, the offset stays the same between reads of one config.
  EXPECT_EQ(config->midnightOffset(), offset);
  // An empty suite name yields no config.
  EXPECT_EQ(GWLPersistedConfig::create("", dependencies), nullptr);
  GWLMeasurementRegistry::resetForTesting();
}

// The file is written by the dictionary's delayed write alone: a process
// killed once that write is due, with no shutdown and no write of its own,
// leaves the setting on disk.
TEST(PersistedConfigAcrossAKill, ASettingStoredBeforeAKillAfterTheDelayIsOnDisk) {
  foundation_test::ScratchDirectory tmp;
  // Starts the helper program with a data directory inside the scratch folder.
  tabulo::test::ChildProcess child({{SETTINGS_KILL_HELPER_PATH, (tmp.path() / "data").string()},
                                    {},
                                    {},
                                    STDOUT_FILENO,
                                    tmp.path() / "helper.log"});
  ASSERT_TRUE(child.started());
  std::string said;
  // Reads until a full line arrives or a read fails, passing 30000 as the wait for each read.
  while (said.find('\n') == std::string::npos && child.readSome(said, 30000)) {
  }
  ASSERT_EQ(said.rfind("set ", 0), 0u) << said;
  // The helper's first line is "set " followed by the file path, so "set /d/m.plist\n" gives
  // "/d/m.plist".
  const std::string file = said.substr(4, said.find('\n') - 4);
  const auto sessionNumberInFile = [&file] {
    auto content = platform::PropertyList::readFile(file);
    const platform::Object* stored = content ? content->find(kGWLPersistedConfigSessionNumberKey) : nullptr;
    return stored ? stored->integerValueOrZero() : 0;
  };
  // The write is due a second after the change; a loaded machine may run it later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 50 ms until the file holds 42 or 30 seconds have passed.
  while (sessionNumberInFile() != 42 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string rest;
  // The helper is killed outright, so none of its own shutdown code can write the file.
  const int status = child.end(SIGKILL, 10, rest);
  // Any other status means the helper ended by itself, and then the file write could not be
  // credited to the delayed write.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the helper ended before the kill";
  EXPECT_EQ(sessionNumberInFile(), 42);

  // A fresh dictionary on the same file, with its own clock and center, stands in for the next
  // process.
  auto reopened = GWLPersistentDictionary::createAtPath(file, std::make_shared<platform::ManualClock>(),
                                                       platform::NotificationCenter::create());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->integerForKey(kGWLPersistedConfigSessionNumberKey), 42) << "the next process reads it";
}

TEST(UserDefaults, SuitesKeepValuesAndRefuseBadInput) {
  foundation_test::DataDirectory data;
  platform::log::ScopedCapture capture;
  auto suite = std::make_shared<GWLUserDefaults>("GWLAnalyticsSuiteName");
  // An empty key is refused both on set and on get, and each refusal logs a line.
  suite->setObject("x", "");
  EXPECT_FALSE(suite->objectForKey(""));
  // A dictionary holding a null is refused as a value, and the log line includes the value's text.
  suite->setObject(platform::Dictionary{{"k", platform::Object()}}, "bad");
  EXPECT_EQ(capture.sink().lines(),
            (std::vector<std::string>{
                "I-ACS041002 Cannot set object for invalid user default key.",
                "I-ACS041001 Cannot get object for invalid user default key.",
                "I-ACS041003 Cannot set invalid object to user defaults. Must be a string or number or an array. "
                "Value {\"k\": null}"}));

  suite->setInteger(1, "a");
  suite->setBool(true, "b");
  suite->setObject("text", "c");
  // Each getter answers only for its own kind. A string reads as integer 0 and an integer reads as
  // no string, while a bool reads back as the number true.
  EXPECT_EQ(suite->integerForKey("c"), 0);
  EXPECT_EQ(suite->stringForKey("a"), std::nullopt);
  EXPECT_TRUE(suite->boolForKey("b"));
  EXPECT_EQ(suite->numberForKey("b"), platform::Object(true));
  EXPECT_TRUE(suite->synchronize());
  EXPECT_TRUE(suite->isPreferenceFileExcluded());

  platform::PreferencesStore::resetForTesting();  // a new process
  auto reopened = std::make_shared<GWLUserDefaults>("GWLAnalyticsSuiteName");
  // The reopened suite reads the string back from its file.
  EXPECT_EQ(reopened->stringForKey("c"), "text");
  // Clearing removes every key in the suite.
  reopened->clearAllData();
  EXPECT_FALSE(reopened->objectForKey("a") || reopened->objectForKey("b") || reopened->objectForKey("c"));
  // The shared defaults report the same exclusion as the named suite.
  EXPECT_TRUE(GWLUserDefaults::sharedUserDefaults()->isPreferenceFileExcluded());
}

}  // namespace
