// Uploads end to end: a started engine with its own schedule, uploads and
// configuration fetch, the real network client and the local collection
// service on 127.0.0.1, driven by a manual clock. The service records each
// batch and captures each request; the test reads both back with the
// independent tag reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "EndToEndTestSupport.h"
#include "WireTagReader.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBSetting.h"
#include "tests/tools/CollectionServiceProcess.h"

namespace measurement_test {
namespace {

namespace fs = std::filesystem;
// The kill drill's child: its report pipe and its parent's service.
constexpr const char* kDrillFdVariable = "TABULO_UPLOAD_DRILL_FD";
constexpr const char* kDrillPortVariable = "TABULO_UPLOAD_DRILL_PORT";

class UploadEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    writeServedConfig();
    if (const char* drillPort = std::getenv(kDrillPortVariable)) {
      // The kill drill's child uploads to its parent's service: a service of
      // its own would outlive it when it is killed.
      hosts = GWLServiceHosts::local("http", "127.0.0.1", static_cast<uint16_t>(std::atoi(drillPort)));
    } else {
      ASSERT_NO_FATAL_FAILURE(startService());
    }
    start();
    goOnline(kAppID);
  }

  // The configuration the service serves: "blocked" blocklisted, cached for
  // `cacheMillis` (an hour when not given).
  void writeServedConfig(std::optional<std::string> cacheMillis = std::nullopt) {
    auto config = GWLPBMeasurementConfig::initWithMessageInfo();
    auto entry = GWLPBEventConfig::initWithMessageInfo();
    entry->setEventName("blocked");
    entry->setBlocklisted(true);
    config->setEventConfig(std::vector{entry});
    if (cacheMillis) {
      auto cacheTime = GWLPBSetting::initWithMessageInfo();
      cacheTime->setSettingName(kGWLSettingRemoteConfigCacheTimeInterval);
      cacheTime->setSettingValue(*cacheMillis);
      config->setSettings(std::vector{cacheTime});
    }
    serve(kAppID, *config);
  }

  // A day's configuration in force, one queued bundle of about 30 KB and a
  // service that refuses bodies over 20,000 bytes (413); the reports so far read.
  void queueBundleTheServiceRefusesAsTooLarge() {
    writeServedConfig("86400000");
    onWorker([&] { onQueue(); pipeline->configFetcher()->fetchRemoteConfig(); });
    settle();
    auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
    bundle->setProtocolVersion(1);
    bundle->setPlatform("ios");
    bundle->setAppId(kAppID);
    bundle->setAppVersion(std::string(30000, 'v'));
    const auto end = static_cast<int64_t>(clock_->now() * 1000);
    bundle->setStartTimestamp(end);
    bundle->setEndTimestamp(end);
    auto sent = GWLPBEvent::initWithMessageInfo();
    sent->setName("big");
    sent->setTimestamp(end);
    bundle->setEvents(std::vector<std::shared_ptr<GWLPBEvent>>{sent});
    onWorker([&] { ASSERT_TRUE(pipeline->database()->insertBundle(*bundle, false)); });
    control("/control/limit?bytes=20000");
    reports();
  }

  void advance(double seconds) {
    clock_->advance(seconds);
    settle();
  }

  // The request lines captured since the last call.
  std::vector<std::string> newRequests() {
    std::vector<std::string> lines;
    const auto files = filesIn(root_.path() / "capture");
    for (size_t i = seenRequests_; i < files.size(); ++i) {
      const std::string text = readFile(files[i]);
      lines.push_back(text.substr(0, text.find("\r\n")));
      lastRequestText_ = text;
    }
    seenRequests_ = files.size();
    return lines;
  }
  std::vector<std::vector<uint8_t>> recordedBatches() {
    std::vector<std::vector<uint8_t>> batches;
    for (const auto& file : filesIn(root_.path() / "record")) {
      const std::string bytes = readFile(file);
      batches.emplace_back(bytes.begin(), bytes.end());
    }
    return batches;
  }
  void control(const std::string& pathAndQuery) {
    platform::HVUNetwork client;
    std::promise<int> done;
    auto queue = pipeline->scheduler()->workerQueue();
    (void)client.postURL(service_->url(pathAndQuery), std::span<const uint8_t>(), queue, false,
                         [&done](std::shared_ptr<const platform::HTTPURLResponse> response, std::vector<uint8_t>,
                                 std::optional<platform::Error>) { done.set_value(response ? response->statusCode : 0); });
    EXPECT_EQ(done.get_future().get(), 204) << pathAndQuery;
  }

