/*
 * Wraps one SQLite database file as a record store. It opens and validates the file, deleting and
 * recreating it once when damaged. It creates and migrates tables from column descriptions and
 * reads and writes rows as platform dictionaries or through a row view that points into SQLite's
 * memory. Fixed SQL is prepared once per connection in statementsByID_, indexed by GWLStatementID.
 * Built SQL text is cached in statementCache_ with an inUse mark, and finalizeAndClearStatements
 * empties both caches before the connection closes. The connection runs in WAL mode, and its
 * commit hook decides whether to checkpoint on a background connection, in place, or with
 * truncation when the disk is low or full. It opens without SQLite's mutex, so calls must come
 * from one queue at a time.
 */
#include "analytics/foundation/storage/GWLSqliteStore.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <set>
#include <system_error>
#include <type_traits>

#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "platform/dispatch/Queue.h"

namespace fs = std::filesystem;

namespace {

// Short names for the GWL error codes set on platform errors: bad arguments, failed operations and
// SQLite failures.
constexpr int64_t kArg = kGWLErrorCodeInvalidArgument;
constexpr int64_t kState = kGWLErrorCodeOperationFailed;
constexpr int64_t kSqlite = kGWLErrorCodeStoredData;

// Reports of the store, by code.
constexpr int64_t kNoColumnNameCode = 34003;
constexpr const char* kNoColumnNameMessage = "Failed to get column name";
constexpr int64_t kNilColumnValueCode = 34004;
constexpr const char* kNilColumnValueMessage = "Value is nil for column";
constexpr int64_t kAllRecordsFilteredCode = 34005;
constexpr const char* kAllRecordsFilteredMessage = "Database contains records that were all filtered out";
constexpr int64_t kRollbackAfterExceptionFailedCode = 34009;
constexpr const char* kRollbackAfterExceptionFailedMessage = "Failed to rollback transaction after exception";
constexpr int64_t kRollbackFailedCode = 34011;
constexpr const char* kRollbackFailedMessage = "Failed to rollback transaction";
constexpr int64_t kExcludeFromBackupFailedCode = 34017;
constexpr const char* kExcludeFromBackupFailedMessage = "Failed to exclude database file from backup";
constexpr int64_t kCloseFailedCode = 34018;
constexpr const char* kCloseFailedMessage = "Failed to close database. Got error code";
constexpr int64_t kDeleteFailedCode = 34019;
constexpr const char* kDeleteFailedMessage = "Failed to delete database. Error";
constexpr int64_t kUnexpectedValueTypeCode = 34020;
constexpr const char* kUnexpectedValueTypeMessage = "Record has value of unexpected type";
constexpr int64_t kUnexpectedUpdateValueTypeCode = 34021;
constexpr const char* kUnexpectedUpdateValueTypeMessage = "Record has value of unexpected type (update)";
constexpr int64_t kLastErrorWithoutDatabaseCode = 34022;
constexpr const char* kLastErrorWithoutDatabaseMessage = "Failed to get last error message. Database not open";
constexpr int64_t kDatabaseDeletedCode = 34023;
// Reported by reportDeletedDatabase with the file's name and its table counts read before
// deletion.
constexpr const char* kDatabaseDeletedMessage = "Data loss. Database file deleted and created anew. File, rows held";
// The contents of a deleted file of which nothing could be read.
constexpr const char* kNothingReadable = "nothing readable";
// How many pages the log grows between two questions for the free space: few
// while the last answer was near the low mark, more while the disk had ample
// room. Asking costs a system call with a path lookup, which at the short step
// falls on every eighth event; a log that grows by the longer step (1 MiB of
// 4 KiB pages) cannot take a disk that had four times the low mark free below it.
constexpr int kFramesBetweenFreeSpaceLooks = 16;
constexpr int kFramesBetweenFreeSpaceLooksWithRoom = 256;
// At or above this much free space the longer step between looks applies; below it, the short one.
constexpr int64_t kRoomyFreeSpace = 4 * kGWLSqliteStoreLowSpaceBytes;

// Each overload forwards to the library monitor, turning the message into a std::string and
// passing the contexts in order.
void report(int64_t level, int64_t code, const char* message) {
  GWLLibraryMonitor::monitor()->logWithLevel(level, code, std::string(message));
}
void report(int64_t level, int64_t code, const char* message, const GWLLogContext& context) {
  GWLLibraryMonitor::monitor()->logWithLevel(level, code, std::string(message), context);
}
void report(int64_t level, int64_t code, const char* message, const GWLLogContext& context1,
            const GWLLogContext& context2) {
  GWLLibraryMonitor::monitor()->logWithLevel(level, code, std::string(message), context1, context2);
}

// The cast to unsigned char keeps bytes above 127 within the range std::tolower accepts.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The low 8 bits are the primary code, so any extended variant of "not a database" or "corrupt"
// counts. These are the only failures after which initWithDatabasePath deletes the file.
bool isDamage(int resultCode) {
  const int primary = resultCode & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool isFullDisk(int resultCode) { return (resultCode & 0xff) == SQLITE_FULL; }

// Free space of the directory holding the file. An error, or an all-ones "available" (what
// std::filesystem::space reports for an unknown value), gives nullopt; larger values are clamped
// to INT64_MAX.
std::optional<int64_t> fileSystemFreeSpace(const std::string& path) {
  std::error_code ec;
  const fs::space_info space = fs::space(fs::path(path).parent_path(), ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(std::min<std::uintmax_t>(space.available, INT64_MAX));
}

// Frees a statement from prepareSQL when the scope ends.
struct Finalizer {
  sqlite3_stmt* statement;
  // sqlite3_finalize on a null statement does nothing, so a failed prepare can share this path.
  ~Finalizer() { sqlite3_finalize(statement); }
};

// A function-local static is created on first use, so GWLStatementID objects at namespace scope in
// any file get indexes even during static initialization. Being atomic, concurrent constructions
// never share an index.
std::atomic<size_t>& statementIDCount() {
  static std::atomic<size_t> count{0};
  return count;
}

}  // namespace

// Each id takes the next process-wide index, used as its slot in every store's statementsByID_.
// For example, the third id constructed gets slot 2, and a store that never runs ids 0 and 1 keeps
// those slots null.
GWLStatementID::GWLStatementID(std::string sql) : sql_(std::move(sql)), index_(statementIDCount().fetch_add(1)) {}

namespace {

// How long a transaction waits for a lock another connection holds.
constexpr int kBusyTimeoutMilliseconds = 250;

// Every transaction runs these; they are prepared once per connection instead
// of being parsed by sqlite3_exec each time.
const GWLStatementID kBeginExclusiveTransaction("BEGIN EXCLUSIVE TRANSACTION");
const GWLStatementID kEndTransaction("END TRANSACTION");
// Run only by rollbackTransaction, and only while a transaction is open.
const GWLStatementID kRollbackTransaction("ROLLBACK");

}  // namespace

std::unique_ptr<GWLSqliteStore> GWLSqliteStore::initWithDatabasePath(const std::string& path, platform::Error* error) {
  // A null free-space function is replaced by the file-system query in the overload below.
  return initWithDatabasePath(path, nullptr, error);
}

std::unique_ptr<GWLSqliteStore> GWLSqliteStore::initWithDatabasePath(const std::string& path,
                                                                     GWLFreeSpaceFunction freeSpace,
                                                                     platform::Error* error) {
  if (path.empty()) {
    GWLSetError(error, kArg, "Received empty database path on init");
    return nullptr;
  }
  // Tests can pass their own free-space answer; without one the file system is asked.
  if (!freeSpace) freeSpace = fileSystemFreeSpace;
  std::unique_ptr<GWLSqliteStore> store(new GWLSqliteStore(path, std::move(freeSpace)));
  platform::Error local;
  // On failure, local keeps the reason and the open sets lastOpenFailureWasDamage_.
  if (store->openAndValidateDatabase(&local)) return store;
  // Only a file that is not a database or is damaged is replaced; a busy or
  // locked file, a full disk or a missing permission keep it for a later try.
  if (store->lastOpenFailureWasDamage_) {
    // The table counts are read before deletion, for the data-loss report.
    const std::string held = readableContentsOfDatabaseAtPath(path);
    // If any of the database's files stays, there is no second try and the first open's error is
    // answered.
    if (store->closeAndDeleteDatabase()) {
      reportDeletedDatabase(path, held);
      // Cleared so that the error of the second attempt, not the first, is what the caller gets.
      local = platform::Error();
      if (store->openAndValidateDatabase(&local)) return store;
    }
  }
  platform::setError(error, local);
  return nullptr;
}

// Answers the first column of the first row as text. It answers nullopt when the file is missing,
// the read-only open or the prepare fails, there is no row, or the value is NULL.
std::optional<std::string> GWLSqliteStore::readOnlyTextAtPath(const std::string& path, const std::string& sql) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;  // opening would not create it, but says nothing either
  sqlite3* reader = nullptr;
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a connection even when it fails, and that connection must
    // still be closed.
    sqlite3_close(reader);
    return std::nullopt;
  }
  std::optional<std::string> value;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(reader, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    if (text) value = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(statement);
  sqlite3_close(reader);
  return value;
}

// Example answer: "events 12, user_attributes 3", with tables sorted by name. A table whose count
// cannot be read shows "?". An empty string comes back when the file cannot be opened, or when it
// has no tables outside sqlite_ or the table list cannot be read.
std::string GWLSqliteStore::readableContentsOfDatabaseAtPath(const std::string& path) {
  sqlite3* reader = nullptr;
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(reader);
    return "";
  }
  // The first column of each row of `sql`, as text; nullopt when it fails part way.
  const auto column = [reader](const std::string& sql) -> std::optional<std::vector<std::string>> {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(reader, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return std::nullopt;
    }
    Finalizer finalizer{statement};
    std::vector<std::string> values;
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    if (result != SQLITE_DONE) return std::nullopt;
    return values;
  };
  std::string contents;
  // Tables whose names start with "sqlite_" are SQLite's own and are skipped.
  if (auto tables = column("SELECT name FROM sqlite_master WHERE type = 'table' AND substr(name, 1, 7) != "
                           "'sqlite_' ORDER BY name")) {
    for (const std::string& table : *tables) {
      std::string quoted = "\"";
      // The name is quoted as an identifier with inner double quotes doubled: a"b becomes "a""b".
      for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += '"';
      auto rows = column("SELECT count(*) FROM " + quoted);
      if (!contents.empty()) contents += ", ";
      // A count is trusted only as exactly one row; any failure shows "?".
      contents += table + " " + (rows && rows->size() == 1 ? rows->front() : std::string("?"));
    }
  }
  sqlite3_close(reader);
  return contents;
}

