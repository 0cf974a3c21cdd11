// The upload stage made on its own, with a database, settings and a
// configuration of the test's, and doubles of its peers: which
// queued bundles a batch takes, and what each kind of answer does to the
// queue and the failure times.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLSKAdNetworkHooks.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/foundation/storage/DatabaseTestSupport.h"
#include "analytics/measurement/state/GWLBackgroundUpdateTask.h"
#include "analytics/measurement/state/GWLConsentStamping.h"
#include "analytics/measurement/state/GWLNetworkRequestGate.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/state/GWLUploadScheduling.h"
#include "analytics/measurement/upload/GWLUploader.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBMeasurementBatch.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/BackgroundTasks.h"
#include "platform/net/HTTPURLResponse.h"
#include "platform/net/HVUNetwork.h"

namespace {

constexpr const char* kUploaderAppID = "1:123:ios:abc";
constexpr int64_t kLibraryVersion = 120400;

// The stage's peers, recorded: the upload scheduling its follow-ups go
// through, and the consent stamping of the bundles it sends.
class RecordedPeers : public GWLUploadScheduling, public GWLConsentStamping {
 public:
  void uploadData() override { add("upload"); }
  void updateSchedule() override { add("schedule"); }
  void uploadDataOrRegisterAlarm() override { add("upload or alarm"); }
  void fetchRemoteConfig() override { add("fetch"); }
  void stampRawEventMetadata(GWLPBMeasurementBundle& /*bundle*/, bool /*hasUserID*/,
                             const std::shared_ptr<const GWLConsentSnapshot>& /*consent*/) override {
    add("metadata");
  }
  bool stampQueuedBundles(std::vector<GWLQueuedBundle>& /*queued*/, const GWLRemoteConfig& /*config*/) override {
    add("consent");
    return hasIdentity;
  }
  bool areBundlesCompatible(const GWLPBMeasurementBundle& /*a*/, const GWLPBMeasurementBundle& /*b*/) const override {
    return true;
  }
  void applyDataControls(GWLPBMeasurementBundle& /*bundle*/, const std::vector<std::string>& /*controls*/) override {
    add("data controls");
  }

  std::vector<std::string> take() { return std::exchange(steps, {}); }

  bool hasIdentity = true;

