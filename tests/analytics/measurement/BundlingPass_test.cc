// One bundling pass as a whole: consent transitions, engagement, what a failed
// pass leaves, damaged rows, and the wire form of the queued bundle.
#include <gtest/gtest.h>

#include <set>

#include "BundlingTestSupport.h"
#include "WireTagReader.h"
#include "analytics/wire/GWLPBAdCampaignInfo.h"
#include "analytics/wire/GWLPBOnDeviceMeasurementInfo.h"
#include "analytics/wire/GWLPBOnDeviceMeasurementValue.h"
#include "platform/compression/Gzip.h"

namespace measurement_test {
namespace {

// An integer user property with a fixed set time of 1000, for building bundle metadata.
std::shared_ptr<GWLPBUserAttribute> userAttribute(const std::string& name, int64_t value) {
  auto attribute = GWLPBUserAttribute::initWithMessageInfo();
  attribute->setName(name);
  attribute->setIntValue(value);
  attribute->setSetTimestamp(1000);
  return attribute;
}

// Returns a metadata modifier that only sets the consent signal string, for storeMetadata.
std::function<void(GWLPBMeasurementBundle&)> withSignals(const std::string& signals) {
  return [signals](GWLPBMeasurementBundle& metadata) { metadata.setConsentSignals(signals); };
}

TEST_F(BundlingTest, AnalyticsStorageTurningDeniedSnapshotsTheAggregatesAndTurningGrantedRestoresThem) {
  store("lvl", kT0, storeMetadata(withSignals("G111")));
  EXPECT_TRUE(bundle());
  EXPECT_EQ(settings_->previousBundledConsentSignals(), "G111");

  // Moving from "G111" to "G110" is the transition that snapshots the aggregates. The snapshot is
  // taken before this pass counts its event.
  store("lvl", kT0 + 1, storeMetadata(withSignals("G110")));
  EXPECT_TRUE(bundle());
  EXPECT_EQ(settings_->previousBundledConsentSignals(), "G110");
  EXPECT_EQ(aggregates("lvl")->lifetimeCount(), 2);
  auto snapshot = onWorkerQueue([&] { return database()->eventAggregatesSnapshotWithName("lvl"); });
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->lifetimeCount(), 1) << "taken before the denied bundle counted";

  // The aggregates go on counting while the denial lasts, and the snapshot stays at 1.
  store("lvl", kT0 + 2, storeMetadata(withSignals("G11d")));  // still denied: nothing moves
  EXPECT_TRUE(bundle());
  EXPECT_EQ(aggregates("lvl")->lifetimeCount(), 3);

  // Moving back to "G111" replaces the live counts with the snapshot (1), and this pass's event
  // then brings the count to 2.
  store("lvl", kT0 + 3, storeMetadata(withSignals("G111")));
  EXPECT_TRUE(bundle());
  EXPECT_EQ(aggregates("lvl")->lifetimeCount(), 2) << "restored to the granted count, then this event";
}

TEST_F(BundlingTest, WhileAnalyticsStorageIsDeniedBundlesCarryNoAudienceResultsAndNoStitchingToken) {
  // The token feature has to be on, or neither bundle would carry a token and the denied case
  // would show nothing.
  configure({{kGWLSettingSessionStitchingTokenFeatureEnabled, "1"}});
  auto withToken = [](GWLPBMeasurementBundle& metadata) { metadata.setSessionStitchingToken("token"); };
  store("lvl", kT0, storeMetadata(withToken));
  EXPECT_TRUE(bundle());
  // Consent is changed between the two passes, so the first bundle is granted and the second is
  // denied.
  consentState().updateSettings({{"analytics_storage", "denied"}}, kGWLConsentSource1P);
  store("lvl", kT0 + 1, storeMetadata(withToken));
  EXPECT_TRUE(bundle());

  auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0]->audienceEvaluationResultsCount(), 1u);
  EXPECT_EQ(bundles[0]->sessionStitchingToken(), "token");
  EXPECT_EQ(bundles[1]->audienceEvaluationResultsCount(), 0u);
  EXPECT_FALSE(bundles[1]->hasSessionStitchingToken());
  // The audience's event list holds only the first pass's "lvl"; the denied pass adds no event
  // filters.
  EXPECT_EQ(audience().eventNames, std::vector<std::string>{"lvl"}) << "no event filters while denied";
}

