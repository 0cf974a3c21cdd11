// Test helpers for the web host's connections: a connection opened without
// blocking, and a flood of connections from another process's point of view
// (each sends its bytes once, waits for the host to close it and is opened
// again at once).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace platform::test {

// A connection opened without blocking: -1 when the socket cannot be made.
inline int connectWithoutWaiting(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections from another process that reopen each one the host closes: each
// sends `bytes` once connected (nothing when empty) and holds.
class Flood {
 public:
  Flood(uint16_t port, std::vector<std::string> bytes) : port_(port), bytes_(std::move(bytes)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // Waits until every sender has connected once (false after 30 s).
  bool inPlace() {
    const auto ends = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (connected_ < bytes_.size()) {
      if (std::chrono::steady_clock::now() > ends) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void run() {
    std::vector<pollfd> sockets(bytes_.size(), pollfd{-1, 0, 0});
    std::vector<bool> once(bytes_.size(), false);
    // A bound on the flood's life, never reached by a passing test.
    const auto ends = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stop_ && std::chrono::steady_clock::now() < ends) {
      for (size_t i = 0; i < sockets.size(); ++i) {
        if (sockets[i].fd >= 0) continue;
        sockets[i].fd = connectWithoutWaiting(port_);
        sockets[i].events = POLLOUT;
      }
      if (::poll(sockets.data(), sockets.size(), 10) <= 0) continue;
      for (size_t i = 0; i < sockets.size(); ++i) {
        pollfd& socket = sockets[i];
        if (socket.fd < 0 || !socket.revents) continue;
        if (socket.events == POLLOUT && !(socket.revents & (POLLERR | POLLHUP))) {
          // Connected: send the bytes once, then wait for the host to close it.
          if (!bytes_[i].empty()) (void)::send(socket.fd, bytes_[i].data(), bytes_[i].size(), MSG_NOSIGNAL);
          socket.events = POLLIN;
          if (!once[i]) {
            once[i] = true;
            ++connected_;
          }
          continue;
        }
        char buffer[4096];
        if (socket.events == POLLIN && !(socket.revents & (POLLERR | POLLHUP)) &&
            ::recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
          continue;
        }
        ::close(socket.fd);
        socket.fd = -1;
      }
    }
    for (const pollfd& socket : sockets) {
      if (socket.fd >= 0) ::close(socket.fd);
    }
  }

  uint16_t port_;
  std::vector<std::string> bytes_;
  std::atomic<size_t> connected_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace platform::test