 private:
  void add(std::string step) { steps.push_back(std::move(step)); }
  std::vector<std::string> steps;
};

std::shared_ptr<const platform::HTTPURLResponse> uploadAnswer(int status) {
  auto response = std::make_shared<platform::HTTPURLResponse>();
  response->statusCode = status;
  return response;
}

class UploaderTest : public database_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(open());
    queue_ = platform::SerialQueue::create("UploaderTest");
    const std::shared_ptr<platform::Queue>& queue = queue_;
    onWorker([&] {
      onQueue();
      state_->publish([&](GWLStateInForce::Snapshot& state) {
        state.database = database_;
        state.engineConfig = remoteConfig_;
      });
    });
    GWLUploader::Context context;
    context.state = state_;
    context.consent = peers_;
    // No network: an answer that leaves data reschedules instead of sending again.
    context.alarm = GWLAlarm::create(queue, "Measurement timer", clock_, monitor_);
    context.settings = settings_;
    context.workerQueue = queue;
    context.clock = clock_;
    context.monitor = monitor_;
    context.skAdNetwork = std::make_shared<GWLSKAdNetworkHooks>();
    context.onDevice = std::make_shared<GWLOnDeviceMeasurementHooks>();
    context.libraryVersion = kLibraryVersion;
    GWLNetworkRequestGate::Context gate;
    gate.settings = settings_;
    gate.clock = clock_;
    gate.monitor = monitor_;
    gate_ = std::make_shared<GWLNetworkRequestGate>(std::move(gate));
    context.gate = gate_;
    base_ = context;
    uploader_ = GWLUploader::create(std::move(context));
    uploader_->setFollowUps(peers_);
  }

  int64_t enqueue(const std::string& appID, int64_t endMillis = 1'700'000'000'000, int events = 1) {
    auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
    bundle->setProtocolVersion(1);
    bundle->setPlatform("ios");
    bundle->setAppId(appID);
    bundle->setStartTimestamp(endMillis);
    bundle->setEndTimestamp(endMillis);
    std::vector<std::shared_ptr<GWLPBEvent>> list;
    for (int i = 0; i < events; ++i) {
      list.push_back(GWLPBEvent::initWithMessageInfo());
      list.back()->setName("e");
      list.back()->setTimestamp(endMillis + i);
    }
    bundle->setEvents(list);
    EXPECT_TRUE(database_->insertBundle(*bundle, false));
    return queued().back().rowID;
  }
  std::vector<GWLQueuedBundle> queued() {
    return database_->queryBundlesWithCountLimit(1000, 1 << 30).value_or(std::vector<GWLQueuedBundle>{});
  }
  std::vector<int64_t> queuedIDs() {
    std::vector<int64_t> ids;
    for (const auto& entry : queued()) ids.push_back(entry.rowID);
    return ids;
  }

  // Worker-queue calls run on the stage's queue; their blocks begin with onQueue().
  void onWorker(const std::function<void()>& work) { queue_->sync(work); }
  void onQueue() const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) { GWLAssertOnWorkerQueue(queue_.get(), "test"); }
  std::optional<GWLUploader::Batch> batchOf(std::vector<GWLQueuedBundle>& entries,
                                            const std::optional<std::string>& subdomain = std::nullopt) {
    std::optional<GWLUploader::Batch> batch;
    onWorker([&] {
      onQueue();
      batch = uploader_->batchFromQueuedBundles(entries, subdomain);
    });
    return batch;
  }
  // `sent` in flight, then the answer.
  void answer(const std::vector<int64_t>& sent, std::shared_ptr<const platform::HTTPURLResponse> response) {
    onWorker([&] {
      onQueue();
      uploader_->setUploadInProgressWithBundleIDs(sent);
      uploader_->networkUploadCompletionHandlerWithResponse(response, std::nullopt);
    });
  }
  std::vector<int64_t> inFlight() {
    std::vector<int64_t> ids;
    onWorker([&] {
      onQueue();
      ids = uploader_->uploadingBundleIDs();
    });
    return ids;
  }

  std::shared_ptr<platform::Queue> queue_;
  std::shared_ptr<RecordedPeers> peers_ = std::make_shared<RecordedPeers>();
  std::shared_ptr<GWLStateInForce> state_ = std::make_shared<GWLStateInForce>();
  std::shared_ptr<GWLNetworkRequestGate> gate_;
  std::shared_ptr<GWLUploader> uploader_;
  GWLUploader::Context base_;  // what the stage was made with
};

TEST_F(UploaderTest, ABatchTakesTheLeadingBundlesOfTheFirstBundlesAppID) {
  const int64_t first = enqueue(kUploaderAppID, 1'700'000'000'000);
  const int64_t second = enqueue(kUploaderAppID, 1'700'000'005'000);
  enqueue("1:999:ios:other");
  enqueue(kUploaderAppID);
  std::vector<GWLQueuedBundle> entries = queued();

  std::optional<GWLUploader::Batch> batch = batchOf(entries);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->bundleIDs, (std::vector<int64_t>{first, second}));
  EXPECT_EQ(batch->uploadTimestampMillis, static_cast<int64_t>(clock_->now() * 1000));
  EXPECT_EQ(batch->lastEventEndTimestampMillis, 1'700'000'005'000);
  EXPECT_EQ(peers_->take(), (std::vector<std::string>{"consent", "data controls", "data controls"}));

  // The body is the two bundles, stamped for this upload.
  auto decoded = GWLPBMeasurementBatch::initWithBuffer(batch->body);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->bundles().size(), 2u);
  for (const auto& bundle : decoded->bundles()) {
    EXPECT_EQ(bundle->appId(), kUploaderAppID);
    EXPECT_EQ(bundle->uploadingLibraryVersion(), kLibraryVersion);
    EXPECT_EQ(bundle->uploadTimestamp(), batch->uploadTimestampMillis);
  }

  // Without an identity there is nothing to send, and nothing is stamped.
  peers_->hasIdentity = false;
  entries = queued();
  EXPECT_FALSE(batchOf(entries));
  EXPECT_EQ(peers_->take(), std::vector<std::string>{"consent"});
}

