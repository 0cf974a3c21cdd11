// GWLUploadScheduling — the engine's network work as the stages start it: the
// upload schedule, an upload attempt, and the configuration fetch that an
// attempt starts once the configuration has expired.
//
// The upload stage implements it. The engine composes one at start (the
// uploader itself, or what a test puts in front of it to watch the steps) and
// hands it to the stages that start this work after their own: the writer
// after an event, the configuration fetch after its answer, and the uploader
// for its own follow-ups (the alarm's attempt, the next batch after an
// answer), so that every such step goes one way.
//
// Threads: the worker queue.
#pragma once

#include "analytics/foundation/core/GWLWorkerQueue.h"

class GWLUploadScheduling {
 public:
  virtual ~GWLUploadScheduling() = default;
  // Arms, keeps or cancels the upload alarm from the data waiting.
  virtual void updateSchedule() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // One upload attempt.
  virtual void uploadData() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // An attempt when connected with data to send, else the schedule.
  virtual void uploadDataOrRegisterAlarm() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // The configuration fetch (nothing before the start made one).
  virtual void fetchRemoteConfig() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
};
