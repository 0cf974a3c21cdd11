// GWLScheduler — the library's worker queue.
//
// One serial queue on which the engine does its database and upload work.
// Blocks are posted under a block identifier (the posting class's name, a
// colon and a line number, such as "GWLMeasurement:2536") that only appears in
// reports. A block that throws is reported with its identifier and the queue
// goes on with the next block. Methods that must run on the worker queue
// begin with `checkOnWorkerQueue` (the main-thread complaint, then the
// debug-build assertion that the queue is current) or `assertOnWorkerQueue`;
// see GWLWorkerQueue.h for the capability clang checks them by.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "platform/dispatch/HandOffPool.h"
#include "platform/dispatch/Queue.h"

class GWLMonitor;

// Label of the engine's worker queue.
inline constexpr const char* kGWLWorkerQueueLabel = "com.halcyra.cvna.worker";

class GWLScheduler {
 public:
  using Block = std::function<void()>;

  // Answers false, with a report, on the main thread; true elsewhere.
  static bool checkOnBackgroundThreadWithMethodName(const std::string& methodName);

  // `monitor` receives the reports; the library's monitor when null.
  explicit GWLScheduler(const std::string& workerQueueLabel, std::shared_ptr<GWLMonitor> monitor = nullptr);
  ~GWLScheduler();

  // Runs `block` later on the worker queue and returns at once.
  void scheduleOnWorkerQueueBlockID(const std::string& blockID, Block block);
  // The same for a block of any type whose identifier lives as long as the
  // program (a string literal): the block is posted as it is, in one
  // allocation, with neither the identifier copied nor the block wrapped in
  // another function object (the per-event hop takes this path); that
  // allocation comes from the posting thread's HandOffPool.
  template <typename F>
  void scheduleOnWorkerQueueStaticBlockID(const char* blockID, F block);
  // Runs `block` on the worker queue and returns when it has finished. Not
  // to be called from the worker queue itself.
  void dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, Block block);

  // Debug builds abort, naming `method`, unless this scheduler's worker queue
  // is current on the calling thread.
  void assertOnWorkerQueue(std::string_view method) const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue);
  // checkOnBackgroundThreadWithMethodName, then assertOnWorkerQueue; answers
  // the complaint's result.
  bool checkOnWorkerQueue(std::string_view method) const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue);

  const std::shared_ptr<platform::SerialQueue>& workerQueue() const { return workerQueue_; }

 private:
  std::shared_ptr<GWLMonitor> monitor() const;
  // Reports the exception being handled, which escaped the block `blockID`.
  static void reportException(GWLMonitor& reporter, const std::string& blockID);

  std::shared_ptr<platform::SerialQueue> workerQueue_;
  std::shared_ptr<GWLMonitor> monitor_;
};

template <typename F>
void GWLScheduler::scheduleOnWorkerQueueStaticBlockID(const char* blockID, F block) {
  // In a block of the posting thread's pool, which the worker queue gives back.
  workerQueue_->async(platform::pooled([reporter = monitor(), blockID, block = std::move(block)]() mutable {
    try {
      block();
    } catch (...) {
      reportException(*reporter, blockID);
    }
  }));
}

// The scheduler's checks for an object that may have been made without a
// scheduler (null: the complaint only, no run-time assertion).
inline void GWLAssertOnWorkerQueue(const GWLScheduler* scheduler, std::string_view method)
    ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) {
  if (scheduler) scheduler->assertOnWorkerQueue(method);
}
inline bool GWLCheckOnWorkerQueue(const GWLScheduler* scheduler, std::string_view method)
    ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) {
  if (scheduler) return scheduler->checkOnWorkerQueue(method);
  return GWLScheduler::checkOnBackgroundThreadWithMethodName(std::string(method));
}