// The body is written from the bundles' own bytes: it must be exactly what a
// batch message holding them encodes to, whatever the bundles' sizes (a
// length over 127 takes more than one byte) and with or without a subdomain.
TEST_F(UploaderTest, TheBodyIsTheEncodingOfABatchMessageHoldingTheBundles) {
  enqueue(kUploaderAppID, 1'700'000'000'000, 1);
  enqueue(kUploaderAppID, 1'700'000'001'000, 300);
  enqueue(kUploaderAppID, 1'700'000'002'000, 20);
  for (const std::optional<std::string>& subdomain : {std::optional<std::string>(), std::optional<std::string>("tags")}) {
    SCOPED_TRACE(subdomain.value_or("no subdomain"));
    std::vector<GWLQueuedBundle> entries = queued();
    std::optional<GWLUploader::Batch> batch = batchOf(entries, subdomain);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->bundleIDs.size(), 3u);

    // The bundles as the batch stamped them, put into a batch message.
    auto message = GWLPBMeasurementBatch::initWithMessageInfo();
    std::vector<std::shared_ptr<GWLPBMeasurementBundle>> bundles;
    for (const GWLQueuedBundle& entry : entries) bundles.push_back(entry.bundle);
    message->setBundles(bundles);
    if (subdomain) message->setUploadSubdomain(*subdomain);
    EXPECT_EQ(batch->body, message->protoBuffer());
    auto decoded = GWLPBMeasurementBatch::initWithBuffer(batch->body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bundlesCount(), 3u);
    EXPECT_EQ(decoded->uploadSubdomain(), subdomain);
  }
}

TEST_F(UploaderTest, ASuccessfulAnswerDeletesExactlyTheSentBundles) {
  const int64_t first = enqueue(kUploaderAppID);
  const int64_t second = enqueue(kUploaderAppID);
  const int64_t kept = enqueue(kUploaderAppID);
  settings_->setLastFailedUploadTimestamp(clock_->now() - 100);
  settings_->setLastBackoffTimestamp(clock_->now() - 200);

  answer({first, second}, uploadAnswer(204));

  EXPECT_EQ(queuedIDs(), std::vector<int64_t>{kept});
  EXPECT_TRUE(inFlight().empty());
  EXPECT_EQ(settings_->lastSuccessfulUploadTimestamp(), clock_->now());
  EXPECT_EQ(settings_->lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(settings_->lastBackoffTimestamp(), 0);
  // The schedule, then (the test's configuration was never fetched, so it has
  // expired) the next attempt at once, which fetches it.
  EXPECT_EQ(peers_->take(), (std::vector<std::string>{"schedule", "upload"}));
}

TEST_F(UploaderTest, AFailedAnswerCountsARetryOfTheSentBundlesAndKeepsThem) {
  struct Case {
    int status;  // 0: no answer
    bool backoff;
  };
  for (const Case& c : {Case{0, false}, Case{500, false}, Case{503, true}, Case{429, true}, Case{413, false}}) {
    SCOPED_TRACE(c.status);
    if (!queued().empty()) {
      ASSERT_TRUE(database_->deleteBundlesWithRowIDs(queuedIDs()));
    }
    const int64_t sent = enqueue(kUploaderAppID);
    const int64_t other = enqueue(kUploaderAppID);
    settings_->setLastFailedUploadTimestamp(0);
    settings_->setLastBackoffTimestamp(0);
    clock_->advance(10);

    answer({sent}, c.status ? uploadAnswer(c.status) : nullptr);

    const std::vector<GWLQueuedBundle> left = queued();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rowID, sent);
    EXPECT_EQ(left[0].bundle->retryCount(), 1);
    EXPECT_EQ(left[1].rowID, other);
    EXPECT_EQ(left[1].bundle->retryCount(), 0);
    EXPECT_TRUE(inFlight().empty());
    EXPECT_EQ(settings_->lastFailedUploadTimestamp(), clock_->now());
    EXPECT_EQ(settings_->lastBackoffTimestamp(), c.backoff ? clock_->now() : 0);
    EXPECT_EQ(peers_->take(), std::vector<std::string>{"schedule"});
  }
}

