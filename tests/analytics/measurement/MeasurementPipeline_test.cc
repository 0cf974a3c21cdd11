// The event write pipeline over a real measurement database: what is
// stored, counted and dropped, and what each drop says.
#include <algorithm>
#include <limits>

#include "PipelineTestSupport.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/storage/GWLEventAggregates.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/write/GWLEventWriter.h"

namespace measurement_test {
namespace {

using platform::Dictionary;
using platform::Object;

// One public event runs the whole write. It is stored, both daily counters go from 0 to 1, its
// name gets an aggregates row, one metadata row is written, and codes 23051 and 23072 are each
// logged once. The only step the pipeline records is updateSchedule.
TEST_F(PipelineTest, StoresAnEventWithItsCountersAggregatesAndMetadata) {
  handle(event("level_up", {{"level", int64_t{3}}}));
  EXPECT_EQ(storedNames(), std::vector<std::string>{"level_up"});
  const GWLDailyCounts counts = dailyCounts();
  EXPECT_EQ(counts.allEventsCount(), 1);
  EXPECT_EQ(counts.publicEventsCount(), 1);
  EXPECT_EQ(column("SELECT name FROM events"), std::vector<std::string>{"level_up"});
  EXPECT_EQ(count("raw_events_metadata"), 1);
  // The raw event refers to its metadata by the fingerprint of the stored bytes.
  EXPECT_EQ(column("SELECT count(*) FROM raw_events JOIN raw_events_metadata USING (metadata_fingerprint)"),
            std::vector<std::string>{"1"});
  auto codes = codeCounts();
  EXPECT_EQ(codes[23051], 1);
  EXPECT_EQ(codes[23072], 1);
  // take() hands back the recorded steps and empties the log, so each check sees only the steps
  // since the previous take.
  EXPECT_EQ(pipeline->steps->take(), std::vector<std::string>{"updateSchedule"});
}

// "a" and "b" share identical metadata and produce one metadata row. A new user property changes
// the content and adds a second row, so rows are keyed by content, not by event.
TEST_F(PipelineTest, MetadataCarriesTheInstallationAndIsStoredOncePerContent) {
  handle(event("a"));
  handle(event("b"));
  EXPECT_EQ(count("raw_events"), 2);
  EXPECT_EQ(count("raw_events_metadata"), 1) << "identical metadata is stored once";
  std::shared_ptr<GWLPBMeasurementBundle> metadata;
  onWorker([&] {
    // The fingerprint comes back from SQL as text and is parsed with stoll. at(0) throws if there
    // is no raw event, which fails the test rather than reading past the end.
    const int64_t fingerprint = std::stoll(column("SELECT metadata_fingerprint FROM raw_events LIMIT 1").at(0));
    // Database reads go through onWorker, the same queue the pipeline writes on.
    metadata = pipeline->database()->queryRawEventsMetadataWithFingerprint(fingerprint);
  });
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->protocolVersion(), 1);
  EXPECT_EQ(metadata->platform(), "ios");
  EXPECT_EQ(metadata->appStore(), "manual_install");
  EXPECT_EQ(metadata->libraryVersion(), 120500);
  // The two on-device checks differ: no on-device measurement info is stored, yet the conversion
  // flags still read 1.
  EXPECT_FALSE(metadata->hasOnDeviceMeasurementInfo()) << "no stored on-device value";
  EXPECT_EQ(metadata->onDeviceConversionFlags(), 1) << "the tracking-authorisation class only";
  EXPECT_EQ(metadata->userAttributesCount(), 0u);

