// The same reads and call as AdmissionRoomWithoutTheLock.cc with the
// admission's mutex held: clang's thread-safety analysis accepts them, with
// the flags that refuse that file. Compiled by nothing else.
#include "platform/http/ConnectionAdmission.h"

namespace platform {

struct ConnectionAdmissionLockProbe {
  static size_t waiting(const ConnectionAdmission& admission) {
    MutexLock lock(admission.mutex_);
    return admission.room_.size();
  }
  static void tend(ConnectionAdmission& admission, std::vector<ConnectionAdmission::Waiting>& handing) {
    MutexLock lock(admission.mutex_);
    (void)admission.tend(0, handing);
  }
};

}  // namespace platform
