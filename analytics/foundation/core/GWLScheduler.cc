/*
 * Posts blocks to one serial worker queue and reports through a monitor anything that goes wrong:
 * a null block, an exception escaping a block, a synchronous block that did not finish, or a
 * worker-queue method called on the main thread. Reports go to the scheduler's own monitor or,
 * when none was given, the library's. Each message gets the block identifier or method name in
 * place of its "%s".
 */
#include "analytics/foundation/core/GWLScheduler.h"

#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "platform/dispatch/Queue.h"

namespace {
constexpr int64_t kExceptionCode = 30000;
constexpr const char* kExceptionMessage = "Exception on worker queue. Block ID=%s. Exception";
constexpr int64_t kMainThreadCode = 30001;
constexpr const char* kMainThreadMessage = "Method %s should execute on background thread";
constexpr int64_t kNilSyncBlockCode = 30002;
constexpr const char* kNilSyncBlockMessage = "Nil block dispatched synchronously on worker queue. Block ID=%s.";
constexpr int64_t kSyncExceptionCode = 30003;
constexpr const char* kSyncExceptionMessage =
    "Exception on worker queue when processing sync block. Block ID=%s. Exception";
constexpr int64_t kSyncFailedCode = 30004;
constexpr const char* kSyncFailedMessage = "Synchronous task failed. Block ID=%s";
constexpr int64_t kNilAsyncBlockCode = 30005;
constexpr const char* kNilAsyncBlockMessage = "Nil block dispatched asynchronously on worker queue. Block ID=%s.";

// The message with the identifier in place of its one "%s".
std::string filledIn(const char* message, const std::string& value) {
  std::string text(message);
  auto at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}
}  // namespace

bool GWLScheduler::checkOnBackgroundThreadWithMethodName(const std::string& methodName) {
  if (!platform::MainQueue::isMainThread()) return true;
  // An empty name is replaced so that the report still names something after "Method ".
  std::string name = methodName.empty() ? "<empty method name>" : methodName;
  GWLLibraryMonitor::monitor()->logWithLevel(kGWLLevelErrorSampled, kMainThreadCode, filledIn(kMainThreadMessage, name),
                                             GWLLogContext());
  return false;
}

GWLScheduler::GWLScheduler(const std::string& workerQueueLabel, std::shared_ptr<GWLMonitor> monitor)
    : workerQueue_(platform::SerialQueue::create(workerQueueLabel)), monitor_(std::move(monitor)) {}

GWLScheduler::~GWLScheduler() = default;

void GWLScheduler::assertOnWorkerQueue(std::string_view method) const {
  GWLAssertOnWorkerQueue(workerQueue_.get(), method);
}

bool GWLScheduler::checkOnWorkerQueue(std::string_view method) const {
  return GWLCheckOnWorkerQueue(workerQueue_.get(), method);
}

std::shared_ptr<GWLMonitor> GWLScheduler::monitor() const {
  return monitor_ ? monitor_ : GWLLibraryMonitor::monitor();
}

void GWLScheduler::reportException(GWLMonitor& reporter, const std::string& blockID) {
  reporter.logWithLevel(kGWLLevelErrorSampled, kExceptionCode, filledIn(kExceptionMessage, blockID),
                        GWLException::fromCurrentException());
}

void GWLScheduler::scheduleOnWorkerQueueBlockID(const std::string& blockID, Block block) {
  if (!block) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kNilAsyncBlockCode, filledIn(kNilAsyncBlockMessage, blockID));
    return;
  }
  // The shared_ptr copy taken here keeps the monitor alive until the posted block has run, even if
  // the block runs after this call returns.
  auto reporter = monitor();
  workerQueue_->async([reporter, blockID, block = std::move(block)] {
    try {
      block();
    } catch (...) {
      reportException(*reporter, blockID);
    }
  });
}

void GWLScheduler::dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, Block block) {
  auto reporter = monitor();
  if (!block) {
    reporter->logWithLevel(kGWLLevelErrorSampled, kNilSyncBlockCode, filledIn(kNilSyncBlockMessage, blockID));
    return;
  }
  // Stays false when the block throws, so a throwing synchronous block gives two reports: the
  // exception at error level, then the failure at warning level.
  bool completed = false;
  // Capturing by reference works because sync returns only after the block has run. Calling this
  // from the worker queue itself would make the queue wait on itself.
  workerQueue_->sync([&] {
    try {
      block();
      completed = true;
    } catch (...) {
      reporter->logWithLevel(kGWLLevelErrorSampled, kSyncExceptionCode, filledIn(kSyncExceptionMessage, blockID),
                             GWLException::fromCurrentException());
    }
  });
  if (!completed) {
    reporter->logWithLevel(kGWLLevelWarningSampled, kSyncFailedCode, filledIn(kSyncFailedMessage, blockID));
  }
}
