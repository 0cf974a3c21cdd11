// The settings drills: the driver (crash_drill_driver, the app's host) is
// killed with SIGKILL right after a person's choice or a first start, then
// started again on the same data directory, and what it did after the
// restart is read from the settings files, the app's preferences and every
// batch the collection service recorded:
//   - a reset killed at any moment after its call returned is finished or
//     done again at the next start: the app instance ID after the restart is
//     the one the reset chose, and no event logged after the reset leaves
//     under the old one;
//   - a first start killed early counts as one installation: every event,
//     before and after the kill, leaves under one app instance ID;
//   - collection switched off while thousands of events still wait to be
//     written, killed right after the call returned, stays off: the state is
//     in the app's preferences, and the next run writes and sends nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "analytics/wire/GWLPBMeasurementBatch.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "e2e/crash_drill/DrillProtocol.h"
#include "e2e/crash_drill/DriverProcess.h"
#include "platform/TestTmp.h"
#include "platform/storage/PropertyList.h"
#include "tests/tools/AppServiceFiles.h"
#include "tests/tools/ChildProcess.h"
#include "tests/tools/CollectionServiceProcess.h"

namespace crash_drill {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kServiceFile = TABULO_BINARY_DIR "/tools/HalcyraService-Info.plist";

// One run of the driver: its app instance ID, the reset it made and the
// numbers it wrote, as it reported them.
class DriverRun : public DriverProcess {
 public:
  DriverRun(const std::vector<std::string>& arguments, const fs::path& log, const std::string& killPoint = "")
      : DriverProcess(arguments, killPoint, log) {}
  ~DriverRun() override = default;
  bool ready = false, done = false, collectionOff = false, consentDenied = false;
  std::optional<std::string> id;                              // "id ID"
  std::optional<std::pair<std::string, int64_t>> reset;       // "reset NEW MILLIS"
  std::optional<std::string> firstReset;                      // "first-reset ID"
  std::set<int64_t> numbers;

 private:
  void takeLine(const std::string& line) override {
    const auto word = [&](const char* report) { return line.rfind(std::string(report) + " ", 0) == 0; };
    if (line == "ready") {
      ready = true;
    } else if (line == "done") {
      done = true;
    } else if (line == kCollectionOffReport) {
      collectionOff = true;
    } else if (line == std::string(kConsentReport) + " " + kConsentDenied) {
      consentDenied = true;
    } else if (word(kIDReport)) {
      id = line.substr(std::string(kIDReport).size() + 1);
    } else if (word(kFirstResetReport)) {
      firstReset = line.substr(std::string(kFirstResetReport).size() + 1);
    } else if (word(kResetReport)) {
      const std::string rest = line.substr(std::string(kResetReport).size() + 1);
      reset = {rest.substr(0, rest.find(' ')), std::atoll(rest.c_str() + rest.find(' ') + 1)};
    } else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      numbers.insert(std::stoll(line));
    }
  }
};

// A bundle the service recorded, as these drills read it.
struct Sent {
  std::string appInstanceID;
  std::vector<std::string> names;
  int64_t latestEventMillis = 0;
  std::set<int64_t> numbers;
  bool done = false;
};