void GWLSqliteStore::reportDeletedDatabase(const std::string& path, const std::string& contents) {
  // Only the file name goes into the report, not its directory; empty contents become "nothing
  // readable".
  report(kGWLLevelErrorSampled, kDatabaseDeletedCode, kDatabaseDeletedMessage, fs::path(path).filename().string(),
         contents.empty() ? std::string(kNothingReadable) : contents);
}

// A checkpoint's time goes mostly to waiting for its file syncs: the log's
// pages written since the last one, then the database's. Run here, on a
// connection of their own and a queue of their own, they leave the store's
// connection writing meanwhile; SQLite lets one connection checkpoint while
// another appends to the log. A checkpoint asked for while one is under way
// or waiting to run is that one. The store asks again only once the log has
// grown by kGWLSqliteStoreBackgroundCheckpointSpacing pages: a checkpoint
// rarely catches up with events committed one at a time, so one asked for at
// every commit ran back to back, two file syncs every few events, where one
// every few dozen events keeps the log within its bounds as well. Only small
// transactions ask (an event's write is two to four pages): a stream of them
// would otherwise wait for a checkpoint's syncs every thousand pages or so,
// while larger ones (bundling's, a dozen pages and more each) ran a tenth to
// a sixth slower beside a checkpoint, their own writes to the log taking
// longer, than they lose waiting for their own at the regular mark.
class GWLSqliteStore::BackgroundCheckpoints {
 public:
  explicit BackgroundCheckpoints(std::string path)
      : path_(std::move(path)), queue_(platform::SerialQueue::create("GWLSqliteStore.checkpoints")) {}
  // The handle is closed on the queue, where it is used; being a sync call, this also waits for a
  // queued or running checkpoint to end first.
  ~BackgroundCheckpoints() {
    queue_->sync([this] {
      if (handle_) sqlite3_close_v2(handle_);
      handle_ = nullptr;
    });
  }
  BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
  BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;

  void request() {
    // Only the caller that flips asked_ from false queues work. Every request until that
    // checkpoint ends folds into it, so two requests at the same moment make one checkpoint.
    if (asked_.exchange(true, std::memory_order_acq_rel)) return;
    queue_->async([this] {
      checkpoint();
      // Cleared only after the checkpoint, so wait() sees true while one is queued or running.
      asked_.store(false, std::memory_order_release);
    });
  }
  void wait() {
    // An empty sync on the serial queue returns once everything queued before it has run; with
    // nothing asked it returns at once.
    if (asked_.load(std::memory_order_acquire)) queue_->sync([] {});
  }

 private:
  void checkpoint() {
    if (!handle_) {
      // An existing file only, never made here; the first read opens its log.
      const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
      if (sqlite3_open_v2(path_.c_str(), &handle_, flags, nullptr) != SQLITE_OK ||
          sqlite3_exec(handle_, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // A failed open or read leaves no handle, so the next request tries to open again.
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        return;  // the store's own checkpoint at kGWLSqliteStoreCheckpointFrames still comes
      }
    }
    // PASSIVE copies what it can without waiting on readers or the writer; its results are not
    // looked at.
    sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  const std::string path_;
  const std::shared_ptr<platform::SerialQueue> queue_;
  sqlite3* handle_ = nullptr;  // used on queue_ only
  std::atomic<bool> asked_{false};
};

// Only stores the path and free-space function; initWithDatabasePath opens the file afterwards.
GWLSqliteStore::GWLSqliteStore(std::string path, GWLFreeSpaceFunction freeSpace)
    : databasePath_(std::move(path)), freeSpace_(std::move(freeSpace)) {}

GWLSqliteStore::~GWLSqliteStore() { closeDatabase(); }

bool GWLSqliteStore::isOpen(platform::Error* error, const char* message) const {
  // The message becomes text only when it is needed: the open check runs on
  // every statement.
  if (handle_) return true;
  // kState with the caller's message.
  GWLSetError(error, kState, message);
  return false;
}

// ---- connection ----

bool GWLSqliteStore::closeAndDeleteDatabase() {
  // The connection is closed first, which also ends the background checkpoints, and only then are
  // the files removed.
  closeDatabase();
  return deleteDatabaseFilesAtPath(databasePath_);
}

bool GWLSqliteStore::deleteDatabaseFilesAtPath(const std::string& path, bool reportFailure) {
  platform::Error failure;
  if (deleteDatabaseFilesAtPath(path, &failure)) return true;
  // A failure is reported at error level with the error naming the files that stayed.
  if (reportFailure) report(kGWLLevelErrorSampled, kDeleteFailedCode, kDeleteFailedMessage, failure);
  return false;
}

bool GWLSqliteStore::deleteDatabaseFilesAtPath(const std::string& path, platform::Error* failure) {
  // The one delete of a database's files, a reset's before or after the
  // store opened them. Left behind, the journal or the write-ahead log would
  // bring wiped rows back into the next database of that name, so each is
  // tried even when one before it stayed; a file already gone is no failure.
  // One error for the call, naming every file that stayed (the first one's).
  std::optional<int> firstErrno;
  std::string stayed;
  // The database, its rollback journal, its write-ahead log and the log's shared-memory index.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    // Owner write is added first; an error from that step is overwritten by the remove below and
    // is not counted on its own.
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ec);
    // remove answering false with no error means the file was already gone, which does not count
    // as a failure.
    if (!fs::remove(file, ec) && ec) {
      if (!firstErrno) firstErrno = ec.value();
      // Example: if the database and its log stayed, stayed reads "app.db, app.db-wal".
      stayed += (stayed.empty() ? "" : ", ") + file;
    }
  }
  if (!firstErrno) return true;
  platform::setError(failure, platform::posixError(*firstErrno, "cannot delete " + stayed));
  return false;
}

