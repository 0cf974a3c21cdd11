// Reads the web host admission's waiting room and runs its bookkeeping
// without holding the admission's mutex. g++ compiles this; clang's
// thread-safety analysis must refuse it
// (build.thread_safety_refuses_admission_without_the_lock). Compiled by nothing else.
#include "platform/http/ConnectionAdmission.h"

namespace platform {

struct ConnectionAdmissionLockProbe {
  static size_t waiting(const ConnectionAdmission& admission) { return admission.room_.size(); }
  static void tend(ConnectionAdmission& admission, std::vector<ConnectionAdmission::Waiting>& handing) {
    (void)admission.tend(0, handing);
  }
};

}  // namespace platform
