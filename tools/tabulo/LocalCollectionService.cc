/*
 * Runs the collection program as a child process wired to two close-on-exec pipes, learns its port
 * from the first line it prints, and ends it by closing the pipe on its standard input. `start`
 * makes the batch directory, spawns the child in its own process group with default signal
 * handling, and then reads the port within the wait bound. A child that names no port is stopped
 * before null is returned. `stop` waits for the child after closing its input and kills it when it
 * outlasts the bound; a pid_ of -1 marks it stopped, so the destructor's later call does nothing.
 */
#include "tools/tabulo/LocalCollectionService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

// Declared so that posix_spawn hands the host's own environment to the service.
extern char** environ;

namespace tabulo_host {

namespace {

// The service runs until its standard input closes; this only bounds a
// service that was somehow left behind.
constexpr const char* kServiceMaxSeconds = "315360000";  // ten years

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds) {
  // Converts fractional seconds to the steady clock's ticks; for example, 10 gives now plus ten
  // seconds.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Reaps `pid` when it has ended by `deadline`; answers whether it did.
bool waitForEnd(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    // A waitpid failure other than EINTR, such as ECHILD for a child already reaped, counts as
    // ended, so the loop cannot spin until the deadline for nothing.
    if (ended == pid || (ended < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    // Polls without blocking every 20 ms, rather than calling a blocking waitpid, so that the
    // deadline holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The first line the service writes, its port; 0 when none comes by
// `deadline` or the line is not a port.
uint16_t readPort(int output, Clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    // The time left is recomputed on each pass, so interrupted calls and partial reads never
    // stretch the total wait past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd ready{output, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return 0;
    char buffer[64];
    const ssize_t got = ::read(output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 means the child closed its output, or ended, before writing a whole line.
    if (got <= 0) return 0;
    line.append(buffer, static_cast<size_t>(got));
  }
  // Keeps only the first line; any bytes read after its newline are dropped.
  line.resize(line.find('\n'));
  unsigned port = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), port);
  // The whole line must be the number: "8080" gives 8080, while "8080 ", "0" and "70000" all give
  // 0.
  if (error != std::errc() || end != line.data() + line.size() || port == 0 || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

}  // namespace

std::unique_ptr<LocalCollectionService> LocalCollectionService::start(const std::string& program,
                                                                      const std::filesystem::path& directory,
                                                                      std::string* message) {
  const std::filesystem::path batchDirectory = directory / kLocalCollectionServiceBatches;
  const std::filesystem::path batchLog = directory / kLocalCollectionServiceBatchLog;
  std::error_code made;
  std::filesystem::create_directories(batchDirectory, made);
  if (made) {
    *message = "cannot make " + batchDirectory.string() + ": " + made.message();
    return nullptr;
  }
  int input[2];
  int output[2];
  // O_CLOEXEC keeps the host's pipe ends out of the child. If the child held the writing end of
  // its own input, closing lifeline_ would never bring it end-of-file.
  if (::pipe2(input, O_CLOEXEC) != 0) {
    *message = "cannot make a pipe for the local collection service";
    return nullptr;
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    *message = "cannot make a pipe for the local collection service";
    return nullptr;
  }
  // Port 0 leaves the choice of port to the service, which reports it as its first output line.
  std::vector<std::string> arguments = {program,
                                        "--port",
                                        "0",
                                        "--record",
                                        batchDirectory.string(),
                                        "--batch-log",
                                        batchLog.string(),
                                        "--max-seconds",
                                        kServiceMaxSeconds,
                                        "--stop-when-stdin-closes"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  // A process group of its own: a terminal's Ctrl-C goes to the host, which
  // stops the service after the library's shutdown. The host's ignored and
  // handled signals are the defaults again in the service.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigfillset(&defaults);
  sigset_t none;
  sigemptyset(&none);
  // A process group of 0 makes the child the leader of a new group named by its own pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  if (spawned != 0) {
    ::close(input[1]);
    ::close(output[0]);
    *message = "cannot start the local collection service " + program + ": " + std::strerror(spawned);
    return nullptr;
  }
  const uint16_t port = readPort(output[0], deadlineAfter(kLocalCollectionServiceWaitSeconds));
  // Later lines go to the batch log, not here.
  ::close(output[0]);
  auto service = std::unique_ptr<LocalCollectionService>(
      new LocalCollectionService(pid, input[1], port, batchLog, batchDirectory));
  if (port == 0) {
    // Reaps the child through the object, which owns pid_ and input[1], so that neither is left
    // behind on failure.
    service->stop();
    *message = "the local collection service " + program + " did not start";
    return nullptr;
  }
  return service;
}

LocalCollectionService::~LocalCollectionService() { (void)stop(); }

bool LocalCollectionService::stop() {
  if (pid_ <= 0) return true;
  ::close(lifeline_);
  lifeline_ = -1;
  // Closing lifeline_ gives the service end-of-file on its standard input, which is its signal to
  // end.
  bool ended = waitForEnd(pid_, deadlineAfter(kLocalCollectionServiceWaitSeconds));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    (void)waitForEnd(pid_, deadlineAfter(kLocalCollectionServiceWaitSeconds));
  }
  pid_ = -1;
  return ended;
}

}  // namespace tabulo_host
