// The app's event call to a committed raw event, with the library composed
// and started as the app's host starts it (TabuloHost: the library's load
// call, the core framework's configure call, did-finish-launching and
// did-become-active), every event logged through the public class
// CVNAnalytics; against bare SQLite inserting the very rows the engine
// stored, one transaction each, with a prepared statement, into a table made
// with the engine's own table definition (its indexes included) in a file of
// the same journal mode and synchronous setting, in the same process.
//
// - BM_BurstThroughThePublicClass: 10,000 events with five string parameters
//   logged in a burst from one thread, timed until the last is committed.
//   Marks put in line behind the 1,000th, the 9,000th and the last event
//   (through GWLAnalyticsQueue to the worker queue, as the events go) take
//   the time their event was committed. Counters: the time of the burst's
//   first and last thousand commits, and their ratio; the threads' CPU time
//   and sleeps per event, as BM_OneEventAtATime gives them.
// - BM_OneEventAtATime: an event logged, then waited for until committed (a
//   log-event listener hears of each event after its transaction).
// - BM_BareSQLiteInsertOfTheSameRows: the floor.
// - BM_BareSQLiteEventTransactions: the same rows, each in the transaction an
//   event is stored in: the day's counters updated in the app metadata row,
//   then the row inserted (two tables, so two pages written per commit). This
//   is the least SQLite work an event's write can cost, and shows how much of
//   the gap to the floor is the engine's own.
// - BM_EventTransactionsThroughTwoHandOffsOneAtATime: the transaction above,
//   one event at a time, handed through two serial queues and waited for, with
//   no engine work.
// - BM_EventTransactionsThroughThreeHandOffsOneAtATime: the same through the
//   three hand-offs an event and its listener take (onto GWLAnalyticsQueue,
//   onto the worker queue, back onto GWLAnalyticsQueue for the listener), on
//   the platform's queues: the floor of BM_OneEventAtATime.
// - BM_BurstAgainstTheBareRows: the burst and the bare rows taking turns
//   within each iteration, so that their ratio is taken on the same moments
//   of the machine; the store's checkpoint in the background, if the burst
//   left one under way, is waited for untimed before the bare rows. Without
//   a log-event listener (listener:0), then with one (listener:1).
// - BM_OneEventAtATimeAgainstItsFloor: the two above taking turns within each
//   iteration, 200 events each, so that their ratio is taken on the same
//   moments of the machine; the store's checkpoint in the background is
//   waited for between them as in the burst's comparison.
// - BM_BurstOf100000Events: 100,000 events in a burst, with the most events
//   waiting at once (against the entry class's bound) and the peak resident
//   memory over the burst and after its drain as counters.
// - BM_BurstOf100000EventsPastTheDailyLimit: the same burst crossing the
//   day's limit of public events, with its longest call and what was lost.
// - BM_HandOffsPerEvent: no listener; the blocks handed from one thread to
//   another per event, by queue (platform::HandOffCounter), as counters.
//
// The host points the library at a port where nothing listens, and the
// benchmark moves the upload's initial delay to a day, so that no upload or
// bundling runs meanwhile; the day's event limits are raised so that no run
// reaches them (but BM_BurstOf100000EventsPastTheDailyLimit's, which crosses
// the default limit of public events on purpose). Items are events (rows).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLSqliteStore.h"
#include "analytics/measurement/CVNAnalytics.h"
#include "analytics/measurement/GWLAnalytics.h"
#include "analytics/measurement/GWLLibraryLoad.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "bench/EngineLog.h"
#include "bench/SideBySide.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "tests/tools/ChildProcess.h"
#include "tools/tabulo/TabuloHost.h"

namespace {

constexpr int kBurst = 10000;
constexpr int kOneAtATime = 200;
constexpr int kThousand = 1000;
constexpr const char* kName = "sheet_edited";

using Clock = std::chrono::steady_clock;

GWLRawParameters eventParameters() {
  GWLRawParameters parameters;
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"sheet", "Quarterly budget"}, {"cell", "B12"}, {"action", "edit_text"},
           {"source", "cell_editor"}, {"format", "plain"}}) {
    parameters.emplace(name, *GWLValue::initWithString(text));
  }
  return parameters;
}

// Commits of the benchmark's event, as the log-event listener hears of them.
class Commits {
 public:
  void reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
  }
  void committed() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // False when `count` commits have not come within a minute.
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

Commits& commits() {
  static Commits* instance = new Commits();  // the listener may run while the process exits
  return *instance;
}

// The moment a block put in line somewhere runs, and a wait for it.
class Reached {
 public:
  // False when the block did not run within a minute.
  bool wait() {
    std::unique_lock lock(state_->mutex);
    return state_->reached.wait_for(lock, std::chrono::minutes(1), [&] { return state_->at.has_value(); });
  }
  Clock::time_point at() {
    std::lock_guard lock(state_->mutex);
    return state_->at.value_or(Clock::time_point());
  }