  size_t seenRequests_ = 0;
  std::string lastRequestText_;
};

TEST_F(UploadEndToEndTest, TheFirstUploadFetchesTheConfigurationThenSendsOneBatch) {
  const double t = clock_->now();
  handleInternal(event("_f", {}, "auto"));
  handleInternal(event("_s", {}, "auto"));
  handleInternal(event("_e", {{"_et", int64_t{1}}}, "auto"));
  handle(event("purchase"));
  handle(event("blocked"));
  advance(14);
  EXPECT_TRUE(newRequests().empty());
  advance(1);

  const auto requests = newRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("GET /config/app/", 0), 0u) << requests[0];
  EXPECT_EQ(requests[1].rfind("POST /a ", 0), 0u) << requests[1];
  const auto batches = recordedBatches();
  ASSERT_EQ(batches.size(), 1u);
  const auto bundles = lengthDelimited(batches[0], 1);
  ASSERT_EQ(bundles.size(), 1u);
  std::vector<std::string> names;
  for (const auto& event : lengthDelimited(bundles[0], 2)) names.push_back(asText(lengthDelimited(event, 2).at(0)));
  for (const char* expected : {"_f", "_s", "_e", "purchase"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), "blocked"), names.end()) << "blocklisted by the served configuration";
  EXPECT_EQ(asText(lengthDelimited(bundles[0], 52).at(0)), "G1--");
  EXPECT_TRUE(std::regex_match(asText(lengthDelimited(bundles[0], 21).at(0)), std::regex("[0-9A-Fa-f]{32}")));
  EXPECT_EQ(topLevelFields(bundles[0])[4], std::vector<uint64_t>{static_cast<uint64_t>((t + 15) * 1000)});
  EXPECT_EQ(count("queue"), 0);
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(settings_->lastSuccessfulUploadTimestamp(), t + 15);
}

// 500, a dropped connection and 503 in turn: the retries follow the
// exponential schedule, the back-off holds the next one for 12 hours, and the
// retry count grows on the wire.
TEST_F(UploadEndToEndTest, FailuresAreRetriedOnTheScheduleAndTheBackOffHolds) {
  // A configuration that stays fresh for the whole test, fetched first.
  writeServedConfig("86400000");
  onWorker([&] { onQueue(); pipeline->configFetcher()->fetchRemoteConfig(); });
  settle();
  ASSERT_EQ(newRequests().size(), 1u);

  control("/control/fail?status=500&count=1");
  handle(event("first"));
  advance(15);
  ASSERT_EQ(newRequests().size(), 1u);
  EXPECT_EQ(settings_->lastFailedUploadTimestamp(), clock_->now());

  control("/control/drop?count=1");
  advance(1799);
  EXPECT_TRUE(newRequests().empty());
  advance(1);
  EXPECT_EQ(newRequests().size(), 1u) << "the first retry, 1800 s after the failure";

  control("/control/fail?status=503&count=1");
  advance(3599);
  EXPECT_TRUE(newRequests().empty());
  advance(1);
  EXPECT_EQ(newRequests().size(), 1u) << "the second retry, 3600 s later";
  const double b = clock_->now();
  EXPECT_EQ(settings_->lastBackoffTimestamp(), b);

  advance(43199);
  EXPECT_TRUE(newRequests().empty()) << "the back-off holds";
  advance(1);
  EXPECT_EQ(newRequests().size(), 1u);
  EXPECT_EQ(count("queue"), 0);
  const auto batches = recordedBatches();
  ASSERT_EQ(batches.size(), 1u) << "only the successful attempt was recorded";
  const auto bundles = lengthDelimited(batches[0], 1);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(topLevelFields(bundles[0])[39], std::vector<uint64_t>{3}) << "three failed attempts (retry_count)";
  EXPECT_EQ(settings_->lastBackoffTimestamp(), 0);
  EXPECT_EQ(settings_->lastFailedUploadTimestamp(), 0);
}

