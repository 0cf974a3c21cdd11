/*
 * Arms one kill point inside the driver process without the library's help. `installKillPoint`
 * parses the point, sets the shared globals, and registers an SQLite automatic extension that
 * hooks every connection opened afterwards: row changes, commits, rollbacks and statement starts.
 * For the event-commit point it also registers a default VFS that wraps the system's and watches
 * writes to write-ahead logs. When the chosen event happens for the k-th time, counted across all
 * connections in `gSeen`, the process sends itself SIGKILL. The install must come before any
 * connection opens, or the hooks and the VFS never see that connection.
 */
#include "e2e/crash_drill/KillPoints.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/crash_drill/DrillProtocol.h"

namespace crash_drill {
namespace {

// `consent` arms no hook; the driver asks `consentKillDelayMilliseconds` and kills itself.
enum class Point { none, eventRow, eventCommit, bundling, uploaded, inFlight, firstOpenTime, consent };

// Written only by `installKillPoint`, before any connection exists; the hooks only read them.
Point gPoint = Point::none;
// The k of "point:k"; it is always at least 1 once a hooked point is armed.
long gTarget = 0;
// Matching events seen so far across every connection; atomic because hooks may run on several
// threads.
std::atomic<long> gSeen{0};
// Event commit: the WAL writes left before the kill, once armed (-1: not armed).
std::atomic<int> gWritesLeft{-1};
// Set by the first in-flight trigger, so at most one kill timer is ever started.
std::atomic<bool> gInFlightArmed{false};
int gConsentDelayMilliseconds = 0;

// SIGKILL cannot be caught, so no destructor, exit handler or SQLite cleanup runs, just as in a
// real crash; `_exit` only satisfies `[[noreturn]]`.
[[noreturn]] void die() {
  ::raise(SIGKILL);
  ::_exit(137);  // not reached
}

// True on the k-th call.
bool reached() { return gSeen.fetch_add(1) + 1 == gTarget; }

// Per connection: whether its open transaction inserted a raw event, whether
// it wrote the first-open time, and whether a commit of it stored that time.
struct Connection {
  bool insertedRawEvent = false;
  bool wroteFirstOpenTime = false;
  bool firstOpenTimeCommitted = false;
};

// A raw event insert dies inside its open transaction, before any commit; a queue insert dies
// while bundling, and a queue delete dies when an upload's bundles are removed.
void onRowChange(void* context, int operation, const char*, const char* table, sqlite3_int64) {
  auto* connection = static_cast<Connection*>(context);
  const bool rawEvents = std::strcmp(table, "raw_events") == 0;
  const bool queue = std::strcmp(table, "queue") == 0;
  if (rawEvents && operation == SQLITE_INSERT) {
    connection->insertedRawEvent = true;
    if (gPoint == Point::eventRow && reached()) die();
  }
  if (queue && operation == SQLITE_INSERT && gPoint == Point::bundling && reached()) die();
  if (queue && operation == SQLITE_DELETE && gPoint == Point::uploaded && reached()) die();
}

// Runs while the commit is still under way; returning 0 lets it go on. For `eventCommit` it arms
// the WAL countdown: with `gTarget` 4, `gWritesLeft` becomes 5, so the fifth WAL write from here
// dies.
int onCommit(void* context) {
  auto* connection = static_cast<Connection*>(context);
  if (gPoint == Point::eventCommit && connection->insertedRawEvent && reached()) {
    // One of the first few writes of this commit: before its first frame,
    // between a frame's header and its page, or a few frames in.
    gWritesLeft = static_cast<int>(1 + gTarget % 6);
  }
  if (gPoint == Point::firstOpenTime && connection->wroteFirstOpenTime) connection->firstOpenTimeCommitted = true;
  // The next transaction starts with clear flags.
  connection->insertedRawEvent = false;
  connection->wroteFirstOpenTime = false;
  return 0;
}

// Without this, an insert that was rolled back would still arm the next commit.
void onRollback(void* context) {
  auto* connection = static_cast<Connection*>(context);
  connection->insertedRawEvent = false;
  connection->wroteFirstOpenTime = false;
}

// The first-open time: a statement that writes the property "_fot" marks its
// transaction; once that has committed, the connection's next statement never
// runs (the commit hook runs before the commit ends, the next statement after).
void watchFirstOpenTime(Connection* connection, sqlite3_stmt* statement) {
  // The commit that stored the time has ended by now, because the next statement has started.
  if (connection->firstOpenTimeCommitted) die();
  // The expanded text has its bound values filled in, so a `'_fot'` passed as a parameter still
  // matches; it may be null and is freed either way.
  char* expanded = sqlite3_expanded_sql(statement);
  if (expanded && std::strstr(expanded, "INTO user_attributes") && std::strstr(expanded, "'_fot'")) {
    connection->wroteFirstOpenTime = true;
  }
  sqlite3_free(expanded);
}

int onTrace(unsigned type, void* context, void* statement, void*) {
  // Statement starts are the only trace events subscribed; this check turns down anything else.
  if (type != SQLITE_TRACE_STMT) return 0;
  // This point counts no occurrences: it dies after the first commit that stored the time.
  if (gPoint == Point::firstOpenTime) {
    watchFirstOpenTime(static_cast<Connection*>(context), static_cast<sqlite3_stmt*>(statement));
    return 0;
  }
  if (gPoint != Point::inFlight) return 0;
  const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  // The upload reads the bundles it sends.
  if (!text || !std::strstr(text, "SELECT rowid, data, retry_count FROM queue")) return 0;
  // Dies `kInFlightDelaySeconds` after the k-th read of the queue, on a detached thread, so that
  // the upload that read may be on the wire when the kill lands.
  if (!reached() || gInFlightArmed.exchange(true)) return 0;
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::duration<double>(kInFlightDelaySeconds));
    die();
  }).detach();
  return 0;
}