 protected:
  struct State {
    std::mutex mutex;
    std::condition_variable reached;
    std::optional<Clock::time_point> at;
  };
  // What the block does.
  static void record(const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mutex);
    state->at = Clock::now();
    state->reached.notify_all();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// When the events logged before it were committed: a block put in line
// behind them, through GWLAnalyticsQueue to the worker queue.
class Mark : public Reached {
 public:
  Mark();
};

std::shared_ptr<GWLMeasurement> engine() {
  return std::dynamic_pointer_cast<GWLMeasurement>(GWLMeasurement::sharedInstance());
}

void onWorker(const std::function<void()>& block) {
  engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("public_logging_bench", block);
}

// Every call made so far has reached the engine and its worker queue has
// done what they asked.
void settle() {
  GWLAnalytics::sharedInstance()->queue()->flush();
  engine()->scheduler()->workerQueue()->flush();
}

Mark::Mark() {
  CVNAnalytics::dispatchAsyncOnSerialQueue([state = state_] {
    engine()->scheduler()->scheduleOnWorkerQueueBlockID("public_logging_bench", [state] { record(state); });
  });
}

void deleteStoredRawEvents() {
  onWorker([] { (void)engine()->database()->deleteRawEventsWithMaxRowID(std::numeric_limits<int64_t>::max()); });
}

// Waits for the log's checkpoint the store may have under way in the
// background, so that whatever is timed next does not share the disk with it.
void waitForTheEngineCheckpoint() {
  onWorker([] { engine()->database()->sqliteStore()->waitForBackgroundCheckpoint(); });
}

std::filesystem::path& dataDirectory() {
  static auto* directory = new std::filesystem::path();
  return *directory;
}

// The engine's database file, somewhere under a data directory (this
// process's when none is given).
std::string databasePath(const std::filesystem::path& root = dataDirectory()) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() == kGWLDatabaseFileName) return entry.path().string();
  }
  return std::string();
}

void addListener();
void removeListener();

void logBurst(int count) {
  const GWLRawParameters parameters = eventParameters();
  for (int i = 0; i < count; ++i) CVNAnalytics::logEventWithName(kName, parameters);
}

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Milliseconds from the burst's first call until its last event, its first
// thousand and its last thousand were committed.
struct BurstTimes {
  double total = 0;
  double first = 0;
  double last = 0;
};

// Logs the burst with marks behind its 1,000th, its 9,000th and its last
// event; nullopt when it was not committed within a minute.
std::optional<BurstTimes> logTimedBurst() {
  const auto start = Clock::now();
  logBurst(kThousand);
  Mark first;
  logBurst(kBurst - 2 * kThousand);
  Mark beforeLast;
  logBurst(kThousand);
  Mark last;
  if (!last.wait() || !first.wait() || !beforeLast.wait()) return std::nullopt;
  return BurstTimes{milliseconds(last.at() - start), milliseconds(first.at() - start),
                    milliseconds(last.at() - beforeLast.at())};
}

// What the threads of the queue labelled `label` have had so far: CPU time
// in nanoseconds, and the times they went to sleep (a queue's thread is
// named after its label's last 15 characters, as the kernel keeps them).
struct ThreadUse {
  uint64_t cpu = 0;
  uint64_t sleeps = 0;
};
ThreadUse queueThreadsUse(const std::string& label) {
  const std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  ThreadUse use;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::ifstream(task.path() / "comm") >> comm;
    if (comm != name) continue;
    uint64_t running = 0;
    std::ifstream(task.path() / "schedstat") >> running;
    use.cpu += running;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps += std::stoull(line.substr(24));
    }
  }
  return use;
}

uint64_t callerThreadCPU() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Per event, between start() and stop(): the CPU time of the caller and of
// two queues' threads (microseconds), and how often those threads went to
// sleep; as counters: where one event at a time spends its work, hop by hop.
class CPUPerEvent {
 public:
  CPUPerEvent(std::string entryLabel, std::string workerLabel)
      : entryLabel_(std::move(entryLabel)), workerLabel_(std::move(workerLabel)) {}
  void start() {
    caller_ = callerThreadCPU();
    entry_ = queueThreadsUse(entryLabel_);
    worker_ = queueThreadsUse(workerLabel_);
  }
  void stop() {
    callerSum_ += callerThreadCPU() - caller_;
    const ThreadUse entry = queueThreadsUse(entryLabel_), worker = queueThreadsUse(workerLabel_);
    entrySum_.cpu += entry.cpu - entry_.cpu;
    entrySum_.sleeps += entry.sleeps - entry_.sleeps;
    workerSum_.cpu += worker.cpu - worker_.cpu;
    workerSum_.sleeps += worker.sleeps - worker_.sleeps;
  }
  void report(benchmark::State& state, int64_t events) const {
    const auto perEvent = [&](double n) { return n / static_cast<double>(events); };
    state.counters["caller_cpu_us"] = perEvent(static_cast<double>(callerSum_) / 1000);
    state.counters["entry_cpu_us"] = perEvent(static_cast<double>(entrySum_.cpu) / 1000);
    state.counters["worker_cpu_us"] = perEvent(static_cast<double>(workerSum_.cpu) / 1000);
    state.counters["entry_sleeps"] = perEvent(static_cast<double>(entrySum_.sleeps));
    state.counters["worker_sleeps"] = perEvent(static_cast<double>(workerSum_.sleeps));
  }

 private:
  const std::string entryLabel_, workerLabel_;
  uint64_t caller_ = 0, callerSum_ = 0;
  ThreadUse entry_, worker_, entrySum_, workerSum_;
};