TEST_F(UploadEndToEndTest, TheConfigurationIsFetchedConditionallyByTheSameLibraryVersion) {
  handle(event("first"));
  advance(15);
  ASSERT_TRUE(settings_->configServerETag());
  newRequests();

  // An hour later the configuration has expired; the service answers 304 to its validators.
  handle(event("second"));
  advance(3600);
  auto requests = newRequests();
  ASSERT_FALSE(requests.empty());
  const std::string fetch = readFile(filesIn(root_.path() / "capture")[2]);
  EXPECT_NE(fetch.find("If-None-Match: " + *settings_->configServerETag()), std::string::npos) << fetch;
  EXPECT_EQ(count("queue"), 0) << "uploaded after the 304";

  // A configuration stored by another library version is fetched unconditionally.
  settings_->setConfigQRXVersion(1);
  const size_t before = filesIn(root_.path() / "capture").size();
  onWorker([&] { onQueue(); pipeline->configFetcher()->fetchRemoteConfig(); });
  settle();
  const std::string unconditional = readFile(filesIn(root_.path() / "capture").at(before));
  EXPECT_EQ(unconditional.find("If-None-Match"), std::string::npos) << unconditional;
  EXPECT_EQ(unconditional.find("If-Modified-Since"), std::string::npos);
}

// A request the client cannot make does not leave the engine waiting: the
// attempt fails at once and the schedule takes over.
TEST_F(UploadEndToEndTest, ARequestThatIsNotMadeReleasesTheEngine) {
  hosts = GWLServiceHosts::local("ftp", "127.0.0.1", 9);
  start();
  identity_->setAppIDFromQRX(std::string(kAppID));
  pipeline->realUploads = true;
  pipeline->network()->setReachabilityOverrideForTesting(true);
  handle(event("purchase"));
  onWorker([&] { onQueue(); pipeline->configFetcher()->fetchRemoteConfig(); });
  EXPECT_FALSE(pipeline->networkRequestGate()->isNetworkRequestPending());
  EXPECT_EQ(settings_->lastFailedUploadTimestamp(), clock_->now());

  // The upload itself (with a configuration that has not expired).
  onWorker([&] { ASSERT_TRUE(pipeline->database()->updateRemoteConfigSuccessfulTimestamp(clock_->now())); });
  settings_->setLastFailedUploadTimestamp(0);
  pipeline->alarm()->cancel();
  onWorker([&] { onQueue(); pipeline->uploader()->uploadData(); });
  drain();
  EXPECT_FALSE(pipeline->networkRequestGate()->isNetworkRequestPending());
  onWorker([&] { onQueue(); EXPECT_TRUE(pipeline->uploader()->uploadingBundleIDs().empty()); });
  EXPECT_EQ(settings_->lastFailedUploadTimestamp(), clock_->now());
  EXPECT_EQ(count("queue"), 1) << "the bundle stays for the retry";
  ASSERT_TRUE(pipeline->alarm()->scheduledTimestamp());
  EXPECT_DOUBLE_EQ(*pipeline->alarm()->scheduledTimestamp(), clock_->now() + 15 + 1800) << "on the retry schedule";
}

