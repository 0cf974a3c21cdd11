// Records the SQL text of each statement a connection runs, with the virtual
// machine steps of each run: what a statement does grows with its steps, so a
// run that visits rows takes more of them the more rows there are.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace database_test {

class StatementRecorder {
 public:
  explicit StatementRecorder(sqlite3* handle) : handle_(handle) {
    sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &StatementRecorder::traced, this);
  }
  ~StatementRecorder() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
  StatementRecorder(const StatementRecorder&) = delete;
  StatementRecorder& operator=(const StatementRecorder&) = delete;

  // The runs recorded since the last call, in order.
  std::vector<std::pair<std::string, int>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(runs_, {});
  }

 private:
  static int traced(unsigned type, void* context, void* statement, void*) {
    auto* self = static_cast<StatementRecorder*>(context);
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    if (type == SQLITE_TRACE_STMT) {
      (void)sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);  // counted from this run's start
      return 0;
    }
    const char* sql = sqlite3_sql(stmt);
    const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->runs_.emplace_back(sql ? sql : "", steps);
    return 0;
  }

  sqlite3* handle_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, int>> runs_;
};

}  // namespace database_test