TEST_F(BundlingTest, WithAdStorageDeniedPSMPropertiesAndOnDeviceInfoGoUnlessAPSMMeasurementEventIsInTheBundle) {
  consentState().updateSettings({{"ad_storage", "denied"}}, kGWLConsentSource1P);
  auto withPSM = [](GWLPBMeasurementBundle& metadata) {
    // "_psm_h" is a PSM property and "kept" is an ordinary one. Only the first may be removed.
    std::vector<std::shared_ptr<GWLPBUserAttribute>> attributes{userAttribute("_psm_h", 1), userAttribute("kept", 2)};
    metadata.setUserAttributes(attributes);
    auto info = GWLPBOnDeviceMeasurementInfo::initWithMessageInfo();
    info->setOdm1Value(*GWLPBOnDeviceMeasurementValue::initWithMessageInfo());
    metadata.setOnDeviceMeasurementInfo(*info);
  };
  store("lvl", kT0, storeMetadata(withPSM));
  EXPECT_TRUE(bundle());
  // "_fx" with "_fxs" = "psm_match" is the measurement event that keeps the PSM data in its
  // bundle.
  store("_fx", kT0 + 1, storeMetadata(withPSM), {{"_fxs", "psm_match"}});
  EXPECT_TRUE(bundle());

  auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(property(*bundles[0], "_psm_h"), nullptr);
  EXPECT_NE(property(*bundles[0], "kept"), nullptr);
  EXPECT_FALSE(bundles[0]->hasOnDeviceMeasurementInfo());
  EXPECT_NE(property(*bundles[1], "_psm_h"), nullptr);
  EXPECT_TRUE(bundles[1]->hasOnDeviceMeasurementInfo());
}

TEST_F(BundlingTest, EngagementTimeGoesIntoLifetimeAndSessionEngagementAndASessionStartResetsTheSession) {
  int64_t fingerprint = storeMetadata();
  store("_e", kT0, fingerprint, {{"_et", int64_t{100}}});
  store("_e", kT0, fingerprint, {{"_et", int64_t{50}}});
  // "_fr" marks the row as excluded from the sums, so they are 100 + 50 = 150, not 220.
  store("_e", kT0, fingerprint, {{"_et", int64_t{70}}, {"_fr", int64_t{1}}});  // foreground time counted elsewhere
  EXPECT_TRUE(bundle());
  auto first = queued()[0];
  EXPECT_EQ(property(*first, "_lte")->intValue(), 150);
  EXPECT_EQ(property(*first, "_se")->intValue(), 150);

  fingerprint = storeMetadata([](GWLPBMeasurementBundle& metadata) {
    // The metadata says the old session had 150, so the reset to the new session's 30 can be seen.
    std::vector<std::shared_ptr<GWLPBUserAttribute>> attributes{userAttribute("_se", 150)};
    metadata.setUserAttributes(attributes);
  });
  store("_s", kT0 + 1, fingerprint);
  store("_e", kT0 + 1, fingerprint, {{"_et", int64_t{30}}});
  EXPECT_TRUE(bundle());
  auto second = queued()[1];
  EXPECT_EQ(property(*second, "_lte")->intValue(), 180);
  EXPECT_EQ(property(*second, "_se")->intValue(), 30) << "the new session's engagement only";
  EXPECT_EQ(audience().sessionClears, 1);
  EXPECT_EQ(aggregates("_e")->currentSessionCount(), 1) << "session counts start again";
  // Lifetime count: the three earlier "_e" rows plus this one make 4.
  EXPECT_EQ(aggregates("_e")->lifetimeCount(), 4);
  auto stored = onWorkerQueue([&] { return database()->userAttributeWithName("_se"); });
  // The new session engagement is also written back to the store, not only into the bundle.
  EXPECT_EQ(stored->value().int64Value(), 30);

  // Sums saturate.
  fingerprint = storeMetadata();
  // 180 + INT64_MAX would overflow, so the lifetime sum stays at the maximum.
  store("_e", kT0 + 2, fingerprint, {{"_et", std::numeric_limits<int64_t>::max()}});
  EXPECT_TRUE(bundle());
  EXPECT_EQ(property(*queued()[2], "_lte")->intValue(), std::numeric_limits<int64_t>::max());
}