bool GWLSqliteStore::openAndValidateDatabase(platform::Error* error) {
  // Reset so the flag describes only this attempt.
  lastOpenFailureWasDamage_ = false;
  std::error_code ec;
  const fs::path path(databasePath_);
  if (fs::exists(path, ec)) {
    const auto status = fs::status(path, ec);
    if (ec) {
      platform::setError(error, platform::posixError(ec.value(), "cannot read the attributes of " + databasePath_));
      return false;
    }
    // A file made read-only is made writable again before opening.
    if ((status.permissions() & fs::perms::owner_write) == fs::perms::none) {
      fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
      if (ec) {
        platform::setError(error, platform::posixError(ec.value(), "cannot make " + databasePath_ + " writable"));
        return false;
      }
    }
  } else if (path.has_parent_path()) {
    // A path with no directory part opens relative to the current directory and creates nothing.
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      platform::setError(error, platform::posixError(ec.value(), "cannot create the directory of " + databasePath_));
      return false;
    }
  }
  // The connection is used from its owner's one serial queue (see the
  // header), so SQLite's own lock around every call on it (bind, step,
  // reset: a score of lock and unlock pairs per stored event) guards
  // nothing: the connection opens without it.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int result = sqlite3_open_v2(databasePath_.c_str(), &handle_, flags, nullptr);
  if (result != SQLITE_OK) {
    setDatabaseError(error, "initialize sqlite handle");
    // Only an open that fails as "not a database" or "corrupt" lets initWithDatabasePath delete
    // the file.
    lastOpenFailureWasDamage_ = isDamage(result);
    // Also releases a connection that sqlite3_open_v2 may have handed back despite failing.
    closeDatabase();
    return false;
  }
  // Extended codes off: sqlite3_errcode answers primary codes, which error descriptions and
  // monitor contexts carry.
  sqlite3_extended_result_codes(handle_, 0);
  platform::Error backupError;
  // Failing to exclude the file from backup gives a warning only; opening goes on.
  if (!GWLExcludePathFromBackup(databasePath_, &backupError)) {
    report(kGWLLevelWarningSampled, kExcludeFromBackupFailedCode, kExcludeFromBackupFailedMessage, backupError);
  }
  // Sets lastOpenFailureWasDamage_ itself when the check finds damage.
  if (!validateDatabaseWithError(error)) {
    closeDatabase();
    return false;
  }
  // Write-ahead log with synchronous=NORMAL: one write per commit and no
  // fsync; a failure here keeps the file's own mode, which is still sound.
  sqlite3_exec(handle_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(handle_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // The checkpoints' connection may hold the log's write lock for a moment
  // (when it reads the log's index while a commit rewrites it, it takes that
  // lock to read it again): a transaction beginning then waits for it rather
  // than failing as "database is locked". A lock held for longer (another
  // process) still fails the transaction, after this wait.
  sqlite3_busy_timeout(handle_, kBusyTimeoutMilliseconds);
  // The log's bounds: a reused log is cut back to the limit, the store
  // decides when to checkpoint (in place of SQLite's own checkpoint at 1000
  // pages), and a log an earlier process left behind goes into the database
  // now, giving its space back.
  sqlite3_exec(handle_, ("PRAGMA journal_size_limit=" + std::to_string(kGWLSqliteStoreJournalSizeLimit)).c_str(),
               nullptr, nullptr, nullptr);
  // SQLite calls logCommitted with this store after each commit that wrote to the log.
  sqlite3_wal_hook(handle_, &GWLSqliteStore::logCommitted, this);
  // All counters start at zero, as the log does for a new connection; a store reopened after a
  // full disk starts looking at free space again.
  framesAtLastLook_ = 0;
  framesBetweenLooks_ = 0;
  framesAtLastCommit_ = 0;
  framesAtLastAsk_ = 0;
  checkpointAtNextCommit_ = false;
  diskWasFull_ = false;
  checkpointAndTruncateLog();
  return true;
}

// SQLite's WAL hook: frames is the number of pages now in the log. Answering SQLITE_OK is what the
// hook must return when nothing went wrong.
int GWLSqliteStore::logCommitted(void* store, sqlite3* /*handle*/, const char* /*database*/, int frames) {
  static_cast<GWLSqliteStore*>(store)->checkpointLogIfDue(frames);
  return SQLITE_OK;
}

void GWLSqliteStore::waitForBackgroundCheckpoint() {
  if (backgroundCheckpoints_) backgroundCheckpoints_->wait();
}

// Checked in order: a log past kGWLSqliteStoreCheckpointFrames is checkpointed here; a truncation
// due since a full disk runs next; then a background checkpoint may be asked; last, above the
// low-space mark, free space decides whether to truncate the log.
void GWLSqliteStore::checkpointLogIfDue(int frames) {
  if (frames < framesAtLastLook_) framesAtLastLook_ = 0;  // the log was reused from its start
  // The pages this transaction wrote (all of the log's when it was reused).
  const int written = frames >= framesAtLastCommit_ ? frames - framesAtLastCommit_ : frames;
  framesAtLastCommit_ = frames;
  if (frames >= kGWLSqliteStoreCheckpointFrames) {
    // The background checkpoints did not catch up with the writes: what they
    // left (the pages written since the last one began) is checkpointed here,
    // so that the next transaction reuses the log from its start. What
    // SQLite's own checkpoint does; a reader may keep it from finishing.
    waitForBackgroundCheckpoint();
    // The checkpoint itself runs on the store's own connection, after any background one has
    // ended.
    sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    framesAtLastLook_ = 0;
    return;
  }
  if (checkpointAtNextCommit_) {
    checkpointAtNextCommit_ = false;
    checkpointAndTruncateLog();
    return;
  }
  if (frames < framesAtLastAsk_) framesAtLastAsk_ = 0;  // the log was reused from its start
  if (frames >= kGWLSqliteStoreBackgroundCheckpointFrames && written <= kGWLSqliteStoreBackgroundCheckpointLargestWrite &&
      frames >= framesAtLastAsk_ + kGWLSqliteStoreBackgroundCheckpointSpacing && !diskWasFull_) {
    framesAtLastAsk_ = frames;
    // The background connection and queue are made only when first needed.
    if (!backgroundCheckpoints_) backgroundCheckpoints_ = std::make_unique<BackgroundCheckpoints>(databasePath_);
    backgroundCheckpoints_->request();
  }
  // Below this size the free space is never looked at.
  if (frames < kGWLSqliteStoreLowSpaceCheckpointFrames) return;
  // Once the disk was found full, the file system's answer is not waited for.
  if (!diskWasFull_) {
    // Example: last looked at 300 pages with the short step of 16, so the next look is at 316 or
    // later.
    if (frames < framesAtLastLook_ + framesBetweenLooks_) return;
    framesAtLastLook_ = frames;
    const std::optional<int64_t> free = freeSpace_(databasePath_);
    // The next step depends on this answer: ample room gives 256 pages, low or unknown room gives
    // 16.
    framesBetweenLooks_ = free && *free >= kRoomyFreeSpace ? kFramesBetweenFreeSpaceLooksWithRoom
                                                            : kFramesBetweenFreeSpaceLooks;
    // An unknown answer, or room at or above the low mark, leaves the log as it is.
    if (!free || *free >= kGWLSqliteStoreLowSpaceBytes) return;
  }
  // Reached with little free space, or at every commit past the mark while the disk was found
  // full, to give the log's space back.
  checkpointAndTruncateLog();
}

void GWLSqliteStore::checkpointAndTruncateLog() {
  if (!handle_) return;
  waitForBackgroundCheckpoint();  // it would keep this one from taking the log
  // TRUNCATE copies the log into the database and cuts the log file to zero bytes when it can; its
  // results are not looked at.
  sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  framesAtLastLook_ = 0;
}

void GWLSqliteStore::noteWriteFailure(int resultCode) {
  // Only a full disk matters here; other failures leave the checkpoint state alone.
  if (!handle_ || !isFullDisk(resultCode)) return;
  // One try per run of failures: while the disk stays full, a checkpoint
  // that cannot grow the database would only cost its file syncs again.
  if (!checkpointAtNextCommit_) checkpointAndTruncateLog();
  // The next commit then truncates the log. diskWasFull_ stops background asks and free-space
  // looks until the database is opened again.
  checkpointAtNextCommit_ = true;
  diskWasFull_ = true;
}

// Valid only when the check answers one column whose first row is exactly "ok"; any later rows are
// not read.
bool GWLSqliteStore::validateDatabaseWithError(platform::Error* error) {
  if (!isOpen(error, "Validate database failed. Database not open.")) return false;
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(handle_, "PRAGMA integrity_check", -1, &statement, nullptr);
  bool valid = false;
  if (result == SQLITE_OK) {
    result = sqlite3_step(statement);
    if (result == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      valid = sqlite3_column_count(statement) == 1 && text && std::string(reinterpret_cast<const char*>(text)) == "ok";
    }
  }
  if (!valid) {
    // A row other than "ok" lists damage the check found.
    lastOpenFailureWasDamage_ = result == SQLITE_ROW || isDamage(result) || isDamage(sqlite3_errcode(handle_));
    // The error carries the connection's current code and message.
    setDatabaseError(error, "validate database");
  }
  sqlite3_finalize(statement);
  return valid;
}

// True for failures that a later try may not meet again: a full disk, a busy or locked file, a
// read-only or unopenable file, an I/O error or low memory. Without a connection it is false.
bool GWLSqliteStore::lastFailureWasTransient() const {
  if (!handle_) return false;
  switch (sqlite3_errcode(handle_) & 0xff) {
    case SQLITE_FULL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

void GWLSqliteStore::closeDatabase() {
  // Before the connection: the last connection to close checkpoints the log
  // and removes it.
  backgroundCheckpoints_.reset();
  if (!handle_) return;
  // sqlite3_close refuses with SQLITE_BUSY while any statement is still prepared, so both caches
  // are emptied first.
  finalizeAndClearStatements();
  const int result = sqlite3_close(handle_);
  if (result != SQLITE_OK) {
    report(kGWLLevelErrorSampled, kCloseFailedCode, kCloseFailedMessage, result);
    // close_v2 lets the connection go once whatever still holds it is released, so the handle can
    // be dropped here either way.
    sqlite3_close_v2(handle_);
  }
  handle_ = nullptr;
}

void GWLSqliteStore::finalizeAndClearStatements() {
  for (auto& [sql, cached] : statementCache_) sqlite3_finalize(cached.statement);
  statementCache_.clear();
  for (sqlite3_stmt* statement : statementsByID_) sqlite3_finalize(statement);
  statementsByID_.clear();
}

// ---- tables ----

bool GWLSqliteStore::ensureTableWithName(const std::string& table, const GWLColumnInfo& elementaryColumnInfo,
                                         const GWLColumnInfo& addOnColumnInfo, platform::Error* error) {
  // Example: columns id INTEGER and "PRIMARY KEY" (id) build "CREATE TABLE IF NOT EXISTS t ( id
  // INTEGER, PRIMARY KEY (id));" with id required. Each add-on column becomes an ALTER statement,
  // run later only when that column is missing.
  if (table.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty table name for ensure table");
  if (elementaryColumnInfo.empty()) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty elementary column info for ensure table");
  }
  std::string create = "CREATE TABLE IF NOT EXISTS " + table + " ( ";
  std::vector<std::string> required;
  for (const auto& [name, definition] : elementaryColumnInfo) {
    create += name + " " + definition + ", ";
    // The "PRIMARY KEY" entry is a table constraint, not a column, so it is not required.
    if (name != "PRIMARY KEY") required.push_back(name);
  }
  // Removes the ", " after the last definition; the empty check above keeps this from
  // underflowing.
  create.resize(create.size() - 2);
  create += ");";
  std::vector<std::pair<std::string, std::string>> alters;
  for (const auto& [name, definition] : addOnColumnInfo) {
    if (name.empty()) continue;
    alters.emplace_back(name, "ALTER TABLE " + table + " ADD COLUMN " + name + " " + definition);
  }
  return ensureTableWithName(table, create, required, alters, error);
}

bool GWLSqliteStore::ensureTableWithName(const std::string& table, const std::string& createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const std::vector<std::pair<std::string, std::string>>& addOnColumns,
                                         platform::Error* error) {
  if (table.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty table name for ensure table");
  if (requiredColumnNames.empty()) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received no table columns for ensure table");
  }
  if (createSQL.empty()) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty create statement for ensure table");
  }
  if (!isOpen(error, "Ensure table failed. Database not open.")) return false;
  const std::optional<bool> exists = tableExists(table, error);
  if (!exists) return false;
  // The create text runs only for a missing table; an existing one is kept and then validated,
  // which also adds any missing add-on columns.
  if (!*exists && !executeSQL(createSQL, error)) return false;
  const std::optional<bool> valid = validateTableWithName(table, requiredColumnNames, addOnColumns, error);
  return valid.value_or(false);
}

// Every required column must exist, and missing add-on columns are added with their ALTER text.
// Any other column fails the check if it is NOT NULL. Example: columns a, b and c with a required
// and b an add-on: c declared NOT NULL gives "unknown non-optional columns", while a nullable c
// passes.
std::optional<bool> GWLSqliteStore::validateTableWithName(
    const std::string& table, const std::vector<std::string>& requiredColumnNames,
    const std::vector<std::pair<std::string, std::string>>& addOnColumns, platform::Error* error) {
  if (table.empty()) {
    GWLSetError(error, kArg, "Received empty table name for validate table");
    return std::nullopt;
  }
  if (requiredColumnNames.empty()) {
    GWLSetError(error, kArg, "Received no table columns for validate table");
    return std::nullopt;
  }
  if (!isOpen(error, "Validate table failed. Database not open.")) return std::nullopt;
  auto columns = columnsForTableWithName(table, error);
  if (!columns) return std::nullopt;
  if (columns->empty()) {
    GWLSetError(error, kState, "Table does not exist for validate table");
    return std::nullopt;
  }
  std::set<std::string> unknown(columns->begin(), columns->end());
  for (const auto& name : requiredColumnNames) {
    if (!unknown.count(name)) {
      GWLSetError(error, kState, "Table is missing required columns");
      return false;
    }
    unknown.erase(name);
  }
  // Columns added by the ALTERs below are not in this set, so only columns that were already
  // present are taken off the unknown list.
  const std::set<std::string> present(columns->begin(), columns->end());
  for (const auto& [name, alter] : addOnColumns) {
    if (present.count(name)) {
      unknown.erase(name);
      continue;
    }
    if (!executeSQL(alter, error)) return false;
  }
  if (!unknown.empty()) {
    // notnull is 1 for columns declared NOT NULL.
    auto rows = recordsForQuery("SELECT name, \"notnull\" FROM pragma_table_info(?)", {table}, error);
    if (!rows) return std::nullopt;
    for (const auto& row : *rows) {
      const platform::Object* name = row.count("name") ? &row.at("name") : nullptr;
      const platform::Object* notNull = row.count("notnull") ? &row.at("notnull") : nullptr;
      if (name && name->stringValue() && unknown.count(*name->stringValue()) && notNull &&
          notNull->intValue().value_or(0) != 0) {
        GWLSetError(error, kState, "Table contains unknown non-optional columns");
        return false;
      }
    }
  }
  return true;
}

bool GWLSqliteStore::ensureTableWithName(const std::string& table, const GWLColumnInfo& elementaryColumnInfo,
                                         const GWLColumnInfo& addOnColumnInfo,
                                         const GWLModifyColumnInfo& modifyColumnInfo, platform::Error* error) {
  // The table is first made or checked with the original definitions; a non-empty modification
  // list then compares declared types and migrates when they differ.
  if (!ensureTableWithName(table, elementaryColumnInfo, addOnColumnInfo, error)) return false;
  if (modifyColumnInfo.empty()) return true;
  auto rewrite = [&](const GWLColumnInfo& info) {
    GWLColumnInfo rewritten;
    for (const auto& [name, definition] : info) {
      auto modified = modifyColumnInfo.find(name);
      // Example: modify {value: BLOB} with value TEXT among the columns makes the expected type
      // BLOB, so a table declaring TEXT is rebuilt.
      rewritten.emplace_back(name, modified == modifyColumnInfo.end() ? definition : modified->second);
    }
    return rewritten;
  };
  return ensureSchemaOfTableWithName(table, rewrite(elementaryColumnInfo), rewrite(addOnColumnInfo), error);
}

bool GWLSqliteStore::ensureSchemaOfTableWithName(const std::string& table, const GWLColumnInfo& elementaryColumnInfo,
                                                 const GWLColumnInfo& addOnColumnInfo, platform::Error* error) {
  if (table.empty()) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty table name for ensure table schema");
  }
  if (elementaryColumnInfo.empty()) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty column info for ensure table schema");
  }
  auto actual = columnInfoForTableWithName(table, error);
  if (!actual) return false;
  if (actual->empty()) {
    return GWLSetErrorUnlessSuccess(false, error, kState, "Table does not exist for ensure table schema");
  }
  std::map<std::string, std::string> expected;
  for (const auto& [name, definition] : elementaryColumnInfo) {
    if (name == "PRIMARY KEY" || name.empty() || definition.empty()) continue;
    // Only the first word of a definition, uppercased, is compared: "integer not null" becomes
    // INTEGER. Any added, missing or retyped column makes the maps differ and triggers the
    // migration.
    expected[name] = upper(definition.substr(0, definition.find(' ')));
  }
  for (const auto& [name, definition] : addOnColumnInfo) {
    if (name.empty() || definition.empty()) continue;
    expected[name] = upper(definition.substr(0, definition.find(' ')));
  }
  std::map<std::string, std::string> declared;
  for (const auto& [name, type] : *actual) declared[name] = upper(type);
  if (declared == expected) return true;
  return migrateTable(table, elementaryColumnInfo, addOnColumnInfo, error);
}

