// The engine's lower stages made on their own, over a database and settings
// of the test's: a state in force the fixture publishes (the database, the
// configuration, collection on), the user properties with a consent double,
// and a session reporter double for the sessions a test makes over them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/foundation/config/GWLConsentNames.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/DatabaseTestSupport.h"
#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/consent/GWLConsentDecisions.h"
#include "analytics/measurement/state/GWLSessionReporting.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "platform/dispatch/Queue.h"

namespace stage_test {

using Source = GWLConsentDecisions::AdPersonalizationSource;

// The consent questions: the answers the test sets, the changes recorded.
class RecordedConsent : public GWLConsentDecisions {
 public:
  std::optional<bool> shouldDisableAdPersonalization() override { return wish; }
  std::optional<char> adPersonalizationConsentSignal() const override { return consentSignal; }
  void setAdPersonalizationDiagnosticSource(Source source) override { sources.push_back(source); }
  // As the consent decider does: a value that the consent does not agree
  // with becomes the current consent.
  void updateAdPersonalizationConsentFromNPAValue(int64_t value, const std::shared_ptr<GWLPersistedConfig>&) override {
    const char signal = value != 0 ? '0' : '1';
    if (consentSignal == signal) return;
    npaValues.push_back(value);
    consentSignal = signal;
  }
  void updateConsentSettingsUtilWithRemoteConfig(const GWLRemoteConfig&) override {}
  void setIsDMARegion(bool) override {}

  std::optional<bool> wish;
  std::optional<char> consentSignal;
  // The "_npa" values that became the consent.
  std::vector<int64_t> npaValues;
  std::vector<Source> sources;
};

// A session reporter whose answers the test sets: a new session is due
// `dueSessions` times, each counted into the settings' session number.
class ScriptedSessionReporter : public GWLSessionReporting {
 public:
  explicit ScriptedSessionReporter(std::shared_ptr<GWLPersistedConfig> settings) : settings_(std::move(settings)) {}
  bool isSessionExpired() override { return expired.load(); }
  bool extendSession() override {
    ++extensions;
    return !expired.load();
  }
  bool startNewSessionIfDue() override {
    if (dueSessions.load() == 0) return false;
    --dueSessions;
    settings_->setSessionNumber(settings_->sessionNumber() + 1);
    return true;
  }
  std::shared_ptr<GWLUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) override {
    return GWLUserAttribute::initWithOrigin(kGWLOriginAuto, kGWLSessionIDProperty,
                                            GWLValue::initWithInt64(static_cast<int64_t>(timestamp)), timestamp);
  }
  std::shared_ptr<GWLUserAttribute> sessionNumberProperty() override {
    return GWLUserAttribute::initWithOrigin(kGWLOriginAuto, kGWLSessionNumberProperty,
                                            GWLValue::initWithInt64(settings_->sessionNumber()), 0);
  }

  std::atomic<bool> expired{false};
  std::atomic<int> dueSessions{0};
  std::atomic<int> extensions{0};

 private:
  std::shared_ptr<GWLPersistedConfig> settings_;
};

class StageTest : public database_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(open());
    reporter_ = std::make_shared<ScriptedSessionReporter>(settings_);
    state_->setEnabled(true);
    publish();
    GWLUserProperties::Context properties;
    properties.state = state_;
    properties.scheduler = scheduler_;
    properties.settings = settings_;
    properties.clock = clock_;
    properties.monitor = monitor_;
    properties.consent = consent_;
    properties.resetSessionStitchingToken = [this] { ++stitchingTokenResets_; };
    userProperties_ = GWLUserProperties::create(std::move(properties));
  }

  // The database, configuration and session reporter into the state in force.
  // The test is the only thread here: no worker block runs meanwhile.
  void publish() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    state_->publish([this](GWLStateInForce::Snapshot& snapshot) {
      snapshot.database = database_;
      snapshot.engineConfig = remoteConfig_;
      snapshot.sessionReporter = reporter_;
    });
  }

  std::shared_ptr<GWLUserAttribute> storedAttribute(const std::string& name) {
    return database_->userAttributeWithName(name);
  }
  std::optional<int64_t> storedProperty(const std::string& name) {
    auto attribute = storedAttribute(name);
    if (!attribute) return std::nullopt;
    return attribute->value().int64Value();
  }

  // Runs `work` on the worker queue, where the stages' worker methods run;
  // `work` begins with onQueue().
  void onWorker(const std::function<void()>& work) { scheduler_->workerQueue()->sync(work); }
  void onQueue() const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) { scheduler_->assertOnWorkerQueue("test"); }

  std::shared_ptr<GWLScheduler> scheduler_ = std::make_shared<GWLScheduler>("StageTest");
  std::shared_ptr<GWLStateInForce> state_ = std::make_shared<GWLStateInForce>();
  std::shared_ptr<RecordedConsent> consent_ = std::make_shared<RecordedConsent>();
  std::shared_ptr<ScriptedSessionReporter> reporter_;
  std::shared_ptr<GWLUserProperties> userProperties_;
  int stitchingTokenResets_ = 0;
};

}  // namespace stage_test