void BM_BurstThroughThePublicClass(benchmark::State& state) {
  double firstSum = 0;
  double lastSum = 0;
  CPUPerEvent cpu(kGWLAnalyticsQueueLabel, engine()->scheduler()->workerQueue()->label());
  for (auto _ : state) {
    state.PauseTiming();
    deleteStoredRawEvents();
    settle();
    waitForTheEngineCheckpoint();
    cpu.start();
    state.ResumeTiming();
    const std::optional<BurstTimes> times = logTimedBurst();
    if (!times) {
      state.SkipWithError("the burst was not committed within a minute");
      return;
    }
    state.PauseTiming();
    cpu.stop();
    firstSum += times->first;
    lastSum += times->last;
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["first_1000_ms"] = firstSum / iterations;
  state.counters["last_1000_ms"] = lastSum / iterations;
  state.counters["last_over_first"] = lastSum / firstSum;
  state.SetItemsProcessed(state.iterations() * kBurst);
  cpu.report(state, state.iterations() * kBurst);
}
BENCHMARK(BM_BurstThroughThePublicClass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Logs kOneAtATime events, each waited for until the listener hears it was
// committed; false when one was not within a minute.
bool logOneAtATime(const GWLRawParameters& parameters) {
  for (int i = 1; i <= kOneAtATime; ++i) {
    CVNAnalytics::logEventWithName(kName, parameters);
    if (!commits().waitFor(i)) return false;
  }
  return true;
}

void BM_OneEventAtATime(benchmark::State& state) {
  const GWLRawParameters parameters = eventParameters();
  addListener();
  CPUPerEvent cpu(kGWLAnalyticsQueueLabel, engine()->scheduler()->workerQueue()->label());
  for (auto _ : state) {
    state.PauseTiming();
    deleteStoredRawEvents();
    commits().reset();
    cpu.start();
    state.ResumeTiming();
    if (!logOneAtATime(parameters)) state.SkipWithError("an event was not committed within a minute");
    state.PauseTiming();
    cpu.stop();
    state.ResumeTiming();
  }
  removeListener();
  state.SetItemsProcessed(state.iterations() * kOneAtATime);
  cpu.report(state, state.iterations() * kOneAtATime);
}
BENCHMARK(BM_OneEventAtATime)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the floor ----

struct Row {
  std::vector<uint8_t> data;
  int64_t realtime = 0;
  int64_t fingerprint = 0;
  std::string name;
  double timestamp = 0;
};

bool check(int result, sqlite3* db, benchmark::State& state) {
  if (result == SQLITE_OK || result == SQLITE_DONE || result == SQLITE_ROW) return true;
  state.SkipWithError(sqlite3_errmsg(db));
  return false;
}

// The rows the engine stored for a burst, and the statements that made its table.
struct Stored {
  std::vector<Row> rows;
  std::vector<std::string> schema;
  std::vector<std::string> metadataSchema;  // the app metadata table
  std::string metadataInsert;               // its one row, as the engine left it
  std::vector<sqlite3_value*> metadataRow;  // the insert's values (kept for the process)
};

std::optional<Stored> storedBurst() {
  deleteStoredRawEvents();
  logBurst(kBurst);
  if (!Mark().wait()) return std::nullopt;
  settle();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  Stored stored;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT data, is_realtime, metadata_fingerprint, name, timestamp FROM raw_events "
                     "WHERE name = ? ORDER BY rowid",
                     -1, &statement, nullptr);
  sqlite3_bind_text(statement, 1, kName, -1, SQLITE_STATIC);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    Row row;
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 0));
    row.data.assign(bytes, bytes + sqlite3_column_bytes(statement, 0));
    row.realtime = sqlite3_column_int64(statement, 1);
    row.fingerprint = sqlite3_column_int64(statement, 2);
    row.name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
    row.timestamp = sqlite3_column_double(statement, 4);
    stored.rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE tbl_name = 'raw_events' AND sql IS NOT NULL ORDER BY type DESC",
                     -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    stored.schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE tbl_name = 'app_metadata' AND type = 'table'", -1,
                     &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    stored.metadataSchema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_prepare_v2(db, "SELECT rowid AS rowid, * FROM app_metadata WHERE rowid = 1", -1, &statement, nullptr);
  if (sqlite3_step(statement) == SQLITE_ROW) {
    std::string columns, slots;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      columns += std::string(i ? ", " : "") + sqlite3_column_name(statement, i);
      slots += i ? ", ?" : "?";
      stored.metadataRow.push_back(sqlite3_value_dup(sqlite3_column_value(statement, i)));
    }
    stored.metadataInsert = "INSERT INTO app_metadata (" + columns + ") VALUES (" + slots + ")";
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  deleteStoredRawEvents();
  if (stored.rows.size() != static_cast<size_t>(kBurst)) return std::nullopt;
  return stored;
}

// Runs each row's transaction on the calling thread (the floors themselves:
// a template, so that nothing is wrapped or allocated per row).
struct RunHere {
  template <class Transaction>
  void operator()(Transaction&& transaction) const {
    transaction();
  }
};

