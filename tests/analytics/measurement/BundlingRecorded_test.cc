// Bundling held to what it recorded: a fixed store (three metadata bundles,
// events that take every path of a pass: sessions, engagement, conversions and
// real-time limits, renamed and purchase events, customer types, items cut to
// a lowered limit, blocked events, sampling with its exemptions and a bundle
// sampled away, consent changes between bundles, a damaged row and damaged
// metadata) is bundled pass by pass, and everything the passes leave is
// compared with a transcript recorded from this code: each queued row (its
// columns, the fingerprint of its compressed bytes and the inflated bundle
// byte for byte), the aggregates in table order, the snapshot, the app
// metadata and daily counts, the user properties, what is left of the raw
// events, the settings written after commits, what the audiences were asked
// and every printed report.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "BundlingRecordedTranscript.h"
#include "BundlingTestSupport.h"
#include "analytics/wire/GWLPBAdCampaignInfo.h"
#include "analytics/wire/GWLPBOnDeviceMeasurementInfo.h"
#include "analytics/wire/GWLPBOnDeviceMeasurementValue.h"
#include "platform/compression/Gzip.h"

namespace measurement_test {
namespace {

// Writes each byte as two lowercase hex digits, high half first, so 0x3f gives "3f" and an empty
// span gives an empty string.
std::string hexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    // byte >> 4 is the high nibble (0 to 15) and byte & 15 the low one, so each indexes one of the
    // sixteen digits.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

std::string textOf(const platform::Object& value) {
  // Sixty-four characters hold the "d" prefix, the seventeen significant digits of %.17g, a sign,
  // a decimal point and an exponent, with room to spare.
  char number[64];
  switch (value.type()) {
    case platform::Object::Type::Null:
      return "null";
    case platform::Object::Type::Int:
      return "i" + std::to_string(*value.intValue());
    case platform::Object::Type::Double:
      // %.17g prints enough digits to tell any two doubles apart, so a change in the last bit of a
      // stored double changes the transcript.
      std::snprintf(number, sizeof number, "d%.17g", *value.doubleValue());
      return number;
    case platform::Object::Type::String:
      return "s'" + *value.stringValue() + "'";
    case platform::Object::Type::Bytes:
      return "x" + hexOf(*value.bytesValue());
    default:
      return "?";
  }
}

// Builds a user property for metadata bundles; the int and string values are set only when given,
// and the set time is fixed so the serialized metadata and its fingerprint stay the same from run
// to run.
std::shared_ptr<GWLPBUserAttribute> attribute(const std::string& name, std::optional<int64_t> number,
                                              std::optional<std::string> text = std::nullopt) {
  auto made = GWLPBUserAttribute::initWithMessageInfo();
  made->setName(name);
  if (number) made->setIntValue(*number);
  if (text) made->setStringValue(*text);
  made->setSetTimestamp(1767600000000);
  return made;
}

class BundlingRecordedTest : public BundlingTest {
 protected:
  // The rows of a query, one line each, columns in name order.
  std::string rowsOf(const std::string& title, const std::string& query) {
    std::ostringstream out;
    out << title << ":\n";
    // The query runs on the worker queue, where the database is used; an empty answer from
    // recordsForQuery is printed as a missing table rather than failing the test.
    auto rows = onWorkerQueue([&] { return database()->sqliteStore()->recordsForQuery(query, {}); });
    if (!rows) return out.str() + "  (no table)\n";
    for (const auto& row : *rows) {
      out << " ";
      for (const auto& [column, value] : row) out << " " << column << "=" << textOf(value);
      out << "\n";
    }
    return out.str();
  }

  // For each queued row, prints its columns, the compressed size with the 64-bit MD5 fingerprint
  // of the compressed bytes, and then the inflated bundle in hex.
  std::string queueRows() {
    std::ostringstream out;
    out << "queue:\n";
    auto rows = onWorkerQueue([&] {
      return *database()->sqliteStore()->recordsForQuery(
          "SELECT rowid, bundle_end_timestamp, is_realtime, retry_count, data FROM queue ORDER BY rowid", {});
    });
    for (const auto& row : rows) {
      const platform::Bytes& compressed = *row.at("data").bytesValue();
      // When the stored bytes do not inflate, the line says so instead of stopping the transcript.
      auto inflated = platform::hvu_dataByInflatingGzippedData(compressed);
      out << "  rowid=" << textOf(row.at("rowid")) << " end=" << textOf(row.at("bundle_end_timestamp"))
          << " realtime=" << textOf(row.at("is_realtime")) << " retries=" << textOf(row.at("retry_count"))
          << " gzip=" << compressed.size() << "/" << gwl_64LSBMD5(compressed) << "\n    "
          << (inflated ? hexOf(*inflated) : std::string("(does not inflate)")) << "\n";
    }
    return out.str();
  }