  // A user property changes the content: a second metadata row.
  onWorker([&] {
    // initWithString's result is dereferenced. The attribute has origin "app" and timestamp 1, and
    // the ASSERT fails the test if it was not built.
    auto attribute = GWLUserAttribute::initWithOrigin("app", "favorite", *GWLValue::initWithString("tea"), 1);
    ASSERT_TRUE(attribute);
    ASSERT_TRUE(pipeline->database()->updateUserAttribute(attribute));
  });
  handle(event("c"));
  // "c" is written after the "favorite" property was added, so its metadata content differs from
  // "a" and "b".
  EXPECT_EQ(count("raw_events_metadata"), 2);
}

// An event is stored under the consent it was logged under, whatever the
// consent became before the worker queue got to it; so are the events its
// handling writes with it (a property it triggered, one it ended).
TEST_F(PipelineTest, AnEventIsStoredUnderTheConsentItWasLoggedUnder) {
  // Each case sets one consent when the event is logged and the opposite one before the worker
  // writes it. The expected signals and app instance ID follow the logged consent. Logged denied
  // gives "G100" with no app instance ID even though the live state is granted.
  const Dictionary denied = {{"ad_storage", "denied"}, {"analytics_storage", "denied"}};
  const Dictionary granted = {{"ad_storage", "granted"}, {"analytics_storage", "granted"}};
  const struct {
    const char* name;
    Dictionary logged;
    Dictionary written;
    const char* signals;
    bool appInstanceID;
  } cases[] = {
      {"logged_denied", denied, granted, "G100", false},
      {"logged_granted", granted, denied, "G111", true},
  };
  // The conditional-property fake returns a "triggered" event for every event handled, while
  // endedAnswer is replaced each round so each round's ended event has its own name.
  properties->answer = GWLConditionalUserPropertyControlling::Events{event("triggered", {}, "auto")};
  for (const auto& c : cases) {
    // Each event's processing ends a property of its own.
    properties->endedAnswer = {event(std::string("ended_") + c.name, {}, "auto")};
    SCOPED_TRACE(c.name);
    // The snapshot is taken between the two settings, so it holds the logged consent while the
    // live state already holds the written one.
    consentState().setConsentSettings(c.logged);
    const auto consent = consentState().snapshot();
    consentState().setConsentSettings(c.written);
    onWorker([&] { onQueue(); pipeline->writer()->handleEventOnWorkerQueue(event(c.name), consent); });
    drain();
    // The ended property's event first, then the event, then the triggered one.
    EXPECT_EQ(column("SELECT name FROM raw_events ORDER BY rowid DESC LIMIT 3"),
              (std::vector<std::string>{"triggered", c.name, std::string("ended_") + c.name}));
    // All three rows of the round are checked: the event itself, the triggered event, and the
    // ended event written with it.
    for (const std::string& name : {std::string(c.name), std::string("triggered"), std::string("ended_") + c.name}) {
      // "triggered" is stored in both rounds, so ORDER BY rowid DESC LIMIT 1 picks this round's
      // row, not the first round's.
      const int64_t fingerprint = std::stoll(
          column("SELECT metadata_fingerprint FROM raw_events WHERE name = '" + name + "' ORDER BY rowid DESC LIMIT 1")
              .at(0));
      std::shared_ptr<GWLPBMeasurementBundle> metadata;
      onWorker([&] { metadata = pipeline->database()->queryRawEventsMetadataWithFingerprint(fingerprint); });
      ASSERT_TRUE(metadata) << name;
      EXPECT_EQ(metadata->consentSignals(), c.signals) << name;
      EXPECT_EQ(metadata->appInstanceId().has_value(), c.appInstanceID) << name;
    }
  }
  // An event of the library's own, made on the worker queue, takes the consent of the moment.
  handleInternal(event("_own", {}, "auto"));
  // After the loop the live consent is the last case's written value, denied. "_own" is made on
  // the worker, takes that consent, and so gets "G100", the same signals as the denied case.
  const int64_t fingerprint = std::stoll(column("SELECT metadata_fingerprint FROM raw_events WHERE name = '_own'").at(0));
  std::shared_ptr<GWLPBMeasurementBundle> metadata;
  onWorker([&] { metadata = pipeline->database()->queryRawEventsMetadataWithFingerprint(fingerprint); });
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->consentSignals(), "G100");
}

// The safelist holds "level_up" and "_s". Of the four names, "share" and "_vs" are dropped. Each
// drop logs 23174 once per call, so codeCounts counts only what was logged since it was last read.
// Both stored events carry ha_safelisted = 1.
TEST_F(PipelineTest, SafelistKeepsListedNamesOnly) {
  start({}, std::vector<std::string>{"level_up", "_s"});
  struct Case {
    std::string name;
    std::string origin;
    bool stored;
  };
  for (const Case& c : std::vector<Case>{{"level_up", "app", true},
                                         {"_s", "auto", true},
                                         {"share", "app", false},
                                         {"_vs", "auto", false}}) {
    SCOPED_TRACE(c.name);
    handle(event(c.name, {}, c.origin));
    EXPECT_EQ(codeCounts()[23174], c.stored ? 0 : 1);
  }
  auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& stored : events) {
    EXPECT_EQ(stored->parameters().at("ha_safelisted"), GWLValue::initWithInt64(1)) << stored->name();
  }
}

