// A floor benchmark's own SQLite connection, logged as the engine's store
// logs its own, so that a floor's commits cost what the engine's do. Its
// checkpoints are SQLite's own, on the floor's thread: the engine's store
// also begins its checkpoints on a connection of their own before its
// regular mark (see GWLSqliteStore.h), which a floor of bare SQLite does not.
#pragma once

#include <sqlite3.h>

#include <string>

#include "analytics/foundation/storage/GWLSqliteStore.h"

namespace bench {

// Write-ahead log with synchronous=NORMAL; with `engineCheckpoints`, a
// checkpoint every kGWLSqliteStoreCheckpointFrames pages (where the store's
// own log hook takes it) and the store's bound on the log's size, in place of
// SQLite's own checkpoint at 1000 pages.
inline void logAsTheEngine(sqlite3* db, bool engineCheckpoints) {
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (!engineCheckpoints) return;
  sqlite3_wal_autocheckpoint(db, kGWLSqliteStoreCheckpointFrames);
  sqlite3_exec(db, ("PRAGMA journal_size_limit=" + std::to_string(kGWLSqliteStoreJournalSizeLimit)).c_str(), nullptr,
               nullptr, nullptr);
}

}  // namespace bench