// Rebuilds a table with new column definitions inside one transaction. The
// new table keeps every constraint of the description (its primary key
// included), and the rows are copied by column name with their row ids.
bool GWLSqliteStore::migrateTable(const std::string& table, const GWLColumnInfo& elementary,
                                  const GWLColumnInfo& addOn, platform::Error* error) {
  // A table_old left by an earlier run is dropped first. Step errors go to stepError and are
  // appended to the transaction's error after ": ".
  const std::string old = table + "_old";
  platform::Error stepError;
  const bool migrated = performTransactionWithError(error, [&] {
    auto oldExists = tableExists(old, &stepError);
    if (!oldExists) return false;
    if (*oldExists && !dropTableWithName(old, &stepError)) return false;
    return renameTable(table, old, &stepError) && ensureTableWithName(table, elementary, addOn, &stepError) &&
           copyContentsFromTable(old, table, &stepError) && dropTableWithName(old, &stepError);
  });
  // With no error to fill, the step's description is dropped.
  if (!migrated && !stepError.description.empty() && error) error->description += ": " + stepError.description;
  return migrated;
}

bool GWLSqliteStore::dropTableWithName(const std::string& table, platform::Error* error) {
  if (table.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty table name for drop table");
  // The table name goes into the SQL text as given, without quoting.
  return executeSQL("DROP TABLE " + table, error);
}

bool GWLSqliteStore::renameTable(const std::string& oldName, const std::string& newName, platform::Error* error) {
  if (oldName.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty old name for rename table");
  if (newName.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty new name for rename table");
  if (oldName == newName) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received duplicate name for rename table");
  }
  // Both names go into the SQL text as given.
  return executeSQL("ALTER TABLE " + oldName + " RENAME TO " + newName, error);
}

bool GWLSqliteStore::copyContentsFromTable(const std::string& source, const std::string& destination,
                                           platform::Error* error) {
  if (source.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty source name for copy table");
  if (destination.empty()) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty destination name for copy table");
  }
  if (source == destination) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received duplicate name for copy table");
  }
  // Only columns of the destination that also exist in the source are copied, in the destination's
  // column order.
  auto sourceColumns = columnsForTableWithName(source, error);
  auto destinationInfo =
      sourceColumns ? recordsForQuery("SELECT name, type, pk FROM pragma_table_info(?)", {destination}, error)
                    : std::nullopt;
  if (!destinationInfo) return false;
  const std::set<std::string> available(sourceColumns->begin(), sourceColumns->end());
  std::string columns;
  int keyColumns = 0;
  bool integerKey = false;
  for (const auto& row : *destinationInfo) {
    const std::string* name = row.count("name") ? row.at("name").stringValue() : nullptr;
    const int64_t pk = row.count("pk") ? row.at("pk").intValue().value_or(0) : 0;
    if (pk > 0) {
      ++keyColumns;
      const std::string* type = row.count("type") ? row.at("type").stringValue() : nullptr;
      // pk counts the key's columns; the type is taken from the last one and matters only for a
      // single-column key.
      integerKey = type && upper(*type) == "INTEGER";
    }
    if (name && available.count(*name)) columns += (columns.empty() ? "" : ", ") + *name;
  }
  if (columns.empty()) return GWLSetErrorUnlessSuccess(false, error, kState, "No common columns for copy table");
  // Row ids are copied too, unless an INTEGER PRIMARY KEY column already is the row id.
  const std::string list = (keyColumns == 1 && integerKey) ? columns : "rowid, " + columns;
  return executeSQL("INSERT INTO " + destination + " (" + list + ") SELECT " + list + " FROM " + source, error);
}

bool GWLSqliteStore::createEmptyTable(const std::string& table, const std::string& source, platform::Error* error) {
  if (source.empty()) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty source name for create empty copy");
  }
  if (table.empty()) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty destination name for create empty copy");
  }
  if (source == table) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received duplicate name for create empty copy");
  }
  // The result has the source's columns and no rows; CREATE TABLE AS carries no constraints.
  return executeSQL("CREATE TABLE IF NOT EXISTS " + table + " AS SELECT * FROM " + source + " WHERE false", error);
}

std::optional<bool> GWLSqliteStore::tableExists(const std::string& table, platform::Error* error) {
  if (table.empty()) {
    GWLSetError(error, kArg, "Received empty table name for table exists");
    return std::nullopt;
  }
  if (!isOpen(error, "Table exists failed. Database not open.")) return std::nullopt;
  // Prepared fresh, not cached, and finalized by the Finalizer on every return.
  sqlite3_stmt* statement = prepareSQL("SELECT name FROM sqlite_master WHERE type='table' AND name=?", error);
  if (!statement) return std::nullopt;
  Finalizer finalizer{statement};
  if (!bindValues({table}, statement, error)) return std::nullopt;
  const int result = sqlite3_step(statement);
  // A row means a table of that name exists; finishing without one means it does not.
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  setDatabaseError(error, "execute statement");
  return std::nullopt;
}

std::optional<int64_t> GWLSqliteStore::rowCountForTableWithName(const std::string& table, platform::Error* error) {
  return rowCountForTableWithName(table, std::string(), std::nullopt, error);
}

// The WHERE applies only when both a column name and a value are given. Example: ("events",
// "name", "x") runs "SELECT count(1) FROM events WHERE name=?".
std::optional<int64_t> GWLSqliteStore::rowCountForTableWithName(const std::string& table, const std::string& columnName,
                                                                const std::optional<platform::Object>& columnValue,
                                                                platform::Error* error) {
  if (table.empty()) {
    GWLSetError(error, kArg, "Received empty table name for row count");
    return std::nullopt;
  }
  if (!isOpen(error, "Row count failed. Database not open.")) return std::nullopt;
  std::string query = "SELECT count(1) FROM " + table;
  platform::Array parameters;
  if (columnValue && !columnName.empty()) {
    query += " WHERE " + columnName + "=?";
    parameters.push_back(*columnValue);
  }
  platform::Error local;
  auto number = numberForQuery(query, parameters, &local);
  // A missing number, or one with no integer value, fails; when nothing set an error, kSqlite "Row
  // count gave no number" does.
  if (!number || !number->intValue()) {
    if (local.domain.empty()) GWLSetError(&local, kSqlite, "Row count gave no number");
    platform::setError(error, local);
    return std::nullopt;
  }
  return *number->intValue();
}