TEST_F(PipelineTest, CollectionOffStoresNothing) {
  // Collection is turned off on the worker queue itself before any event is handled.
  onWorker([&] { onQueue(); pipeline->setEnabledOnWorkerQueue(false); });
  reports();
  handle(event("level_up"));
  EXPECT_TRUE(storedNames().empty());
  EXPECT_EQ(codeCounts()[23049], 1);
}

// ---------------------------------------------------------------------------
// Daily limits

TEST_F(PipelineTest, EventsOverTheDailyLimitAreCountedNotStored) {
  // With a limit of 3, five "_vs" events store three. The count still reaches 5, and 23055 is
  // logged only for the fourth event.
  start({{kGWLSettingMaxEventsPerDay, "3"}});
  for (int i = 0; i < 5; ++i) handle(event("_vs", {}, "auto"));
  EXPECT_EQ(count("raw_events"), 3);
  EXPECT_EQ(dailyCounts().allEventsCount(), 5) << "drops over the limit keep raising the count";
  EXPECT_EQ(codeCounts()[23055], 1) << "only at the first event over the limit";
}

// With a limit of 10 and before events already counted, the new event is event before+1. The
// message comes at the 11th, 1011th and 2011th events, that is, when before - 10 is a multiple of
// 1000. The 12th and 1010th stay silent. Nothing is stored because every case is over the limit.
TEST_F(PipelineTest, TooManyEventsMessageRepeatsEveryThousandthEvent) {
  start({{kGWLSettingMaxEventsPerDay, "10"}});
  struct Case {
    int32_t before;
    int messages;
  };
  for (const Case& c : std::vector<Case>{{10, 1}, {11, 0}, {1009, 0}, {1010, 1}, {2010, 1}}) {
    SCOPED_TRACE(c.before);
    // Only the first counter is set here; the other three are zeroed each round.
    setDailyCounts(c.before, 0, 0, 0);
    handle(event("_vs", {}, "auto"));
    EXPECT_EQ(codeCounts()[23055], c.messages);
    EXPECT_EQ(dailyCounts().allEventsCount(), c.before + 1);
  }
  EXPECT_EQ(count("raw_events"), 0);
}

// The public limit is 2, so the third "level_up" is dropped. The public count reads 3 but the
// all-events count stays 2. One error event 16 with empty text is made, and the internal "_vs"
// that follows is still stored.
TEST_F(PipelineTest, PublicEventOverItsLimitGivesErrorEventAndTakesTheCountBack) {
  start({{kGWLSettingMaxPublicEventsPerDay, "2"}});
  for (int i = 0; i < 3; ++i) handle(event("level_up"));
  EXPECT_EQ(count("raw_events"), 2);
  const GWLDailyCounts counts = dailyCounts();
  EXPECT_EQ(counts.allEventsCount(), 2) << "the dropped public event does not raise the all-events count";
  EXPECT_EQ(counts.publicEventsCount(), 3);
  EXPECT_EQ(codeCounts()[23057], 1);
  EXPECT_EQ(takeErrorEvents(), (std::vector<std::pair<int64_t, std::string>>{{16, ""}}));
  // Internal events are not limited by the public limit.
  handle(event("_vs", {}, "auto"));
  EXPECT_EQ(count("raw_events"), 3);
}

// The error-event limit is 1. The second "_err" is dropped and counted (errors 2, all events 1),
// but it makes no error event of its own.
TEST_F(PipelineTest, ErrorEventsOverTheirLimitMakeNoFurtherErrorEvent) {
  start({{kGWLSettingMaxErrorEventsPerDay, "1"}});
  handle(event("_err", {{"_err", int64_t{4}}}, "auto"));
  handle(event("_err", {{"_err", int64_t{4}}}, "auto"));
  EXPECT_EQ(count("raw_events"), 1);
  const GWLDailyCounts counts = dailyCounts();
  EXPECT_EQ(counts.errorEventsCount(), 2);
  EXPECT_EQ(counts.allEventsCount(), 1);
  EXPECT_EQ(codeCounts()[23056], 1);
  EXPECT_TRUE(takeErrorEvents().empty());
}

TEST_F(PipelineTest, CountersStartAgainOnANewDay) {
  // With a limit of 1, the second event of the day is dropped. Advancing the clock 86400 seconds
  // starts a new day, so the third is stored and the all-events count reads 1 again.
  start({{kGWLSettingMaxEventsPerDay, "1"}});
  handle(event("_vs", {}, "auto"));
  handle(event("_vs", {}, "auto"));
  EXPECT_EQ(count("raw_events"), 1);
  clock_->advance(86400);
  handle(event("_vs", {}, "auto"));
  EXPECT_EQ(count("raw_events"), 2);
  EXPECT_EQ(dailyCounts().allEventsCount(), 1);
}