// A server whose limit lies below the batch (413 for any larger body): the
// refusal shows at warning level, and the batch goes again at once with half
// its bundles until one fits; every bundle arrives once, oldest first.
TEST_F(UploadEndToEndTest, ABatchRefusedAsTooLargeGoesAgainSmallerUntilItFits) {
  writeServedConfig("86400000");
  onWorker([&] { onQueue(); pipeline->configFetcher()->fetchRemoteConfig(); });
  settle();
  ASSERT_EQ(newRequests().size(), 1u);
  constexpr int kBundles = 6;
  for (int i = 0; i < kBundles; ++i) {
    auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
    bundle->setProtocolVersion(1);
    bundle->setPlatform("ios");
    bundle->setAppId(kAppID);
    bundle->setAppVersion(std::string(1000, 'v'));  // about 1 KB a bundle
    const auto end = static_cast<int64_t>(clock_->now() * 1000) + i;
    bundle->setStartTimestamp(end);
    bundle->setEndTimestamp(end);
    auto sent = GWLPBEvent::initWithMessageInfo();
    sent->setName("e" + std::to_string(i));
    sent->setTimestamp(end);
    bundle->setEvents(std::vector<std::shared_ptr<GWLPBEvent>>{sent});
    onWorker([&] { ASSERT_TRUE(pipeline->database()->insertBundle(*bundle, false)); });
  }
  control("/control/limit?bytes=2600");  // two bundles fit, three do not
  reports();
  onWorker([&] { onQueue(); pipeline->uploader()->uploadData(); });
  settle();

  size_t uploads = 0;
  for (const auto& request : newRequests()) uploads += request.rfind("POST /a ", 0) == 0;
  EXPECT_EQ(uploads, 2u + kBundles) << "6 and 3 bundles refused, then one at a time";
  std::vector<int64_t> warnings;
  for (const auto& report : reports()) {
    if (report.code == 23148) warnings.push_back(report.level);
  }
  EXPECT_EQ(warnings, (std::vector<int64_t>{kGWLLevelWarningSampled, kGWLLevelWarningSampled}));
  std::vector<std::string> arrived;
  for (const auto& batch : recordedBatches()) {
    for (const auto& bundle : lengthDelimited(batch, 1)) {
      arrived.push_back(asText(lengthDelimited(lengthDelimited(bundle, 2).at(0), 2).at(0)));
    }
  }
  EXPECT_EQ(arrived, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5"}));
  EXPECT_EQ(count("queue"), 0);
}

// One bundle larger than the server ever takes, queued before the others:
// it is set aside and the bundles behind it arrive; it is tried again alone
// on its retry schedule and, refused alone three times, deleted with a
// data-loss report that names its events.
TEST_F(UploadEndToEndTest, ABundleTooLargeForTheServerNeverHoldsBackTheOthersAndIsDroppedWithAReport) {
  writeServedConfig("86400000");
  onWorker([&] { onQueue(); pipeline->configFetcher()->fetchRemoteConfig(); });
  settle();
  ASSERT_EQ(newRequests().size(), 1u);
  auto queueBundle = [&](const std::string& name, int events, size_t padding) {
    auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
    bundle->setProtocolVersion(1);
    bundle->setPlatform("ios");
    bundle->setAppId(kAppID);
    const auto end = static_cast<int64_t>(clock_->now() * 1000);
    bundle->setStartTimestamp(end);
    bundle->setEndTimestamp(end);
    std::vector<std::shared_ptr<GWLPBEvent>> list;
    for (int i = 0; i < events; ++i) {
      auto sent = GWLPBEvent::initWithMessageInfo();
      sent->setName(name);
      sent->setTimestamp(end);
      auto param = GWLPBEventParam::initWithMessageInfo();
      param->setName("pad");
      param->setStringValue(std::string(padding, 'p'));
      sent->setParams(std::vector{param});
      list.push_back(sent);
    }
    bundle->setEvents(list);
    onWorker([&] { ASSERT_TRUE(pipeline->database()->insertBundle(*bundle, false)); });
  };
  queueBundle("huge", 40, 1000);  // about 40 KB
  for (int i = 0; i < 5; ++i) queueBundle("small" + std::to_string(i), 2, 10);
  control("/control/limit?bytes=20000");
  reports();
  onWorker([&] { onQueue(); pipeline->uploader()->uploadData(); });
  settle();

  auto arrivedNames = [&] {
    std::vector<std::string> names;
    for (const auto& batch : recordedBatches()) {
      for (const auto& bundle : lengthDelimited(batch, 1)) {
        names.push_back(asText(lengthDelimited(lengthDelimited(bundle, 2).at(0), 2).at(0)));
      }
    }
    return names;
  };
  EXPECT_EQ(arrivedNames(), (std::vector<std::string>{"small0", "small1", "small2", "small3", "small4"}))
      << "every bundle behind the oversized one arrived";
  EXPECT_EQ(count("queue"), 1) << "the oversized one waits";

  // Later bundles still go while it waits.
  queueBundle("later", 1, 10);
  onWorker([&] { onQueue(); pipeline->uploader()->uploadData(); });
  settle();
  EXPECT_EQ(arrivedNames().back(), "later");

  // Tried alone on its schedule: 1800 s, then 3600 s after the last refusal;
  // the third refusal gives it up.
  newRequests();
  auto uploadsSince = [&] {
    size_t uploads = 0;
    for (const auto& request : newRequests()) uploads += request.rfind("POST /a ", 0) == 0;
    return uploads;
  };
  std::vector<foundation_test::Report> seen = reports();
  for (double wait : {1800.0, 3600.0}) {
    onWorker([&] { onQueue(); pipeline->uploader()->uploadData(); });
    settle();
    EXPECT_EQ(uploadsSince(), 0u) << "not before its wait is over";
    advance(wait);
    onWorker([&] { onQueue(); pipeline->uploader()->uploadData(); });
    settle();
    EXPECT_GE(uploadsSince(), 1u) << "tried again after " << wait << " s";
    const auto more = reports();
    seen.insert(seen.end(), more.begin(), more.end());
  }
  EXPECT_EQ(count("queue"), 0) << "given up after three refusals";
  std::vector<foundation_test::Report> lost;
  for (const auto& report : seen) {
    if (report.code == 23303) lost.push_back(report);
  }
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, kGWLLevelErrorSampled);
  EXPECT_NE(lost[0].message.find("Data loss"), std::string::npos) << lost[0].message;
  EXPECT_NE(lost[0].message.find("40"), std::string::npos) << "the report names its 40 events: " << lost[0].message;
  const auto names = arrivedNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "huge"), 0);
}

