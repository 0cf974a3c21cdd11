#include "tools/collection_service/GuardedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// One connection's socket as the HTTP library reads and writes it, with the
// head's deadline and limits applied to what it reads.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(int fd, double readTimeout, double writeTimeout)
      : fd_(fd), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  // A request's head begins: it must be complete by `deadline`.
  void beginHead(Clock::time_point deadline) {
    inHead_ = true;
    headDeadline_ = deadline;
    headBytes_ = 0;
    headerLines_ = 0;
    lineLength_ = 0;
    firstLine_ = true;
  }
  bool refused() const { return refused_; }
  // After a refusal: the answer is sent whole, then what the peer still sends
  // is read and dropped for a moment (kLingerBytes, kLingerSeconds at most), so
  // that closing does not reset the connection before the peer has read it.
  void linger() {
    constexpr size_t kLingerBytes = 1 << 20;
    constexpr double kLingerSeconds = 0.5;
    ::shutdown(fd_, SHUT_WR);
    const auto ends = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kLingerSeconds));
    for (size_t dropped = 0; dropped < kLingerBytes;) {
      const double left = std::chrono::duration<double>(ends - Clock::now()).count();
      if (left <= 0 || !wait(POLLIN, left)) return;
      const ssize_t got = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (got <= 0) return;
      dropped += static_cast<size_t>(got);
    }
  }
  // Whether the next request's first byte comes within `seconds`.
  bool awaitNext(double seconds) { return buffered() > 0 || wait(POLLIN, seconds); }

  bool is_readable() const override { return buffered() > 0 || wait(POLLIN, readTimeout_); }
  bool is_writable() const override { return wait(POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (refused_ || size == 0) return refused_ ? -1 : 0;
    if (buffered() == 0 && !fill()) return -1;
    size_t count = std::min(size, buffered());
    if (inHead_) count = std::min(count, headPart(count));
    if (refused_) return -1;
    std::copy_n(buffer_ + begin_, count, ptr);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // After a refusal the library's own answer to the failed read goes nowhere.
    if (refused_) return static_cast<ssize_t>(size);
    return send(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  size_t buffered() const { return end_ - begin_; }

  bool wait(short event, double seconds) const {
    pollfd ready{fd_, event, 0};
    const int milliseconds = static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000));
    for (;;) {
      const int polled = ::poll(&ready, 1, milliseconds);
      if (polled < 0 && errno == EINTR) continue;
      return polled > 0;
    }
  }

  // Reads more from the socket; false at its end, on an error, or when the
  // read time-out (within a head: the head's deadline, if sooner) passes.
  bool fill() {
    double seconds = readTimeout_;
    if (inHead_) {
      seconds = std::min(seconds, std::chrono::duration<double>(headDeadline_ - Clock::now()).count());
      if (seconds <= 0) return false;
    }
    if (!wait(POLLIN, seconds)) return false;
    const ssize_t got = ::recv(fd_, buffer_, sizeof buffer_, 0);
    if (got <= 0) return false;
    begin_ = 0;
    end_ = static_cast<size_t>(got);
    return true;
  }

  // How many of the next `count` buffered bytes the head may take: they are
  // counted, and the head ends at its empty line. Past a limit the request is
  // answered 431 here and refused_ set.
  size_t headPart(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const char c = buffer_[begin_ + i];
      if (++headBytes_ > GuardedServer::kMaxHeadBytes) return refuse();
      if (c == '\r') continue;
      if (c != '\n') {
        ++lineLength_;
        continue;
      }
      if (lineLength_ == 0 && !firstLine_) {
        inHead_ = false;  // the empty line: what follows is the body
        return i + 1;
      }
      if (!firstLine_ && ++headerLines_ > GuardedServer::kMaxHeaderLines) return refuse();
      firstLine_ = false;
      lineLength_ = 0;
    }
    return count;
  }

  size_t refuse() {
    static const std::string kWords = "the request head has too many lines or bytes\n";
    static const std::string kAnswer =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: " +
        std::to_string(kWords.size()) + "\r\nConnection: close\r\n\r\n" + kWords;
    (void)send(kAnswer.data(), kAnswer.size());
    refused_ = true;
    return 0;
  }

  ssize_t send(const char* ptr, size_t size) {
    if (!wait(POLLOUT, writeTimeout_)) return -1;
    const ssize_t sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    return sent;
  }

  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? ::getpeername(fd_, raw, &length) : ::getsockname(fd_, raw, &length)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (storage.ss_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&storage);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      port = ntohs(in->sin6_port);
    }
    ip = text;
  }

  int fd_;
  double readTimeout_;
  double writeTimeout_;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool inHead_ = false;
  bool firstLine_ = true;
  bool refused_ = false;
  Clock::time_point headDeadline_;
  size_t headBytes_ = 0;
  size_t headerLines_ = 0;
  size_t lineLength_ = 0;
};

}  // namespace

GuardedServer::GuardedServer(double headDeadline) : headDeadline_(headDeadline) {
  new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const auto deadline = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(headDeadline_));
  GuardedStream stream(sock, static_cast<double>(read_timeout_sec_) + read_timeout_usec_ / 1e6,
                       static_cast<double>(write_timeout_sec_) + write_timeout_usec_ / 1e6);
  bool served = true;
  for (size_t left = std::max<size_t>(keep_alive_max_count_, 1); left > 0; --left) {
    const bool first = left == std::max<size_t>(keep_alive_max_count_, 1);
    if (!first && !stream.awaitNext(static_cast<double>(keep_alive_timeout_sec_))) break;
    stream.beginHead(Clock::now() + deadline);
    bool closed = false;
    served = process_request(stream, left == 1, closed, nullptr);
    if (stream.refused()) stream.linger();
    if (!served || closed || stream.refused()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}
