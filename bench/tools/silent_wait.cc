// collection_silent_wait — how long an honest upload waits for its answer
// beside connections that send nothing, for several builds of the local
// collection service in turns. A program to run by hand (the collection
// service's paragraph of docs/architecture.md says what it shows).
//
// For each count of silent connections and each service (NAME=PROGRAM), in
// turns, it starts the service, opens that many connections that send
// nothing, then sends one plain batch of the library's of `--size-mib` and
// prints the seconds to its answer (and the answer's status; -1 for none
// within two minutes).
//
//   collection_silent_wait [--counts 128,256,512] [--size-mib 1] [--rounds 1] NAME=PROGRAM ...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/Loopback.h"
#include "tests/tools/LibraryBatches.h"
#include "tests/tools/UploadLoad.h"
#include "bench/tools/ServiceChild.h"

namespace {

int connectTo(int port) { return tabulo::test::connectToLoopback(port); }

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {128, 256, 512};
  double sizeMiB = 1;
  int rounds = 1;
  std::vector<std::pair<std::string, std::string>> services;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--counts" && i + 1 < argc) {
      counts = numbers(argv[++i]);
    } else if (arg == "--size-mib" && i + 1 < argc) {
      sizeMiB = std::atof(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg.find('=') != std::string::npos) {
      services.emplace_back(arg.substr(0, arg.find('=')), arg.substr(arg.find('=') + 1));
    } else {
      std::fprintf(stderr, "usage: %s [--counts 128,256,512] [--size-mib 1] [--rounds 1] NAME=PROGRAM ...\n", argv[0]);
      return 2;
    }
  }
  if (services.empty()) return 2;
  // Room for the silent connections (the services inherit it).
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const std::vector<uint8_t> batch = tabulo::test::libraryBatch(static_cast<size_t>(sizeMiB * (1 << 20)));
  std::printf("%-10s %8s %10s %7s\n", "service", "silent", "wait (s)", "status");
  for (int round = 0; round < rounds; ++round) {
    for (int count : counts) {
      for (const auto& [name, program] : services) {
        tabulo::bench::ServiceChild service(program);
        if (service.port <= 0) {
          std::printf("%-10s %8d %10s\n", name.c_str(), count, "no start");
          continue;
        }
        std::vector<int> silent;
        for (int i = 0; i < count; ++i) {
          const int fd = connectTo(service.port);
          if (fd >= 0) silent.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto sent = std::chrono::steady_clock::now();
        const int status = tabulo::test::rawPost(service.port, "/a", batch, false, 120).status;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        std::printf("%-10s %8zu %10.2f %7d\n", name.c_str(), silent.size(), seconds, status);
        std::fflush(stdout);
        for (int fd : silent) ::close(fd);
      }
    }
  }
  return 0;
}