// The refusals are counted with the bundle, not by the engine that heard
// them: refused once at each of three starts, it is dropped at the third.
TEST_F(UploadEndToEndTest, ABundleRefusedAsTooLargeOnceAtEachOfThreeStartsIsDropped) {
  queueBundleTheServiceRefusesAsTooLarge();
  std::vector<foundation_test::Report> seen;
  size_t posts = 0;
  for (double wait : {0.0, 1800.0, 3600.0}) {
    SCOPED_TRACE("the start after " + std::to_string(wait) + " s");
    if (wait > 0) {
      start();
      goOnline(kAppID);
      // At once after the start it still waits out its time set aside.
      onWorker([&] { onQueue(); pipeline->uploader()->uploadData(); });
      settle();
      for (const auto& request : newRequests()) posts += request.rfind("POST /a ", 0) == 0;
      EXPECT_EQ(posts, wait == 1800.0 ? 1u : 2u) << "not sent again before its wait is over";
      advance(wait);
    }
    onWorker([&] { onQueue(); pipeline->uploader()->uploadData(); });
    settle();
    for (const auto& request : newRequests()) posts += request.rfind("POST /a ", 0) == 0;
    const auto more = reports();
    seen.insert(seen.end(), more.begin(), more.end());
  }
  EXPECT_EQ(posts, 3u) << "sent once at each start";
  EXPECT_EQ(count("queue"), 0) << "dropped at the third refusal";
  size_t lost = 0;
  for (const auto& report : seen) lost += report.code == 23303;
  EXPECT_EQ(lost, 1u);
  EXPECT_TRUE(recordedBatches().empty());
}

// A server that takes more again: the bundle set aside goes at its retry,
// alone, and is deleted as any delivered bundle is; nothing is reported lost.
TEST_F(UploadEndToEndTest, ABundleSetAsideAsTooLargeGoesAtItsRetryOnceTheServerTakesIt) {
  queueBundleTheServiceRefusesAsTooLarge();
  onWorker([&] { onQueue(); pipeline->uploader()->uploadData(); });
  settle();
  EXPECT_EQ(count("queue"), 1);
  EXPECT_TRUE(recordedBatches().empty());

  control("/control/reset");
  advance(1800);
  onWorker([&] { onQueue(); pipeline->uploader()->uploadData(); });
  settle();
  EXPECT_EQ(count("queue"), 0) << "delivered at its retry";
  EXPECT_EQ(recordedBatches().size(), 1u);
  for (const auto& report : reports()) EXPECT_NE(report.code, 23303) << report;
}

}  // namespace
}  // namespace measurement_test