std::optional<std::vector<std::string>> GWLSqliteStore::columnsForTableWithName(const std::string& table,
                                                                                platform::Error* error) {
  if (table.empty()) {
    GWLSetError(error, kArg, "Received empty table name for get columns");
    return std::nullopt;
  }
  if (!isOpen(error, "Get table columns failed. Database not open.")) return std::nullopt;
  auto rows = recordsForQuery("SELECT name FROM pragma_table_info(?)", {table}, error);
  if (!rows) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& row : *rows) {
    auto it = row.find("name");
    // Rows without a non-empty text name are skipped.
    if (it != row.end() && it->second.stringValue() && !it->second.stringValue()->empty()) {
      names.push_back(*it->second.stringValue());
    }
  }
  return names;
}

std::optional<std::map<std::string, std::string>> GWLSqliteStore::columnInfoForTableWithName(const std::string& table,
                                                                                             platform::Error* error) {
  if (table.empty()) {
    GWLSetError(error, kArg, "Received empty table name for column info");
    return std::nullopt;
  }
  if (!isOpen(error, "Get table column info failed. Database not open.")) return std::nullopt;
  auto rows = recordsForQuery("SELECT name, type FROM pragma_table_info(?)", {table}, error);
  if (!rows) return std::nullopt;
  std::map<std::string, std::string> info;
  for (const auto& row : *rows) {
    auto name = row.find("name");
    auto type = row.find("type");
    // Rows without a text name are skipped, and a missing type becomes an empty string.
    if (name == row.end() || !name->second.stringValue()) continue;
    info[*name->second.stringValue()] =
        type != row.end() && type->second.stringValue() ? *type->second.stringValue() : std::string();
  }
  return info;
}

// ---- records ----

namespace {
// Steps a statement that must finish in one step.
bool stepToDone(GWLSqliteStore& store, sqlite3_stmt* statement, const std::string& query, const char* operation,
                platform::Error* error) {
  const int result = sqlite3_step(statement);
  if (result != SQLITE_DONE) store.setDatabaseError(error, operation);
  // The statement goes back to the cache, or is finalized, whatever the step answered.
  store.cleanUpStatement(statement, query);
  return result == SQLITE_DONE;
}
}  // namespace

namespace {
// The kinds bindValues can bind. Any other kind makes the query builders below answer nullopt.
bool isStorable(const platform::Object& value) {
  return value.isString() || value.isInt() || value.isBool() || value.isDouble() || value.isBytes() ||
         value.isNull();
}

// The INSERT OR REPLACE text for the record's columns, with the record's
// values in column order put in `values`; nullopt when a value cannot be stored.
std::optional<std::string> upsertQuery(const platform::Dictionary& record, const std::string& table,
                                       platform::Array& values) {
  // Example: record {name: "a", value: 1} for table t gives "INSERT OR REPLACE INTO t (name,
  // value) VALUES (?, ?);" with values ["a", 1], in the dictionary's iteration order.
  std::string columns;
  std::string placeholders;
  for (const auto& [key, value] : record) {
    if (!isStorable(value)) return std::nullopt;
    columns += (columns.empty() ? "" : ", ") + key;
    placeholders += placeholders.empty() ? "?" : ", ?";
    values.push_back(value);
  }
  return "INSERT OR REPLACE INTO " + table + " (" + columns + ") VALUES (" + placeholders + ");";
}

// The UPDATE text for the record's columns keyed by `columnName`, with the
// record's values in column order and then the key's value put in `values`;
// nullopt when a value cannot be stored.
std::optional<std::string> updateQuery(const platform::Dictionary& record, const std::string& table,
                                       const std::string& columnName, const platform::Object& columnValue,
                                       platform::Array& values) {
  // Example: record {a, b} keyed by id gives "UPDATE t SET a=?,b=? WHERE id=?" with the key's
  // value bound last.
  std::string assignments;
  for (const auto& [key, value] : record) {
    if (!isStorable(value)) return std::nullopt;
    assignments += (assignments.empty() ? "" : ",") + key + "=?";
    values.push_back(value);
  }
  values.push_back(columnValue);
  return "UPDATE " + table + " SET " + assignments + " WHERE " + columnName + "=?";
}

// A new statement for `sql` with `values` bound; the caller finalizes it.
sqlite3_stmt* preparedStatementWithValues(GWLSqliteStore& store, const std::string& sql,
                                          const platform::Array& values, platform::Error* error) {
  // Prepared outside the cache, so the caller finalizes it, including when binding fails here.
  sqlite3_stmt* statement = store.prepareSQL(sql, error);
  if (!statement) return nullptr;
  if (!store.bindValues(values, statement, error)) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}
}  // namespace

// Unlike upsertRecord, the statement is not cached and is not stepped; the caller runs and
// finalizes it.
sqlite3_stmt* GWLSqliteStore::upsertStatementForRecord(const platform::Dictionary& record, const std::string& table,
                                                       platform::Error* error) {
  if (table.empty()) {
    GWLSetError(error, kArg, "Received empty table name for upsert");
    return nullptr;
  }
  if (record.empty()) {
    GWLSetError(error, kArg, "Received empty record for upsert");
    return nullptr;
  }
  platform::Array values;
  const auto query = upsertQuery(record, table, values);
  if (!query) {
    report(kGWLLevelWarningSampled, kUnexpectedValueTypeCode, kUnexpectedValueTypeMessage);
    GWLSetError(error, kArg, "Failed to bind parameter of unexpected type to upsert statement");
    return nullptr;
  }
  return preparedStatementWithValues(*this, *query, values, error);
}

bool GWLSqliteStore::upsertRecord(const platform::Dictionary& record, const std::string& table,
                                  platform::Error* error) {
  if (record.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty record for upsert");
  if (table.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty table name for upsert");
  if (!isOpen(error, "Upsert record failed. Database not open.")) return false;
  // The text depends only on the table and the record's columns, so its
  // statement is prepared once per connection and reused.
  platform::Array values;
  const auto query = upsertQuery(record, table, values);
  if (!query) {
    report(kGWLLevelWarningSampled, kUnexpectedValueTypeCode, kUnexpectedValueTypeMessage);
    return GWLSetErrorUnlessSuccess(false, error, kArg,
                                    "Failed to bind parameter of unexpected type to upsert statement");
  }
  // The text has placeholders, so its statement is cached by text and reused on later calls.
  sqlite3_stmt* statement = statementForQuery(*query, values, error);
  return statement && stepToDone(*this, statement, *query, "execute statement", error);
}

bool GWLSqliteStore::upsertRecord(const GWLStatementID& id, std::initializer_list<GWLBindValue> values,
                                  platform::Error* error) {
  // Runs through runStatement; the count of changed rows is dropped and only success is answered.
  if (values.size() == 0) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty record for upsert");
  if (!isOpen(error, "Upsert record failed. Database not open.")) return false;
  return runStatement(id, values, error).has_value();
}

// Values bind by position from 1. Text and blobs are bound with SQLITE_STATIC, which SQLite does
// not copy, so every caller resets the statement and clears its bindings before returning. On a
// bind failure the bindings are cleared and null is answered.
sqlite3_stmt* GWLSqliteStore::boundStatementForID(const GWLStatementID& id, std::initializer_list<GWLBindValue> values,
                                                  platform::Error* error) {
  sqlite3_stmt* statement = statementForID(id, error);
  if (!statement) return nullptr;
  int index = 0;
  for (const GWLBindValue& value : values) {
    ++index;
    const int result = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(statement, index);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(statement, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(statement, index, v);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            // Empty text is text, not NULL.
            return sqlite3_bind_text64(statement, index, v.data() ? v.data() : "", v.size(), SQLITE_STATIC,
                                       SQLITE_UTF8);
          } else {
            // Any other alternative is bound as a blob from its data and size.
            return sqlite3_bind_blob64(statement, index, v.data(), v.size(), SQLITE_STATIC);
          }
        },
        value);
    if (result != SQLITE_OK) {
      setDatabaseError(error, "bind values");
      sqlite3_clear_bindings(statement);
      return nullptr;
    }
  }
  return statement;
}

// Answers how many rows the statement changed, or nullopt on failure; the statement stays prepared
// for its id.
std::optional<int64_t> GWLSqliteStore::runStatement(const GWLStatementID& id, std::initializer_list<GWLBindValue> values,
                                                    platform::Error* error) {
  if (!isOpen(error, "Run statement failed. Database not open.")) return std::nullopt;
  sqlite3_stmt* statement = boundStatementForID(id, values, error);
  if (!statement) return std::nullopt;
  const int result = sqlite3_step(statement);
  if (result != SQLITE_DONE) setDatabaseError(error, "execute statement");
  // The bound text and blobs are the caller's: nothing may point at them once
  // this returns.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (result != SQLITE_DONE) return std::nullopt;
  // Example: a DELETE that removes 3 rows answers 3.
  return sqlite3_changes64(handle_);
}

std::optional<std::vector<platform::Dictionary>> GWLSqliteStore::recordsForStatement(
    const GWLStatementID& id, std::initializer_list<GWLBindValue> values, platform::Error* error) {
  if (!isOpen(error, "Query records failed. Database not open.")) return std::nullopt;
  sqlite3_stmt* statement = boundStatementForID(id, values, error);
  if (!statement) return std::nullopt;
  std::vector<platform::Dictionary> rows;
  // This filter keeps every row.
  const bool complete = readRows(statement, [](size_t, const platform::Dictionary&) { return true; }, rows);
  // A read that fails part way answers a failure, never the rows before it.
  if (!complete) setDatabaseError(error, "execute statement");
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (!complete) return std::nullopt;
  return rows;
}

