/*
 * Keeps at most one platform background task identifier in an atomic slot, and ends the one it
 * replaces. begin registers a named task whose expiry handler holds this object weakly, then swaps
 * the new identifier in, so any previous task is logged and ended. terminateBackgroundTask asks
 * the persisted settings to synchronise, then swaps in the invalid identifier, ending whatever
 * task was current.
 */
#include "analytics/measurement/state/GWLBackgroundUpdateTask.h"

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLMonitor.h"

std::shared_ptr<GWLBackgroundUpdateTask> GWLBackgroundUpdateTask::create(
    std::shared_ptr<platform::BackgroundTasks> tasks, std::shared_ptr<GWLPersistedConfig> settings,
    std::shared_ptr<GWLMonitor> monitor) {
  // Built only as a shared_ptr, so weak_from_this in begin always has an owner.
  return std::shared_ptr<GWLBackgroundUpdateTask>(
      new GWLBackgroundUpdateTask(std::move(tasks), std::move(settings), std::move(monitor)));
}

GWLBackgroundUpdateTask::GWLBackgroundUpdateTask(std::shared_ptr<platform::BackgroundTasks> tasks,
                                                 std::shared_ptr<GWLPersistedConfig> settings,
                                                 std::shared_ptr<GWLMonitor> monitor)
    : tasks_(std::move(tasks)), settings_(std::move(settings)), monitor_(std::move(monitor)) {}

platform::BackgroundTaskIdentifier GWLBackgroundUpdateTask::begin() {
  // The weak capture makes an expiry that fires after this object is destroyed do nothing.
  std::weak_ptr<GWLBackgroundUpdateTask> weak = weak_from_this();
  const platform::BackgroundTaskIdentifier task =
      tasks_->beginBackgroundTaskWithName(kGWLMeasurementBackgroundTaskName, [weak] {
        if (auto self = weak.lock()) self->terminateBackgroundTask();
      });
  // The swap comes after the platform call, so a previous task is ended only once the new one is
  // held.
  swapBackgroundTaskWithNewTaskID(task);
  return task;
}

void GWLBackgroundUpdateTask::swapBackgroundTaskWithNewTaskID(platform::BackgroundTaskIdentifier taskID) {
  // exchange reads and writes in one step, so when threads swap at the same time each old
  // identifier goes to exactly one of them and is ended once.
  const platform::BackgroundTaskIdentifier old = task_.exchange(taskID);
  if (old == platform::kBackgroundTaskInvalid) return;
  GWLLogReport(*monitor_, kGWLMeasurementCancellingBackgroundTaskReport, static_cast<int64_t>(old));
  tasks_->endBackgroundTask(old);
}

void GWLBackgroundUpdateTask::terminateBackgroundTask() {
  // The synchronisation is requested before the task ends, while background time remains.
  if (settings_) settings_->synchronizeToDisk();
  swapBackgroundTaskWithNewTaskID(platform::kBackgroundTaskInvalid);
}