TEST_F(BundlingTest, AFailedPassLeavesTheStoreAndTheSettingsAsTheyWere) {
  // An NPA refresh due at the time of the pass stores "_npa" inside the pass's transaction. It
  // shows whether the rollback reaches it.
  engine->operations().setShouldUpdateNPAUserProperty(true);
  settings_->setAllowPersonalizedAds(platform::Object(false));  // the refresh stores "_npa" = 1
  // A bundle ending at time 0 is refused by the queue.
  const int64_t fingerprint = storeMetadata(withSignals("G110"));
  auto realtime = event("rt", 0, {{"_et", int64_t{5}}});
  realtime->setRealtime(true);
  store(realtime, fingerprint);
  // Counts and bundle index are read before the pass, so everything it touched can be compared
  // afterwards.
  const GWLDailyCounts countsBefore = onWorkerQueue([&] { return *database()->dailyCounts(); });
  const int32_t indexBefore = onWorkerQueue([&] { return database()->queryAppMetadata()->lastBundleIndex(); });

  EXPECT_FALSE(bundle());
  // The failure is reported through code 23115, and every change the pass made is rolled back.
  EXPECT_TRUE(printed(23115));
  EXPECT_EQ(rawEventCount(), 1);
  EXPECT_EQ(aggregates("rt"), nullptr);
  const GWLDailyCounts countsAfter = onWorkerQueue([&] { return *database()->dailyCounts(); });
  EXPECT_EQ(countsAfter.realtimeCount(), countsBefore.realtimeCount());
  EXPECT_EQ(countsAfter.day(), countsBefore.day());
  EXPECT_EQ(onWorkerQueue([&] { return database()->queryAppMetadata()->lastBundleIndex(); }), indexBefore);
  EXPECT_EQ(onWorkerQueue([&] { return database()->userAttributeWithName("_lte"); }), nullptr);
  EXPECT_EQ(onWorkerQueue([&] { return database()->userAttributeWithName("_npa"); }), nullptr)
      << "refreshed in the pass, and rolled back with it";
  EXPECT_EQ(settings_->previousBundledConsentSignals(), std::nullopt) << "not written by a rolled-back pass";
  EXPECT_TRUE(engine->operations().shouldUpdateNPAUserProperty()) << "the refresh is still due";
  EXPECT_TRUE(queued().empty());

  // Once the failing row is gone the next pass commits, and with it the settings.
  onWorker([&] { ASSERT_TRUE(database()->deleteRawEventsWithMaxRowID(std::numeric_limits<int64_t>::max())); });
  store("lvl", kT0, storeMetadata(withSignals("G110")));
  EXPECT_TRUE(bundle());
  EXPECT_EQ(settings_->previousBundledConsentSignals(), "G110");
  // A committed pass performs the pending refresh and clears its flag.
  EXPECT_FALSE(engine->operations().shouldUpdateNPAUserProperty());
  auto npa = onWorkerQueue([&] { return database()->userAttributeWithName("_npa"); });
  ASSERT_NE(npa, nullptr);
  EXPECT_EQ(npa->value().int64Value(), 1);
}

TEST_F(BundlingTest, AnUnreadableRowIsGivenUpAndWhatCameAfterItIsBundled) {
  const int64_t fingerprint = storeMetadata();
  for (const char* name : {"before", "flipped", "after"}) store(name, kT0, fingerprint);
  onWorker([&] {
    auto* store = database()->sqliteStore();
    auto rows = store->recordsForQuery("SELECT rowid, data FROM raw_events WHERE name = 'flipped'", {});
    ASSERT_TRUE(rows && rows->size() == 1);
    platform::Bytes data = *rows->front().at("data").bytesValue();
    // Inverting every byte leaves the row's data undecodable while its name and rowid stay intact.
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(~byte);
    ASSERT_TRUE(store->updateRecord({{"data", data}}, "raw_events", "rowid", rows->front().at("rowid")));
  });
  // The unreadable row is dropped and splits the run. The rows before and after it each make their
  // own bundle.
  EXPECT_EQ(bundleAll(), 2);
  EXPECT_EQ(groups(queued()), (std::vector<std::vector<std::string>>{{"before"}, {"after"}}));
  EXPECT_TRUE(printed(23109));
  EXPECT_EQ(rawEventCount(), 0);

  // Metadata that does not decode: its events go, later ones are bundled.
  const int64_t damaged = storeMetadata([](GWLPBMeasurementBundle& metadata) { metadata.setOsVersion("damaged"); });
  store("lost", kT0 + 1, damaged);
  store("kept", kT0 + 1, storeMetadata());
  onWorker([&] {
    // Three 0xff bytes replace the metadata, so it no longer decodes for its fingerprint.
    ASSERT_TRUE(database()->sqliteStore()->updateRecord({{"metadata", platform::Bytes{0xff, 0xff, 0xff}}},
                                                        "raw_events_metadata", "metadata_fingerprint",
                                                        platform::Object(damaged)));
  });
  EXPECT_EQ(bundleAll(), 1);
  // Index 2, because the first part of this test already queued two bundles.
  EXPECT_EQ(names(*queued()[2]), std::vector<std::string>{"kept"});
  // The undecodable metadata is reported through code 23110, and its event is removed without a
  // bundle.
  EXPECT_TRUE(printed(23110));
  EXPECT_EQ(rawEventCount(), 0);
}

