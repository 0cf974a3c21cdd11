// The local collection service as the app's host runs it: it lists each batch
// in its batch log, answers that there are no experiments, and ends when the
// host lets go of it.
//
// The app with --local-collection-service (./run.sh's default), run as the
// program tools/tabulo in an environment without any locale: it starts the
// local collection service, names the file that lists the batches, its first
// batch (first open, session start, screen view) is listed there, nothing on
// the way is an ERROR line, and the service ends with the app, whether the
// app shuts down or is killed. The experiments service answers that the app
// has no experiments. The app runs without the debug argument, as ./run.sh
// starts it, so its first upload comes after the library's first delay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "analytics/wire/GWLPBMeasurementBatch.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/NANO.h"
#include "platform/TestTmp.h"
#include "platform/compression/Gzip.h"
#include "tests/tools/ChildProcess.h"
#include "tests/tools/CollectionServiceProcess.h"
#include "tests/tools/LoopbackHTTP.h"
#include "tools/tabulo/LocalCollectionService.h"

namespace {

namespace fs = std::filesystem;
using LocalServiceClock = std::chrono::steady_clock;

std::string localServiceReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a process other than this one holds the lock the service takes on
// its record directory.
bool recordDirectoryLocked(const fs::path& directory) {
  const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool locked = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0;
  ::close(descriptor);
  return locked;
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
  const auto deadline = LocalServiceClock::now() + std::chrono::duration<double>(seconds);
  while (LocalServiceClock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(LocalCollectionServiceProcessTest, ListsBatchesAnswersExperimentsAndEndsWhenLetGo) {
  tabulo_test::TestTmp root;
  std::string message;
  auto service = tabulo_host::LocalCollectionService::start(tabulo::test::collectionServicePath(),
                                                            root.path() / "service", &message);
  ASSERT_TRUE(service) << message;
  const std::string base = "http://127.0.0.1:" + std::to_string(service->port());
  auto batch = GWLPBMeasurementBatch::initWithMessageInfo();
  auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
  NANOSetInt32(bundle, GWLPBMeasurementBundle::Field::protocol_version, 1);
  NANOSetArray(batch, GWLPBMeasurementBatch::Field::bundles,
               std::vector<NANOValue>(1, std::shared_ptr<NANOMessageBase>(bundle)));
  EXPECT_EQ(tabulo::test::exchange("POST", base + "/a", *batch->protoBuffer()).status, 204);
  EXPECT_EQ(tabulo::test::exchange("POST", base + "/a", *batch->protoBuffer()).status, 204);
  EXPECT_EQ(localServiceReadFile(service->batchLog()),
            "batch-000001.pb: 1 bundle, 0 events:\nbatch-000002.pb: 1 bundle, 0 events:\n");
  EXPECT_TRUE(fs::exists(service->batchDirectory() / "batch-000002.pb"));
  const auto experiments = tabulo::test::exchange("POST", base + "/sdk-exp");
  EXPECT_EQ(experiments.status, 200);
  const auto answer = platform::gunzip(experiments.body, 1024);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->empty()) << "an empty answer: no experiments";

  EXPECT_TRUE(service->stop()) << "ended by closing its input, not killed";
  EXPECT_EQ(tabulo::test::exchange("POST", base + "/a", *batch->protoBuffer()).status, -1);
}

TEST(LocalCollectionServiceProcessTest, AServiceThatCannotStartIsReported) {
  tabulo_test::TestTmp root;
  for (const std::string& program : {(root.path() / "missing").string(), std::string("/bin/true")}) {
    std::string message;
    EXPECT_FALSE(tabulo_host::LocalCollectionService::start(program, root.path() / "service", &message)) << program;
    EXPECT_NE(message.find(program), std::string::npos) << message;
  }
}

class LocalCollectionServiceTest : public ::testing::Test {
 protected:
  // Starts the app on the test's data directory, without LANG or any other
  // locale variable, and reads its output up to the page's address.
  std::unique_ptr<tabulo::test::ChildProcess> startApp() {
    tabulo::test::ChildProcess::Options options;
    options.arguments = {TABULO_BINARY_DIR "/tools/tabulo", "--data-dir", data().string(),
                         "--local-collection-service"};
    options.removedVariables = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "TABULO_DATA_DIR"};
    options.log = root_.path() / "app.log";
    auto app = std::make_unique<tabulo::test::ChildProcess>(options);
    output_.clear();
    const auto deadline = LocalServiceClock::now() + std::chrono::seconds(30);
    while (output_.find("Open Tabulo at") == std::string::npos && LocalServiceClock::now() < deadline) {
      if (!app->readSome(output_, 500) && app->closed()) break;
    }
    return app;
  }
  fs::path data() const { return root_.path() / "data"; }
  fs::path serviceDirectory() const { return data() / tabulo_host::kLocalCollectionServiceDirectory; }
  fs::path batchLog() const { return serviceDirectory() / tabulo_host::kLocalCollectionServiceBatchLog; }
  fs::path batches() const { return serviceDirectory() / tabulo_host::kLocalCollectionServiceBatches; }
  // The app's standard output and error so far.
  std::string everything() const { return output_ + localServiceReadFile(root_.path() / "app.log"); }

  tabulo_test::TestTmp root_;
  std::string output_;
};

TEST_F(LocalCollectionServiceTest, TheFirstBatchIsListedInTheNamedFileAndTheServiceEndsWithTheApp) {
  auto app = startApp();
  ASSERT_NE(output_.find("Open Tabulo at"), std::string::npos) << everything();
  EXPECT_NE(output_.find("Analytics services: http://127.0.0.1:"), std::string::npos) << output_;
  EXPECT_NE(output_.find("one line per batch received in " + batchLog().string() + "\n"), std::string::npos)
      << output_;
  EXPECT_TRUE(recordDirectoryLocked(batches())) << "the service runs";

  // The first batch, about 15 seconds after the first event (the first
  // upload's delay, without the debug argument): first open, session start
  // and the document list's screen view.
  std::string listed;
  ASSERT_TRUE(waitUntil(
      [&] {
        listed = localServiceReadFile(batchLog());
        return listed.find('\n') != std::string::npos;
      },
      60))
      << everything();
  const std::string line = listed.substr(0, listed.find('\n'));
  EXPECT_TRUE(line.starts_with("batch-000001.pb: ")) << line;
  for (const char* event : {" _f", " _s", " _vs"}) {
    EXPECT_NE((line + " ").find(std::string(event) + " "), std::string::npos) << event << " in " << line;
  }
  EXPECT_TRUE(fs::exists(batches() / "batch-000001.pb"));
  // The experiments fetch is answered too: no experiments ("No pending
  // snapshots to notify the clients"), where a refused one is an ERROR.
  EXPECT_TRUE(waitUntil(
      [&] {
        (void)app->readSome(output_, 0);
        const std::string text = everything();
        return text.find("I-ACS800020") != std::string::npos || text.find("ERROR") != std::string::npos;
      },
      30))
      << everything();

  ASSERT_EQ(app->end(SIGTERM, 30, output_), 0) << everything();
  EXPECT_FALSE(recordDirectoryLocked(batches())) << "the service ended with the app";
  EXPECT_EQ(everything().find("ERROR"), std::string::npos) << everything();

  // Killed, the app leaves no service behind either.
  app = startApp();
  ASSERT_NE(output_.find("Open Tabulo at"), std::string::npos) << everything();
  ASSERT_TRUE(recordDirectoryLocked(batches()));
  ASSERT_NE(app->end(SIGKILL, 30, output_), -1);
  EXPECT_TRUE(waitUntil([&] { return !recordDirectoryLocked(batches()); }, 10)) << "the service outlived the app";
}

}  // namespace