// Called by SQLite for each new connection. One `Connection` per database handle serves as the
// context of all four hooks.
int watchConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  // Kept for the life of the process (connections are few), so that the
  // hooks never see one go.
  static std::mutex mutex;
  // Holding `unique_ptr`s keeps each `Connection` at a fixed address when the vector grows; the
  // mutex guards connections opened from several threads.
  static std::vector<std::unique_ptr<Connection>> connections;
  Connection* connection;
  {
    std::lock_guard<std::mutex> lock(mutex);
    connection = connections.emplace_back(std::make_unique<Connection>()).get();
  }
  sqlite3_update_hook(db, onRowChange, connection);
  sqlite3_commit_hook(db, onCommit, connection);
  sqlite3_rollback_hook(db, onRollback, connection);
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onTrace, connection);
  return SQLITE_OK;
}

// ---------------------------------------------------------------------------
// The VFS: the system's, with the writes to write-ahead logs watched.

sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gShim;

// SQLite gives each file `szOsFile` bytes. This header comes first and the system VFS's own file
// is laid out right after it.
struct ShimFile {
  sqlite3_file base;
  sqlite3_io_methods methods;
  bool isWal;
  // `this + 1` is the first byte past the header: the system file's storage, which `installShim`
  // sizes in.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

ShimFile* shim(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return shim(file)->real(); }

int shimClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int shimRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), p, n, o); }
// Only WAL writes count. The loop lowers `gWritesLeft` while it is positive; the write that finds
// 1 dies before reaching the file. From 3, two writes pass and the third dies. A value of -1 (not
// armed) or 0 leaves writes alone.
int shimWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  if (shim(f)->isWal) {
    int left = gWritesLeft.load();
    // On failure `compare_exchange_weak` reloads `left`, so the loop retries with the current
    // value.
    while (left > 0 && !gWritesLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) die();
  }
  return real(f)->pMethods->xWrite(real(f), p, n, o);
}
int shimTruncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int shimSync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int shimFileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int shimLock(sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); }
int shimUnlock(sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); }
int shimCheckReservedLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int shimFileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int shimSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int shimDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int shimShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int shimShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void shimShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int shimShmUnmap(sqlite3_file* f, int deleteFlag) { return real(f)->pMethods->xShmUnmap(real(f), deleteFlag); }
int shimFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), o, n, out);
}
int shimUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); }

int shimOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  ShimFile* opened = shim(file);
  // Cleared first, so that if the real open fails SQLite sees no methods and calls no shim
  // `xClose`.
  opened->base.pMethods = nullptr;
  const int result = gReal->xOpen(gReal, name, opened->real(), flags, outFlags);
  const sqlite3_io_methods* methods = opened->real()->pMethods;
  if (!methods) return result;
  opened->isWal = (flags & SQLITE_OPEN_WAL) != 0;
  // The same version as the system's file, so nothing it lacks is called.
  opened->methods = sqlite3_io_methods{methods->iVersion, shimClose, shimRead, shimWrite, shimTruncate, shimSync,
                                       shimFileSize, shimLock, shimUnlock, shimCheckReservedLock, shimFileControl,
                                       shimSectorSize, shimDeviceCharacteristics, shimShmMap, shimShmLock,
                                       shimShmBarrier, shimShmUnmap, shimFetch, shimUnfetch};
  // Set last, so SQLite only ever sees a fully built method table.
  opened->base.pMethods = &opened->methods;
  return result;
}
int shimDelete(sqlite3_vfs*, const char* name, int sync) { return gReal->xDelete(gReal, name, sync); }
int shimAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return gReal->xAccess(gReal, name, flags, out); }
int shimFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return gReal->xFullPathname(gReal, name, n, out);
}
void* shimDlOpen(sqlite3_vfs*, const char* name) { return gReal->xDlOpen(gReal, name); }
void shimDlError(sqlite3_vfs*, int n, char* out) { gReal->xDlError(gReal, n, out); }
void (*shimDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return gReal->xDlSym(gReal, handle, symbol); }
void shimDlClose(sqlite3_vfs*, void* handle) { gReal->xDlClose(gReal, handle); }
int shimRandomness(sqlite3_vfs*, int n, char* out) { return gReal->xRandomness(gReal, n, out); }
int shimSleep(sqlite3_vfs*, int micros) { return gReal->xSleep(gReal, micros); }
int shimCurrentTime(sqlite3_vfs*, double* out) { return gReal->xCurrentTime(gReal, out); }
int shimGetLastError(sqlite3_vfs*, int n, char* out) { return gReal->xGetLastError(gReal, n, out); }
int shimCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return gReal->xCurrentTimeInt64(gReal, out); }