// Answers the first row's values in column order, an empty vector when there is no row, and
// nullopt on failure. A column that cannot be read becomes a null object.
std::optional<std::vector<platform::Object>> GWLSqliteStore::firstRowForStatement(
    const GWLStatementID& id, std::initializer_list<GWLBindValue> values, platform::Error* error) {
  if (!isOpen(error, "Query first row failed. Database not open.")) return std::nullopt;
  sqlite3_stmt* statement = boundStatementForID(id, values, error);
  if (!statement) return std::nullopt;
  std::optional<std::vector<platform::Object>> row;
  const int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) {
    const int count = sqlite3_column_count(statement);
    row.emplace();
    row->reserve(static_cast<size_t>(count));
    for (int column = 0; column < count; ++column) {
      row->push_back(valueAtColumn(column, statement).value_or(platform::Object()));
    }
  } else if (result == SQLITE_DONE) {
    row.emplace();
  } else {
    setDatabaseError(error, "execute statement");
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return row;
}

// A NULL result, such as max() over no rows, gives nullopt without an error. A non-numeric result
// gives kArg, and a step without a row sets the connection's error.
std::optional<platform::Object> GWLSqliteStore::numberForStatement(const GWLStatementID& id,
                                                                   std::initializer_list<GWLBindValue> values,
                                                                   platform::Error* error) {
  if (!isOpen(error, "Query numeric result failed. Database not open.")) return std::nullopt;
  sqlite3_stmt* statement = boundStatementForID(id, values, error);
  if (!statement) return std::nullopt;
  std::optional<platform::Object> answer;
  const int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) {
    auto value = valueAtColumn(0, statement);
    if (value && value->isNumber()) {
      answer = *value;
    } else if (!value || !value->isNull()) {
      GWLSetError(error, kArg, "Found result that was not numeric");
    }
  } else {
    setDatabaseError(error, "query numeric result");
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return answer;
}

// All three answer 0 while no connection is open.
int64_t GWLSqliteStore::totalChanges() const { return handle_ ? sqlite3_total_changes64(handle_) : 0; }

int64_t GWLSqliteStore::lastChanges() const { return handle_ ? sqlite3_changes64(handle_) : 0; }

int64_t GWLSqliteStore::lastInsertRowID() const { return handle_ ? sqlite3_last_insert_rowid(handle_) : 0; }

// Like updateRecord, but the statement is fresh and unstepped, and the caller finalizes it.
sqlite3_stmt* GWLSqliteStore::updateStatementForRecord(const platform::Dictionary& record, const std::string& table,
                                                       const std::string& columnName,
                                                       const std::optional<platform::Object>& columnValue,
                                                       platform::Error* error) {
  if (record.empty()) {
    GWLSetError(error, kArg, "Empty record for update");
    return nullptr;
  }
  if (table.empty()) {
    GWLSetError(error, kArg, "Empty table name for update");
    return nullptr;
  }
  if (columnName.empty()) {
    GWLSetError(error, kArg, "Empty column name for update");
    return nullptr;
  }
  if (!columnValue) {
    GWLSetError(error, kArg, "Nil column value for update");
    return nullptr;
  }
  platform::Array values;
  const auto query = updateQuery(record, table, columnName, *columnValue, values);
  if (!query) {
    report(kGWLLevelWarningSampled, kUnexpectedUpdateValueTypeCode, kUnexpectedUpdateValueTypeMessage);
    GWLSetError(error, kArg, "Failed to bind parameter of unexpected type to update statement");
    return nullptr;
  }
  return preparedStatementWithValues(*this, *query, values, error);
}

