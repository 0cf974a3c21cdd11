/*
 * Tests the experiments task manager in three areas. First, how it computes and arms the next
 * fetch time from the stored success, failure and back-off timestamps. Second, how it turns an
 * HTTP answer into pending snapshots, per-SDK errors and delegate notices. Third, how its database
 * activates, expires and clears snapshots. Most tests use a task manager from ExperimentsFixture
 * on a manual clock and run work through onWorkerQueue or settle, so each check sees finished
 * work; RecordingDelegate keeps the start and fetch notices under a mutex. ExperimentsServiceTest
 * drives the same paths against a local collection service process whose answer file and failure
 * switch change between fetches.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <fstream>

#include "ExperimentsTestSupport.h"
#include "analytics/wire/GWLPBExperimentResponse.h"
#include "analytics/wire/GWLPBSdkResponse.h"
#include "analytics/wire/GWLPBSnapshot.h"
#include "analytics/wire/NANO.h"
#include "platform/compression/Gzip.h"
#include "tools/CollectionServiceProcess.h"

namespace {

using namespace experiments_test;
using platform::Object;

// Records what the task manager tells its delegate.
class RecordingDelegate : public GWLETaskManagerDelegate {
 public:
  // Keeps only the latest start notice, as activated, pending and launched snapshots in that
  // order; the start test reads it back through a structured binding.
  void taskManager(GWLETaskManager&, const std::vector<GWLESnapshot>& activated,
                   const std::vector<GWLESnapshot>& pending, const std::vector<GWLESnapshot>& launched) override {
    std::lock_guard<std::mutex> lock(mutex);
    started = {activated, pending, launched};
  }
  // Appends one entry per fetch notice; the answers test counts these to check that only
  // successful fetches notify.
  void taskManager(GWLETaskManager&, const std::vector<GWLESnapshot>& snapshots,
                   const std::map<std::string, platform::Error>& errors) override {
    std::lock_guard<std::mutex> lock(mutex);
    fetches.push_back({snapshots, errors});
  }
  void taskManager(GWLETaskManager&, const std::vector<GWLESnapshot>&) override {}

  struct Fetch {
    std::vector<GWLESnapshot> snapshots;
    std::map<std::string, platform::Error> errors;
  };
  // Locked because notices are written from the worker queue while the test thread reads the
  // count.
  size_t fetchCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return fetches.size();
  }
  std::mutex mutex;
  std::optional<std::array<std::vector<GWLESnapshot>, 3>> started;
  std::vector<Fetch> fetches;
};

// An absent status or snapshot leaves that field unset, which the error mapping test uses for its
// no-status case.
std::shared_ptr<GWLPBSdkResponse> sdkResponse(const std::string& name, std::optional<int32_t> status,
                                              std::optional<GWLESnapshot> snapshot) {
  auto answer = GWLPBSdkResponse::initWithMessageInfo();
  NANOSetString(answer, GWLPBSdkResponse::Field::sdk_name, name);
  if (status) NANOSetInt32(answer, GWLPBSdkResponse::Field::error_status, *status);
  if (snapshot) {
    // The snapshot's own sdk_name is cleared, so a decoded snapshot can only take its name from
    // the enclosing response; tests then expect "gauge_well" rather than "unnamed".
    auto proto = snapshot->proto();
    NANOSetString(proto, GWLPBSnapshot::Field::sdk_name, std::nullopt);  // named by its SDK response
    NANOSetMessage(answer, GWLPBSdkResponse::Field::snapshot, proto);
  }
  return answer;
}

// An answer with SDK responses only: "gauge_well" with a snapshot of
// experiments 0 and 42, and "sdk_b" with an error of status `errorStatus`.
std::vector<uint8_t> answerBytes(int32_t errorStatus = 2) {
  // The default errorStatus of 2 is what the answers test expects to become error code -3 for
  // sdk_b.
  auto response = GWLPBExperimentResponse::initWithMessageInfo();
  std::vector<NANOValue> answers = {
      std::shared_ptr<NANOMessageBase>(sdkResponse(
          "gauge_well", 0,
          snapshot("unnamed", {experiment(0, {flag("b", Object(1))}), experiment(42, {flag("a", Object("x"))})}, 0))),
      std::shared_ptr<NANOMessageBase>(sdkResponse("sdk_b", errorStatus, std::nullopt)),
  };
  NANOSetArray(response, GWLPBExperimentResponse::Field::sdk_responses, answers);
  return *response->protoBuffer();
}

// Code 0 stands for a request that got no HTTP response, so the handler receives a null response.
std::shared_ptr<const platform::HTTPURLResponse> status(int code) {
  if (code == 0) return nullptr;
  auto response = std::make_shared<platform::HTTPURLResponse>();
  response->statusCode = code;
  return response;
}

class ExperimentsTaskManagerTest : public ExperimentsFixture {
 protected:
  // Tests that want notices attach it with setDelegate before starting the task manager.
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

// Each case uses a fresh task manager because the first computation follows other rules. It takes
// the later of the last success plus 14,400 s and now plus 10 s, and it ignores failures. For
// example, a success at N - 14395 gives N + 5, which is raised to N + 10.
TEST_F(ExperimentsTaskManagerTest, FetchTimeVectors) {
  const double N = clock_->now();
  const double S = N - 3600;   // the last success, an hour ago
  // C = N + 10800 is the regular next fetch, and back-off steps are measured from it.
  const double C = S + 14400;  // four hours after it
  struct Case {
    std::string what;
    bool first;
    double success, failure, expected;
  };
  std::vector<Case> cases = {
      {"first fetch with nothing stored", true, 0, 0, N + 10},
      {"first fetch after a recent success", true, S, 0, C},
      {"first fetch no sooner than 10 s", true, N - 14395, 0, N + 10},
      {"first fetch ignores failures", true, S, C + 100, C},
      {"success plus 14,400 s", false, S, 0, C},
      {"a success an hour ahead counts an hour back", false, N + 3600, 0, C},
      {"failure 100 s after the 4-hour point", false, S, C + 100, C + 1800},
      {"failure 2000 s after it", false, S, C + 2000, C + 5400},
      {"exhausted after the sixth step", false, S, C + 1800 * 63, 0},
      {"no success: steps from the start", false, 0, N + 100, N + 1800},
  };
  // Step i covers failures from C + 1800·(2^i - 1) to the next boundary and schedules that
  // boundary; for i = 2, a failure at C + 5400 gives C + 12600. A failure at C + 1800·63 is past
  // the sixth step and yields 0.
  for (int i = 0; i < 6; ++i) {  // the six back-off steps
    cases.push_back({"step " + std::to_string(i + 1), false, S, C + 1800 * (std::ldexp(1, i) - 1),
                     C + 1800 * (std::ldexp(1, i + 1) - 1)});
  }
  for (const auto& c : cases) {
    auto taskManager = makeTaskManager();
    // A throwaway call with no timestamps uses up the first-fetch rules, so the case is computed
    // by the regular ones.
    if (!c.first) taskManager->fetchTimeFromLastSuccessfulTimestamp(0, 0);
    EXPECT_EQ(taskManager->fetchTimeFromLastSuccessfulTimestamp(c.success, c.failure), c.expected) << c.what;
    // Any call, first or not, marks the initial fetch as made.
    EXPECT_TRUE(taskManager->hasMadeInitialFetch());
  }
}

TEST_F(ExperimentsTaskManagerTest, SchedulingArmsTheAlarmOnTheComputedTime) {
  auto taskManager = makeTaskManager();
  const double N = clock_->now();
  // Scheduling runs on the worker queue, the queue the fixture built the alarm on.
  auto schedule = [&] { onWorkerQueue([&] { taskManager->scheduleFetchingExperimentsOnWorkerQueue(); }); };

  schedule();
  EXPECT_EQ(alarmTime(), N + 10) << "first fetch of the process";

  suite_->setDouble(N, kGWLExperimentFetchSuccessTimestampKey);
  schedule();
  // A success just now points to N + 14400, later than the armed N + 10, so the sooner alarm is
  // kept.
  EXPECT_EQ(alarmTime(), N + 10) << "an alarm firing sooner stays armed";
  // An alarm 20,000 s out fires later than the computed N + 14400, so scheduling replaces it.
  alarm_->runAfterDelay(20000, [] {});
  schedule();
  EXPECT_EQ(alarmTime(), N + 14400) << "one firing later is re-armed";

  // The 12-hour hold after a back-off status, though the steps point earlier.
  alarm_->cancel();
  // A success at N - 14400 puts the step base at N, where the failure alone would give N + 1800;
  // the back-off time N - 100 instead holds fetches until 43,200 s after it.
  suite_->setDouble(N - 14400, kGWLExperimentFetchSuccessTimestampKey);
  suite_->setDouble(N, kGWLExperimentFetchFailureTimestampKey);
  suite_->setDouble(N - 100, kGWLExperimentFetchBackoffTimestampKey);
  schedule();
  EXPECT_EQ(alarmTime(), N - 100 + 43200);

  // Exhausted: the success time is dropped and nothing is armed.
  alarm_->cancel();
  // A failure 63 steps past the base exhausts the back-off even with the back-off time still
  // stored.
  suite_->setDouble(N + 1800 * 63, kGWLExperimentFetchFailureTimestampKey);
  schedule();
  EXPECT_FALSE(alarmTime());
  EXPECT_FALSE(suite_->objectForKey(kGWLExperimentFetchSuccessTimestampKey));
}

TEST_F(ExperimentsTaskManagerTest, AnswersSetTheFetchTimesAndReschedule) {
  auto taskManager = makeTaskManager();
  taskManager->setDelegate(delegate_);
  taskManager->startTaskManager();
  settle();
  const double N = clock_->now();
  const auto gzipped = answerBytes();
  // Bytes that cannot be decoded, for the 200 case that must count as a failure.
  const std::vector<uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};

  struct Case {
    std::string what;
    int status;
    std::optional<std::vector<uint8_t>> data;
    bool success, backoff;
    double nextFetch;
  } cases[] = {
      {"204 without data", 204, std::nullopt, true, false, N + 14400},
      {"200 with two SDK responses", 200, gzipped, true, false, N + 14400},
      {"503", 503, std::nullopt, false, true, N + 43200},
      {"429", 429, std::nullopt, false, true, N + 43200},
      {"500", 500, std::nullopt, false, false, N + 1800},
      {"no answer at all", 0, std::nullopt, false, false, N + 1800},
      {"200 that does not decode", 200, garbage, false, false, N + 1800},
  };
  // A success writes the success time and arms N + 14400. A 503 or 429 also writes the back-off
  // time and arms the 12-hour hold at N + 43200. Any other failure, including a missing response
  // or a 200 that does not decode, writes only the failure time and arms the first step at N +
  // 1800. Only successes notify the delegate.
  for (const auto& c : cases) {
    // Each case starts with no timestamps and no alarm, so every key and the alarm time come from
    // this one answer.
    suite_->clearAllData();
    alarm_->cancel();
    const size_t notices = delegate_->fetchCount();
    onWorkerQueue([&] { taskManager->handleFetchingExperimentsResponse(status(c.status), c.data, std::nullopt); });
    EXPECT_EQ(key(kGWLExperimentFetchSuccessTimestampKey), c.success ? N : 0) << c.what;
    EXPECT_EQ(key(kGWLExperimentFetchFailureTimestampKey), c.success ? 0 : N) << c.what;
    EXPECT_EQ(key(kGWLExperimentFetchBackoffTimestampKey), c.backoff ? N : 0) << c.what;
    EXPECT_EQ(delegate_->fetchCount(), notices + (c.success ? 1 : 0)) << c.what;
    EXPECT_EQ(alarmTime(), c.nextFetch) << c.what;
  }

  // 204: no snapshots and no errors. 200: one snapshot (named by its SDK response) and one error.
  ASSERT_EQ(delegate_->fetches.size(), 2u);
  EXPECT_TRUE(delegate_->fetches[0].snapshots.empty());
  EXPECT_TRUE(delegate_->fetches[0].errors.empty());
  const auto& fetch = delegate_->fetches[1];
  ASSERT_EQ(fetch.snapshots.size(), 1u);
  EXPECT_EQ(fetch.snapshots[0].SDKName(), "gauge_well");
  // The snapshot takes the fetch time N, not the 0 it was built with.
  EXPECT_EQ(fetch.snapshots[0].timestamp(), N);
  ASSERT_EQ(fetch.errors.size(), 1u);
  // Status 2 on sdk_b becomes code -3 in the experiment error domain.
  EXPECT_EQ(fetch.errors.at("sdk_b"), platform::Error(kGWLExperimentErrorDomain, -3));
  // The fetched snapshot waits as pending in storage.
  auto database = GWLEDatabase::initWithPath(databasePath(), clock_);
  auto pending = database->fetchAllPendingSnapshots();
  ASSERT_TRUE(pending && pending->size() == 1u);
  EXPECT_FALSE((*pending)[0].manuallyActivated());
}

TEST_F(ExperimentsTaskManagerTest, SDKResponseStatusesBecomeErrors) {
  auto taskManager = makeTaskManager();
  // Statuses 1, 2 and 3 map to codes -2, -3 and -4, and another nonzero status such as 7 maps to
  // -1. Status 0, no status, or an empty SDK name produce no error.
  struct Case {
    std::optional<int32_t> status;
    std::string name;
    std::optional<int64_t> code;
  } cases[] = {{1, "s", -2}, {2, "s", -3}, {3, "s", -4}, {7, "s", -1}, {0, "s", std::nullopt},
               {std::nullopt, "s", std::nullopt}, {2, "", std::nullopt}};
  for (const auto& c : cases) {
    auto response = GWLPBExperimentResponse::initWithMessageInfo();
    NANOSetArray(response, GWLPBExperimentResponse::Field::sdk_responses,
                 std::vector<NANOValue>{std::shared_ptr<NANOMessageBase>(sdkResponse(c.name, c.status, std::nullopt))});
    auto errors = taskManager->errorsFromExperimentResponse(response.get());
    ASSERT_TRUE(errors);
    if (c.code) {
      ASSERT_EQ(errors->size(), 1u);
      EXPECT_EQ(errors->begin()->second.code, *c.code);
    } else {
      EXPECT_TRUE(errors->empty());
    }
  }
  // A null response or empty data give no result at all rather than an empty one.
  EXPECT_FALSE(taskManager->errorsFromExperimentResponse(nullptr));
  EXPECT_FALSE(taskManager->experimentSnapshotsFromExperimentResponse(nullptr));
  EXPECT_FALSE(taskManager->experimentSnapshotsFromData({}));
}

TEST_F(ExperimentsTaskManagerTest, InflatedAnswerIsSizeCapped) {
  // One byte over the cap: the gzip stream is small, but inflating it must stop with the too-large
  // error.
  std::vector<uint8_t> big(kGWLEMaxExperimentAnswerBytes + 1, 0);
  auto gz = platform::gzip(big);
  ASSERT_TRUE(gz);
  platform::Error error;
  EXPECT_FALSE(GWLETaskManager::inflateAnswer(*gz, &error));
  EXPECT_EQ(error.code, platform::kGzipErrorTooLarge);
  // At exactly the cap the inflated answer is accepted whole.
  big.pop_back();
  EXPECT_EQ(GWLETaskManager::inflateAnswer(*platform::gzip(big))->size(), kGWLEMaxExperimentAnswerBytes);
}

TEST_F(ExperimentsTaskManagerTest, StoringAnActivationSplitsLaunchedAndActivated) {
  auto database = GWLEDatabase::initWithPath(databasePath(), clock_);
  ASSERT_TRUE(database);
  const double X = clock_->now();
  auto pending = snapshot("gauge_well", {experiment(0, {flag("b", Object(1))}), experiment(42, {})}, X - 10);
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({pending}));
  // Activation splits the snapshot by experiment: 0 goes to the launched table and 42 to the
  // activated one, and the pending row is removed.
  ASSERT_TRUE(database->activateSnapshot(pending, X));
  auto launched = database->fetchAllLaunchedSnapshots();
  auto activated = database->fetchAllActivatedSnapshots();
  ASSERT_TRUE(launched && launched->size() == 1u && activated && activated->size() == 1u);
  EXPECT_EQ((*launched)[0].experimentsByExperimentID().count(0), 1u);
  EXPECT_EQ((*launched)[0].experimentsByExperimentID().size(), 1u);
  // The launched snapshot takes the activation time X, not its fetch time X - 10.
  EXPECT_EQ((*launched)[0].timestamp(), X);
  EXPECT_EQ((*activated)[0].experimentsByExperimentID().count(42), 1u);
  EXPECT_EQ((*activated)[0].experimentsByExperimentID().size(), 1u);
  EXPECT_TRUE(database->fetchAllPendingSnapshots()->empty());

  // A snapshot fetched after the activation time stays pending.
  auto later = snapshot("gauge_well", {experiment(43, {})}, X + 5);
  // Activating at X again leaves the snapshot fetched at X + 5 pending, since it is newer than the
  // activation time.
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({later}));
  ASSERT_TRUE(database->activateSnapshot(pending, X));
  EXPECT_EQ(database->fetchAllPendingSnapshots()->size(), 1u);

  platform::Error error;
  // Both invalid inputs fail, and the error describes the reason.
  EXPECT_FALSE(database->activateSnapshot(std::nullopt, X, &error));
  EXPECT_EQ(error.description, "Received nil pending snapshot");
  EXPECT_FALSE(database->deleteActivatedExperimentsOfSDKName("", &error));
  EXPECT_EQ(error.description, "Received empty SDK Name");
}

TEST_F(ExperimentsTaskManagerTest, StartCleansUpAndActivatesPendingSnapshots) {
  const double N = clock_->now();
  {
    auto database = GWLEDatabase::initWithPath(databasePath(), clock_);
    ASSERT_TRUE(database);
    auto stale = snapshot("stale", {experiment(1, {})}, 0);
    auto fresh = snapshot("fresh", {experiment(2, {})}, 0);
    // Activated rows 259,200 s old are dropped at start, while a row 259,199 s old survives, as
    // the expected activated names show.
    ASSERT_TRUE(database->upsertSnapshot(*stale.proto(), kGWLEActivatedSnapshotTable, N - 259200, std::nullopt));
    ASSERT_TRUE(database->upsertSnapshot(*fresh.proto(), kGWLEActivatedSnapshotTable, N - 259199, std::nullopt));
    auto automatic = snapshot("automatic", {experiment(0, {}), experiment(42, {})}, N - 500);
    auto manual = snapshot("manual", {experiment(7, {})}, N - 400);
    // The manually activated snapshot stays pending at start, while the automatic one is
    // activated.
    manual.setManuallyActivated(true);
    ASSERT_TRUE(database->upsertPendingExperimentSnapshots({automatic, manual}));
  }
  auto taskManager = makeTaskManager();
  taskManager->setDelegate(delegate_);
  taskManager->startTaskManager();
  settle();

  ASSERT_TRUE(delegate_->started);
  auto names = [](const std::vector<GWLESnapshot>& snapshots) {
    std::map<std::string, double> result;
    for (const auto& s : snapshots) result[s.SDKName()] = s.timestamp();
    return result;
  };
  const auto& [activated, pending, launched] = *delegate_->started;
  // Activated holds the surviving old row and the newly activated one; the automatic snapshot's
  // parts keep its fetch time N - 500.
  EXPECT_EQ(names(activated), (std::map<std::string, double>{{"automatic", N - 500}, {"fresh", N - 259199}}));
  EXPECT_EQ(names(launched), (std::map<std::string, double>{{"automatic", N - 500}}));
  EXPECT_EQ(names(pending), (std::map<std::string, double>{{"manual", N - 400}}));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].manuallyActivated());
  EXPECT_EQ(alarmTime(), N + 10) << "the first fetch is scheduled";
}

TEST_F(ExperimentsTaskManagerTest, UnopenableDatabaseLeavesTheClientIdle) {
  std::filesystem::create_directories(databasePath());  // a directory where the file should be
  auto taskManager = makeTaskManager();
  taskManager->setDelegate(delegate_);
  taskManager->startTaskManager();
  settle();
  // When the database file cannot be opened, start neither notifies the delegate nor arms the
  // alarm.
  EXPECT_FALSE(delegate_->started);
  EXPECT_FALSE(alarmTime()) << "no storage, no fetches";
}

TEST_F(ExperimentsTaskManagerTest, ResetEmptiesStorageAndClearLeavesNoFile) {
  auto manager = makeManager();
  registerSDK("gauge_well");
  taskManager_->startTaskManager();
  settle();
  // The snapshot reaches the manager through its fetch notice, so it is stored pending and can
  // then be activated.
  manager->taskManager(*taskManager_, {snapshot("gauge_well", {experiment(4, {})}, clock_->now())}, {});
  settle();
  ASSERT_TRUE(manager->activateSnapshotOfSDK("gauge_well"));
  // A failure time is stored to show that reset also clears the fetch timestamps.
  suite_->setDouble(clock_->now(), kGWLExperimentFetchFailureTimestampKey);
  settle();
  EXPECT_EQ(GWLEDatabase::initWithPath(databasePath(), clock_)->fetchAllActivatedSnapshots()->size(), 1u);

  manager->reset();
  settle();
  // After reset the manager reports -2 for the SDK's activated snapshot status.
  EXPECT_EQ(manager->activatedSnapshotStatusOfSDKName("gauge_well"), -2) << "snapshots forgotten";
  EXPECT_TRUE(GWLEDatabase::initWithPath(databasePath(), clock_)->fetchAllActivatedSnapshots()->empty());
  EXPECT_FALSE(suite_->objectForKey(kGWLExperimentFetchFailureTimestampKey));
  EXPECT_TRUE(alarmTime()) << "a fetch is scheduled again";
  EXPECT_TRUE(manager->clientForSDKName(Object("gauge_well"))) << "registrations stay";

  // Unlike reset, clearAndDelete removes the database file itself.
  manager->clearAndDelete();
  settle();
  EXPECT_FALSE(std::filesystem::exists(databasePath()));
}

// ---- the whole road, against the local collection service ----

class ExperimentsServiceTest : public ExperimentsTaskManagerTest {
 protected:
  // Truncating ensures a shorter answer keeps no bytes of the previous one.
  void writeAnswer(const std::vector<uint8_t>& bytes) {
    std::ofstream out(answerFile_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Sets the service's failure switch for the next answer.
  bool failNext(tabulo::test::CollectionServiceProcess& service, int code) {
    platform::HVUNetwork network;
    auto queue = platform::SerialQueue::create("control");
    std::mutex mutex;
    std::condition_variable done;
    std::optional<int> answer;
    // The reply arrives on the control queue while the test thread waits on the condition variable
    // for up to 10 s.
    network.postURL(service.url("/control/fail?status=" + std::to_string(code) + "&count=1"), {}, queue, false,
                    [&](std::shared_ptr<const platform::HTTPURLResponse> response, std::vector<uint8_t>,
                        std::optional<platform::Error>) {
                      std::lock_guard<std::mutex> lock(mutex);
                      // 0 records a reply with no HTTP response, so the wait still ends.
                      answer = response ? response->statusCode : 0;
                      done.notify_all();
                    });
    std::unique_lock<std::mutex> lock(mutex);
    done.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); });
    // The switch counts as set only on a 204 reply; a timeout leaves the answer empty and returns
    // false.
    return answer == 204;
  }
  // Fetches once and waits until the answer has been handled.
  void fetch() {
    // Clearing the timestamps first makes any nonzero key a sign that this fetch's answer was
    // handled.
    suite_->clearAllData();
    alarm_->cancel();
    onWorkerQueue([this] { taskManager_->fetchExperiments(); });
    // Flushing inside the poll lets posted work run while the network answer is awaited.
    ASSERT_TRUE(eventually([this] {
      taskManager_->workerQueue()->flush();
      return key(kGWLExperimentFetchSuccessTimestampKey) != 0 || key(kGWLExperimentFetchFailureTimestampKey) != 0;
    }));
    // The keys are written part way through the answer's handling on the
    // worker queue; let that block finish (delegate notice included).
    taskManager_->workerQueue()->flush();
  }

  std::string answerFile_ = (tmp_.path() / "answer.pb").string();
};

TEST_F(ExperimentsServiceTest, FetchesFromTheLocalCollectionService) {
  // The first fetch is a forced 204, and the second serves this file, yielding one snapshot and
  // the sdk_b error.
  writeAnswer(answerBytes());
  tabulo::test::CollectionServiceProcess service({"--experiments", answerFile_});
  ASSERT_NE(service.port(), 0);
  makeTaskManager({"http", "127.0.0.1", static_cast<uint16_t>(service.port())});
  taskManager_->setDelegate(delegate_);
  // A fixed identity gives the request builder a diversion key.
  builder_->setIdentity(std::make_shared<FixedIdentity>("install"));
  taskManager_->startTaskManager();
  settle();
  const double N = clock_->now();

  ASSERT_TRUE(failNext(service, 204));
  fetch();
  EXPECT_EQ(key(kGWLExperimentFetchSuccessTimestampKey), N) << "204";
  ASSERT_EQ(delegate_->fetchCount(), 1u);
  EXPECT_TRUE(delegate_->fetches[0].snapshots.empty());

  fetch();  // the gzip answer with two SDK responses
  EXPECT_EQ(key(kGWLExperimentFetchSuccessTimestampKey), N);
  ASSERT_EQ(delegate_->fetchCount(), 2u);
  ASSERT_EQ(delegate_->fetches[1].snapshots.size(), 1u);
  EXPECT_EQ(delegate_->fetches[1].snapshots[0].SDKName(), "gauge_well");
  EXPECT_EQ(delegate_->fetches[1].errors.count("sdk_b"), 1u);
  EXPECT_EQ(GWLEDatabase::initWithPath(databasePath(), clock_)->fetchAllPendingSnapshots()->size(), 1u);

  ASSERT_TRUE(failNext(service, 503));
  fetch();
  EXPECT_EQ(key(kGWLExperimentFetchFailureTimestampKey), N) << "503";
  EXPECT_EQ(key(kGWLExperimentFetchBackoffTimestampKey), N);
  // A 503 starts the 12-hour hold.
  EXPECT_EQ(alarmTime(), N + 43200);

  // Answers that arrive but cannot be read are failed fetches, without the 12-hour hold.
  struct Unreadable {
    const char* what;
    std::vector<uint8_t> content;
  } unreadable[] = {
      {"does not decode", {0xff, 0xff, 0xff}},
      {"inflates beyond the cap", std::vector<uint8_t>(kGWLEMaxExperimentAnswerBytes + 1, 0)},
  };
  // Each unreadable answer is a failure without back-off that arms the first step at N + 1800.
  for (const auto& u : unreadable) {
    writeAnswer(u.content);
    fetch();
    EXPECT_EQ(key(kGWLExperimentFetchFailureTimestampKey), N) << u.what;
    EXPECT_EQ(key(kGWLExperimentFetchSuccessTimestampKey), 0) << u.what;
    EXPECT_EQ(key(kGWLExperimentFetchBackoffTimestampKey), 0) << u.what;
    EXPECT_EQ(alarmTime(), N + 1800) << u.what;
  }
  // Unreadable answers notify nobody, so the count stays at the two successful fetches.
  EXPECT_EQ(delegate_->fetchCount(), 2u);
}

TEST_F(ExperimentsServiceTest, RefusedConnectionIsAFailedFetch) {
  uint16_t port = 0;
  {
    tabulo::test::CollectionServiceProcess service;  // a port that nobody listens on once it is gone
    port = static_cast<uint16_t>(service.port());
  }
  ASSERT_NE(port, 0);
  makeTaskManager({"http", "127.0.0.1", port});
  taskManager_->setDelegate(delegate_);
  fetch();
  // A refused connection records a failure time with no back-off and no delegate notice.
  EXPECT_EQ(key(kGWLExperimentFetchFailureTimestampKey), clock_->now());
  EXPECT_EQ(key(kGWLExperimentFetchBackoffTimestampKey), 0);
  EXPECT_EQ(delegate_->fetchCount(), 0u);
}

}  // namespace

// The process's own task manager fetches from the experiments service of the
// process's hosts: the built-in one, or the local collection service the host
// program chose (never the built-in host behind the chosen service's back).
TEST(ExperimentsTaskManagerHosts, TheProcessTaskManagerFetchesFromTheProcessHosts) {
  // Clearing the process hosts selects the built-in host; the last line clears them again so later
  // tests start from the same state.
  GWLServiceHosts::setForProcess(std::nullopt);
  EXPECT_EQ(GWLETaskManager::init()->fetchURL(), "https://gauge-experiments.halcyra.invalid/sdk-exp");
  // A local endpoint replaces the scheme, host and port and keeps the /sdk-exp path.
  GWLServiceHosts::setForProcess(GWLServiceHosts::local("http", "127.0.0.1", 8080));
  EXPECT_EQ(GWLETaskManager::init()->fetchURL(), "http://127.0.0.1:8080/sdk-exp");
  GWLServiceHosts::setForProcess(std::nullopt);
}
