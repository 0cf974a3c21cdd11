// GWLBackgroundUpdateTask — the background task the engine uploads under when
// the app resigns active: one task identifier at a time, begun by the engine's
// resign handler and ended by whoever finishes or gives up the work (the
// uploader once nothing is due soon, the foreground handler, the platform's
// expiry).
//
// Ending the task also asks the persisted settings to synchronise; their file
// is written by the settings dictionary's delayed write within about a second.
//
// Threads: any thread; the identifier is atomic.
#pragma once

#include <atomic>
#include <memory>

#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLMonitorLevels.h"
#include "platform/env/BackgroundTasks.h"

class GWLMonitor;
class GWLPersistedConfig;

inline constexpr const char* kGWLMeasurementBackgroundTaskName = "GWLAnalyticsMeasurementBackgroundTask";
inline constexpr GWLAnalyticsReport kGWLMeasurementCancellingBackgroundTaskReport{
    kGWLLevelDebug, 23142, "Cancelling background upload task. Task ID "};

class GWLBackgroundUpdateTask : public std::enable_shared_from_this<GWLBackgroundUpdateTask> {
 public:
  // `settings` may be null (nothing written at the end).
  static std::shared_ptr<GWLBackgroundUpdateTask> create(std::shared_ptr<platform::BackgroundTasks> tasks,
                                                        std::shared_ptr<GWLPersistedConfig> settings,
                                                        std::shared_ptr<GWLMonitor> monitor);
  GWLBackgroundUpdateTask(const GWLBackgroundUpdateTask&) = delete;
  GWLBackgroundUpdateTask& operator=(const GWLBackgroundUpdateTask&) = delete;

  // Begins a task named kGWLMeasurementBackgroundTaskName (its expiry ends
  // it) and makes it the current one; answers its identifier.
  platform::BackgroundTaskIdentifier begin();
  // The current task; kBackgroundTaskInvalid when none.
  platform::BackgroundTaskIdentifier current() const { return task_.load(); }
  bool isActive() const { return current() != platform::kBackgroundTaskInvalid; }
  // Exchanges the current task; a valid old one is ended (23142).
  void swapBackgroundTaskWithNewTaskID(platform::BackgroundTaskIdentifier taskID);
  // Writes the persisted settings and ends the current task.
  void terminateBackgroundTask();

 private:
  GWLBackgroundUpdateTask(std::shared_ptr<platform::BackgroundTasks> tasks,
                          std::shared_ptr<GWLPersistedConfig> settings, std::shared_ptr<GWLMonitor> monitor);

  const std::shared_ptr<platform::BackgroundTasks> tasks_;
  const std::shared_ptr<GWLPersistedConfig> settings_;
  const std::shared_ptr<GWLMonitor> monitor_;
  std::atomic<platform::BackgroundTaskIdentifier> task_{platform::kBackgroundTaskInvalid};
};