// A new file, made with the engine's own table definitions, into which the
// floors write the burst's rows, one transaction each; with `withCounters`,
// each transaction first updates the day's counters in the app metadata row,
// as the engine's does. ok() is false once a step failed (the benchmark is
// then skipped with SQLite's message).
class FloorFile {
 public:
  FloorFile(benchmark::State& state, bool withCounters) : state_(state) {
    static const std::optional<Stored> burst = storedBurst();
    if (!burst) {
      state.SkipWithError("the engine did not store a burst to copy");
      return;
    }
    stored_ = &*burst;
    path_ = std::filesystem::path(databasePath()).parent_path() / "floor.sqlite";
    std::filesystem::remove(path_);
    if (!check(sqlite3_open(path_.c_str(), &db_))) return;
    // The checkpoint comes after as many transactions as the engine's: a bare
    // row writes one page, and SQLite's own checkpoint at 1000 pages stays; the
    // event's transaction writes two, as the engine's, whose log bounds it takes.
    bench::logAsTheEngine(db_, withCounters);
    std::vector<std::string> schema = stored_->schema;
    if (withCounters) {
      if (stored_->metadataSchema.empty() || stored_->metadataInsert.empty()) {
        fail("the engine's database has no app metadata row");
        return;
      }
      schema.insert(schema.end(), stored_->metadataSchema.begin(), stored_->metadataSchema.end());
    }
    for (const std::string& sql : schema) {
      if (!check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr))) return;
    }
    if (withCounters) {
      sqlite3_stmt* row = nullptr;
      sqlite3_prepare_v2(db_, stored_->metadataInsert.c_str(), -1, &row, nullptr);
      for (size_t i = 0; i < stored_->metadataRow.size(); ++i) {
        sqlite3_bind_value(row, static_cast<int>(i + 1), stored_->metadataRow[i]);
      }
      const bool inserted = check(sqlite3_step(row));
      sqlite3_finalize(row);
      if (!inserted) return;
    }
    sqlite3_prepare_v2(db_, "BEGIN EXCLUSIVE TRANSACTION", -1, &begin_, nullptr);
    sqlite3_prepare_v2(db_, "COMMIT TRANSACTION", -1, &commit_, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO raw_events (data, is_realtime, metadata_fingerprint, name, timestamp) "
                       "VALUES (?, ?, ?, ?, ?)",
                       -1, &insert_, nullptr);
    if (withCounters) {
      sqlite3_prepare_v2(db_,
                         "UPDATE app_metadata SET day=?, daily_conversions_count=?, daily_events_count=?, "
                         "daily_public_events_count=?, daily_error_events_count=?, "
                         "daily_real_time_conversion_events_count=?, daily_real_time_dcu_events_count=? WHERE rowid=?",
                         -1, &counters_, nullptr);
    }
    ok_ = true;
  }
  ~FloorFile() {
    sqlite3_finalize(begin_);
    sqlite3_finalize(insert_);
    sqlite3_finalize(commit_);
    sqlite3_finalize(counters_);
    sqlite3_close(db_);
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  FloorFile(const FloorFile&) = delete;
  FloorFile& operator=(const FloorFile&) = delete;

  bool ok() const { return ok_; }
  size_t rows() const { return stored_ ? stored_->rows.size() : 0; }

  // The transaction of the row at `at`.
  void transaction(size_t at) {
    const Row& row = stored_->rows[at];
    ok_ = ok_ && step(begin_);
    if (counters_) {
      ++events_;
      const int64_t values[] = {20000, 0, events_, events_, 0, 0, 0, 1};
      for (int i = 0; i < 8; ++i) sqlite3_bind_int64(counters_, i + 1, values[i]);
      ok_ = ok_ && step(counters_);
    }
    sqlite3_bind_blob(insert_, 1, row.data.data(), static_cast<int>(row.data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 2, row.realtime);
    sqlite3_bind_int64(insert_, 3, row.fingerprint);
    sqlite3_bind_text(insert_, 4, row.name.c_str(), static_cast<int>(row.name.size()), SQLITE_STATIC);
    sqlite3_bind_double(insert_, 5, row.timestamp);
    ok_ = ok_ && step(insert_);
    ok_ = ok_ && step(commit_);
  }
  // The rows written so far deleted (between iterations, untimed).
  void clear() { sqlite3_exec(db_, "DELETE FROM raw_events", nullptr, nullptr, nullptr); }

 private:
  bool check(int result) {
    if (::check(result, db_, state_)) return true;
    ok_ = false;
    return false;
  }
  bool step(sqlite3_stmt* statement) {
    const bool done = check(sqlite3_step(statement));
    sqlite3_reset(statement);
    return done;
  }
  void fail(const char* message) {
    state_.SkipWithError(message);
    ok_ = false;
  }

  benchmark::State& state_;
  const Stored* stored_ = nullptr;
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_ = nullptr, *insert_ = nullptr, *commit_ = nullptr, *counters_ = nullptr;
  int64_t events_ = 0;
  bool ok_ = false;
};

// Inserts the burst's rows into a floor file, one transaction each. `run`
// runs each row's transaction where the benchmark puts it.
template <class Run = RunHere>
void insertTheStoredRows(benchmark::State& state, bool withCounters, Run run = {}, size_t rowsPerIteration = kBurst) {
  FloorFile floor(state, withCounters);
  if (!floor.ok()) return;
  const size_t rows = std::min(rowsPerIteration, floor.rows());
  for (auto _ : state) {
    for (size_t at = 0; at < rows; ++at) run([&] { floor.transaction(at); });
    state.PauseTiming();
    floor.clear();
    state.ResumeTiming();
    if (!floor.ok()) break;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows));
}

void BM_BareSQLiteInsertOfTheSameRows(benchmark::State& state) { insertTheStoredRows(state, false); }
BENCHMARK(BM_BareSQLiteInsertOfTheSameRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSQLiteEventTransactions(benchmark::State& state) { insertTheStoredRows(state, true); }
BENCHMARK(BM_BareSQLiteEventTransactions)->Unit(benchmark::kMillisecond)->UseRealTime();

// The burst and the bare rows side by side (bench::SideBySide). Counters:
// each side's time and the engine's rate as a share of the bare rows'.
void BM_BurstAgainstTheBareRows(benchmark::State& state) {
  FloorFile floor(state, false);
  if (!floor.ok()) return;
  // With a log-event listener registered, each committed event is also
  // handed back to GWLAnalyticsQueue for it.
  struct Listening {
    explicit Listening(bool on) : on(on) {
      if (on) addListener();
    }
    ~Listening() {
      if (on) removeListener();
    }
    const bool on;
  } listening(state.range(0) != 0);
  bench::SideBySide sides;
  for (auto _ : state) {
    state.PauseTiming();
    deleteStoredRawEvents();
    settle();
    waitForTheEngineCheckpoint();
    floor.clear();
    state.ResumeTiming();
    const bool committed = sides.run([] { return logTimedBurst().has_value(); },
                                     [&] {
                                       for (size_t at = 0; at < floor.rows(); ++at) floor.transaction(at);
                                       return true;
                                     },
                                     waitForTheEngineCheckpoint);
    if (!committed) {
      state.SkipWithError("the burst was not committed within a minute");
      return;
    }
    if (!floor.ok()) return;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["burst_ms"] = sides.aMilliseconds() / iterations;
  state.counters["bare_ms"] = sides.bMilliseconds() / iterations;
  state.counters["rate_over_bare"] = sides.bMilliseconds() / sides.aMilliseconds();
  state.SetItemsProcessed(state.iterations() * 2 * kBurst);
}
// Six turns, each side first in three: one burst against one pass of bare
// rows gives a ratio of one moment of the machine, the burst always first.
// Without a log-event listener, then with one.
BENCHMARK(BM_BurstAgainstTheBareRows)
    ->ArgName("listener")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);

// The process's resident memory, in bytes, as /proc/self/status gives it:
// "VmRSS:" all of it, "RssAnon:" what is not mapped from files (the heap: the
// database's file pages the store maps do not count).
int64_t statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string(field).size()) * 1024;
  }
  return 0;
}