TEST_F(PipelineTest, CountersStopAtTheirMaximum) {
  start({{kGWLSettingMaxEventsPerDay, "10"}});
  // The counter is already at the int32 maximum. One more event leaves it there instead of
  // wrapping, and the value still reads as over the limit of 10.
  setDailyCounts(std::numeric_limits<int32_t>::max(), 0, 0, 0);
  handle(event("_vs", {}, "auto"));
  EXPECT_EQ(dailyCounts().allEventsCount(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(count("raw_events"), 0) << "a full counter still reads as over the limit";
}

TEST_F(PipelineTest, NewPublicNameBeyondTheNameLimitIsRefused) {
  start({{kGWLSettingMaxEventNameCardinality, "500"}});
  onWorker([&] {
    // The 499 names are inserted in one transaction. The lambda returns false on the first failed
    // insert, which makes performTransaction fail and the ASSERT stop the test.
    ASSERT_TRUE(pipeline->database()->performTransaction([&] {
      for (int i = 0; i < 499; ++i) {
        if (!pipeline->database()->updateEventAggregates(
                GWLEventAggregates::initWithName("name" + std::to_string(i), 0, 0, 0, 0))) {
          return false;
        }
      }
      return true;
    }));
  });
  handle(event("name_499"));  // the 500th name still fits
  // This would be the 501st name, so it is refused. It logs 23065 once and makes error event 8
  // with empty text.
  handle(event("name_500"));
  handle(event("name7"));     // a known name
  // Internal names are not refused by the name limit, so "_vs" is stored after the refusal.
  handle(event("_vs", {}, "auto"));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"name_499", "name7", "_vs"}));
  EXPECT_EQ(codeCounts()[23065], 1);
  EXPECT_EQ(takeErrorEvents(), (std::vector<std::pair<int64_t, std::string>>{{8, ""}}));
  EXPECT_EQ(dailyCounts().allEventsCount(), 3) << "the refused event's transaction rolled back";
}

// ---------------------------------------------------------------------------
// Blocklist

TEST_F(PipelineTest, BlocklistedEventsGiveErrorEventElevenExceptTheErrorEvent) {
  // Both names are dropped. Only "level_up" makes error event 11, carrying its name; the
  // blocklisted "_err" makes none. Nothing is counted.
  blocklist({"level_up", "_err"});
  handle(event("level_up"));
  handle(event("_err", {{"_err", int64_t{4}}}, "auto"));
  EXPECT_TRUE(storedNames().empty());
  EXPECT_EQ(codeCounts()[23052], 0) << "level 5: sampled, never printed";
  EXPECT_EQ(takeErrorEvents(), (std::vector<std::pair<int64_t, std::string>>{{11, "level_up"}}));
  EXPECT_EQ(dailyCounts().allEventsCount(), 0);

  // With the whole public blocklist on, no error event.
  start({{kGWLSettingBlocklistPublic, "1"}});
  handle(event("share"));
  EXPECT_TRUE(storedNames().empty());
  EXPECT_TRUE(takeErrorEvents().empty());
}

// ---------------------------------------------------------------------------
// Real-time

TEST_F(PipelineTest, DebugModeMarksEveryEventRealtimeAndDebug) {
  // In debug mode the public and the internal event are both stored real-time and debug, and 23073
  // is logged once per event.
  monitor_->setDebugModeEnabled(true);
  handle(event("level_up"));
  handle(event("_vs", {}, "auto"));
  for (const auto& stored : stored()) {
    EXPECT_TRUE(stored->isRealtime()) << stored->name();
    EXPECT_TRUE(stored->isDebug()) << stored->name();
  }
  EXPECT_EQ(column("SELECT count(*) FROM raw_events WHERE is_realtime = 1"), std::vector<std::string>{"2"});
  EXPECT_EQ(codeCounts()[23073], 2);
  monitor_->setDebugModeEnabled(false);
}