bool GWLSqliteStore::updateRecord(const platform::Dictionary& record, const std::string& table,
                                  const std::string& columnName, const std::optional<platform::Object>& columnValue,
                                  platform::Error* error) {
  if (record.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Empty record for update");
  if (table.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Empty table name for update");
  if (columnName.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Empty column name for update");
  if (!columnValue) return GWLSetErrorUnlessSuccess(false, error, kArg, "Nil column value for update");
  if (!isOpen(error, "Update record failed. Database not open.")) return false;
  // The text depends only on the table, the record's columns and the key
  // column, so its statement is prepared once per connection and reused.
  platform::Array values;
  const auto query = updateQuery(record, table, columnName, *columnValue, values);
  if (!query) {
    report(kGWLLevelWarningSampled, kUnexpectedUpdateValueTypeCode, kUnexpectedUpdateValueTypeMessage);
    return GWLSetErrorUnlessSuccess(false, error, kArg,
                                    "Failed to bind parameter of unexpected type to update statement");
  }
  sqlite3_stmt* statement = statementForQuery(*query, values, error);
  return statement && stepToDone(*this, statement, *query, "execute statement", error);
}


bool GWLSqliteStore::updateAllRecordsInTableWithName(const std::string& table, const std::string& columnName,
                                                     const std::optional<platform::Object>& columnValue,
                                                     platform::Error* error) {
  if (table.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Empty table name for update");
  if (columnName.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Empty column name for update");
  if (!columnValue) return GWLSetErrorUnlessSuccess(false, error, kArg, "Nil column value for update");
  if (!isOpen(error, "Update record failed. Database not open.")) return false;
  // The text has a placeholder, so its statement is cached.
  const std::string query = "UPDATE " + table + " SET " + columnName + "=?";
  sqlite3_stmt* statement = statementForQuery(query, {*columnValue}, error);
  return statement && stepToDone(*this, statement, query, "update all records value", error);
}

// Only a column whose declared type, uppercased, is INTEGER can be increased. Example: ("count",
// 2, "t", "id=?", [5]) runs "UPDATE t SET count = count + 2 WHERE id=?".
bool GWLSqliteStore::increaseColumn(const std::string& column, int64_t amount, const std::string& table,
                                    const std::string& condition, const platform::Array& parameterValues,
                                    platform::Error* error) {
  if (table.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Empty table name for increase column");
  if (column.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Empty column name for increase column");
  if (condition.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Empty condition for increase column");
  if (!isOpen(error, "Increase column failed. Database not open.")) return false;
  auto info = columnInfoForTableWithName(table, error);
  if (!info) return false;
  auto type = info->find(column);
  if (type == info->end()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Invalid column or table name");
  if (upper(type->second) != "INTEGER") {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Column type is not integer.");
  }
  const std::string query = "UPDATE " + table + " SET " + column + " = " + column + " + " + std::to_string(amount) +
                            " WHERE " + condition;
  // The amount is part of the text, so each distinct amount has its own cache entry, and only when
  // the condition has a placeholder.
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  return statement && stepToDone(*this, statement, query, "increase records value", error);
}

bool GWLSqliteStore::deleteRecordFromTableWithName(const std::string& table, const std::string& columnName,
                                                   const std::optional<platform::Object>& columnValue,
                                                   platform::Error* error) {
  if (table.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty table name for delete record");
  if (columnName.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty column for delete record");
  if (!columnValue) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received nil value for delete record");
  if (!isOpen(error, "Delete record failed. Database not open.")) return false;
  // Prepared once per connection for each table and column.
  const std::string query = "DELETE FROM " + table + " WHERE " + columnName + "=?";
  sqlite3_stmt* statement = statementForQuery(query, {*columnValue}, error);
  return statement && stepToDone(*this, statement, query, "delete record", error);
}

std::optional<int64_t> GWLSqliteStore::deleteRecordsFromTableWithName(const std::string& table,
                                                                      const std::string& condition,
                                                                      const platform::Array& parameterValues,
                                                                      platform::Error* error) {
  if (table.empty()) {
    GWLSetError(error, kArg, "Received empty table name for delete record");
    return std::nullopt;
  }
  if (condition.empty()) {
    GWLSetError(error, kArg, "Received empty condition for delete record");
    return std::nullopt;
  }
  if (!isOpen(error, "Delete records with condition failed. Database not open.")) return std::nullopt;
  const std::string query = "DELETE FROM " + table + " WHERE " + condition;
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  if (!stepToDone(*this, statement, query, "delete records with condition", error)) return std::nullopt;
  // The number of rows this DELETE removed.
  return sqlite3_changes(handle_);
}

bool GWLSqliteStore::deleteAllRecordsFromTableWithName(const std::string& table, platform::Error* error) {
  if (table.empty()) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty table name for delete all records");
  }
  if (!isOpen(error, "Delete all records failed. Database not open.")) return false;
  const std::string query = "DELETE FROM " + table;
  // With no WHERE and no placeholder the text is still cached.
  sqlite3_stmt* statement = statementForQuery(query, error);
  return statement && stepToDone(*this, statement, query, "delete all records", error);
}

// ---- queries ----

std::optional<std::vector<platform::Dictionary>> GWLSqliteStore::recordsForQuery(
    const std::string& query, const platform::Array& parameterValues, platform::Error* error) {
  return recordsForQuery(query, parameterValues, error, [](size_t, const platform::Dictionary&) { return true; });
}

// Reads every row into one reused GWLRowView and calls take with the count so far. When take
// answers false, reading stops and counts as complete. Answers the rows taken, or nullopt when a
// step failed. Text and blob cells point into SQLite's memory, which the next step replaces.
template <typename Take>
std::optional<size_t> GWLSqliteStore::walkRows(sqlite3_stmt* statement, Take&& take) {
  GWLRowView row;
  size_t taken = 0;
  bool sawRow = false;
  int result;
  // The columns and their names are the statement's: read with its first row.
  std::vector<const char*> names;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    // Column names come from the first row and serve every later row.
    if (!sawRow) {
      names.resize(static_cast<size_t>(sqlite3_column_count(statement)));
      row.columns_.resize(names.size());
      for (size_t column = 0; column < names.size(); ++column) {
        names[column] = sqlite3_column_name(statement, static_cast<int>(column));
        if (names[column]) row.columns_[column].name.assign(names[column]);
      }
    }
    sawRow = true;
    for (int column = 0; column < static_cast<int>(names.size()); ++column) {
      GWLRowView::Column& cell = row.columns_[static_cast<size_t>(column)];
      // Reset for each row so a cell that fails now is not left marked read from the row before.
      cell.read = false;
      const char* name = names[static_cast<size_t>(column)];
      if (!name) {
        report(kGWLLevelWarningSampled, kNoColumnNameCode, kNoColumnNameMessage);
        continue;
      }
      if (!readColumn(column, statement, cell)) {
        report(kGWLLevelWarningSampled, kNilColumnValueCode, kNilColumnValueMessage, std::string(name));
        continue;
      }
      cell.read = true;
    }
    if (!take(taken, row)) {
      result = SQLITE_DONE;
      break;
    }
    ++taken;
  }
  // Rows were found but take turned down the first one.
  if (sawRow && taken == 0) report(kGWLLevelWarningSampled, kAllRecordsFilteredCode, kAllRecordsFilteredMessage);
  if (result != SQLITE_DONE) return std::nullopt;
  return taken;
}

bool GWLSqliteStore::readRows(sqlite3_stmt* statement, const GWLRowFilter& filter,
                              std::vector<platform::Dictionary>& rows) {
  // Each row's read cells become a dictionary, which the filter sees before it is added; a false
  // filter stops the read there.
  return walkRows(statement, [&](size_t taken, const GWLRowView& view) {
           platform::Dictionary row;
           for (const GWLRowView::Column& column : view.columns_) {
             // When two columns share a name, the later one wins, as it does in
             // GWLRowView::column.
             if (column.read) row.insert_or_assign(column.name, column.object());
           }
           if (!filter(taken, row)) return false;
           rows.push_back(std::move(row));
           return true;
         })
      .has_value();
}

sqlite3_stmt* GWLSqliteStore::selectStatement(const std::string& query, const platform::Array& parameterValues,
                                              platform::Error* error) {
  if (!isOpen(error, "Query records failed. Database not open.")) return nullptr;
  // The first six characters, in any case, must be "select": leading spaces or a WITH query are
  // refused.
  if (lower(query.substr(0, 6)) != "select") {
    GWLSetError(error, kArg, "Received invalid select query");
    return nullptr;
  }
  return statementForQuery(query, parameterValues, error);
}

std::optional<std::vector<platform::Dictionary>> GWLSqliteStore::recordsForQuery(
    const std::string& query, const platform::Array& parameterValues, platform::Error* error,
    const GWLRowFilter& filter) {
  if (query.empty()) {
    GWLSetError(error, kArg, "Received empty query for records for query");
    return std::nullopt;
  }
  if (!filter) {
    GWLSetError(error, kArg, "Received empty filter for selecting records");
    return std::nullopt;
  }
  sqlite3_stmt* statement = selectStatement(query, parameterValues, error);
  if (!statement) return std::nullopt;
  std::vector<platform::Dictionary> rows;
  const bool complete = readRows(statement, filter, rows);
  // A read that fails part way answers a failure, never the rows before it.
  if (!complete) setDatabaseError(error, "execute statement");
  // Gives a cached statement back, or finalizes a fresh one.
  cleanUpStatement(statement, query);
  if (!complete) return std::nullopt;
  return rows;
}

GWLRowView::Column::Column(const Column& other) { *this = other; }

GWLRowView::Column& GWLRowView::Column::operator=(const Column& other) {
  if (this == &other) return *this;
  name = other.name;
  read = other.read;
  kind = other.kind;
  integer = other.integer;
  real = other.real;
  // A copy holds its own text or bytes: the statement's memory is the next row's.
  keeps = kind == Kind::text || kind == Kind::bytes;
  // The copy holds its own text or bytes, and data and size are cleared so it no longer points
  // into the statement's memory.
  kept = keeps ? std::string(other.contents()) : std::string();
  data = nullptr;
  size = 0;
  return *this;
}

// The Object owns its value: text and bytes are copied out of the cell.
platform::Object GWLRowView::Column::object() const {
  switch (kind) {
    case Kind::integer:
      return platform::Object(integer);
    case Kind::real:
      return platform::Object(real);
    case Kind::text:
      return platform::Object(std::string(contents()));
    case Kind::bytes: {
      const std::string_view bytes = contents();
      const auto* start = reinterpret_cast<const uint8_t*>(bytes.data());
      return platform::Object(platform::Bytes(start, start + bytes.size()));
    }
    case Kind::null:
      break;
  }
  return platform::Object();
}

const GWLRowView::Column* GWLRowView::column(std::string_view name) const {
  // Searches from the last column back, so the later of two columns with the same name wins,
  // matching readRows; cells that were not read are skipped.
  for (auto column = columns_.rbegin(); column != columns_.rend(); ++column) {
    // Column names mostly differ in their length or first byte.
    const std::string& named = column->name;
    if (!column->read || named.size() != name.size() || (!name.empty() && named[0] != name[0])) continue;
    if (named == name) return &*column;
  }
  return nullptr;
}

std::optional<platform::Object> GWLRowView::value(std::string_view name) const {
  const Column* found = column(name);
  if (!found) return std::nullopt;
  return found->object();
}

// Each typed getter looks the column up and hands it to its helper, which is given null when the
// name has no read cell.
std::optional<int64_t> GWLRowView::integer(std::string_view name) const { return integerOf(column(name)); }

std::optional<double> GWLRowView::number(std::string_view name) const { return numberOf(column(name)); }

std::optional<std::string_view> GWLRowView::text(std::string_view name) const { return textOf(column(name)); }

std::optional<std::span<const uint8_t>> GWLRowView::bytes(std::string_view name) const {
  return bytesOf(column(name));
}

// True when no cell was read, including when there are no columns.
bool GWLRowView::empty() const {
  return std::none_of(columns_.begin(), columns_.end(), [](const Column& column) { return column.read; });
}

std::optional<size_t> GWLSqliteStore::visitRowsForQuery(const std::string& query,
                                                        const platform::Array& parameterValues,
                                                        const GWLRowVisitor& visit, platform::Error* error) {
  if (query.empty()) {
    GWLSetError(error, kArg, "Received empty query for records for query");
    return std::nullopt;
  }
  if (!visit) {
    GWLSetError(error, kArg, "Received empty visitor for visiting records");
    return std::nullopt;
  }
  sqlite3_stmt* statement = selectStatement(query, parameterValues, error);
  if (!statement) return std::nullopt;
  const std::optional<size_t> taken =
      walkRows(statement, [&](size_t index, const GWLRowView& row) { return visit(index, row); });
  // A read that fails part way answers a failure, never the rows before it.
  if (!taken) setDatabaseError(error, "execute statement");
  cleanUpStatement(statement, query);
  return taken;
}

// Same outcomes as numberForStatement, but the statement is found by text through the cache.
std::optional<platform::Object> GWLSqliteStore::numberForQuery(const std::string& query,
                                                               const platform::Array& parameterValues,
                                                               platform::Error* error) {
  if (query.empty()) {
    GWLSetError(error, kArg, "Received empty query to get numeric result");
    return std::nullopt;
  }
  if (!isOpen(error, "Query numeric result failed. Database not open.")) return std::nullopt;
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  std::optional<platform::Object> answer;
  const int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) {
    auto value = valueAtColumn(0, statement);
    if (value && value->isNumber()) {
      answer = *value;
    } else if (!value || !value->isNull()) {
      GWLSetError(error, kArg, "Found result that was not numeric");
    }
  } else {
    setDatabaseError(error, "query numeric result");
  }
  cleanUpStatement(statement, query);
  return answer;
}

// ---- transactions ----

bool GWLSqliteStore::performTransactionWithError(platform::Error* error, const std::function<bool()>& block) {
  if (!block) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received nil transaction block");
  if (!isOpen(error, "Database not open")) return false;
  if (!beginTransaction()) {
    GWLSetErrorWithMonitorContext(error, kSqlite, "Failed to begin transaction",
                                  monitorContextForDatabaseOperation("begin transaction"));
    noteWriteFailure(sqlite3_errcode(handle_));
    return false;
  }
  bool succeeded;
  try {
    succeeded = block();
  } catch (...) {
    if (!rollbackTransaction()) {
      report(kGWLLevelErrorSampled, kRollbackAfterExceptionFailedCode, kRollbackAfterExceptionFailedMessage);
    }
    throw;
  }
  if (!succeeded) {
    GWLSetError(error, kSqlite, "Transaction failed");
    // Read before the rollback, which replaces the connection's last code.
    const int failure = sqlite3_errcode(handle_);
    if (!rollbackTransaction()) report(kGWLLevelErrorSampled, kRollbackFailedCode, kRollbackFailedMessage);
    noteWriteFailure(failure);
    return false;
  }
  if (!endTransaction()) {
    // A commit that did not happen leaves nothing half-written behind.
    GWLSetErrorWithMonitorContext(error, kSqlite, "Failed to end transaction",
                                  monitorContextForDatabaseOperation("end transaction"));
    const int failure = sqlite3_errcode(handle_);
    if (!rollbackTransaction()) report(kGWLLevelErrorSampled, kRollbackFailedCode, kRollbackFailedMessage);
    noteWriteFailure(failure);
    return false;
  }
  return true;
}

// These run through statements prepared once per connection by id.
bool GWLSqliteStore::beginTransaction() { return handle_ && runStatementForID(kBeginExclusiveTransaction); }

bool GWLSqliteStore::endTransaction() { return handle_ && runStatementForID(kEndTransaction); }

bool GWLSqliteStore::rollbackTransaction() {
  if (!handle_) return false;
  if (sqlite3_get_autocommit(handle_)) return true;  // SQLite already rolled it back
  return runStatementForID(kRollbackTransaction);
}

// ---- statements ----

sqlite3_stmt* GWLSqliteStore::statementForID(const GWLStatementID& id, platform::Error* error) {
  // The vector grows to reach the id's slot; slots of ids this store never ran stay null.
  if (id.index() >= statementsByID_.size()) statementsByID_.resize(id.index() + 1, nullptr);
  sqlite3_stmt*& statement = statementsByID_[id.index()];
  // A failed prepare leaves the slot null, so the next use tries again.
  if (!statement) statement = prepareSQL(id.sql(), error);
  return statement;
}

bool GWLSqliteStore::runStatementForID(const GWLStatementID& id) {
  sqlite3_stmt* statement = statementForID(id, nullptr);
  if (!statement) return false;
  const int result = sqlite3_step(statement);
  // Reset so the same statement can be stepped again on the next transaction.
  sqlite3_reset(statement);
  return result == SQLITE_DONE;
}

sqlite3_stmt* GWLSqliteStore::statementForQuery(const std::string& query, platform::Error* error) {
  return statementForQuery(query, platform::Array{}, error);
}

// A free cached statement for the text is reused and marked in use. Otherwise a new one is
// prepared. It is cached only when the text is not cached yet and either has a '?' or no "where"
// in any case. So "SELECT * FROM t WHERE id=5" is prepared fresh each time, and cleanUpStatement
// finalizes it.
sqlite3_stmt* GWLSqliteStore::statementForQuery(const std::string& query, const platform::Array& parameterValues,
                                                platform::Error* error) {
  if (!isOpen(error, "Statement for query failed. Database not open.")) return nullptr;
  auto cached = statementCache_.find(query);
  sqlite3_stmt* statement = nullptr;
  bool cache = false;
  if (cached != statementCache_.end() && !cached->second.inUse) {
    statement = cached->second.statement;
    cached->second.inUse = true;
  } else {
    const bool hasPlaceholder = query.find('?') != std::string::npos;
    // Looks for '?' anywhere in the text, including inside quoted literals.
    if (hasPlaceholder && parameterValues.empty()) {
      GWLSetError(error, kArg, "Received empty parameters");
      return nullptr;
    }
    statement = prepareSQL(query, error);
    if (!statement) return nullptr;
    // A statement already serving a running iteration is never reset under
    // it: a second use of the same text gets a statement of its own.
    cache = cached == statementCache_.end() &&
            (hasPlaceholder || lower(query).find("where") == std::string::npos);
    if (cache) statementCache_[query] = CachedStatement{statement, true};
  }
  if (!parameterValues.empty() && !bindValues(parameterValues, statement, error)) {
    // Gives the statement back to the cache, or finalizes it when it is not the cached one.
    cleanUpStatement(statement, query);
    return nullptr;
  }
  return statement;
}

// The cache entry is matched by text and pointer, so callers pass the same text they got the
// statement for. Anything else is finalized.
void GWLSqliteStore::cleanUpStatement(sqlite3_stmt* statement, const std::string& query) {
  if (!statement) return;
  auto cached = statementCache_.find(query);
  if (cached != statementCache_.end() && cached->second.statement == statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    cached->second.inUse = false;
    return;
  }
  sqlite3_finalize(statement);
}

// SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept. Only one statement is
// allowed: "SELECT 1; " passes, while "SELECT 1; SELECT 2" or text after the semicolon is refused.
sqlite3_stmt* GWLSqliteStore::prepareSQL(const std::string& sql, platform::Error* error) {
  if (sql.empty()) {
    GWLSetError(error, kArg, "Received empty SQL string to prepare");
    return nullptr;
  }
  if (!isOpen(error, "Prepare SQL failed. Database not open.")) return nullptr;
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(handle_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, &tail) != SQLITE_OK) {
    setDatabaseError(error, "prepare statement");
    sqlite3_finalize(statement);
    return nullptr;
  }
  if (tail) {
    while (*tail && std::isspace(static_cast<unsigned char>(*tail))) ++tail;
  }
  if (tail && *tail) {
    sqlite3_finalize(statement);
    GWLSetError(error, kArg, "Query contained more than one SQL statement.");
    return nullptr;
  }
  if (!statement) {  // only whitespace or a comment
    GWLSetError(error, kArg, "Received empty SQL string to prepare");
    return nullptr;
  }
  return statement;
}

// Prepared outside the cache and finalized by executeSQLStatement.
bool GWLSqliteStore::executeSQL(const std::string& sql, platform::Error* error) {
  if (sql.empty()) return GWLSetErrorUnlessSuccess(false, error, kArg, "Received empty SQL string to execute");
  if (!isOpen(error, "Execute SQL failed. Database not open.")) return false;
  sqlite3_stmt* statement = prepareSQL(sql, error);
  return statement && executeSQLStatement(statement, error);
}

bool GWLSqliteStore::executeSQLStatement(sqlite3_stmt* statement, platform::Error* error) {
  if (!statement) {
    return GWLSetErrorUnlessSuccess(false, error, kArg, "Execute SQL statement failed. Statement is NULL.");
  }
  // Finalizes the statement on every return, including when the database is closed.
  Finalizer finalizer{statement};
  if (!isOpen(error, "Execute SQL statement failed. Database not open.")) return false;
  if (sqlite3_step(statement) != SQLITE_DONE) {
    setDatabaseError(error, "execute statement");
    return false;
  }
  return true;
}

// Old bindings are cleared first, so none is left from a statement's earlier use. Checked in
// order: bytes, double, integer, bool (as 1 or 0), text, null. Any other kind fails with
// "unexpected type". Binding goes on after a failure, and the last failure's error stays.
bool GWLSqliteStore::bindValues(const platform::Array& values, sqlite3_stmt* statement, platform::Error* error) {
  if (!statement) return GWLSetErrorUnlessSuccess(false, error, kArg, "Failed to bind to NULL statement");
  sqlite3_clear_bindings(statement);
  bool bound = true;
  for (size_t i = 0; i < values.size(); ++i) {
    const platform::Object& value = values[i];
    const int index = static_cast<int>(i + 1);
    int result = SQLITE_ERROR;
    if (const auto* bytes = value.bytesValue()) {
      // Copied: the statement may outlive the caller's buffer (a cached one
      // stays prepared), and a blob it points to must never dangle.
      result = sqlite3_bind_blob64(statement, index, bytes->data(), bytes->size(), SQLITE_TRANSIENT);
    } else if (value.isDouble()) {
      result = sqlite3_bind_double(statement, index, *value.doubleValue());
    } else if (value.isInt()) {
      result = sqlite3_bind_int64(statement, index, *value.intValue());
    } else if (value.isBool()) {
      result = sqlite3_bind_int64(statement, index, *value.boolValue() ? 1 : 0);
    } else if (const auto* text = value.stringValue()) {
      result = sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (value.isNull()) {
      result = sqlite3_bind_null(statement, index);
    }
    if (result != SQLITE_OK) {
      bound = false;
      if (handle_ && sqlite3_errcode(handle_) != SQLITE_OK) {
        setDatabaseError(error, "bind values");
      } else {
        GWLSetErrorWithMonitorContext(error, kSqlite, "Failed to bind value of unexpected type",
                                      monitorContextForDatabaseOperation("bind values"));
      }
    }
  }
  return bound;
}

// An Object owning a copy of one column's value, or nullopt when the column cannot be read.
std::optional<platform::Object> GWLSqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
  GWLRowView::Column cell;
  if (!readColumn(column, statement, cell)) return std::nullopt;
  return cell.object();
}

bool GWLSqliteStore::readColumn(int column, sqlite3_stmt* statement, GWLRowView::Column& cell) {
  using Kind = GWLRowView::Column::Kind;
  if (!statement) return false;
  // The column's value is read through the value SQLite keeps for it: what
  // the sqlite3_column_ functions answer, without each of them taking the
  // connection's lock again (the store is used from one queue at a time).
  sqlite3_value* value = sqlite3_column_value(statement, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      cell.kind = Kind::integer;
      cell.integer = static_cast<int64_t>(sqlite3_value_int64(value));
      return true;
    case SQLITE_FLOAT:
      cell.kind = Kind::real;
      cell.real = sqlite3_value_double(value);
      return true;
    case SQLITE_TEXT: {
      // The text, then its length: the order SQLite asks for.
      const unsigned char* text = sqlite3_value_text(value);
      const int size = sqlite3_value_bytes(value);
      cell.kind = Kind::text;
      cell.keeps = false;
      cell.data = reinterpret_cast<const char*>(text);
      // A null text pointer, as when SQLite runs out of memory, gives a size of 0.
      cell.size = text ? static_cast<size_t>(size) : 0;
      return true;
    }
    case SQLITE_BLOB: {
      const void* bytes = sqlite3_value_blob(value);
      const int size = sqlite3_value_bytes(value);
      // A blob of zero bytes reads as no value, which walkRows reports as a nil column.
      if (!bytes || size <= 0) return false;
      cell.kind = Kind::bytes;
      cell.keeps = false;
      cell.data = static_cast<const char*>(bytes);
      cell.size = static_cast<size_t>(size);
      return true;
    }
    case SQLITE_NULL:
      cell.kind = Kind::null;
      return true;
    default:
      return false;
  }
}

std::optional<std::string> GWLSqliteStore::lastErrorMessage() const {
  if (!handle_) {
    // Without a connection the call is reported to the monitor and answers nullopt.
    report(kGWLLevelErrorSampled, kLastErrorWithoutDatabaseCode, kLastErrorWithoutDatabaseMessage);
    return std::nullopt;
  }
  return std::string(sqlite3_errmsg(handle_));
}

std::optional<std::string> GWLSqliteStore::errorDescriptionForDatabaseOperation(const std::string& operation) const {
  if (!handle_) return std::nullopt;
  // Example: Database operation "prepare statement" failed with sqlite code 1 and error message
  // "no such table: x".
  return "Database operation \"" + operation + "\" failed with sqlite code " +
         std::to_string(sqlite3_errcode(handle_)) + " and error message \"" + lastErrorMessage().value_or("") + "\"";
}

std::string GWLSqliteStore::monitorContextForDatabaseOperation(const std::string& operation) const {
  const int code = handle_ ? sqlite3_errcode(handle_) : 0;
  const bool writable = ::access(databasePath_.c_str(), W_OK) == 0;
  // Example: "begin transaction,5,A". A means the process can write the file at databasePath_, and
  // NA means it cannot or the file is missing; the code is 0 without a connection.
  return (operation.empty() ? std::string("Unknown operation") : operation) + "," + std::to_string(code) + "," +
         (writable ? "A" : "NA");
}

void GWLSqliteStore::setDatabaseError(platform::Error* error, const std::string& operation) const {
  // Every failure gets an error: without a connection the description names
  // the operation alone.
  const std::string description =
      errorDescriptionForDatabaseOperation(operation).value_or("Database operation \"" + operation + "\" failed");
  // The same operation text goes into both the description and the monitor context.
  GWLSetErrorWithMonitorContext(error, kSqlite, description, monitorContextForDatabaseOperation(operation));
}
