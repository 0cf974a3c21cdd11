// The state in force on its own: what each reader sees across publications,
// and a replaced component that reads the state as it goes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/measurement/state/GWLSessionReporting.h"
#include "analytics/measurement/state/GWLStateInForce.h"

namespace {

// The state is the test's alone: nothing else runs on the worker queue.
void publish(GWLStateInForce& state, const std::function<void(GWLStateInForce::Snapshot&)>& change)
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  state.publish(change);
}

// A session reporter that reads the state it was published in when destroyed.
class ReadsStateWhenDestroyed : public GWLSessionReporting {
 public:
  ReadsStateWhenDestroyed(const GWLStateInForce& state, std::shared_ptr<GWLSessionReporting>& seen)
      : state_(state), seen_(seen) {}
  ~ReadsStateWhenDestroyed() override {
    seen_ = state_.sessionReporter();
    (void)state_.snapshot();
  }

 private:
  const GWLStateInForce& state_;
  std::shared_ptr<GWLSessionReporting>& seen_;
};

TEST(StateInForceTest, ReadersFollowEachPublicationAndAnEarlierSnapshotStays) {
  GWLStateInForce state;
  EXPECT_EQ(state.engineConfig(), nullptr);
  EXPECT_EQ(state.config(), GWLRemoteConfig::defaultInstance());
  EXPECT_EQ(state.database(), nullptr);
  EXPECT_EQ(state.sessionReporter(), nullptr);
  const auto before = state.snapshot();

  auto config = std::make_shared<GWLRemoteConfig>();
  auto reporter = std::make_shared<GWLSessionReporting>();
  publish(state, [&](GWLStateInForce::Snapshot& snapshot) { snapshot.engineConfig = config; });
  EXPECT_EQ(state.engineConfig(), config);
  EXPECT_EQ(state.config(), config);
  publish(state, [&](GWLStateInForce::Snapshot& snapshot) { snapshot.sessionReporter = reporter; });
  // A publication keeps what it does not change.
  EXPECT_EQ(state.config(), config);
  EXPECT_EQ(state.sessionReporter(), reporter);
  EXPECT_EQ(state.snapshot()->engineConfig, config);
  EXPECT_EQ(before->engineConfig, nullptr);
  EXPECT_EQ(before->sessionReporter, nullptr);

  publish(state, [&](GWLStateInForce::Snapshot& snapshot) { snapshot.engineConfig = nullptr; });
  EXPECT_EQ(state.config(), GWLRemoteConfig::defaultInstance());
}

TEST(StateInForceTest, AReplacedComponentReadsTheNewStateWhenItGoes) {
  GWLStateInForce state;
  std::shared_ptr<GWLSessionReporting> seen;
  publish(state, [&](GWLStateInForce::Snapshot& snapshot) {
    snapshot.sessionReporter = std::make_shared<ReadsStateWhenDestroyed>(state, seen);
  });
  auto next = std::make_shared<GWLSessionReporting>();
  // The old reporter goes with the replaced snapshot, which is released
  // after the swap and outside the lock.
  publish(state, [&](GWLStateInForce::Snapshot& snapshot) { snapshot.sessionReporter = next; });
  EXPECT_EQ(seen, next);
}

}  // namespace
