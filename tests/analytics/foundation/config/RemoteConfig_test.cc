/*
 * Tests of GWLRemoteConfig, which turns configured texts into typed settings with defaults, bounds
 * and units. A table-driven suite checks each setting's default, its accepted minimum and maximum,
 * and its fallback on out-of-range or malformed text. Further tests cover text conversion,
 * switches, derived limits, cache replacement and reads racing writes. Others cover locale
 * independence, saturation of huge numbers, reporting of refused values through the monitor,
 * experiment-flag overrides, debug-mode limits and the default instance. Each config shares a
 * monitor built from the fixture's MonitorSetup, whose health sample some tests read back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <locale>
#include <thread>

#include "../FoundationTestSupport.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "platform/core/Log.h"

namespace {

// The two time kinds are configured in milliseconds but read back in the getter's unit; every
// other kind is configured in the unit it is read in.
enum class SettingKind { ktime, kint, kint64, kbool, ktimeint };

// One row of the included settings table; read turns the getter's typed result into a double so
// one parameterised test serves all kinds.
struct SettingCase {
  const char* getter;
  const char* key;
  SettingKind kind;
  // The default, minimum and maximum are in the getter's unit, such as seconds for time kinds, not
  // in the configured text's unit.
  double defaultValue;
  double minimum;
  double maximum;
  std::function<double(const GWLRemoteConfig&)> read;
};

// Lets gtest name a failing case by its getter instead of dumping the struct's bytes.
void PrintTo(const SettingCase& setting, std::ostream* os) { *os << setting.getter; }

// The rows come from the included file; TableHoldsEverySetting pins their count so a dropped row
// is noticed.
const SettingCase kSettings[] = {
#include "RemoteConfigSettingsCases.inc"
};

class RemoteConfigTest : public ::testing::Test {
 protected:
  // Builds a fresh config whose cache holds only this one key and text, so every other setting
  // stays at its default.
  std::shared_ptr<GWLRemoteConfig> configured(const std::string& key, const std::string& text) {
    auto config = std::make_shared<GWLRemoteConfig>(monitor_);
    config->replaceCachedValues({{key, text}});
    return config;
  }

  foundation_test::MonitorSetup setup_;
  // setup_ is declared before monitor_, so it is already constructed when this initializer calls
  // make().
  std::shared_ptr<GWLMonitor> monitor_ = setup_.make();
};

class RemoteConfigSettingTest : public RemoteConfigTest, public ::testing::WithParamInterface<SettingCase> {
 protected:
  // The configuration text for a value in the getter's unit: time settings are
  // configured in milliseconds.
  static std::string textFor(const SettingCase& setting, double value) {
    bool inMilliseconds = setting.kind == SettingKind::ktime || setting.kind == SettingKind::ktimeint;
    // llround keeps the text integral: a time minimum of 15 gives "15000", and a maximum of 3600
    // plus one gives "3601000".
    return std::to_string(static_cast<long long>(std::llround(inMilliseconds ? value * 1000 : value)));
  }
};

TEST_P(RemoteConfigSettingTest, DefaultBoundsAndRefusedValues) {
  const SettingCase& setting = GetParam();

  auto fresh = std::make_shared<GWLRemoteConfig>(monitor_);
  EXPECT_EQ(setting.read(*fresh), setting.defaultValue) << "default";
  auto cached = fresh->cachedValueForKey(setting.key);
  // Reading a fresh config must leave its default cached as a number, not just return it.
  ASSERT_TRUE(cached && cached->numberValue()) << "the default is cached as a number";
  EXPECT_EQ(*cached->numberValue(), setting.defaultValue);

  EXPECT_EQ(setting.read(*configured(setting.key, textFor(setting, setting.minimum))), setting.minimum) << "minimum";
  EXPECT_EQ(setting.read(*configured(setting.key, textFor(setting, setting.maximum))), setting.maximum) << "maximum";

  // The first two texts lie one getter unit outside the bounds. The rest are malformed: empty,
  // exponent, comma, leading space, double sign, two points. Each must yield the default.
  for (const std::string& refused : {textFor(setting, setting.minimum - 1), textFor(setting, setting.maximum + 1),
                                     std::string("abc"), std::string(""), std::string("1e3"), std::string("12,5"),
                                     std::string(" 5"), std::string("--1"), std::string("1.2.3")}) {
    EXPECT_EQ(setting.read(*configured(setting.key, refused)), setting.defaultValue) << "configured as " << refused;
  }
}

// The name generator makes each instance's test name its getter, so getters in the table must be
// unique identifiers.
INSTANTIATE_TEST_SUITE_P(Settings, RemoteConfigSettingTest, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<SettingCase>& info) { return info.param.getter; });

TEST_F(RemoteConfigTest, TableHoldsEverySetting) { EXPECT_EQ(std::size(kSettings), 71u); }

TEST_F(RemoteConfigTest, ConversionsOfConfiguredTexts) {
  struct Case {
    const char* key;
    const char* text;
    std::function<double(const GWLRemoteConfig&)> read;
    double expected;
  };
  auto uploadingInterval = [](const GWLRemoteConfig& c) { return c.uploadingInterval(); };
  auto retryCount = [](const GWLRemoteConfig& c) { return static_cast<double>(c.uploadingRetryCount()); };
  auto bundlesPerIteration = [](const GWLRemoteConfig& c) {
    return static_cast<double>(c.maxBundlesCreatedPerIteration());
  };
  auto skanDelay = [](const GWLRemoteConfig& c) { return c.SKANInitialCVFetchDelay(); };
  auto timeZone = [](const GWLRemoteConfig& c) {
    return static_cast<double>(c.analyticsAccountTimeZoneOffsetMinutes());
  };
  // For example, "60000.9" keeps whole milliseconds, giving 60 s. "10" is 0.01 s, below the
  // minimum, and gives the 3600 default rather than the bound. "5000" for bundles reads as
  // milliseconds, giving 5. "-901" and "-0.5" for the time zone fall back to 0.
  const Case cases[] = {
      {kGWLSettingUploadingInterval, "60000", uploadingInterval, 60},
      {kGWLSettingUploadingInterval, "60000.9", uploadingInterval, 60},  // integral milliseconds
      {kGWLSettingUploadingInterval, "10", uploadingInterval, 3600},     // 0.01 s is below 15 s: not clamped
      {kGWLSettingUploadingInterval, "+60000", uploadingInterval, 60},
      {kGWLSettingUploadingRetryCount, "24.5", retryCount, 6},
      {kGWLSettingUploadingRetryCount, "12.5", retryCount, 12},
      {kGWLSettingUploadingRetryCount, ".5e1", retryCount, 6},
      {kGWLSettingMaxBundlesCreatedPerIteration, "5000", bundlesPerIteration, 5},  // read as milliseconds
      {kGWLSettingMaxBundlesCreatedPerIteration, "100", bundlesPerIteration, 100},
      {kGWLSettingSKANInitialCVFetchDelay, "120", skanDelay, 120},
      {kGWLSettingSKANInitialCVFetchDelay, "120000", skanDelay, 120},
      {kGWLSettingAnalyticsAccountTimeZoneOffsetMinutes, "-900", timeZone, -900},
      {kGWLSettingAnalyticsAccountTimeZoneOffsetMinutes, "-901", timeZone, 0},
      {kGWLSettingAnalyticsAccountTimeZoneOffsetMinutes, "-0.5", timeZone, 0},
  };
  // Each text goes into its own fresh config, so no case sees another's cache.
  for (const Case& c : cases) EXPECT_EQ(c.read(*configured(c.key, c.text)), c.expected) << c.key << " = " << c.text;
}

// Only the exact text "1" turns this switch on; 0.5, 2 and -1 all leave it off.
TEST_F(RemoteConfigTest, SwitchesAreOnOnlyForOne) {
  for (auto [text, expected] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"0", false}, {"0.5", false}, {"2", false}, {"-1", false}}) {
    EXPECT_EQ(configured(kGWLSettingChecksumEnabled, text)->checksumEnabled(), expected) << text;
  }
  // A refused value gives the default, which is on for this one.
  EXPECT_TRUE(configured(kGWLSettingAppInBackgroundParameterEnabled, "2")->appInBackgroundParameterEnabled());
}

// The internal length follows the public one but never drops below 256: 300 gives 300, 100 gives
// 256. With nothing configured it is 500.
TEST_F(RemoteConfigTest, InternalParameterValueLengthIsAtLeast256) {
  auto at300 = configured(kGWLSettingMaxPublicEventParameterValueLength, "300");
  EXPECT_EQ(at300->maxPublicEventParameterValueLength(), 300);
  EXPECT_EQ(at300->maxInternalEventParameterValueLength(), 300);
  auto at100 = configured(kGWLSettingMaxPublicEventParameterValueLength, "100");
  EXPECT_EQ(at100->maxPublicEventParameterValueLength(), 100);
  EXPECT_EQ(at100->maxInternalEventParameterValueLength(), 256);
  EXPECT_EQ(GWLRemoteConfig(monitor_).maxInternalEventParameterValueLength(), 500);
}

// valueLimits gathers the settings in force: a default-constructed GWLValueLimits matches an
// unconfigured config, and configured values pass through with the internal length derived as
// above.
TEST_F(RemoteConfigTest, ValueLimitsAreTheSettingsInForce) {
  EXPECT_EQ(GWLRemoteConfig(monitor_).valueLimits(), GWLValueLimits{}) << "the defaults of the settings";
  EXPECT_EQ(GWLRemoteConfig::defaultInstance()->valueLimits(), GWLValueLimits{});
  auto config = std::make_shared<GWLRemoteConfig>(monitor_);
  config->replaceCachedValues({{kGWLSettingMaxPublicEventParameterValueLength, "120"},
                               {kGWLSettingMaxPublicEventParams, "30"},
                               {kGWLSettingMaxItemScopedCustomParameters, "12"}});
  const GWLValueLimits limits = config->valueLimits();
  EXPECT_EQ(limits.maxPublicEventParameterValueLength, 120);
  EXPECT_EQ(limits.maxInternalEventParameterValueLength, 256);
  EXPECT_EQ(limits.maxPublicEventParams, 30);
  EXPECT_EQ(limits.maxItemScopedCustomParameters, 12);
}

// The first read converts "60000" and stores the result back as a double, so later reads skip
// parsing.
TEST_F(RemoteConfigTest, ValueIsConvertedOnceAndReplacedWithTheNextConfiguration) {
  auto config = configured(kGWLSettingUploadingInterval, "60000");
  EXPECT_EQ(config->uploadingInterval(), 60);
  auto cached = config->cachedValueForKey(kGWLSettingUploadingInterval);
  ASSERT_TRUE(cached && cached->isDouble());
  // A number in the cache is answered as it is, without the bounds.
  config->cacheValue(platform::Object(5.0), kGWLSettingUploadingInterval);
  // 5 is below the 15 s minimum yet is returned, since only converted text is checked against the
  // bounds.
  EXPECT_EQ(config->uploadingInterval(), 5);
  config->replaceCachedValues({{kGWLSettingUploadingInterval, "120000"}});
  EXPECT_EQ(config->uploadingInterval(), 120);
  // replaceCachedValues swaps out the whole cache, so an empty map brings back the 3600 default.
  config->replaceCachedValues({});
  EXPECT_EQ(config->uploadingInterval(), 3600);
}

// A getter's answer is kept between reads: every change that may move it
// is seen by the next read, and by a read on another thread while changes go on.
TEST_F(RemoteConfigTest, AnAnswerReadAgainFollowsEveryChange) {
  auto config = configured(kGWLSettingMaxEventsPerDay, "5000");
  EXPECT_EQ(config->maxEventsPerDay(), 5000);
  auto earlier = config->snapshot();
  const struct {
    const char* what;
    std::function<void()> change;
    int32_t answer;
  } changes[] = {
      {"nothing", [] {}, 5000},
      {"a value stored", [&] { config->cacheValue(platform::Object(int64_t{7}), kGWLSettingMaxEventsPerDay); }, 7},
      {"new settings", [&] { config->replaceCachedValues({{kGWLSettingMaxEventsPerDay, "6000"}}); }, 6000},
      {"an earlier snapshot put back", [&] { config->restoreSnapshot(earlier); }, 7},
      {"the configuration reset", [&] { config->reset(); }, 100000},
  };
  // Each answer is read twice, so a cached answer must already reflect the change by the first
  // read and stay the same on the second.
  for (const auto& c : changes) {
    c.change();
    EXPECT_EQ(config->maxEventsPerDay(), c.answer) << c.what;
    EXPECT_EQ(config->maxEventsPerDay(), c.answer) << c.what << ", read again";
  }

  std::atomic<bool> done{false};
  std::atomic<bool> unexpected{false};
  // Before the first replacement the cache holds the reset default 100000; after that only 1000 or
  // 2000 may be seen, and any other value sets the flag.
  std::thread reader([&] {
    while (!done.load()) {
      const int32_t answer = config->maxEventsPerDay();
      if (answer != 1000 && answer != 2000 && answer != 100000) unexpected = true;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Odd i configures "1000", even i "2000", and the writer's own read right after must see its
    // write.
    config->replaceCachedValues({{kGWLSettingMaxEventsPerDay, i % 2 ? "1000" : "2000"}});
    EXPECT_EQ(config->maxEventsPerDay(), i % 2 ? 1000 : 2000);
  }
  // done ends the reader's loop; join comes before checking unexpected, so every read has
  // finished.
  done = true;
  reader.join();
  EXPECT_FALSE(unexpected.load());
}

// The global locale uses ',' as decimal point and '.' as group separator; parsing must still use
// '.', so "12.5" truncates to 12 and "12,5" is refused, giving the default 6.
TEST_F(RemoteConfigTest, NumbersParseTheSameUnderAnyLocale) {
  struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  auto config = configured(kGWLSettingUploadingRetryCount, "12.5");
  EXPECT_EQ(config->uploadingRetryCount(), 12);
  EXPECT_EQ(configured(kGWLSettingUploadingRetryCount, "12,5")->uploadingRetryCount(), 6);
  // The previous locale is put back before any ASSERT below, since a failing ASSERT would return
  // early and leave it in place.
  std::locale::global(previous);

  // Fractional text gives a double; integral text gives an int64, up to INT64_MAX exactly.
  auto parsed = config->numberFromString(platform::Object("-0.25"));
  ASSERT_TRUE(parsed && parsed->isDouble());
  EXPECT_EQ(*parsed->doubleValue(), -0.25);
  parsed = config->numberFromString(platform::Object("9223372036854775807"));
  ASSERT_TRUE(parsed && parsed->isInt());
  EXPECT_EQ(*parsed->intValue(), INT64_MAX);
}

// Texts past the int64 range clamp to its nearest end instead of falling back to the default 7.
TEST_F(RemoteConfigTest, HugeValuesSaturateInsteadOfOverflowing) {
  auto config = configured("custom.int64", "99999999999999999999");
  EXPECT_EQ(config->int64ValueFromCacheWithKey("custom.int64", 7), INT64_MAX);
  auto negative = configured("custom.int64", "-99999999999999999999");
  EXPECT_EQ(negative->int64ValueFromCacheWithKey("custom.int64", 7), INT64_MIN);
}

// Each refusal reports to the monitor: non-text to numberFromString, a null value or empty key to
// cacheValue, an empty key to the cache lookup. Only the empty-key lookup prints; the rest only
// count in the health sample.
TEST_F(RemoteConfigTest, ReportsRefusedCacheValues) {
  platform::log::ScopedCapture capture;
  auto config = std::make_shared<GWLRemoteConfig>(monitor_);
  EXPECT_FALSE(config->numberFromString(platform::Object(int64_t{5})));
  EXPECT_FALSE(config->cacheValue(platform::Object(), "key"));
  EXPECT_FALSE(config->cacheValue(platform::Object(1), ""));
  EXPECT_FALSE(config->numberFromCacheWithKey("", platform::Object(1), std::nullopt, std::nullopt));
  // A value that is neither text nor number gives the default.
  config->cacheValue(platform::Object(platform::Array{}), kGWLSettingUploadingRetryCount);
  EXPECT_EQ(config->uploadingRetryCount(), 6);
  // Reports pass through the monitor queue, so flush before reading the captured lines or the
  // sample.
  monitor_->flush();
  // 29018 is silent (level 2) and 29019 too (level 5): they only feed the health sample.
  EXPECT_EQ(capture.sink().lines(), std::vector<std::string>{
                                        "I-ACS029020 Cannot get setting with empty key from cache"});
  auto sample = setup_.monitorDefaults->arrayForKey(kGWLMonitorHealthMonitorKey);
  ASSERT_TRUE(sample);
  EXPECT_EQ((*sample)[1], platform::Object(int64_t{4})) << platform::Object(*sample).description();  // four silent reports
}

// Answers with the stored object for a flag name, or nullopt when absent; tests edit flags
// directly between calls.
class FakeExperimentFlags : public GWLExperimentFlagSource {
 public:
  std::optional<platform::Object> experimentFlag(const std::string& name) const override {
    auto it = flags.find(name);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, platform::Object> flags;
};

// PSMGroupIDEnabled reads flags cached by updateCachedExperimentFlags, while the session-stitching
// getter asks the source on each call. A present flag, even the text "true", overrides the
// configured setting.
TEST_F(RemoteConfigTest, ExperimentFlagsOverrideSettings) {
  auto flags = std::make_shared<FakeExperimentFlags>();
  GWLRemoteConfig config(monitor_, flags);
  config.replaceCachedValues({{kGWLSettingPSMGroupIDEnabled, "1"}, {kGWLSettingSessionStitchingTokenFeatureEnabled, "0"}});

  flags->flags[kGWLExperimentFlagPSMGroupIDEnabled] = false;
  EXPECT_TRUE(config.PSMGroupIDEnabled()) << "cached flags change only when the snapshot is activated";
  config.updateCachedExperimentFlags();
  EXPECT_FALSE(config.PSMGroupIDEnabled());
  EXPECT_TRUE(config.PSMSessionStartEnabled()) << "no flag: the setting's default";

  // The session-stitching flag is asked on every call.
  EXPECT_FALSE(config.sessionStitchingTokenFeatureEnabled());
  flags->flags[kGWLExperimentFlagSessionStitchingTokenFeatureEnabled] = "true";
  EXPECT_TRUE(config.sessionStitchingTokenFeatureEnabled());

  flags->flags.erase(kGWLExperimentFlagPSMGroupIDEnabled);
  config.updateCachedExperimentFlags();
  EXPECT_TRUE(config.PSMGroupIDEnabled()) << "a missing flag leaves the setting";
}

TEST_F(RemoteConfigTest, PSMStartCountIsTenInDebugMode) {
  GWLRemoteConfig config(monitor_);
  // Three is the limit while the monitor's debug mode is off.
  EXPECT_EQ(config.maxPSMStartCount(), 3);
  platform::log::ScopedCapture capture;  // restores the logger level the switch changes
  monitor_->setDebugModeEnabled(true);
  EXPECT_EQ(config.maxPSMStartCount(), 10);
}

// The shared default instance ignores replaceCachedValues, so its uploading interval stays at the
// 3600 default.
TEST_F(RemoteConfigTest, DefaultInstanceKeepsItsDefaults) {
  auto config = GWLRemoteConfig::defaultInstance();
  EXPECT_TRUE(config->isDefaultInstance());
  config->replaceCachedValues({{kGWLSettingUploadingInterval, "60000"}});
  EXPECT_EQ(config->uploadingInterval(), 3600);
  EXPECT_FALSE(GWLRemoteConfig(monitor_).isDefaultInstance());
}

}  // namespace
