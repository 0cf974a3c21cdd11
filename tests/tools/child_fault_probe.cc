// child_fault_probe — stands in for the collection service in the tests of
// the harness that starts it (CollectionServiceProcess): it prints a port
// line as the service does, then, by its last argument,
//   clean   waits for the harness's SIGTERM;
//   status  ends on SIGTERM with ThreadSanitizer's status (66) and no report;
//   fault   first commits a fault its sanitizer reports (a data race under
//           ThreadSanitizer, which goes on, then waits for SIGTERM; a heap
//           overflow under AddressSanitizer, which ends it). Built without a
//           sanitizer it refuses (status 2).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/platform/ChildReports.h"

namespace {

// Written by two threads with nothing ordering the writes.
int gShared = 0;

void fault() {
  const char* sanitizer = tabulo::test::sanitizerBuiltIn();
  if (sanitizer && std::strcmp(sanitizer, "ThreadSanitizer") == 0) {
    // A relaxed flag hands over no ordering: the second write races the first.
    std::atomic<bool> written{false};
    std::thread writer([&] {
      gShared = 1;
      written.store(true, std::memory_order_relaxed);
    });
    while (!written.load(std::memory_order_relaxed)) {
    }
    gShared = 2;
    writer.join();
  } else {
    char* bytes = new char[8];
    volatile size_t end = 8;  // one past the last byte, out of the compiler's sight
    bytes[end] = 1;
    delete[] bytes;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[argc - 1] : "";
  const bool known = std::strcmp(mode, "clean") == 0 || std::strcmp(mode, "status") == 0 ||
                     (std::strcmp(mode, "fault") == 0 && tabulo::test::sanitizerBuiltIn());
  if (!known) {
    std::fprintf(stderr, "child_fault_probe: no mode \"%s\" in this build\n", mode);
    return 2;
  }
  // The fault comes before the port line, so that the harness's SIGTERM
  // cannot overtake it.
  if (std::strcmp(mode, "fault") == 0) fault();
  // SIGTERM is taken as it comes (no handler, which a sanitizer may hold back).
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  const bool status = std::strcmp(mode, "status") == 0;
  if (status) pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
  std::printf("1\n");
  std::fflush(stdout);
  if (status) {
    int signal = 0;
    sigwait(&terminate, &signal);
    return 66;
  }
  for (;;) ::pause();
}