// The engine sends one request at a time: while another one (a fetch, the
// attribution layer's) holds the gate, an attempt sends nothing and leaves
// the schedule to that request's answer.
TEST_F(UploaderTest, AnAttemptWaitsWhileAnotherRequestOfTheEngineIsPending) {
  enqueue(kUploaderAppID);
  gate_->setIsNetworkRequestPending(true);
  onWorker([&] {
    onQueue();
    uploader_->uploadData();
  });
  EXPECT_TRUE(peers_->take().empty());
  EXPECT_TRUE(inFlight().empty());

  // Free again: the attempt goes on (here to find no network, and reschedule).
  gate_->setIsNetworkRequestPending(false);
  onWorker([&] {
    onQueue();
    uploader_->uploadData();
  });
  EXPECT_EQ(peers_->take(), std::vector<std::string>{"schedule"});
}

// An attempt whose batch selects nothing (here: the consent stamping finds no
// identity) sends nothing: it counts as a failed attempt, so the retry
// schedule spaces the next one, hands on to the schedule and ends the
// background task; the queued bundles stay.
TEST_F(UploaderTest, AnAttemptThatSelectsNothingCountsAsFailedAndEndsTheTask) {
  GWLUploader::Context context = base_;
  context.network = std::make_shared<platform::HVUNetwork>(std::string("127.0.0.1"));
  context.network->setReachabilityOverrideForTesting(true);
  auto tasks = std::make_shared<platform::BackgroundTasks>();
  context.backgroundTask = GWLBackgroundUpdateTask::create(tasks, nullptr, monitor_);
  auto uploader = GWLUploader::create(context);
  uploader->setFollowUps(peers_);
  enqueue(kUploaderAppID);
  const auto before = queuedIDs();
  context.backgroundTask->begin();
  peers_->hasIdentity = false;

  onWorker([&] {
    onQueue();
    uploader->uploadData();
  });
  EXPECT_EQ(peers_->take(), (std::vector<std::string>{"consent", "schedule"}));
  EXPECT_EQ(settings_->lastFailedUploadTimestamp(), clock_->now());
  EXPECT_FALSE(gate_->isNetworkRequestPending());
  EXPECT_FALSE(context.backgroundTask->isActive());
  EXPECT_TRUE(tasks->activeTasks().empty());
  EXPECT_EQ(queuedIDs(), before);
}

}  // namespace

// The schedule keeps the persisted upload times between writes of the
// settings: after each write through the settings, the armed time is the one
// an uploader that kept nothing arms.
TEST_F(UploaderTest, TheScheduleFollowsEveryWriteOfTheUploadTimes) {
  enqueue(kUploaderAppID, static_cast<int64_t>(clock_->now() * 1000));
  auto network = std::make_shared<platform::HVUNetwork>();
  network->setReachabilityOverrideForTesting(true);
  const auto makeUploader = [&] {
    GWLUploader::Context context = base_;
    context.network = network;
    auto alarm = GWLAlarm::create(queue_, "Measurement timer", clock_, monitor_);
    context.alarm = alarm;
    auto made = GWLUploader::create(std::move(context));
    made->setFollowUps(peers_);
    return std::make_pair(made, alarm);
  };
  const auto [kept, keptAlarm] = makeUploader();
  // Each alarm is cancelled once read: nothing fires while the test runs.
  const auto armed = [&](GWLUploader& uploader, GWLAlarm& alarm) {
    std::pair<double, std::optional<double>> times;
    onWorker([&] {
      onQueue();
      uploader.updateSchedule();
      times = {uploader.nextUploadingTime(), alarm.scheduledTimestamp()};
      alarm.cancel();
    });
    return times;
  };
  const double now = clock_->now();
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"nothing yet", [] {}},
      {"a success", [&] { settings_->setLastSuccessfulUploadTimestamp(now - 100); }},
      {"a failure", [&] { settings_->setLastFailedUploadTimestamp(now); }},
      {"a back-off", [&] { settings_->setLastBackoffTimestamp(now - 5); }},
      {"the failure gone", [&] { settings_->setLastFailedUploadTimestamp(0); }},
      {"the back-off gone", [&] { settings_->setLastBackoffTimestamp(0); }},
      {"an old success", [&] { settings_->setLastSuccessfulUploadTimestamp(now - 86400); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    write();
    const auto [fresh, freshAlarm] = makeUploader();
    const auto expected = armed(*fresh, *freshAlarm);
    EXPECT_EQ(armed(*kept, *keptAlarm), expected);
    EXPECT_TRUE(expected.second.has_value());
  }
}
