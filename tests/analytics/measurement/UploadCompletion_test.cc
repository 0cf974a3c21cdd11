// The answers to an upload: what they do to the queue, the failure, back-off
// and success times, and the suspension after a failed delete.
#include <gtest/gtest.h>

#include "FailingStatements.h"
#include "UploadTestSupport.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"

namespace measurement_test {
namespace {

std::shared_ptr<const platform::HTTPURLResponse> httpAnswer(int status) {
  auto response = std::make_shared<platform::HTTPURLResponse>();
  response->statusCode = status;
  return response;
}

class UploadCompletionTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    for (int i = 0; i < 3; ++i) enqueue(makeBundle());
    ids_ = queuedIDs();
    settings_->setLastFailedUploadTimestamp(kT0 - 100);
    settings_->setLastBackoffTimestamp(kT0 - 200);
  }
  // The httpAnswer to an upload of the first two bundles.
  void complete(std::shared_ptr<const platform::HTTPURLResponse> response,
                std::optional<platform::Error> error = std::nullopt) {
    onWorker([&] {
      onQueue();
      engine->uploader()->setUploadInProgressWithBundleIDs({ids_[0], ids_[1]});
      engine->uploader()->networkUploadCompletionHandlerWithResponse(response, error);
    });
    drain();
  }
  std::vector<int64_t> ids_;
};

TEST_F(UploadCompletionTest, SuccessDeletesTheSentBundlesAndClearsTheFailureTimes) {
  for (int status : {200, 204}) {
    SCOPED_TRACE(status);
    engine->steps->take();
    complete(httpAnswer(status));
    EXPECT_EQ(settings_->lastSuccessfulUploadTimestamp(), clock_->now());
    EXPECT_EQ(settings_->lastFailedUploadTimestamp(), 0);
    EXPECT_EQ(settings_->lastBackoffTimestamp(), 0);
    EXPECT_TRUE(onWorkerQueue([&] { onQueue(); return engine->uploader()->uploadingBundleIDs(); }).empty());
    EXPECT_EQ(engine->networkRequestGate()->suspendedUploadTimestamp(), 0);
    settings_->setLastFailedUploadTimestamp(1);
  }
  EXPECT_EQ(queuedIDs(), std::vector<int64_t>{ids_[2]});
  // With data left and the network up, the next batch goes at once.
  const auto steps = engine->steps->take();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "uploadData"), steps.end());
}

TEST_F(UploadCompletionTest, OtherAnswersCountARetryOfExactlyTheSentBundles) {
  struct Case {
    int status;
    bool backoff;
  };
  for (const Case& c : {Case{500, false}, Case{0, false}, Case{503, true}, Case{429, true}}) {
    SCOPED_TRACE(c.status);
    settings_->setLastBackoffTimestamp(0);
    const auto before = retryCounts();
    clock_->advance(10);
    if (c.status) {
      complete(httpAnswer(c.status));
    } else {
      complete(nullptr, platform::Error(platform::kHVUNetworkErrorDomain, platform::kHVUNetworkErrorTimedOut, "t"));
    }
    EXPECT_EQ(settings_->lastFailedUploadTimestamp(), clock_->now());
    EXPECT_EQ(settings_->lastBackoffTimestamp(), c.backoff ? clock_->now() : 0);
    EXPECT_EQ(settings_->lastSuccessfulUploadTimestamp(), 0);
    const auto after = retryCounts();
    ASSERT_EQ(after.size(), 3u) << "nothing is deleted";
    EXPECT_EQ(after[0], before[0] + 1);
    EXPECT_EQ(after[1], before[1] + 1);
    EXPECT_EQ(after[2], before[2]) << "a bundle that was not sent";
    EXPECT_TRUE(onWorkerQueue([&] { onQueue(); return engine->uploader()->uploadingBundleIDs(); }).empty());
  }
}

// A delete that fails after a successful upload (a full disk) suspends
// uploads, so that the delivered bundles are not sent again. The suspension
// ends as soon as the database commits a write again, or after an hour of
// uptime; the delivered bundles are deleted first, and while that still
// fails, the suspension starts over. Nothing is sent twice.
TEST_F(UploadCompletionTest, AFailedDeleteSuspendsUploadsUntilTheDatabaseWritesAgainAndNothingGoesTwice) {
  std::unique_ptr<FailingStatements> failing;
  onWorker([&] { failing = std::make_unique<FailingStatements>(*database()); });
  failing->failNext("DELETE FROM queue");
  engine->steps->take();
  complete(httpAnswer(200));
  EXPECT_EQ(engine->networkRequestGate()->suspendedUploadTimestamp(), clock_->uptime());
  EXPECT_EQ(queuedIDs(), ids_);
  // The uploads asked for meanwhile only reschedule.
  onWorker([&] { onQueue(); engine->uploader()->uploadData(); });
  EXPECT_FALSE(printed(23033)) << "no upload started";
  clock_->advance(3599);
  onWorker([&] { onQueue(); engine->uploader()->uploadData(); });
  EXPECT_FALSE(printed(23033));

  // An hour, and the delivered bundles still cannot be deleted: suspended anew.
  failing->failNext("DELETE FROM queue");
  clock_->advance(1);
  onWorker([&] { onQueue(); EXPECT_TRUE(engine->uploader()->isUploadSuspended()); });
  EXPECT_EQ(engine->networkRequestGate()->suspendedUploadTimestamp(), clock_->uptime());
  EXPECT_TRUE(printed(23045));
  EXPECT_EQ(queuedIDs(), ids_);
  onWorker([&] { failing.reset(); });

  // A write of the database (an event stored): the suspension ends at once,
  // and only the bundle never delivered is left to send.
  auto stored = GWLEvent::initWithOrigin("app", true, "e", clock_->now(), 0, platform::Dictionary{}, GWLValueLimits{});
  onWorker([&] { ASSERT_TRUE(database()->performTransaction([&] { return database()->insertRawEvent(stored, 1, false); })); });
  onWorker([&] { onQueue(); EXPECT_FALSE(engine->uploader()->isUploadSuspended()); });
  EXPECT_EQ(engine->networkRequestGate()->suspendedUploadTimestamp(), 0);
  EXPECT_EQ(queuedIDs(), std::vector<int64_t>{ids_[2]});
  auto batch = prepare();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->bundleIDs, std::vector<int64_t>{ids_[2]});
}

TEST_F(UploadCompletionTest, TheInFlightListIsHeldOnce) {
  onWorker([&] { onQueue(); engine->uploader()->setUploadInProgressWithBundleIDs({}); });
  EXPECT_TRUE(sampled("Bundle list is empty"));
  onWorker([&] { onQueue(); engine->uploader()->setUploadInProgressWithBundleIDs({ids_[0]}); });
  onWorker([&] { onQueue(); engine->uploader()->setUploadInProgressWithBundleIDs({ids_[1]}); });
  EXPECT_TRUE(sampled("before finishing the previous upload"));
  EXPECT_EQ(onWorkerQueue([&] { onQueue(); return engine->uploader()->uploadingBundleIDs(); }), std::vector<int64_t>{ids_[0]});
}

}  // namespace
}  // namespace measurement_test
