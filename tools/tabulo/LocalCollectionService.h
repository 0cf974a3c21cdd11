// LocalCollectionService — the local collection service (tools/collection_service)
// run by the app's host as a child process, so that a person sees the app's
// analytics arrive without starting anything else.
//
// The service listens on a free port of 127.0.0.1 and records under
// `directory` (in the data directory, which the host holds): each batch it
// accepts as batches/batch-NNNNNN.pb, and one line per batch, such as
//   batch-000001.pb: 1 bundle, 3 events: _f _s _vs
// at the end of batches.log. Numbering and the log go on across runs. The
// experiments service gives its default answer: no experiments. Nothing
// serves the app a configuration, so the library keeps its defaults.
//
// The service stops with the host: `stop` (and the destructor) closes the
// pipe on its standard input, which ends it, and waits for it; a host that
// ends in any other way closes that pipe too. The service runs in a process
// group of its own, so that Ctrl-C in a terminal reaches the host alone, which
// stops the service once the library has finished its shutdown.
//
// Main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tabulo_host {

// Where the service records, under the data directory.
inline constexpr const char* kLocalCollectionServiceDirectory = "collection-service";
inline constexpr const char* kLocalCollectionServiceBatchLog = "batches.log";
inline constexpr const char* kLocalCollectionServiceBatches = "batches";
// How long `start` waits for the service's port, and `stop` for its end.
inline constexpr double kLocalCollectionServiceWaitSeconds = 10;

class LocalCollectionService {
 public:
  // Starts `program` recording into `directory` (made when missing) and
  // waits for its port; null, with a message, when it cannot be started or
  // names no port in time.
  [[nodiscard]] static std::unique_ptr<LocalCollectionService> start(const std::string& program,
                                                                      const std::filesystem::path& directory,
                                                                      std::string* message);
  ~LocalCollectionService();
  LocalCollectionService(const LocalCollectionService&) = delete;
  LocalCollectionService& operator=(const LocalCollectionService&) = delete;

  uint16_t port() const { return port_; }
  const std::filesystem::path& batchLog() const { return batchLog_; }
  const std::filesystem::path& batchDirectory() const { return batchDirectory_; }

  // Ends the service and waits for it (killing it when it does not end in
  // time). Answers false when it had to be killed.
  bool stop();

 private:
  LocalCollectionService(pid_t pid, int lifeline, uint16_t port, std::filesystem::path batchLog,
                         std::filesystem::path batchDirectory)
      : pid_(pid),
        lifeline_(lifeline),
        port_(port),
        batchLog_(std::move(batchLog)),
        batchDirectory_(std::move(batchDirectory)) {}

  pid_t pid_;
  int lifeline_;  // the writing end of the service's standard input
  uint16_t port_;
  std::filesystem::path batchLog_;
  std::filesystem::path batchDirectory_;
};

}  // namespace tabulo_host