// The system VFS must be at least version 2 because `xCurrentTimeInt64` is forwarded. The shim
// claims version 2, so no version 3 entry points are offered.
bool installShim() {
  gReal = sqlite3_vfs_find(nullptr);
  if (!gReal || gReal->iVersion < 2) return false;
  gShim = sqlite3_vfs{};
  gShim.iVersion = 2;
  // Room for the shim header plus the system file after it, as `ShimFile::real` expects.
  gShim.szOsFile = static_cast<int>(sizeof(ShimFile)) + gReal->szOsFile;
  gShim.mxPathname = gReal->mxPathname;
  gShim.zName = "crash-drill";
  gShim.xOpen = shimOpen;
  gShim.xDelete = shimDelete;
  gShim.xAccess = shimAccess;
  gShim.xFullPathname = shimFullPathname;
  gShim.xDlOpen = shimDlOpen;
  gShim.xDlError = shimDlError;
  gShim.xDlSym = shimDlSym;
  gShim.xDlClose = shimDlClose;
  gShim.xRandomness = shimRandomness;
  gShim.xSleep = shimSleep;
  gShim.xCurrentTime = shimCurrentTime;
  gShim.xGetLastError = shimGetLastError;
  gShim.xCurrentTimeInt64 = shimCurrentTimeInt64;
  // The 1 makes the shim the default VFS, so connections that name no VFS open through it.
  return sqlite3_vfs_register(&gShim, 1) == SQLITE_OK;
}

}  // namespace

// Filled only by the consent branch of `installKillPoint`.
std::optional<int> consentKillDelayMilliseconds() {
  if (gPoint != Point::consent) return std::nullopt;
  return gConsentDelayMilliseconds;
}

void killNow() { die(); }

bool installKillPoint(const std::string& pointText) {
  // Empty text or `kRandomPoint` arms nothing and counts as success.
  if (pointText.empty() || pointText == kRandomPoint) return true;
  const size_t colon = pointText.find(':');
  const std::string name = pointText.substr(0, colon);
  // With no colon, k is 1. A k that does not parse comes out as 0 and is turned down below. For
  // "bundling:3" the name is "bundling", so the kill comes on the third queue insert.
  gTarget = colon == std::string::npos ? 1 : std::atol(pointText.c_str() + colon + 1);
  if (name == kEventRowPoint) gPoint = Point::eventRow;
  if (name == kEventCommitPoint) gPoint = Point::eventCommit;
  if (name == kBundlingPoint) gPoint = Point::bundling;
  if (name == kUploadedPoint) gPoint = Point::uploaded;
  if (name == kInFlightPoint) gPoint = Point::inFlight;
  if (name == kFirstOpenTimePoint) gPoint = Point::firstOpenTime;
  // Consent returns before any hook is installed; a negative delay is turned down.
  if (name == kConsentPoint) {
    // The driver kills itself; `k` is its delay in milliseconds, 0 included.
    gPoint = Point::consent;
    gConsentDelayMilliseconds = colon == std::string::npos ? 0 : std::atoi(pointText.c_str() + colon + 1);
    return gConsentDelayMilliseconds >= 0;
  }
  // An unknown name leaves `gPoint` at `none`.
  if (gPoint == Point::none || gTarget < 1) {
    std::fprintf(stderr, "crash_drill_driver: no kill point \"%s\"\n", pointText.c_str());
    return false;
  }
  if (sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(watchConnection)) != SQLITE_OK) return false;
  // The WAL-watching VFS is only needed for the event-commit point.
  return gPoint != Point::eventCommit || installShim();
}

}  // namespace crash_drill
