// The sessions stage made on its own: a session started when one is due
// (its properties stored, its "_s" answered), and the session properties an
// expiry removes, all or none.
#include <gtest/gtest.h>

#include <string>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/storage/GWLSqliteStore.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/user_properties/StageTestSupport.h"

namespace {

// Wires GWLSessions to the shared stage-test state, scheduler, settings, monitor and user
// properties, so storedProperty reads back what the stage writes.
class SessionsTest : public stage_test::StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    GWLSessions::Context sessions;
    sessions.state = state_;
    sessions.scheduler = scheduler_;
    sessions.settings = settings_;
    sessions.monitor = monitor_;
    sessions.userProperties = userProperties_;
    sessions_ = GWLSessions::create(std::move(sessions));
  }

  // Calls startSessionIfDue inside onWorker after onQueue(), and returns the start event, or null
  // when no session was due.
  std::shared_ptr<GWLEvent> start(double timestamp, bool inBackground) {
    std::shared_ptr<GWLEvent> event;
    onWorker([&] { onQueue(); event = sessions_->startSessionIfDue(timestamp, inBackground); });
    return event;
  }

  std::shared_ptr<GWLSessions> sessions_;
};

TEST_F(SessionsTest, ADueSessionStoresItsPropertiesAndAnswersItsStartEvent) {
  // While reporter_->dueSessions is unset, no session starts and no "_sid" is stored.
  EXPECT_EQ(start(1'700'000'000, false), nullptr) << "no session due";
  EXPECT_EQ(storedProperty("_sid"), std::nullopt);

  struct Case {
    const char* allowed;
    bool inBackground;
    bool marked;
  };
  // "_aib" appears only when the background setting is "1" and the session starts in the
  // background.
  const Case cases[] = {{"1", true, true}, {"0", true, false}, {"1", false, false}};
  double timestamp = 1'700'000'000.5;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.allowed) + (c.inBackground ? " bg" : ""));
    setSettings({{kGWLSettingAppInBackgroundParameterEnabled, c.allowed}});
    // Each pass makes one session due and moves the clock on by an hour. "_sid" is the timestamp
    // truncated to seconds, e.g. 1'700'003'600.5 gives 1'700'003'600.
    reporter_->dueSessions = 1;
    timestamp += 3600;
    auto event = start(timestamp, c.inBackground);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->name(), "_s");
    EXPECT_EQ(event->timestamp(), timestamp);
    EXPECT_EQ(event->parameters().at("_sid"), GWLValue::initWithInt64(static_cast<int64_t>(timestamp)));
    EXPECT_EQ(event->parameters().at("_sno"), GWLValue::initWithInt64(settings_->sessionNumber()));
    EXPECT_EQ(event->parameters().count("_aib"), c.marked ? 1u : 0u);
    EXPECT_EQ(storedProperty("_sid"), static_cast<int64_t>(timestamp));
    EXPECT_EQ(storedProperty("_sno"), settings_->sessionNumber());
  }
}

// All three properties are stored first, so the removal has each of them to delete. Once the
// trigger is dropped, all three disappear together.
TEST_F(SessionsTest, TheSessionPropertiesGoTogetherOrNotAtAll) {
  for (const char* name : {"_sid", "_sno", "_se"}) {
    ASSERT_TRUE(database_->updateUserAttribute(
        GWLUserAttribute::initWithOrigin(kGWLOriginAuto, name, GWLValue::initWithInt64(1), clock_->now())));
  }
  // The session number cannot be deleted: the session ID's deletion is rolled back.
  ASSERT_TRUE(database_->sqliteStore()->executeSQL(
      "CREATE TEMP TRIGGER keep_sno BEFORE DELETE ON user_attributes WHEN OLD.name = '_sno' "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  onWorker([&] { onQueue(); sessions_->removeSessionUserPropertiesOnWorkerQueue(); });
  EXPECT_EQ(storedProperty("_sid"), 1);
  EXPECT_EQ(storedProperty("_sno"), 1);
  EXPECT_EQ(storedProperty("_se"), 1);

  ASSERT_TRUE(database_->sqliteStore()->executeSQL("DROP TRIGGER keep_sno"));
  onWorker([&] { onQueue(); sessions_->removeSessionUserPropertiesOnWorkerQueue(); });
  EXPECT_EQ(storedProperty("_sid"), std::nullopt);
  EXPECT_EQ(storedProperty("_sno"), std::nullopt);
  EXPECT_EQ(storedProperty("_se"), std::nullopt);
}

}  // namespace
