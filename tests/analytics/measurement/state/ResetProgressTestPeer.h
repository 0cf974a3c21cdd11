// A test's way to what only the reset's progress writes: the mark an earlier
// process left (for a start to act on), the ticket of the reset under way, and
// a stage entered out of order (for the invariant check).
// Each write is made under the progress's lock, as its own are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "analytics/measurement/state/GWLResetProgress.h"

class GWLResetProgressTestPeer {
 public:
  explicit GWLResetProgressTestPeer(GWLResetProgress& progress) : progress_(progress) {}

  // A count of 0 or less removes the key.
  void setRetryCount(int64_t count) {
    platform::MutexLock lock(progress_.mutex_);
    progress_.setRetryCountLocked(count);
  }
  void setNeedsFirstOpen(bool need) {
    platform::MutexLock lock(progress_.mutex_);
    progress_.setNeedsFirstOpenLocked(need);
  }
  void setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
    platform::MutexLock lock(progress_.mutex_);
    progress_.setAppInstanceIDAfterResetLocked(appInstanceID);
  }
  // Enters `stage` as it stands, whatever the rest of the state: a broken
  // invariant, for the check (which must abort).
  void enterOutOfOrder(GWLResetProgress::Stage stage) {
    platform::MutexLock lock(progress_.mutex_);
    progress_.enter(stage);
  }
  // The newest reset's ticket (begun by a caller the test does not see).
  GWLResetTicket newestTicket() const {
    platform::MutexLock lock(progress_.mutex_);
    return GWLResetTicket{progress_.generation_};
  }

 private:
  GWLResetProgress& progress_;
};
