// The local collection service as a child of a load driver
// (upload_load.cc, silent_wait.cc): started on a free port, optionally under
// an address-space limit as `ulimit -v` sets it, its batch lines read and
// dropped, and ended with SIGTERM when the driver is done with it.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace tabulo::bench {

struct ServiceChild {
  pid_t pid = -1;
  int port = 0;  // 0 when it did not start

  // `addressSpaceMiB` 0: no limit (a sanitizer's build cannot run under one).
  explicit ServiceChild(const std::string& program, long addressSpaceMiB = 0) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      const rlimit limit{static_cast<rlim_t>(addressSpaceMiB) << 20, static_cast<rlim_t>(addressSpaceMiB) << 20};
      if (addressSpaceMiB > 0) ::setrlimit(RLIMIT_AS, &limit);
      ::execl(program.c_str(), program.c_str(), "--port", "0", "--max-seconds", "3600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    port = std::atoi(line.c_str());
    // The batch lines that follow are read and dropped.
    std::thread([fd = fds[0]] {
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }).detach();
  }
  ~ServiceChild() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  // A field of the service's /proc status, in MB.
  double statusMB(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) * 1024 / 1e6;
    }
    return 0;
  }
};

}  // namespace tabulo::bench