// ---------------------------------------------------------------------------
// The wire form, read without the codec.

TEST_F(BundlingTest, TheQueuedBundleCarriesTheFieldsBundlingSets) {
  configure({{kGWLSettingSessionStitchingTokenFeatureEnabled, "1"}});
  auto campaign = GWLPBAdCampaignInfo::initWithMessageInfo();
  campaign->setHbraid("braid");
  settings_->setAdCampaignInfoBuffer(platform::Object(*campaign->protoBuffer()));
  auto withToken = [](GWLPBMeasurementBundle& metadata) { metadata.setSessionStitchingToken("token"); };
  // The first bundle at kT0 - 30 s supplies the previous bundle's start and end values that the
  // second one carries.
  store("first", kT0 - 30, storeMetadata(withToken));
  EXPECT_TRUE(bundle());
  const int64_t fingerprint = storeMetadata(withToken);
  store("second", kT0, fingerprint);
  store("third", kT0 + 1.5, fingerprint);
  EXPECT_TRUE(bundle());

  auto rows = onWorkerQueue(
      [&] { return *database()->sqliteStore()->recordsForQuery("SELECT data FROM queue ORDER BY rowid", {}); });
  ASSERT_EQ(rows.size(), 2u);
  platform::Error error;
  // Queue rows are stored gzipped, so they are inflated before their tags are read.
  auto bytes = platform::hvu_dataByInflatingGzippedData(*rows[1].at("data").bytesValue(), &error);
  ASSERT_TRUE(bytes.has_value()) << error.description;
  // Maps each field number to its values. For length-delimited fields the value is the length, as
  // the campaign field, checked against the buffer's size, shows.
  auto fields = topLevelFields(*bytes);

  // The timestamps on the wire are in milliseconds: kT0 + 1.5 s is t0 + 1500, and kT0 - 30 s is t0
  // - 30000.
  const uint64_t t0 = static_cast<uint64_t>(kT0) * 1000;
  EXPECT_EQ(fields[2].size(), 2u) << "two events";
  EXPECT_EQ(fields[5], std::vector<uint64_t>{t0});
  EXPECT_EQ(fields[6], std::vector<uint64_t>{t0 + 1500});
  EXPECT_EQ(fields[26], std::vector<uint64_t>{t0 - 30000}) << "the previous bundle's start";
  EXPECT_EQ(fields[7], std::vector<uint64_t>{t0 - 30000}) << "the previous bundle's end";
  EXPECT_EQ(fields[23], std::vector<uint64_t>{3}) << "events bundled so far";
  EXPECT_EQ(fields[77], std::vector<uint64_t>{2}) << "the second delivery";
  EXPECT_EQ(fields[35], std::vector<uint64_t>{3}) << "the configuration's version";
  EXPECT_FALSE(fields[45].empty()) << "experiment IDs";
  EXPECT_EQ(fields[63].size(), 1u) << "the stitching token";
  EXPECT_EQ(fields[79], std::vector<uint64_t>{campaign->protoBuffer()->size()}) << "the campaign";
  EXPECT_EQ(fields[14].size(), 1u) << "the app ID";
}

}  // namespace
}  // namespace measurement_test

namespace measurement_test {
namespace {

TEST_F(BundlingTest, EventsTheWritePipelineStoredAreBundledWithTheirMetadata) {
  onWorker([&] {
    onQueue();
    // These events go through the engine's own write path instead of the fixture's store, so their
    // metadata is the engine's.
    engine->writeFilteredEventOnWorkerQueue(event("level_up", kT0, {{"level", int64_t{3}}}));
    engine->writeFilteredEventOnWorkerQueue(event("level_up", kT0 + 1, {{"level", int64_t{4}}}));
  });
  ASSERT_EQ(rawEventCount(), 2);
  EXPECT_EQ(bundleAll(), 1);
  auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(names(*bundles[0]), (std::vector<std::string>{"level_up", "level_up"}));
  const std::string identityAppID = identity_->appID().value_or("");
  // The expected ID is the identity's app ID, or the bundle identifier when that is empty.
  EXPECT_EQ(bundles[0]->appId(), identityAppID.empty() ? environment_->bundleIdentifier() : identityAppID)
      << "filled in at bundling";
  EXPECT_EQ(intParam(*bundles[0]->events()[1], "level"), 4);
  // The second event's previous timestamp is the first event's time in milliseconds, taken from
  // the aggregates.
  EXPECT_EQ(bundles[0]->events()[1]->previousTimestamp(), static_cast<int64_t>(kT0) * 1000)
      << "the aggregates' last fire time";
  EXPECT_EQ(rawEventCount(), 0);
}

}  // namespace
}  // namespace measurement_test