// ---------------------------------------------------------------------------
// The kill drill: a child process is killed after its POST went out and
// before its answer could delete the bundles. The batch reached the service;
// the bundles are still queued, so the engine started again on the child's
// database sends them once more, and nothing is lost.

namespace measurement_test {
namespace {

void drillLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

// The child: its data directory, then "posted" once its upload is on the
// wire; its worker queue never handles the answer, and it waits to be killed.
TEST_F(UploadEndToEndTest, DISABLED_KillDrillChild) {
  const char* fdText = std::getenv(kDrillFdVariable);
  const char* portText = std::getenv(kDrillPortVariable);
  if (!fdText || !portText) GTEST_SKIP() << "run by the kill drill only";
  const int fd = std::atoi(fdText);
  drillLine(fd, data_.root());
  onWorker([&] { onQueue(); pipeline->configFetcher()->fetchRemoteConfig(); });
  settle();
  handle(event("drill"));
  // The worker queue stops right behind the upload, so the answer (queued after it) is never handled.
  onWorker([&] {
    onQueue();
    pipeline->scheduler()->workerQueue()->async([] {
      for (;;) ::pause();
    });
    pipeline->uploader()->uploadData();
  });
  ASSERT_TRUE(pipeline->networkRequestGate()->isNetworkRequestPending());
  drillLine(fd, "posted");
  for (;;) ::pause();
}

TEST_F(UploadEndToEndTest, AKilledUploadIsSentOnceMoreAfterRestart) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::setenv(kDrillFdVariable, std::to_string(pipeFds[1]).c_str(), 1);
    ::setenv(kDrillPortVariable, std::to_string(service_->port()).c_str(), 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=UploadEndToEndTest.DISABLED_KillDrillChild",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::vector<std::string> lines;
  std::string pending;
  char buffer[256];
  while (lines.size() < 2) {
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t newline; (newline = pending.find('\n')) != std::string::npos; pending.erase(0, newline + 1)) {
      lines.push_back(pending.substr(0, newline));
    }
  }
  // The service has the batch (and has answered): the child dies before it could delete.
  for (int round = 0; round < 1000 && recordedBatches().empty(); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  // The killed child could not remove its scratch directories.
  const std::string childPrefix = "UploadEndToEndTest.DISABLED_KillDrillChild." + std::to_string(child) + ".";
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().rfind(childPrefix, 0) == 0 && entry.path().string() != lines.at(0)) {
      std::error_code ignored;
      if (lines.empty() || lines[0].rfind(entry.path().string(), 0) != 0) fs::remove_all(entry.path(), ignored);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[1], "posted");
  ASSERT_EQ(recordedBatches().size(), 1u);

  // This test's engine starts again on the child's database.
  pipeline.reset();
  dropEngine();
  const fs::path left =
      fs::path(lines[0]) / "Library" / "Application Support" / kGWLMeasurementDirectoryName / kGWLDatabaseFileName;
  const std::string path = GWLMeasurementDirectoryPath(kGWLDatabaseFileName);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::remove(path + suffix);
    if (fs::exists(left.string() + suffix)) fs::copy_file(left.string() + suffix, path + suffix);
  }
  fs::remove_all(fs::path(lines[0]).parent_path());
  start();
  identity_->setAppIDFromQRX(std::string(kAppID));
  pipeline->realUploads = true;
  pipeline->network()->setReachabilityOverrideForTesting(true);
  ASSERT_EQ(count("queue"), 1) << "the bundle the child sent is still queued";
  onWorker([&] { onQueue(); pipeline->uploader()->uploadData(); });
  settle();

  const auto batches = recordedBatches();
  ASSERT_EQ(batches.size(), 2u) << "sent once more, and only once";
  const auto first = lengthDelimited(batches[0], 1);
  const auto again = lengthDelimited(batches[1], 1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(lengthDelimited(first[0], 2), lengthDelimited(again[0], 2)) << "the same events";
  EXPECT_EQ(count("queue"), 0);
  EXPECT_EQ(count("raw_events"), 0);
}

}  // namespace
}  // namespace measurement_test