TEST_F(PipelineTest, PurchaseLimitedByTheDailyRealtimeCountButNotInAppPurchase) {
  // With 10 real-time events today, "_iap" is still real-time but "purchase" is not. At 9,
  // "purchase" is real-time again, so the cut falls between 9 and 10.
  setDailyCounts(0, 0, 0, 10);  // ten real-time events today
  handle(event("_iap", {{"value", 1.5}, {"currency", "EUR"}}, "auto"));
  handle(event("purchase", {{"value", 1.5}, {"currency", "EUR"}}));
  EXPECT_EQ(column("SELECT name FROM raw_events WHERE is_realtime = 1"), std::vector<std::string>{"_iap"});
  EXPECT_EQ(column("SELECT name FROM raw_events WHERE is_realtime = 0"), std::vector<std::string>{"purchase"});

  setDailyCounts(0, 0, 0, 9);
  handle(event("purchase", {{"value", 1.5}, {"currency", "EUR"}}));
  EXPECT_EQ(column("SELECT count(*) FROM raw_events WHERE is_realtime = 1 AND name = 'purchase'"),
            std::vector<std::string>{"1"});
}

TEST_F(PipelineTest, RealtimeMarkOverTheLimitIsTakenOff) {
  // The events are passed straight to writeFiltered already marked real-time, with the real-time
  // counter at 10. Both lose the mark, but only "_vs" logs 23060.
  setDailyCounts(0, 0, 0, 10, 1);
  auto marked = event("_vs", {}, "auto");
  marked->setRealtime(true);
  writeFiltered(marked);
  auto consent = event("_dcu", {}, "auto");
  consent->setRealtime(true);
  writeFiltered(consent);
  EXPECT_EQ(column("SELECT count(*) FROM raw_events WHERE is_realtime = 1"), std::vector<std::string>{"0"});
  for (const auto& stored : stored()) EXPECT_FALSE(stored->isRealtime()) << stored->name();
  EXPECT_EQ(codeCounts()[23060], 1) << "the \"_dcu\" mark goes silently";
}

// ---------------------------------------------------------------------------
// Handling steps