// The drill's events in the measurement database of a data directory no
// process has open (a log left behind is recovered first, as the library would).
int64_t storedDrillEvents(const fs::path& dataDirectory) {
  const fs::path database = dataDirectory / "Library" / "Application Support" / kGWLMeasurementDirectoryName /
                            kGWLDatabaseFileName;
  sqlite3* handle = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const std::string query = std::string("SELECT count(*) FROM raw_events WHERE name = '") + kEventName + "'";
    if (sqlite3_prepare_v2(handle, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return count;
}

std::vector<Sent> recorded(const fs::path& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == ".pb") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Sent> sent;
  for (const auto& file : files) {
    const std::string bytes = platform::testing::readFile(file.string());
    auto batch = GWLPBMeasurementBatch::initWithBuffer(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(batch) << file;
    if (!batch) continue;
    for (const auto& bundle : batch->bundles()) {
      Sent entry;
      entry.appInstanceID = bundle->appInstanceId().value_or("(none)");
      for (const auto& event : bundle->events()) {
        const std::string name = event->name().value_or("");
        entry.names.push_back(name);
        entry.latestEventMillis = std::max(entry.latestEventMillis, event->timestamp());
        entry.done = entry.done || name == kDoneEventName;
        for (const auto& param : event->params()) {
          if (name == kEventName && param->name().value_or("") == kNumberParameter) entry.numbers.insert(param->intValue());
        }
      }
      sent.push_back(std::move(entry));
    }
  }
  return sent;
}

class SettingsDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* directory : {"config", "record"}) fs::create_directories(root_.path() / directory);
    ASSERT_FALSE(tabulo::test::serveEmptyConfiguration(kServiceFile, root_.path() / "config").empty());
    service_ = std::make_unique<tabulo::test::CollectionServiceProcess>(
        std::vector<std::string>{"--record", (root_.path() / "record").string(), "--config-dir",
                                 (root_.path() / "config").string(), "--max-seconds", "1800"});
    ASSERT_GT(service_->port(), 0);
  }
  void TearDown() override {
    if (!HasFailure()) return;
    const std::string output = platform::testing::readFile(log().string());
    std::fprintf(stderr, "the drivers' output:\n%s\n", output.substr(output.size() > 8000 ? output.size() - 8000 : 0).c_str());
  }

  fs::path log() const { return root_.path() / "drivers.log"; }
  // Each case on a data directory of its own: a new installation.
  fs::path data(const std::string& name) const { return root_.path() / ("app-" + name); }
  std::vector<std::string> arguments(const std::string& name, int64_t first) const {
    return {"--data-dir",        data(name).string(), "--service", "http://127.0.0.1:" + std::to_string(service_->port()),
            "--first",           std::to_string(first)};
  }
  // A driver that must die by the kill it was asked for.
  void runUntilKilled(DriverRun& run, const std::string& what) {
    ASSERT_TRUE(run.started());
    run.readUntil([] { return false; }, 60);
    const int status = run.end(0, 30);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << ": status " << status;
  }
  // The clean run: it reports its ID, logs its event, and ends once the
  // service has that event. Answers the ID.
  std::string finalRun(const std::string& name, int64_t first) {
    auto args = arguments(name, first);
    args.push_back("--final");
    args.push_back("--report-id");
    DriverRun run(args, log());
    EXPECT_TRUE(run.readUntil([&] { return run.done; }, 60)) << name << ": the clean run did not log its event";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    auto arrived = [&] {
      for (const auto& sent : recorded(record())) {
        if (sent.done && sent.appInstanceID == run.id.value_or("?")) return true;
      }
      return false;
    };
    while (!arrived() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(arrived()) << name << ": the clean run's event never arrived";
    const int status = run.end(SIGTERM, 30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": the clean run's shutdown " << status;
    return run.id.value_or("");
  }
  fs::path record() const { return root_.path() / "record"; }

  tabulo_test::TestTmp root_;
  std::unique_ptr<tabulo::test::CollectionServiceProcess> service_;
};

// Killed at once, or 50, 300 and 500 ms after the reset call returned: the
// reset is finished, or the next start does it again, under the chosen ID.
TEST_F(SettingsDrill, AResetKilledAtAnyMomentIsFinishedOrRedoneUnderItsNewID) {
  int64_t first = 1;
  for (int delay : {0, 50, 300, 500}) {
    SCOPED_TRACE("killed " + std::to_string(delay) + " ms after the reset");
    const std::string name = "reset-" + std::to_string(delay);
    auto args = arguments(name, first);
    args.push_back("--reset-then-die");
    args.push_back(std::to_string(delay));
    DriverRun run(args, log());
    ASSERT_NO_FATAL_FAILURE(runUntilKilled(run, name));
    ASSERT_TRUE(run.id && run.reset) << "the driver reported no reset";
    const std::string oldID = *run.id;
    const std::string newID = run.reset->first;
    const int64_t resetMillis = run.reset->second;
    ASSERT_NE(oldID, newID);

    const std::string after = finalRun(name, first + 1000);
    EXPECT_EQ(after, newID) << "the ID after the restart is the one the reset chose";
    for (const auto& sent : recorded(record())) {
      if (sent.appInstanceID != oldID) continue;
      EXPECT_FALSE(sent.done) << "the clean run's event left under the old ID";
      EXPECT_LT(sent.latestEventMillis, resetMillis) << "an event logged after the reset left under the old ID";
    }
    first += 1000000;
  }
}

// A first start killed right after its first open was committed, and 0.3 s
// and 0.8 s in: one installation, one ID, for the events of the first run
// and of the next.
TEST_F(SettingsDrill, AFirstStartKilledEarlyKeepsOneAppInstanceID) {
  struct Kill {
    std::string point;  // the driver's own kill point; empty: the test kills it
    int milliseconds;   // when the test kills it
  };
  for (const Kill& kill : {Kill{std::string(kFirstOpenTimePoint) + ":1", 0}, Kill{"", 300}, Kill{"", 800}}) {
    const std::string name = kill.point.empty() ? "first-" + std::to_string(kill.milliseconds) : "first-open";
    SCOPED_TRACE(name);
    const size_t caseStart = recorded(record()).size();
    DriverRun run(arguments(name, 1), log(), kill.point);
    ASSERT_TRUE(run.started());
    if (kill.point.empty()) {
      run.readUntil([] { return false; }, static_cast<double>(kill.milliseconds) / 1000);
      const int status = run.end(SIGKILL, 30);
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    } else {
      ASSERT_NO_FATAL_FAILURE(runUntilKilled(run, name));
    }

    const std::string id = finalRun(name, 1000);
    ASSERT_FALSE(id.empty());
    // This installation's bundles: those recorded since the case began.
    std::set<std::string> ids;
    bool firstOpen = false;
    const auto sent = recorded(record());
    for (size_t i = caseStart; i < sent.size(); ++i) {
      ids.insert(sent[i].appInstanceID);
      for (const auto& eventName : sent[i].names) firstOpen = firstOpen || eventName == "_f";
    }
    EXPECT_TRUE(firstOpen) << "the first open arrived";
    EXPECT_EQ(ids, std::set<std::string>{id}) << "every event of the installation under one app instance ID";
  }
}

// The stored collection switch, as the app's preferences file holds it
// (0 when absent).
int64_t storedEnabledState(const fs::path& data) {
  const fs::path preferences = data / "Library" / "Preferences";
  if (!fs::exists(preferences)) return 0;
  for (const auto& entry : fs::directory_iterator(preferences)) {
    if (entry.path().extension() != ".plist") continue;
    auto content = platform::PropertyList::readFile(entry.path().string());
    const platform::Object* state = content ? content->find(kGWLPersistedConfigMeasurementEnabledStateKey) : nullptr;
    if (state) return state->integerValueOrZero();
  }
  return 0;
}

// Collection switched off behind a burst of 3,000 events still on their
// way, killed at once and 50 ms after the call: off after the restart.
TEST_F(SettingsDrill, CollectionSwitchedOffStaysOffAfterAKill) {
  int64_t first = 1;
  for (int delay : {0, 50}) {
    SCOPED_TRACE("killed " + std::to_string(delay) + " ms after the switch");
    const std::string name = "off-" + std::to_string(delay);
    auto args = arguments(name, first);
    args.push_back("--collection-off-then-die");
    args.push_back(std::to_string(delay));
    DriverRun run(args, log());
    ASSERT_NO_FATAL_FAILURE(runUntilKilled(run, name));
    ASSERT_TRUE(run.collectionOff) << "the driver never switched collection off";
    EXPECT_EQ(storedEnabledState(data(name)), 2) << "the switch is on disk when the call returns";

    // The next run logs for four seconds (uploads follow a second after an
    // event): nothing of it is written, so nothing of it arrives.
    const int64_t next = first + 500000;
    DriverRun logging(arguments(name, next), log());
    ASSERT_TRUE(logging.started());
    logging.readUntil([] { return false; }, 4);
    (void)logging.end(SIGKILL, 30);
    EXPECT_TRUE(logging.numbers.empty()) << logging.numbers.size() << " events written with collection off";
    for (const auto& sent : recorded(record())) {
      for (int64_t n : sent.numbers) EXPECT_LT(n, next) << "an event of the run after the switch arrived";
    }
    EXPECT_EQ(storedEnabledState(data(name)), 2);
    first += 1000000;
  }
}

// A person's choice: the driver's option for it, and what must hold after
// the restart.
enum class Choice { collectionOff, consentDenied, reset };

struct ChoiceCase {
  const char* name;
  Choice choice;
  int killMilliseconds;
};

class ChoiceDrill : public SettingsDrill {
 protected:
  // Runs the driver that makes `c.choice` (with `extra` arguments) and is
  // killed, then checks that the choice holds after the restart.
  void choiceHoldsAfterTheKill(const ChoiceCase& c, const std::vector<std::string>& extra, int64_t first) {
    SCOPED_TRACE(c.name);
    auto args = arguments(c.name, first);
    args.push_back(c.choice == Choice::collectionOff   ? "--collection-off-then-die"
                   : c.choice == Choice::consentDenied ? "--deny-consent-then-die"
                                                       : "--reset-then-die");
    args.push_back(std::to_string(c.killMilliseconds));
    args.insert(args.end(), extra.begin(), extra.end());
    const size_t caseStart = recorded(record()).size();
    DriverRun run(args, log());
    ASSERT_NO_FATAL_FAILURE(runUntilKilled(run, c.name));

    switch (c.choice) {
      case Choice::collectionOff: {
        ASSERT_TRUE(run.collectionOff) << "the driver never switched collection off";
        EXPECT_EQ(storedEnabledState(data(c.name)), 2) << "the switch reached the disk once space returned";
        const int64_t next = first + 500000;
        DriverRun logging(arguments(c.name, next), log());
        ASSERT_TRUE(logging.started());
        logging.readUntil([] { return false; }, 4);
        (void)logging.end(SIGKILL, 30);
        EXPECT_TRUE(logging.numbers.empty()) << logging.numbers.size() << " events written with collection off";
        break;
      }
      case Choice::consentDenied: {
        ASSERT_TRUE(run.consentDenied) << "the driver never denied consent";
        DriverRun final(finalArguments(c.name, first + 1000), log());
        ASSERT_TRUE(final.readUntil([&] { return final.done; }, 60)) << "the clean run did not log its event";
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        std::optional<Sent> done;
        while (!done && Clock::now() < deadline) {
          const auto sent = recorded(record());
          for (size_t i = caseStart; i < sent.size(); ++i) {
            if (sent[i].done) done = sent[i];
          }
          if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        (void)final.end(SIGTERM, 30);
        ASSERT_TRUE(done) << "the clean run's event never arrived";
        EXPECT_EQ(done->appInstanceID, "(none)") << "analytics storage is still denied after the restart";
        break;
      }
      case Choice::reset: {
        ASSERT_TRUE(run.id && run.reset) << "the driver reported no reset";
        const std::string oldID = *run.id;
        ASSERT_NE(oldID, run.reset->first);
        EXPECT_EQ(finalRun(c.name, first + 1000), run.reset->first) << "the ID the reset chose";
        // This case's bundles: an earlier clean run's event left under the old ID by right.
        const auto sent = recorded(record());
        for (size_t i = caseStart; i < sent.size(); ++i) {
          if (sent[i].appInstanceID != oldID) continue;
          EXPECT_FALSE(sent[i].done) << "the clean run's event left under the old ID";
          EXPECT_LT(sent[i].latestEventMillis, run.reset->second) << "an event logged after the reset left under the old ID";
        }
        break;
      }
    }
  }
  std::vector<std::string> finalArguments(const std::string& name, int64_t first) const {
    auto args = arguments(name, first);
    args.push_back("--final");
    return args;
  }
};

// The disk full as the choice is made, space freed a second later, the
// process killed three seconds after the call: the failed writes were tried
// again once space returned, and the choice holds after the restart.
TEST_F(ChoiceDrill, AChoiceMadeOnAFullDiskHoldsOnceSpaceReturns) {
  int64_t first = 1;
  for (const ChoiceCase& c : {ChoiceCase{"full-off", Choice::collectionOff, 3000},
                              ChoiceCase{"full-deny", Choice::consentDenied, 3000},
                              ChoiceCase{"full-reset", Choice::reset, 3000}}) {
    ASSERT_NO_FATAL_FAILURE(choiceHoldsAfterTheKill(c, {"--disk-full-ms", "1000"}, first));
    first += 1000000;
  }
}

// The disk full from before a reset until after the kill half a second
// later: neither the reset's mark nor its new ID reached the disk, but the
// wipe reached the database. Space is back for the restart: the reset is
// done again under the ID it chose, and nothing stored after it, nor the
// next run's event, leaves under the old ID.
TEST_F(ChoiceDrill, AResetKilledBeforeSpaceReturnsIsRedoneUnderItsNewID) {
  ASSERT_NO_FATAL_FAILURE(
      choiceHoldsAfterTheKill(ChoiceCase{"full-reset-killed", Choice::reset, 500}, {"--disk-full-ms", "5000"}, 1));
}

// The library's own suite cut in half before the start: it is set aside and
// started afresh, so a consent denial and a reset killed right after the
// call are written and hold after the restart.
TEST_F(ChoiceDrill, ADamagedLibrarySuiteIsSetAsideAndChoicesAreWrittenAgain) {
  int64_t first = 1;
  for (const ChoiceCase& c : {ChoiceCase{"cut-deny", Choice::consentDenied, 0},
                              ChoiceCase{"cut-reset", Choice::reset, 20}}) {
    SCOPED_TRACE(c.name);
    // A first run makes the installation and its suite.
    (void)finalRun(c.name, first + 900);
    const fs::path suite = data(c.name) / "Library" / "Preferences" / "GWLAnalyticsSuiteName.plist";
    std::string bytes = fs::exists(suite) ? platform::testing::readFile(suite.string()) : std::string();
    if (bytes.size() < 16) bytes = "bplist00" + std::string(40, '\x01');
    {
      std::ofstream cut(suite, std::ios::binary | std::ios::trunc);
      cut << bytes.substr(0, bytes.size() / 2);
    }
    ASSERT_NO_FATAL_FAILURE(choiceHoldsAfterTheKill(c, {}, first));
    bool setAside = false;
    for (const auto& entry : fs::directory_iterator(suite.parent_path())) {
      setAside = setAside || entry.path().filename().string().rfind("GWLAnalyticsSuiteName.plist.corrupt-", 0) == 0;
    }
    EXPECT_TRUE(setAside) << "the damaged suite is kept beside itself";
    first += 1000000;
  }
}

// Resets on a full disk, killed and started again. The killed run reaches
// no collection service (nothing it holds leaves before the kill); the run
// after it, with space back and the service, logs its event and ends once
// that has arrived. What must hold: the app instance ID after the restart is
// the one the reset chose, nothing of this installation arrives under the
// old one, none of the events logged before the reset arrives, and every
// event logged after it that was written does.
class ResetDrill : public SettingsDrill {
 protected:
  struct Outcome {
    std::string oldID, newID;
    std::optional<Sent> done;         // the bundle of the clean run's event
    std::vector<Sent> sent;           // every bundle of this installation
  };
  // `extra`: the driver's options for the killed run, after --reset-then-die.
  Outcome resetKilledThenRestarted(const std::string& name, int64_t first, int killMilliseconds,
                                   const std::vector<std::string>& extra) {
    Outcome outcome;
    const size_t caseStart = recorded(record()).size();
    std::vector<std::string> args = {"--data-dir", data(name).string(), "--service", kUnreachableService,
                                     "--first",    std::to_string(first), "--reset-then-die",
                                     std::to_string(killMilliseconds)};
    args.insert(args.end(), extra.begin(), extra.end());
    DriverRun run(args, log());
    runUntilKilled(run, name);
    if (HasFatalFailure()) return outcome;
    EXPECT_TRUE(run.id && run.reset) << name << ": the driver reported no reset";
    if (!run.id || !run.reset) return outcome;
    outcome.oldID = *run.id;
    outcome.newID = run.reset->first;
    EXPECT_NE(outcome.oldID, outcome.newID);

    auto finalArgs = arguments(name, first + 900000);
    finalArgs.push_back("--final");
    DriverRun final(finalArgs, log());
    EXPECT_TRUE(final.readUntil([&] { return final.done; }, 60)) << name << ": the clean run did not log its event";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!outcome.done && Clock::now() < deadline) {
      const auto sent = recorded(record());
      outcome.sent.assign(sent.begin() + static_cast<std::ptrdiff_t>(caseStart), sent.end());
      for (const auto& bundle : outcome.sent) {
        if (bundle.done) outcome.done = bundle;
      }
      if (!outcome.done) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // What the clean run still had to send goes with its event's batch or soon after.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto sent = recorded(record());
    outcome.sent.assign(sent.begin() + static_cast<std::ptrdiff_t>(caseStart), sent.end());
    const int status = final.end(SIGTERM, 30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": the clean run's shutdown " << status;
    EXPECT_TRUE(outcome.done) << name << ": the clean run's event never arrived";
    return outcome;
  }
  // The checks every case shares; `after` are the numbers logged after the
  // reset that must arrive.
  void resetHeld(const Outcome& outcome, int64_t first, const std::set<int64_t>& after) {
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.done->appInstanceID, outcome.newID) << "the clean run's event under the reset's ID";
    std::set<int64_t> arrived;
    for (const auto& bundle : outcome.sent) {
      EXPECT_NE(bundle.appInstanceID, outcome.oldID) << "a bundle of this installation left under the old ID";
      for (int64_t n : bundle.numbers) {
        EXPECT_FALSE(n >= first && n < first + kEventsBeforeReset) << "event " << n << " of before the reset arrived";
        if (after.contains(n)) {
          arrived.insert(n);
          EXPECT_EQ(bundle.appInstanceID, outcome.newID);
        }
      }
    }
    EXPECT_EQ(arrived.size(), after.size()) << "events logged after the reset that never arrived";
  }

  // The numbers of the `count` events logged after the reset of a run from `first`.
  static std::set<int64_t> loggedAfterTheReset(int64_t first, int64_t count) {
    std::set<int64_t> after;
    for (int64_t n = first + kEventsBeforeReset; n < first + kEventsBeforeReset + count; ++n) after.insert(n);
    return after;
  }

  static constexpr const char* kUnreachableService = "http://127.0.0.1:9";
};

// The kill swept across the reset: 0 to 50 ms after the call returned, on a
// disk full (settings and database alike) until well after the kill.
TEST_F(ResetDrill, AResetOnAFullDiskKilledAtAnyMomentHoldsItsNewID) {
  constexpr int kPoints = 21;
  for (int point = 0; point < kPoints; ++point) {
    const int delay = point * 50 / (kPoints - 1);
    SCOPED_TRACE("killed " + std::to_string(delay) + " ms after the reset");
    const int64_t first = 1 + point * 1000000;
    const auto outcome =
        resetKilledThenRestarted("sweep-" + std::to_string(point), first, delay, {"--disk-full-ms", "5000"});
    ASSERT_NO_FATAL_FAILURE(resetHeld(outcome, first, {}));
  }
}

// The reset's new database could not be made (the disk full to the last
// byte); space returns a second later and events follow, written before the
// kill: they were stored in the database made again at their write, and
// arrive after the restart.
TEST_F(ResetDrill, ADatabaseThatCouldNotBeMadeIsMadeAgainOnceSpaceReturns) {
  constexpr int64_t kAfter = 50;
  const int64_t first = 1;
  const auto outcome = resetKilledThenRestarted("database-again", first, 0,
                                                {"--disk-full-ms", "1000", "--events-after-reset",
                                                 std::to_string(kAfter)});
  ASSERT_NO_FATAL_FAILURE(resetHeld(outcome, first, loggedAfterTheReset(first, kAfter)));
}

// Only the settings writes fail around the reset (the database keeps
// working); they reach the disk once space returns, and 100 events follow
// before the kill: the next start keeps them, the reset being finished.
TEST_F(ResetDrill, SettingsWrittenLateNeverRedoAFinishedReset) {
  constexpr int64_t kAfter = 100;
  const int64_t first = 1;
  const auto outcome = resetKilledThenRestarted("settings-late", first, 0,
                                                {"--settings-full-ms", "1000", "--events-after-reset",
                                                 std::to_string(kAfter)});
  ASSERT_NO_FATAL_FAILURE(resetHeld(outcome, first, loggedAfterTheReset(first, kAfter)));
}

// The file made in advance for the reset's record is gone (a cleaner, a
// restored backup) and no inode is free from before the reset until well
// after the kill: no file can be created, no settings file or suite written,
// no database made. The record is made from the settings file, which the
// reset wipes anyway. Killed at once, 50 ms and a second after the call
// returned: the next start finishes the reset under its new ID, and none of
// the events logged before it is sent.
TEST_F(ResetDrill, ASpareMissingWithNoInodeFreeStillRecordsTheReset) {
  int point = 0;
  for (int delay : {0, 50, 1000}) {
    SCOPED_TRACE("killed " + std::to_string(delay) + " ms after the reset");
    const int64_t first = 1 + point++ * 1000000;
    const auto outcome =
        resetKilledThenRestarted("no-inode-" + std::to_string(delay), first, delay, {"--no-inode-ms", "5000"});
    ASSERT_NO_FATAL_FAILURE(resetHeld(outcome, first, {}));
  }
}

// The reset's wipe cannot delete the old database's files for 1.5 s (a
// directory lies where its journal would), with the collection service
// reachable. The 20 events logged right after the reset wait for the wipe,
// which is tried again each second, and arrive under the reset's ID in the
// same process; 10 more logged just before the kill arrive under it after
// the restart: the next start does not wipe them. Nothing logged after the
// reset leaves under the old ID, and nothing logged before it under the new.
TEST_F(ResetDrill, AWipeThatFailsOnceIsFinishedInTheSameProcessAndKeepsWhatCameAfter) {
  constexpr int64_t kAfter = 20, kBeforeKill = 10;
  const int64_t first = 1;
  const std::string name = "wipe-once";
  const size_t caseStart = recorded(record()).size();
  auto args = arguments(name, first);
  for (const char* extra : {"--reset-then-die", "4000", "--wipe-blocked-ms", "1500", "--events-after-reset",
                                   "20", "--events-before-kill", "10"}) {
    args.push_back(extra);
  }
  DriverRun run(args, log());
  ASSERT_NO_FATAL_FAILURE(runUntilKilled(run, name));
  ASSERT_TRUE(run.id && run.reset) << "the driver reported no reset";
  const std::string oldID = *run.id, newID = run.reset->first;
  ASSERT_NE(oldID, newID);
  const int64_t afterFrom = first + kEventsBeforeReset, killFrom = afterFrom + kAfter;
  for (int64_t n = afterFrom; n < killFrom + kBeforeKill; ++n) {
    EXPECT_TRUE(run.numbers.contains(n)) << "event " << n << " was not written before the kill";
  }
  // What arrived before the kill.
  std::map<int64_t, std::string> arrived;
  auto collect = [&] {
    const auto sent = recorded(record());
    for (size_t i = caseStart; i < sent.size(); ++i) {
      for (int64_t n : sent[i].numbers) arrived[n] = sent[i].appInstanceID;
    }
  };
  collect();
  for (int64_t n = afterFrom; n < killFrom; ++n) {
    EXPECT_EQ(arrived.count(n) ? arrived[n] : "(never)", newID) << "event " << n << " in the same process";
  }

  EXPECT_EQ(finalRun(name, first + 900000), newID);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  collect();
  for (int64_t n = killFrom; n < killFrom + kBeforeKill; ++n) {
    EXPECT_EQ(arrived.count(n) ? arrived[n] : "(never)", newID) << "event " << n << " after the restart";
  }
  for (const auto& [n, id] : arrived) {
    if (n >= afterFrom && n < killFrom + kBeforeKill) {
      EXPECT_NE(id, oldID) << "event " << n << " under the old ID";
    }
    if (n >= first && n < afterFrom) {
      EXPECT_NE(id, newID) << "event " << n << " of before the reset under the new ID";
    }
  }
}

// Two resets asked for one after the other while GWLAnalyticsQueue is held
// (A, then events, then B; each call returned), and the process killed
// between the engine's blocks for the two (A's has run, B's has not; the
// events between were written meanwhile). After the restart the newer reset
// holds: the ID is B's, and nothing logged before B (before A or between the
// two) is ever sent, under any ID.
TEST_F(ResetDrill, TwoQueuedResetsKilledBetweenTheirBlocksHoldTheNewer) {
  const int64_t first = 1;
  const std::string name = "two-resets";
  const size_t caseStart = recorded(record()).size();
  DriverRun run({"--data-dir", data(name).string(), "--service", kUnreachableService, "--first",
                 std::to_string(first), "--two-resets-then-die"},
                log());
  ASSERT_NO_FATAL_FAILURE(runUntilKilled(run, name));
  ASSERT_TRUE(run.id && run.firstReset && run.reset) << "the driver reported no resets";
  const std::string oldID = *run.id, idA = *run.firstReset, idB = run.reset->first;
  ASSERT_NE(oldID, idA);
  ASSERT_NE(idA, idB);
  const int64_t between = first + kEventsBeforeReset;
  // The listeners hear of them only after B's block: the database tells.
  EXPECT_EQ(storedDrillEvents(data(name)), kEventsBeforeReset + kEventsBetweenResets)
      << "the events between the resets were written (into the old data) before the kill";

  EXPECT_EQ(finalRun(name, first + 900000), idB) << "the newer reset's ID";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto sent = recorded(record());
  bool done = false;
  for (size_t i = caseStart; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].appInstanceID, idB) << "a bundle of this installation under another ID than B's";
    done = done || sent[i].done;
    for (int64_t n : sent[i].numbers) {
      EXPECT_FALSE(n >= first && n < between + kEventsBetweenResets) << "event " << n << " of before B arrived";
    }
  }
  EXPECT_TRUE(done) << "the clean run's event never arrived";
}

}  // namespace
}  // namespace crash_drill