// The most anonymous resident memory seen while it runs, sampled every 2 ms.
class AnonymousMemoryPeak {
 public:
  AnonymousMemoryPeak() : peak_(statusBytes("RssAnon:")), sampler_([this] {
    while (!stop_.load()) {
      peak_.store(std::max(peak_.load(), statusBytes("RssAnon:")));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  ~AnonymousMemoryPeak() { stop(); }
  int64_t stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// 100,000 events logged in a burst from one thread, far faster than the
// worker writes them, timed until the last is committed. The entry class
// holds at most GWLEventBacklog::kGWLMaxWaitingEvents of them waiting (the
// caller waits for room past that). Counters: the most events waiting at
// once and the bound; the peak of the process's anonymous resident memory
// over the burst above what it held before (MB, the most of any burst), and
// what it holds above that once the burst drained (MB, the last burst, and
// the first, which also fills the store's caches); the events lost (none
// expected: the burst's events the day's count of public events did not
// take in, as the lost events' count is taken by the entry class's report).
constexpr int kLargeBurst = 100000;

// The day's event counts as the engine keeps them.
GWLDailyCounts todaysCounts() {
  std::optional<GWLDailyCounts> counts;
  onWorker([&] { counts = engine()->database()->dailyCounts(); });
  return counts.value_or(GWLDailyCounts(0, 0, 0, 0, 0, 0, 0));
}

void BM_BurstOf100000Events(benchmark::State& state) {
  const auto& backlog = GWLAnalytics::sharedInstance()->eventBacklog();
  double peakWaiting = 0, peakGrowth = 0, afterDrain = 0, lost = 0;
  std::optional<double> firstAfterDrain;  // the first burst also fills the store's caches
  for (auto _ : state) {
    state.PauseTiming();
    deleteStoredRawEvents();
    settle();
    waitForTheEngineCheckpoint();
    backlog->resetPeak();
    const int32_t publicBefore = todaysCounts().publicEventsCount();
    const int64_t before = statusBytes("RssAnon:");
    AnonymousMemoryPeak peak;
    state.ResumeTiming();
    logBurst(kLargeBurst);
    Mark last;
    if (!last.wait()) {
      state.SkipWithError("the burst was not committed within a minute");
      return;
    }
    state.PauseTiming();
    peakGrowth = std::max(peakGrowth, static_cast<double>(peak.stop() - before) / 1e6);
    // Drained: the queues are empty and the store's checkpoint is done; what
    // is given back is given back within moments.
    settle();
    waitForTheEngineCheckpoint();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    afterDrain = static_cast<double>(statusBytes("RssAnon:") - before) / 1e6;
    firstAfterDrain = firstAfterDrain.value_or(afterDrain);
    peakWaiting = std::max(peakWaiting, static_cast<double>(backlog->peak()));
    lost += static_cast<double>(kLargeBurst - (todaysCounts().publicEventsCount() - publicBefore));
    state.ResumeTiming();
  }
  state.counters["peak_waiting"] = peakWaiting;
  state.counters["waiting_bound"] = static_cast<double>(backlog->limits().limit);
  state.counters["peak_anon_growth_MB"] = peakGrowth;
  state.counters["anon_after_drain_MB"] = afterDrain;
  state.counters["anon_after_first_drain_MB"] = firstAfterDrain.value_or(0);
  state.counters["lost"] = lost;
  state.SetItemsProcessed(state.iterations() * kLargeBurst);
}
BENCHMARK(BM_BurstOf100000Events)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The settings the benchmarks run under (see main): limits no run reaches,
// and no upload meanwhile.
const std::map<std::string, std::string>& benchmarkSettings() {
  static const auto* settings = new std::map<std::string, std::string>{
      {kGWLSettingMaxEventsPerDay, "1000000"},
      {kGWLSettingMaxPublicEventsPerDay, "1000000"},
      {kGWLSettingUploadingInitialDelayInterval, "86400"}};
  return *settings;
}

// 100,000 events logged in a burst from one thread, as the app's main thread
// would, crossing the day's limit of public events halfway: before each burst
// the day's counts start again from zero, and the limit is the library's
// default of 50,000. Past the limit each event makes the writer log an error
// event from the worker queue while the backlog is at its bound. Timed until
// the last event is committed. Counters: the longest single call (ms) and
// the calls longer than the backlog's wait (none expected); the app's events
// that did not reach the writer (100,000 less the day's public count); the
// error events of the library's that did not (the public events past the
// limit less the day's error count: none expected, as nothing the library
// logs itself may be refused). A burst
// whose calls have not all returned within two minutes stops there and says
// how many had.
constexpr int kPublicEventsPerDay = 50000;
void BM_BurstOf100000EventsPastTheDailyLimit(benchmark::State& state) {
  const auto& backlog = GWLAnalytics::sharedInstance()->eventBacklog();
  const GWLRawParameters parameters = eventParameters();
  const auto overWait = std::chrono::duration<double>(backlog->limits().wait);
  double longest = 0, callsOverWait = 0, appLost = 0, libraryLost = 0;
  std::map<std::string, std::string> settings = benchmarkSettings();
  settings[kGWLSettingMaxPublicEventsPerDay] = std::to_string(kPublicEventsPerDay);
  onWorker([&] { engine()->engineRemoteConfig()->replaceCachedValues(settings); });
  for (auto _ : state) {
    state.PauseTiming();
    deleteStoredRawEvents();
    settle();
    waitForTheEngineCheckpoint();
    const int32_t day = todaysCounts().day();
    onWorker([&] { (void)engine()->database()->updateDailyCounts(GWLDailyCounts(day, 0, 0, 0, 0, 0, 0)); });
    state.ResumeTiming();
    const auto start = Clock::now();
    int returned = 0;
    for (; returned < kLargeBurst; ++returned) {
      const auto called = Clock::now();
      CVNAnalytics::logEventWithName(kName, parameters);
      const auto now = Clock::now();
      longest = std::max(longest, milliseconds(now - called));
      if (now - called > overWait) ++callsOverWait;
      if (now - start > std::chrono::minutes(2)) break;
    }
    if (returned < kLargeBurst) {
      state.SkipWithError(("only " + std::to_string(returned + 1) + " of 100,000 calls returned within two minutes; " +
                           "the longest took " + std::to_string(longest) + " ms")
                              .c_str());
      onWorker([] { engine()->engineRemoteConfig()->replaceCachedValues(benchmarkSettings()); });
      return;
    }
    Mark last;
    if (!last.wait()) {
      state.SkipWithError("the burst was not committed within a minute");
      return;
    }
    state.PauseTiming();
    settle();
    // Every public event the writer got is counted, past the limit too.
    const GWLDailyCounts after = todaysCounts();
    appLost += static_cast<double>(kLargeBurst - after.publicEventsCount());
    libraryLost += static_cast<double>(after.publicEventsCount() - kPublicEventsPerDay - after.errorEventsCount());
    state.ResumeTiming();
  }
  onWorker([] { engine()->engineRemoteConfig()->replaceCachedValues(benchmarkSettings()); });
  state.counters["longest_call_ms"] = longest;
  state.counters["calls_over_wait"] = callsOverWait;
  state.counters["app_lost"] = appLost;
  state.counters["library_lost"] = libraryLost;
  state.SetItemsProcessed(state.iterations() * kLargeBurst);
}
BENCHMARK(BM_BurstOf100000EventsPastTheDailyLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Runs one transaction along `route`, which is given the transaction and the
// block that wakes the caller, and waits for it on a condition variable, as
// BM_OneEventAtATime waits for its listener.
class WaitedRoute {
 public:
  template <class Route, class Transaction>
  void run(Route&& route, Transaction&& transaction) {
    bool finished = false;
    auto finish = [&] {
      std::lock_guard lock(mutex_);
      finished = true;
      done_.notify_all();
    };
    route(transaction, finish);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
};

// Runs each row's event transaction one event at a time along `route`, waited
// for. No engine work at all.
template <class Route>
void eventTransactionsOneAtATime(benchmark::State& state, Route route) {
  WaitedRoute waited;
  insertTheStoredRows(
      state, true, [&](auto&& transaction) { waited.run(route, transaction); }, kOneAtATime);
}

// Through two serial queues of their own (the entry class's queue, then the
// worker queue, which runs the transaction and wakes the caller).
void BM_EventTransactionsThroughTwoHandOffsOneAtATime(benchmark::State& state) {
  const auto entry = platform::SerialQueue::create("public_logging_bench.entry");
  const auto worker = platform::SerialQueue::create("public_logging_bench.worker");
  eventTransactionsOneAtATime(state, [&](auto& transaction, auto& finish) {
    entry->async([&] {
      worker->async([&] {
        transaction();
        finish();
      });
    });
  });
}
BENCHMARK(BM_EventTransactionsThroughTwoHandOffsOneAtATime)->Unit(benchmark::kMillisecond)->UseRealTime();

// The route one event at a time really takes, with the platform queues the
// library uses and nothing else: the call handed through a hold queue to a
// serial queue standing for GWLAnalyticsQueue, from there to a serial queue
// standing for the worker queue, which runs the event's transaction and hands
// the news back through the hold queue to the first serial queue, where a
// listener would run; that block wakes the caller. Three hand-offs: the floor
// of BM_OneEventAtATime as the library routes it.
class ThreeHops {
 public:
  ThreeHops() { hold_->setSuspended(false); }
  template <class Transaction, class Finish>
  void operator()(Transaction& transaction, Finish& finish) const {
    hold_->addOperation([&] {
      worker_->async([&] {
        transaction();
        hold_->addOperation([&] { finish(); });
      });
    });
  }
  const std::string& entryLabel() const { return entry_->label(); }
  const std::string& workerLabel() const { return worker_->label(); }

 private:
  const std::shared_ptr<platform::SerialQueue> entry_ = platform::SerialQueue::create("public_logging_bench.entry");
  const std::shared_ptr<platform::OperationQueue> hold_ =
      std::make_shared<platform::OperationQueue>("public_logging_bench.hold", entry_);
  const std::shared_ptr<platform::SerialQueue> worker_ = platform::SerialQueue::create("public_logging_bench.worker");
};

void BM_EventTransactionsThroughThreeHandOffsOneAtATime(benchmark::State& state) {
  const ThreeHops hops;
  // Counted over the whole run, the file's setup and the rows' deletion
  // between iterations included (a few percent).
  CPUPerEvent cpu(hops.entryLabel(), hops.workerLabel());
  cpu.start();
  eventTransactionsOneAtATime(state, hops);
  cpu.stop();
  cpu.report(state, state.iterations() * kOneAtATime);
}
BENCHMARK(BM_EventTransactionsThroughThreeHandOffsOneAtATime)->Unit(benchmark::kMillisecond)->UseRealTime();

// BM_OneEventAtATime and its three-hop floor side by side
// (bench::SideBySide), 200 events each per iteration. Counters: each side's
// time per event and their ratio over the run.
void BM_OneEventAtATimeAgainstItsFloor(benchmark::State& state) {
  FloorFile floor(state, true);
  if (!floor.ok()) return;
  const ThreeHops hops;
  WaitedRoute waited;
  const GWLRawParameters parameters = eventParameters();
  addListener();
  bench::SideBySide sides;
  for (auto _ : state) {
    state.PauseTiming();
    deleteStoredRawEvents();
    waitForTheEngineCheckpoint();
    commits().reset();
    floor.clear();
    state.ResumeTiming();
    const bool committed = sides.run(
        [&] { return logOneAtATime(parameters); },
        [&] {
          for (size_t at = 0; at < static_cast<size_t>(kOneAtATime); ++at) {
            waited.run(hops, [&] { floor.transaction(at); });
          }
          return true;
        },
        waitForTheEngineCheckpoint);
    if (!committed) {
      state.SkipWithError("an event was not committed within a minute");
      break;
    }
    if (!floor.ok()) break;
  }
  removeListener();
  const auto events = static_cast<double>(state.iterations() * kOneAtATime);
  state.counters["engine_us"] = sides.aMilliseconds() * 1000 / events;
  state.counters["floor_us"] = sides.bMilliseconds() * 1000 / events;
  state.counters["engine_over_floor"] = sides.aMilliseconds() / sides.bMilliseconds();
  state.SetItemsProcessed(state.iterations() * 2 * kOneAtATime);
}
// A hundred turns (about five seconds), each side first in fifty, so that
// the ratio does not rest on a few moments of the machine.
BENCHMARK(BM_OneEventAtATimeAgainstItsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// ---- hand-offs ----

void BM_HandOffsPerEvent(benchmark::State& state) {
  constexpr int kEvents = 1000;
  std::map<std::string, platform::HandOffCounter::Counts> counts;
  int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    deleteStoredRawEvents();
    settle();
    state.ResumeTiming();
    platform::HandOffCounter counter;
    logBurst(kEvents);
    settle();
    for (const auto& [label, each] : counter.byLabel()) {
      counts[label].posted += each.posted;
      counts[label].waited += each.waited;
    }
    events += kEvents;
  }
  // The settling flushes are the benchmark's own waits, not the events'.
  const auto perEvent = [&](uint64_t n) { return static_cast<double>(n) / static_cast<double>(events); };
  double total = 0;
  for (const auto& [label, each] : counts) {
    state.counters[label] = perEvent(each.total());
    total += perEvent(each.total());
  }
  state.counters["all_queues"] = total;
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_HandOffsPerEvent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

std::optional<GWLLogEventListenerToken>& listenerToken() {
  static auto* token = new std::optional<GWLLogEventListenerToken>();
  return *token;
}

void addListener() {
  listenerToken() = CVNAnalytics::addLogEventListener([](const std::shared_ptr<const GWLEvent>& event) {
    if (event->name() == kName) commits().committed();
  });
}

void removeListener() {
  CVNAnalytics::removeLogEventListener(listenerToken());
  listenerToken().reset();
}

}  // namespace

// The host as the app's main() makes it, over `directory`. Nothing listens
// on the discard port: the library's requests fail at once. A phone always
// has a preferred language.
tabulo_host::TabuloHost::Configuration hostConfiguration(const std::filesystem::path& directory) {
  return {{"tabulo", "--data-dir", directory.string(), "--collection-service", "http://127.0.0.1:9"},
          {{"LANG", "en_US.UTF-8"}},
          TABULO_BINARY_DIR "/tools/Info.plist",
          ""};
}

// ---- the burst right after the library's start, in a process of its own ----
//
// BM_BurstRightAfterStartInAFreshProcess runs this program again as a child
// for each iteration ("--burst-after-start=DIR"): the child launches the
// host over DIR, and as soon as the app is active (the host's after-launch
// call: the library started, did-become-active posted) logs the burst from a
// thread of its own, with the library's settings as they come (the day's
// limits and the upload's delay untouched; an upload is due 15 s after the
// first event, long after the burst). It writes one line on descriptor 3:
// the burst's time until its last event was committed, its first and last
// thousand, and how long a block posted to the worker queue and to
// GWLAnalyticsQueue just before the first event waited there (the start-up's
// work still queued), all in milliseconds. With "--install-only" the child
// only launches, waits until the library is idle and ends: the data
// directory of an app that ran once, for later launches. Each child takes
// turns with a pass of the bare rows in this process (bare_ms), and
// rate_over_bare is the children's rate as a share of the bare rows'.

constexpr const char* kBurstAfterStartFlag = "--burst-after-start=";
constexpr const char* kInstallOnlyFlag = "--install-only";
constexpr int kChildReportDescriptor = 3;

// When a block posted to a queue now gets to run.
class QueueProbe : public Reached {
 public:
  explicit QueueProbe(const std::shared_ptr<platform::Queue>& queue) : posted_(Clock::now()) {
    queue->async([state = state_] { record(state); });
  }
  // Milliseconds from the post to the run; -1 when it did not run within a minute.
  double waitedMilliseconds() { return wait() ? milliseconds(at() - posted_) : -1; }

 private:
  Clock::time_point posted_;
};

std::string burstRightAfterStart() {
  QueueProbe worker(engine()->scheduler()->workerQueue());
  QueueProbe entry(GWLAnalytics::sharedInstance()->queue());
  const std::optional<BurstTimes> times = logTimedBurst();
  if (!times) return "failed: the burst was not committed within a minute\n";
  char line[256];
  std::snprintf(line, sizeof line, "burst %.3f %.3f %.3f %.3f %.3f\n", times->total, times->first, times->last,
                worker.waitedMilliseconds(), entry.waitedMilliseconds());
  return line;
}

int runChild(const std::filesystem::path& directory, bool installOnly) {
  GWLLibraryLoad();
  tabulo_host::TabuloHost host(hostConfiguration(directory));
  if (auto status = host.open()) return *status;
  std::thread runner;
  const int status = host.run([&](tabulo_host::TabuloHost& running) {
    runner = std::thread([&running, installOnly] {
      std::string report;
      if (installOnly) {
        settle();
        report = "installed\n";
      } else {
        report = burstRightAfterStart();
      }
      for (size_t written = 0; written < report.size();) {
        const ssize_t n = ::write(kChildReportDescriptor, report.data() + written, report.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
      platform::MainQueue::shared()->async([&running] { running.terminate(); });
    });
  });
  if (runner.joinable()) runner.join();
  return status;
}

// Runs the child over `directory` and answers its line (empty when it wrote none).
std::string childReport(const std::filesystem::path& directory, bool installOnly) {
  std::vector<std::string> arguments{std::filesystem::read_symlink("/proc/self/exe").string(),
                                     kBurstAfterStartFlag + directory.string()};
  if (installOnly) arguments.emplace_back(kInstallOnlyFlag);
  tabulo::test::ChildProcess child(
      {arguments, {}, {}, kChildReportDescriptor, directory.string() + ".log"});
  if (!child.started()) return std::string();
  std::string said;
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (said.find('\n') == std::string::npos && Clock::now() < deadline && !child.closed()) {
    (void)child.readSome(said, 1000);
  }
  std::string rest;
  (void)child.end(0, 30, rest);  // its shutdown is not timed
  return said.substr(0, said.find('\n'));
}

// The data directory of an app that ran once, its raw events removed (so
// that no upload falls due at the next launch); made once per process.
const std::optional<std::filesystem::path>& installedDataDirectory() {
  static const auto* installed = [] {
    auto* made = new std::optional<std::filesystem::path>();
    const std::filesystem::path directory = dataDirectory().parent_path() / "installed";
    std::filesystem::remove_all(directory);
    if (childReport(directory, true) != "installed") return made;
    sqlite3* db = nullptr;
    const std::string path = databasePath(directory);
    const bool emptied = !path.empty() && sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                         sqlite3_exec(db, "DELETE FROM raw_events", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (emptied) *made = directory;
    return made;
  }();
  return *installed;
}

void BM_BurstRightAfterStartInAFreshProcess(benchmark::State& state) {
  const bool laterLaunch = state.range(0) != 0;
  if (laterLaunch && !installedDataDirectory()) {
    state.SkipWithError("the app's first run did not finish");
    return;
  }
  // Its floor, the bare rows, taking turns with the children in this
  // process, the floor first in every other turn.
  FloorFile floor(state, false);
  if (!floor.ok()) return;
  auto timeTheFloor = [&floor] {
    const auto start = Clock::now();
    for (size_t at = 0; at < floor.rows(); ++at) floor.transaction(at);
    const double taken = milliseconds(Clock::now() - start);
    floor.clear();
    return taken;
  };
  double firstSum = 0, lastSum = 0, workerSum = 0, entrySum = 0, burstSum = 0, floorSum = 0;
  int run = 0;
  for (auto _ : state) {
    const bool floorFirst = run % 2 == 1;
    const std::filesystem::path directory = dataDirectory().parent_path() / ("after_start." + std::to_string(run++));
    std::filesystem::remove_all(directory);
    if (laterLaunch) std::filesystem::copy(*installedDataDirectory(), directory, std::filesystem::copy_options::recursive);
    if (floorFirst) floorSum += timeTheFloor();
    const std::string report = childReport(directory, false);
    if (!floorFirst) floorSum += timeTheFloor();
    if (!floor.ok()) return;
    double total = 0, first = 0, last = 0, worker = 0, entry = 0;
    if (std::sscanf(report.c_str(), "burst %lf %lf %lf %lf %lf", &total, &first, &last, &worker, &entry) != 5) {
      state.SkipWithError(("the child reported \"" + report + "\"").c_str());
      return;
    }
    state.SetIterationTime(total / 1000);
    burstSum += total;
    firstSum += first;
    lastSum += last;
    workerSum += worker;
    entrySum += entry;
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["first_1000_ms"] = firstSum / iterations;
  state.counters["last_1000_ms"] = lastSum / iterations;
  state.counters["last_over_first"] = lastSum / firstSum;
  state.counters["worker_wait_ms"] = workerSum / iterations;
  state.counters["entry_wait_ms"] = entrySum / iterations;
  state.counters["bare_ms"] = floorSum / iterations;
  state.counters["rate_over_bare"] = floorSum / burstSum;
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BurstRightAfterStartInAFreshProcess)
    ->ArgName("later_launch")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(kBurstAfterStartFlag, 0) != 0) continue;
    bool installOnly = false;
    for (int j = 1; j < argc; ++j) installOnly = installOnly || std::string(argv[j]) == kInstallOnlyFlag;
    return runChild(argument.substr(std::string(kBurstAfterStartFlag).size()), installOnly);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The host's data directory, beside those of the children.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("public_logging_bench." + std::to_string(::getpid()));
  std::filesystem::remove_all(directory);
  dataDirectory() = directory / "host";
  std::filesystem::create_directories(dataDirectory());

  GWLLibraryLoad();
  tabulo_host::TabuloHost host(hostConfiguration(dataDirectory()));
  if (auto status = host.open()) return *status;

  std::thread runner;
  const int status = host.run([&](tabulo_host::TabuloHost& running) {
    runner = std::thread([&running] {
      onWorker([] {
        engine()->engineRemoteConfig()->replaceCachedValues(benchmarkSettings());
      });
      benchmark::RunSpecifiedBenchmarks();
      platform::MainQueue::shared()->async([&running] { running.terminate(); });
    });
  });
  if (runner.joinable()) runner.join();
  benchmark::Shutdown();
  // The library's monitor may still be writing its file: removal is best effort.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return status;
}