TEST_F(PipelineTest, RolloutSessionStartsReportedTwiceAreDropped) {
  // The table pairs the stored rollouts with the event's "_ffr". An equal value drops the event
  // and keeps the stored value. A different string keeps the event and stores the new value. An
  // empty string keeps the event and clears the store. With nothing stored, a missing or empty
  // "_ffr" drops the event. A non-string "_ffr" keeps the event but stores nothing.
  struct Case {
    std::optional<std::string> stored;
    std::optional<Dictionary> rollouts;  // the event's "_ffr"
    bool kept;
    std::optional<std::string> storedAfter;
  };
  const std::vector<Case> cases = {
      {"a,b", Dictionary{{"_ffr", "a,b"}}, false, "a,b"},
      {"a,b", Dictionary{{"_ffr", "c"}}, true, "c"},
      {"a,b", Dictionary{{"_ffr", ""}}, true, std::nullopt},
      {std::nullopt, Dictionary{}, false, std::nullopt},
      {std::nullopt, Dictionary{{"_ffr", ""}}, false, std::nullopt},
      {std::nullopt, Dictionary{{"_ffr", "c"}}, true, "c"},
      {std::nullopt, Dictionary{{"_ffr", int64_t{3}}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // rollouts is set in every case, so dereferencing it for the trace text is sound.
    SCOPED_TRACE(c.stored.value_or("none") + " " + std::to_string(c.rollouts->size()));
    settings_->setCorvaneFeatureRollouts(c.stored);
    const size_t before = stored().size();
    handle(event("_ssr", *c.rollouts, "auto"));
    EXPECT_EQ(stored().size(), before + (c.kept ? 1 : 0));
    EXPECT_EQ(settings_->corvaneFeatureRollouts(), c.storedAfter);
  }
}

TEST_F(PipelineTest, SessionStartBackfillsAndWritesTheRolloutSessionStart) {
  // The session-start setting is on and "r1" is stored. "level_up" at ...090 precedes the "_s" at
  // ...100 by 10 seconds and is still backfilled with its "_sid" and "_sno".
  start({{kGWLSettingPSMSessionStartEnabled, "1"}});
  settings_->setCorvaneFeatureRollouts(std::string("r1"));
  // An event stored just before the session began joins it.
  handle(event("level_up", {}, "app", 1'700'000'090));
  (void)pipeline->steps->take();
  handle(event("_s", {{"_sid", int64_t{77}}, {"_sno", int64_t{2}}}, "auto", 1'700'000'100));
  // Handling "_s" writes "_ssr" before it, and "_ssr" carries the stored rollouts as "_ffr".
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"level_up", "_ssr", "_s"}));
  EXPECT_EQ(stored().at(1)->parameters().at("_ffr"), *GWLValue::initWithString("r1"));
  EXPECT_EQ(stored().front()->parameters().at("_sid"), GWLValue::initWithInt64(77)) << "backfilled";
  EXPECT_EQ(stored().front()->parameters().at("_sno"), GWLValue::initWithInt64(2));
  EXPECT_EQ(pipeline->steps->take(), (std::vector<std::string>{"updateSchedule"}));
  EXPECT_EQ(onDevice->sessionStarts, std::vector<double>{1'700'000'100});
}

TEST_F(PipelineTest, AppExceptionCarriesTheStoredRollouts) {
  settings_->setCorvaneFeatureRollouts(std::string("r1"));
  handle(event("_ae", {}, "auto"));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored().front()->parameters().at("_ffr"), *GWLValue::initWithString("r1"));
}

// The five cases cover the background path. An unexpired session with extend_session 1 asks the
// reporter to extend once. An expired one instead starts a "_s" at the event's time with "_aib" 1.
// A value of 2, or the string "1", logs 23179 and does neither. No parameter does nothing.
TEST_F(PipelineTest, ExtendSessionInTheBackground) {
  struct Case {
    bool expired;
    Dictionary parameters;
    bool started;   // a background session started at the event's time
    int extended;   // the session reporter asked to extend its session
    int reserved;  // 23179
  };
  const std::vector<Case> cases = {
      {false, {{"extend_session", int64_t{1}}}, false, 1, 0},
      {true, {{"extend_session", int64_t{1}}}, true, 0, 0},
      {false, {{"extend_session", int64_t{2}}}, false, 0, 1},
      {true, {{"extend_session", "1"}}, false, 0, 1},
      {true, {}, false, 0, 0},
  };
  auto reporter = lastReporter();
  ASSERT_TRUE(reporter);
  auto storedOf = [this](const std::string& name) {
    std::vector<std::shared_ptr<GWLEvent>> found;
    for (const auto& stored : stored()) {
      if (stored->name() == name) found.push_back(stored);
    }
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.expired) + " " + std::to_string(c.parameters.size()));
    // The session properties an expired session removes.
    onWorker([&] {
      // The session properties are rewritten each round, so an expired round can be seen removing
      // them.
      for (const char* name : {"_sid", "_sno", "_se"}) {
        ASSERT_TRUE(pipeline->database()->updateUserAttribute(
            GWLUserAttribute::initWithOrigin("auto", name, GWLValue::initWithInt64(1), clock_->now())));
      }
    });
    reporter->expired = c.expired;
    reporter->extensions = 0;
    const size_t starts = storedOf("_s").size();
    handle(event("level_up", c.parameters, "app", 1'700'000'000));
    const auto steps = pipeline->steps->take();
    EXPECT_FALSE(steps.empty());
    // Every recorded step is updateSchedule, and there is at least one. The cast matches the
    // signed type std::count returns.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "updateSchedule"), static_cast<long>(steps.size()));
    const auto started = storedOf("_s");
    ASSERT_EQ(started.size(), starts + (c.started ? 1 : 0));
    if (c.started) {
      EXPECT_EQ(started.back()->timestamp(), 1'700'000'000);
      EXPECT_EQ(started.back()->parameters().at("_aib"), GWLValue::initWithInt64(1)) << "in the background";
    }
    EXPECT_EQ(reporter->extensions.load(), c.extended);
    onWorker([&] {
      // "_sid" and "_se" are gone exactly when the session had expired, even in the round that
      // starts a new background session.
      EXPECT_EQ(pipeline->database()->containsUserAttributeWithName("_sid"), !c.expired);
      EXPECT_EQ(pipeline->database()->containsUserAttributeWithName("_se"), !c.expired);
    });
    EXPECT_EQ(codeCounts()[23179], c.reserved);
  }
  reporter->expired = false;
  EXPECT_EQ(storedOf("level_up").size(), cases.size()) << "the event always goes on";

  // In the foreground the session reporter sees the app's events itself.
  GWLSetAppActiveProvider([] { return true; });
  handle(event("level_up", {{"extend_session", int64_t{2}}}));
  GWLSetAppActiveProvider(nullptr);
  EXPECT_EQ(pipeline->steps->take(), std::vector<std::string>{"updateSchedule"});
  EXPECT_EQ(codeCounts()[23179], 0);
}

TEST_F(PipelineTest, SecondSubscriptionWithTheSameIDIsDropped) {
  // Subscriptions are deduplicated by "_did". The second event with 42 is dropped and logs 23182,
  // while 43 is new, so two are stored.
  handle(event("_assc", {{"_did", int64_t{42}}, {"product_id", "monthly"}}, "auto"));
  handle(event("_assc", {{"_did", int64_t{42}}, {"product_id", "monthly"}}, "auto"));
  handle(event("_assc", {{"_did", int64_t{43}}}, "auto"));
  EXPECT_EQ(count("raw_events"), 2);
  EXPECT_EQ(codeCounts()[23182], 1);
}

TEST_F(PipelineTest, FailedSubscriptionCleanUpStillStoresTheEvent) {
  onWorker([&] {
    // Any deletion from the table fails.
    ASSERT_TRUE(pipeline->database()->sqliteStore()->executeSQL(
        "CREATE TRIGGER no_delete BEFORE DELETE ON subscriptions BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(pipeline->database()->insertIfNotDuplicateSubscriptionID(std::to_string(i)).value_or(false));
    }
  });
  bool kept = false;
  onWorker([&] {
    onQueue();
    // The check is called directly on the worker queue. It still returns true when the clean-up
    // fails.
    kept = pipeline->writer()->dedupeSubscriptionEvent(*event("_assc", {{"_did", int64_t{5000}}}, "auto"));
  });
  EXPECT_TRUE(kept);
  EXPECT_NE(sampled().find("Failed to delete older subscription records"), std::string::npos) << sampled();
  handle(event("_assc", {{"_did", int64_t{5001}}}, "auto"));
  EXPECT_EQ(storedNames(), std::vector<std::string>{"_assc"});
}

TEST_F(PipelineTest, FailedLifetimeValueRollsTheEventBack) {
  // The purchase fake is called once but reports failure. The whole event is rolled back: nothing
  // is stored, the count stays 0, and 23053 is logged.
  purchases->records_succeed = false;
  handle(event("purchase", {{"value", 1.5}, {"currency", "EUR"}}));
  EXPECT_EQ(purchases->records, 1);
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(dailyCounts().allEventsCount(), 0);
  EXPECT_EQ(codeCounts()[23053], 1);
}

// ---------------------------------------------------------------------------
// Editing and conditional properties

TEST_F(PipelineTest, EditingFailureStoresTheUneditedEventWithoutScheduling) {
  // When editing fails, its output "edited" is ignored. The unedited "level_up" is stored and logs
  // 23223, and no updateSchedule step runs. The earlier take clears the steps so only this
  // handling is checked.
  editing = std::make_shared<ScriptedEditing>();
  editing->fails = true;
  editing->output = GWLEditableEvent{"edited", clock_->now(), {}};
  pipeline->steps->take();
  handle(event("level_up", {{"a", int64_t{1}}}));
  EXPECT_EQ(storedNames(), std::vector<std::string>{"level_up"});
  EXPECT_EQ(codeCounts()[23223], 1);
  for (const auto& step : pipeline->steps->take()) EXPECT_NE(step, "updateSchedule");
}

// The edited output replaces the event's parameters, so "a" is gone and "edited" is present. Each
// "_o" parameter becomes the event's origin, as "made_one" shows with "fcm". "made_two", which has
// no "_o", is stored with origin "app". Created events follow the edited one in list order.
TEST_F(PipelineTest, EditsReplaceTheEventAndCreatedEventsFollowInOrder) {
  editing = std::make_shared<ScriptedEditing>();
  editing->output = GWLEditableEvent{"level_up", clock_->now(), {{"edited", int64_t{1}}, {"_o", "app"}}};
  editing->created = {
      GWLEditableEvent{"made_one", clock_->now(), {{"_o", "fcm"}}},
      GWLEditableEvent{"made_two", clock_->now(), {}},
  };
  handle(event("level_up", {{"a", int64_t{1}}}));
  auto events = stored();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->name(), "level_up");
  EXPECT_TRUE(events[0]->parameters().contains("edited"));
  EXPECT_FALSE(events[0]->parameters().contains("a"));
  EXPECT_EQ(events[1]->name(), "made_one");
  EXPECT_EQ(events[1]->origin(), "fcm");
  EXPECT_EQ(events[2]->name(), "made_two");
  EXPECT_EQ(events[2]->origin(), "app");
}

// The property answer's events are stored after the event. With no answer, 23050 is logged and
// "share" is stored anyway.
TEST_F(PipelineTest, ConditionalPropertiesAddTheirEventsAfterTheEvent) {
  properties->answer = GWLConditionalUserPropertyControlling::Events{event("_cupt", {}, "auto")};
  handle(event("level_up"));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"level_up", "_cupt"}));
  properties->answer = std::nullopt;
  handle(event("share"));
  EXPECT_EQ(codeCounts()[23050], 1);
  EXPECT_EQ(storedNames().back(), "share") << "the event is written all the same";
}

// "_vs" keeps its own "shop" and gains "vrt_code". "_cmp" gains "shop" but not "vrt_code". "_err"
// takes no defaults at all.
TEST_F(PipelineTest, InternalEventsTakeTheDefaultsButTheErrorEventDoesNot) {
  settings_->setDefaultEventParameters(Dictionary{{"shop", Object("north")}, {"vrt_code", Object("x")}});
  handleInternal(event("_vs", {{"shop", "own"}}, "auto"));
  handleInternal(event("_cmp", {}, "auto"));
  handleInternal(event("_err", {{"_err", int64_t{4}}}, "auto"));
  auto events = stored();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->parameters().at("shop"), *GWLValue::initWithString("own")) << "the event's own value wins";
  EXPECT_EQ(events[0]->parameters().at("vrt_code"), *GWLValue::initWithString("x"));
  EXPECT_EQ(events[1]->parameters().at("shop"), *GWLValue::initWithString("north"));
  EXPECT_FALSE(events[1]->parameters().contains("vrt_code")) << "the campaign event keeps its own \"vrt_\" values";
  EXPECT_FALSE(events[2]->parameters().contains("shop"));
}

// ---------------------------------------------------------------------------
// First opens

TEST_F(PipelineTest, FirstOpenWithoutAdvertisingIDIsMatchedOnceByTheNextEventWithOne) {
  // A first open without an identifier sets the unmatched flag. "level_up" cannot match it while
  // no identifier exists.
  handle(event("_f", {}, "auto"));
  EXPECT_TRUE(settings_->unmatchedFirstOpenWithoutIDFA());
  handle(event("level_up"));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "level_up"})) << "still no advertising identifier";

  platformIdentity_->setIdentifier(std::string("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"));
  clock_->advance(2);  // the identity asks the platform again
  handle(event("share"));
  handle(event("share"));
  // The first "share" after the identifier appears is followed by one "_fx" and clears the flag,
  // so the second "share" adds nothing.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "level_up", "share", "_fx", "share"}));
  EXPECT_FALSE(settings_->unmatchedFirstOpenWithoutIDFA());
  auto events = stored();
  const auto& consented = events[3];
  EXPECT_EQ(consented->origin(), "auto");
  EXPECT_EQ(consented->timestamp(), events[2]->timestamp()) << "the matching event's time";
  EXPECT_TRUE(consented->parameters().contains("_pfo"));
  EXPECT_TRUE(consented->parameters().contains("_uwa"));
  // The matching "_fx" is stored real-time.
  EXPECT_EQ(column("SELECT is_realtime FROM raw_events WHERE name = '_fx'"), std::vector<std::string>{"1"});

  std::shared_ptr<GWLPBMeasurementBundle> metadata;
  onWorker([&] {
    const int64_t fingerprint =
        std::stoll(column("SELECT metadata_fingerprint FROM raw_events WHERE name = '_fx'").at(0));
    metadata = pipeline->database()->queryRawEventsMetadataWithFingerprint(fingerprint);
  });
  ASSERT_TRUE(metadata);
  // The "_fx" metadata carries the identifier that was set above.
  EXPECT_EQ(metadata->resettableDeviceId(), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
}

TEST_F(PipelineTest, PreviousFirstOpenCountInTheKeychain) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // Absent, zero and negative values all become "1", and "2" becomes "3". Text reads its leading
  // integer: "abc" reads 0 and gives "1", "7x" gives "8", " 5" gives "6". The int64 maximum stays
  // unchanged, as does text too large to read.
  const std::vector<Case> cases = {
      {std::nullopt, "1"}, {"0", "1"},  {"-4", "1"}, {"2", "3"},
      // Text is read as everywhere else the count is read: its leading integer.
      {"abc", "1"},        {"7x", "8"}, {" 5", "6"}, {"9223372036854775807", "9223372036854775807"},
      {"99999999999999999999", "99999999999999999999"},  // reads as the largest value: left as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.value_or("none"));
    // Each round sets the stored count before its "_f", so the rounds do not build on each other.
    pipeline->operations().setPreviousFirstOpenCount(c.before);
    handle(event("_f", {}, "auto"));
    EXPECT_EQ(pipeline->operations().previousFirstOpenCount(), c.after);
  }
}

}  // namespace
}  // namespace measurement_test