  // The sections come in a fixed order and each ends in a newline, because the result is compared
  // line by line with the recorded transcript.
  std::string transcript(const std::vector<bool>& passes) {
    std::ostringstream out;
    out << "passes:";
    // One mark per pass: 1 when bundleRawEvents answered true for that pass, 0 when it answered
    // false.
    for (bool created : passes) out << (created ? " 1" : " 0");
    out << "\n";
    out << queueRows();
    // The aggregates in table order (the order a read of all of them gives).
    out << rowsOf("events", "SELECT * FROM events ORDER BY rowid");
    out << rowsOf("events_snapshot", "SELECT * FROM events_snapshot ORDER BY rowid");
    out << rowsOf("app_metadata", "SELECT * FROM app_metadata");
    out << rowsOf("user_attributes", "SELECT * FROM user_attributes ORDER BY name");
    // Only these columns of the raw events are read, not their data, so what is left is shown by
    // name, timestamp and metadata fingerprint.
    out << rowsOf("raw_events", "SELECT rowid, name, timestamp, metadata_fingerprint FROM raw_events ORDER BY rowid");
    out << rowsOf("raw_events_metadata", "SELECT metadata_fingerprint FROM raw_events_metadata ORDER BY 1");
    // A missing consent-signal setting prints as "(none)".
    out << "settings: signals=" << settings_->previousBundledConsentSignals().value_or("(none)")
        << " sampled=" << settings_->lastMonitorDataSampledTimestamp() << "\n";
    {
      // The audience's counters are taken under its mutex, the same lock its methods hold while
      // they record.
      std::lock_guard lock(audience().mutex);
      out << "audience: properties=" << audience().propertyEvaluations
          << " session_clears=" << audience().sessionClears << " events=";
      for (const auto& name : audience().eventNames) out << " " << name;
      out << "\n";
    }
    // The number of draws taken from the scripted random source, unscripted ones included.
    out << "draws: " << random_->taken() << "\nreports:\n";
    for (const Report& report : reports()) {
      out << "  " << report.level << " " << report.code << " " << report.message << "\n";
    }
    return out.str();
  }
};

TEST_F(BundlingRecordedTest, AFixedStoreIsBundledIntoTheRecordedBundlesRowsAndReports) {
  // Settings are given as strings, as the cached remote values hold them: at most six events and
  // 700 bytes per bundle, two real-time events and one conversion per day.
  const std::map<std::string, std::string> settings{
      {kGWLSettingIsEventSamplingEnabled, "1"},
      {kGWLSettingCustomerTypeEnabled, "1"},
      {kGWLSettingRedundantEngagementRemovalEnabled, "1"},
      {kGWLSettingSessionStitchingTokenFeatureEnabled, "1"},
      {kGWLSettingMaxRealtimeEventCountPerDay, "2"},
      {kGWLSettingMaxConversionsPerDay, "1"},
      {kGWLSettingUploadMaxEventsPerBundle, "6"},
      {kGWLSettingUploadMaxSizeLimitBytes, "700"},
  };
  // Aggregate order follows EventSetting: "sampled" gets rate 4, "blocked_evt" is blocked, and
  // "signup" is a custom conversion.
  const std::vector<EventSetting> events{
      {"sampled", 4}, {"blocked_evt", std::nullopt, true}, {"signup", std::nullopt, false, true}};
  configure(settings, events);
  // The day index of the daily counts starts at a fixed local midnight, not at a drawn one.
  settings_->setDouble(0, kGWLPersistedConfigMidnightOffsetKey);
  // The campaign info is stored in settings as its serialized protocol buffer.
  auto campaign = GWLPBAdCampaignInfo::initWithMessageInfo();
  campaign->setHbraid("braid");
  settings_->setAdCampaignInfoBuffer(platform::Object(*campaign->protoBuffer()));
  engine->operations().setShouldUpdateNPAUserProperty(true);
  settings_->setAllowPersonalizedAds(platform::Object(false));  // the refresh stores "_npa" = 1
  // Draws of the sampling rolls (rate 4: 0 keeps), more than the passes take.
  random_->script({1, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1});

  // Each storeMetadata call answers the fingerprint that the events stored after it point at; a
  // and b carry different consent signals and session stitching tokens.
  const int64_t a = storeMetadata([](GWLPBMeasurementBundle& metadata) {
    metadata.setConsentSignals("G111");
    metadata.setSessionStitchingToken("tok-a");
    std::vector<std::shared_ptr<GWLPBUserAttribute>> attributes{attribute("user_kind", std::nullopt, "gold"),
                                                                attribute("_psm_h", 1)};
    metadata.setUserAttributes(attributes);
  });
  const int64_t b = storeMetadata([](GWLPBMeasurementBundle& metadata) {
    metadata.setConsentSignals("G110");
    metadata.setSessionStitchingToken("tok-b");
    std::vector<std::shared_ptr<GWLPBUserAttribute>> attributes{attribute("user_kind", std::nullopt, "silver")};
    metadata.setUserAttributes(attributes);
  });
  // Unlike a and b, c has no session stitching token, but it has an OS version, an "_se" property
  // and on-device measurement info.
  const int64_t c = storeMetadata([](GWLPBMeasurementBundle& metadata) {
    metadata.setConsentSignals("G111");
    metadata.setOsVersion("18.1");
    std::vector<std::shared_ptr<GWLPBUserAttribute>> attributes{attribute("_psm_h", 2), attribute("_se", 40)};
    metadata.setUserAttributes(attributes);
    auto info = GWLPBOnDeviceMeasurementInfo::initWithMessageInfo();
    info->setOdm1Value(*GWLPBOnDeviceMeasurementValue::initWithMessageInfo());
    metadata.setOnDeviceMeasurementInfo(*info);
  });
  // Stored whole here, this row is overwritten with three 0xff bytes under the same fingerprint in
  // the worker block below.
  const int64_t damaged = storeMetadata([](GWLPBMeasurementBundle& metadata) { metadata.setOsVersion("damaged"); });

  // Marks the event real-time before storing it, and store passes that flag on to insertRawEvent;
  // every real-time event uses metadata a.
  auto realtime = [&](const std::string& name, double timestamp, const platform::Dictionary& parameters = {}) {
    auto made = event(name, timestamp, parameters);
    made->setRealtime(true);
    store(made, a);
  };
  // Each item has an item ID and four custom parameters, c0 to c3, which is more than the limit of
  // 2 set before bundling.
  platform::Array items;
  for (int item = 0; item < 3; ++item) {
    items.emplace_back(platform::Dictionary{{"item_id", "item-" + std::to_string(item)},
                                            {"c0", int64_t{item}},
                                            {"c1", 0.5 * item},
                                            {"c2", "two"},
                                            {"c3", "three"}});
  }
  const platform::Dictionary money{{"value", 5.0}, {"currency", "USD"}};

  // Every timestamp is relative to kT0 and the latest is kT0 + 300, so all of them lie before the
  // clock's now of kT0 + 600.
  store("_s", kT0 - 100, a, {{"_sid", int64_t{11}}});
  store("level_up", kT0 - 95, a, {{"level", int64_t{3}}, {"score", 1.5}, {"item", "sku-1"}});
  store("_e", kT0 - 90, a, {{"_et", int64_t{1200}}});
  store("_e", kT0 - 89, a, {{"_et", int64_t{500}}, {"_fr", int64_t{1}}});
  store("signup", kT0 - 85, a, money);
  store("signup", kT0 - 84, a, {{"value", 7.0}, {"currency", "USD"}});
  store("ad_impression", kT0 - 80, a, {{"value", 1.0}, {"currency", "EUR"}, {"ad_platform", "x"}});
  // Three real-time "rt" events at kT0 - 70, kT0 - 69 and kT0 - 68, against a daily real-time
  // limit of 2.
  for (int i = 0; i < 3; ++i) realtime("rt", kT0 - 70 + i, {{"n", int64_t{i}}});
  realtime("_f", kT0 - 60, {{"_elt", int64_t{1767600000123}}, {"_fot", int64_t{1}}});
  realtime("_dcu", kT0 - 59);
  realtime("_dcu", kT0 - 58);
  store("purchase", kT0 - 50, a, {{"value", 9.99}, {"currency", "EUR"}, {"transaction_id", "t1"}});
  store("in_app_purchase", kT0 - 49, a, {{"price", 1.99}, {"value", 2.01}, {"currency", "USD"}});
  // The only event stored with origin "auto" instead of "app".
  store(event("_iap", kT0 - 48, {{"product_id", "p"}}, "auto"), a);
  store("purchase", kT0 - 47, a, {{"value", 1.0}, {"currency", "EUR"}});
  store("view_item_list", kT0 - 46, a, {{"items", items}, {"item_list_name", "list"}});
  store("blocked_evt", kT0 - 45, a);
  store("level_up", kT0 - 40, b, {{"level", int64_t{4}}});
  store("sampled", kT0 - 30, a, {{"_eid", int64_t{7}}});
  store("sampled", kT0 - 29, a);
  store("sampled", kT0 - 28, a, {{"_eid", int64_t{8}}});
  store("_fx", kT0 - 27, a, {{"_fxs", "psm_x"}});
  // Its stored data is inverted byte by byte in the worker block below.
  store("broken", kT0 - 20, a);
  store("lost", kT0 - 19, damaged);
  store("level_up", kT0 + 60, a, {{"level", int64_t{5}}, {"_et", int64_t{300}}});
  store("sampled", kT0 + 61, a);
  store("sampled", kT0 + 62, a, {{"_eid", int64_t{9}}});
  store("level_up", kT0 + 70, c, {{"level", int64_t{6}}});
  store("_fx", kT0 + 71, c, {{"_fxs", "other"}});
  store("sampled", kT0 + 120, a);
  store("sampled", kT0 + 121, a);
  store("level_up", kT0 + 130, b, {{"level", int64_t{7}}});
  store("level_up", kT0 + 200, a, {{"level", int64_t{8}}});
  store("level_up", kT0 + 210, b, {{"level", int64_t{9}}});
  store("level_up", kT0 + 300, a, {{"level", int64_t{10}}});
  // An ASSERT that fails here returns from this lambda only, so the test goes on with the store
  // unchanged.
  onWorker([&] {
    auto* sqlite = database()->sqliteStore();
    auto rows = sqlite->recordsForQuery("SELECT rowid, data FROM raw_events WHERE name = 'broken'", {});
    ASSERT_TRUE(rows && rows->size() == 1);
    platform::Bytes data = *rows->front().at("data").bytesValue();
    // Every byte of the serialized event is replaced by its bitwise complement.
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(~byte);
    ASSERT_TRUE(sqlite->updateRecord({{"data", data}}, "raw_events", "rowid", rows->front().at("rowid")));
    // The metadata row is found by its fingerprint, the value that storeMetadata answered for the
    // damaged bundle.
    ASSERT_TRUE(sqlite->updateRecord({{"metadata", platform::Bytes{0xff, 0xff, 0xff}}}, "raw_events_metadata",
                                     "metadata_fingerprint", platform::Object(damaged)));
  });
  // The items were stored under the default limits; they are bundled under a lower one.
  auto lowered = settings;
  lowered[kGWLSettingMaxItemScopedCustomParameters] = "2";
  // The same event settings are configured again, with only the items limit changed.
  configure(lowered, events);
  reports();

  // Eighteen passes in all: six, then four with ad storage denied, two with analytics storage also
  // denied, and six after both are granted.
  std::vector<bool> passes;
  auto run = [&](int count) {
    for (int i = 0; i < count; ++i) passes.push_back(bundle());
  };
  run(6);
  // Consent changes between passes through the first-party source.
  consentState().updateSettings({{"ad_storage", "denied"}}, kGWLConsentSource1P);
  run(4);
  consentState().updateSettings({{"analytics_storage", "denied"}}, kGWLConsentSource1P);
  run(2);
  consentState().updateSettings({{"ad_storage", "granted"}, {"analytics_storage", "granted"}},
                                         kGWLConsentSource1P);
  run(6);

  const std::string actual = transcript(passes);
  if (actual != kBundlingRecordedTranscript) {
    // Finds the first line that differs; the line of the new transcript is read only after the
    // recorded one was read.
    std::istringstream expectedLines{std::string(kBundlingRecordedTranscript)}, actualLines{actual};
    std::string expectedLine, actualLine;
    int line = 1;
    while (std::getline(expectedLines, expectedLine) && std::getline(actualLines, actualLine) &&
           expectedLine == actualLine) {
      ++line;
    }
    // The whole new transcript follows the first difference in the failure message.
    ADD_FAILURE() << "the transcript differs from line " << line << ":\n  recorded: " << expectedLine
                  << "\n  now:      " << actualLine << "\nthe whole transcript now:\n"
                  << actual;
  }
}

}  // namespace
}  // namespace measurement_test
