// The collection service beside connections that send nothing or trickle
// their request heads: they wait in its admission without a thread, so an
// honest upload is answered at once however many there are; the head's
// deadline still ends them, and SIGTERM still ends the service at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CollectionServiceProcess.h"
#include "LibraryBatches.h"
#include "UploadLoad.h"
#include "tests/Loopback.h"

namespace service_admission {

using tabulo::test::CollectionServiceProcess;

constexpr int kSilent = 512;

double secondsSince(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Room for the test's own connections, and the service's (which inherits the limit).
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= 4 * kSilent) return;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * kSilent);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int connectTo(int port) { return tabulo::test::connectToLoopback(port); }

// Connections that each send `first` (nothing when empty) and then hold still.
class Quiet {
 public:
  Quiet(int port, int count, const std::string& first = {}) {
    for (int i = 0; i < count; ++i) {
      const int fd = connectTo(port);
      if (fd < 0) break;
      if (!first.empty()) (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  ~Quiet() {
    for (int fd : fds_) ::close(fd);
  }
  size_t size() const { return fds_.size(); }
  // How many the service has ended (their reads see the end) within `seconds`.
  size_t endedWithin(double seconds) const {
    const auto ends = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    size_t ended = 0;
    for (int fd : fds_) {
      for (;;) {
        const double left = std::chrono::duration<double>(ends - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
        char byte;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) {
          ++ended;
          break;
        }
      }
    }
    return ended;
  }

 private:
  std::vector<int> fds_;
};

// An honest upload beside 512 connections that send nothing, and beside 512
// that sent part of a head, is answered within 5 s (each of those would hold
// one of the service's threads for the whole head deadline if it had one);
// then the deadline ends them all.
TEST(CollectionServiceAdmission, AnHonestUploadBesideSilentConnectionsIsAnsweredAtOnce) {
  raiseDescriptorLimit();
  CollectionServiceProcess service({"--head-deadline", "6"});
  ASSERT_GT(service.port(), 0);
  const std::vector<uint8_t> batch = tabulo::test::libraryBatch(1 << 20);
  struct Case {
    const char* what;
    std::string first;
  };
  const Case cases[] = {
      {"silent", ""},
      {"part of a head", "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a"},
  };
  for (const Case& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    Quiet quiet(service.port(), kSilent, c.first);
    ASSERT_EQ(quiet.size(), static_cast<size_t>(kSilent)) << c.what;
    for (int i = 0; i < 3; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      EXPECT_EQ(tabulo::test::rawPost(service.port(), "/a", batch, false, 30).status, 204) << c.what << ", upload " << i;
      EXPECT_LT(secondsSince(sent), 5) << c.what << ", upload " << i;
    }
    EXPECT_EQ(quiet.endedWithin(10), quiet.size()) << c.what << ": the head deadline ends them";
    EXPECT_GE(secondsSince(began), 5) << c.what << ": not before the deadline";
  }
}

// SIGTERM ends the service at once while connections wait in its admission.
TEST(CollectionServiceAdmission, SIGTERMEndsTheServiceAtOnceBesideSilentConnections) {
  raiseDescriptorLimit();
  auto service = std::make_unique<CollectionServiceProcess>();
  ASSERT_GT(service->port(), 0);
  Quiet quiet(service->port(), kSilent);
  ASSERT_EQ(quiet.size(), static_cast<size_t>(kSilent));
  EXPECT_EQ(tabulo::test::rawPost(service->port(), "/a", tabulo::test::libraryBatch(64 << 10), false, 30).status, 204);
  const auto began = std::chrono::steady_clock::now();
  service.reset();  // SIGTERM, and the wait for its end
  EXPECT_LT(secondsSince(began), 2);
}

// Sends `head` whole and answers the answer's status (-1: none).
int statusOf(int port, const std::string& head) {
  const int fd = connectTo(port);
  if (fd < 0) return -1;
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[256];
  pollfd p{fd, POLLIN, 0};
  for (ssize_t n; answer.find("\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0 &&
                  (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
}

// One limit for a line of a head, 8 KiB with its CR LF, answered 431 (not the
// HTTP library's bare 400) for a field line and the request line alike.
TEST(CollectionServiceAdmission, AHeadLineLongerThan8KiBIs431) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  const std::string start = "GET /config/app/x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // A field line of `bytes` bytes, its CR LF counted.
  auto field = [](size_t bytes) { return "X-Long: " + std::string(bytes - 10, 'a') + "\r\n"; };
  // A request line of `bytes` bytes.
  auto requestLine = [](size_t bytes) { return "GET /config/app/" + std::string(bytes - 27, 'a') + " HTTP/1.1\r\n"; };
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"a field line under the limit", start + field(8191) + "\r\n", 404},
      {"a field line at the limit", start + field(8192) + "\r\n", 404},
      {"a field line over the limit", start + field(8193) + "\r\n", 431},
      {"a field line far over the limit", start + field(60000) + "\r\n", 431},
      {"a request line at the limit", requestLine(8192) + "Host: 127.0.0.1\r\n\r\n", 404},
      {"a request line over the limit", requestLine(8193) + "Host: 127.0.0.1\r\n\r\n", 431},
  };
  for (const Case& c : cases) EXPECT_EQ(statusOf(service.port(), c.head), c.status) << c.what;
}

}  // namespace service_admission
