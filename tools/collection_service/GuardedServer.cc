#include "tools/collection_service/GuardedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/BodyFraming.h"
#include "platform/http/RequestHead.h"

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// An answer's head (status line and header lines, through the empty line)
// made the connection's last: its Connection and Keep-Alive fields give way
// to "Connection: close".
std::string closingHead(std::string_view head) {
  const size_t statusEnd = head.find("\r\n");
  std::string out(head.substr(0, statusEnd + 2));
  out += "Connection: close\r\n";
  for (size_t at = statusEnd + 2; at < head.size();) {
    const size_t end = std::min(head.find("\r\n", at), head.size() - 2) + 2;
    const std::string_view line = head.substr(at, end - at);
    if (!startsWithIgnoringCase(line, "Connection:") && !startsWithIgnoringCase(line, "Keep-Alive:")) out += line;
    at = end;
  }
  return out;
}

// Whether `data` is the head of a final answer (not an interim 1xx one), as
// the library writes it: in one piece, through its empty line.
bool isAnswerHead(std::string_view data) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  return data.substr(0, kVersion.size()) == kVersion && data.size() > kVersion.size() && data[kVersion.size()] != '1' &&
         data.find("\r\n") != std::string_view::npos && data.substr(data.size() - 4) == "\r\n\r\n";
}

// One connection's socket as the HTTP library reads and writes it, with the
// deadlines and limits of each request's head and body applied to what it
// reads.
class GuardedStream : public httplib::Stream {
 public:
  struct Limits {
    double readTimeout;
    double writeTimeout;
    double deadline;  // for a head; for a body before its rate counts
    size_t maxContent;  // the most content a body may have
    const platform::ConnectionAdmission* admission;  // null: none
  };

  GuardedStream(int fd, Limits limits) : fd_(fd), limits_(limits) {}

  // A request's head begins: it must be complete by `deadline`.
  void beginHead(Clock::time_point deadline) {
    phase_ = Phase::Head;
    headDeadline_ = deadline;
    head_.clear();
    headServed_ = 0;
    headReady_ = false;
    headerLines_ = 0;
    lineBytes_ = 0;
    firstLine_ = true;
    body_ = platform::BodyFraming::unknown();
    bodyBegan_ = false;
    answered_ = false;
    closing_ = false;
  }

  bool refused() const { return refused_; }
  // Whether bytes of the next request (pipelined) were read with this one's.
  bool holdsMore() const { return buffered() > 0; }
  bool bodyComplete() const { return body_.complete(); }
  // Whether the connection may go on to its next request.
  bool mayContinue() const { return !refused_ && !closing_ && body_.complete(); }

  // After a refusal or an answer given before the body was read: the answer
  // is sent whole, then what the peer still sends is read and dropped for a
  // moment (kLingerBytes, kLingerSeconds at most), so that closing does not
  // reset the connection before the peer has read it.
  void linger() {
    constexpr size_t kLingerBytes = 1 << 20;
    constexpr double kLingerSeconds = 0.5;
    ::shutdown(fd_, SHUT_WR);
    const auto ends = Clock::now() + seconds(kLingerSeconds);
    for (size_t dropped = 0; dropped < kLingerBytes;) {
      const double left = std::chrono::duration<double>(ends - Clock::now()).count();
      if (left <= 0 || !wait(POLLIN, left)) return;
      const ssize_t got = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (got <= 0) return;
      dropped += static_cast<size_t>(got);
    }
  }

  // Whether the next request's first byte comes within `limit` seconds. An
  // idle connection gives way as soon as another waits for a thread.
  bool awaitNext(double limit) {
    constexpr double kSlice = 0.1;
    if (buffered() > 0) return true;
    const auto ends = Clock::now() + seconds(limit);
    for (;;) {
      if (wait(POLLIN, 0)) return true;
      if (scarce()) return false;
      const double left = std::chrono::duration<double>(ends - Clock::now()).count();
      if (left <= 0) return false;
      if (wait(POLLIN, std::min(left, kSlice))) return true;
    }
  }

  bool is_readable() const override {
    return headLeft() > 0 || buffered() > 0 || wait(POLLIN, limits_.readTimeout);
  }
  bool is_writable() const override { return wait(POLLOUT, limits_.writeTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (refused_) return -1;
    if (size == 0) return 0;
    if (phase_ == Phase::Head) {
      // The whole head is read and judged before the HTTP library sees a
      // byte of it; then the library reads it as it was sent.
      if (!headReady_ && !gatherHead()) return -1;
      const size_t count = std::min(size, headLeft());
      std::copy_n(head_.data() + headServed_, count, ptr);
      headServed_ += count;
      if (headLeft() == 0) phase_ = Phase::Body;
      return static_cast<ssize_t>(count);
    }
    // Nothing past a body's end is read as part of it.
    if (body_.complete()) return -1;
    if (body_.fault() != platform::BodyFraming::Fault::None) return refuseBody();
    if (buffered() == 0 && !fill()) return -1;
    const size_t count = body_.take(buffer_ + begin_, std::min(size, buffered()));
    if (count == 0) return body_.complete() ? -1 : refuseBody();
    std::copy_n(buffer_ + begin_, count, ptr);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // After a refusal the library's own answer to the failed read goes nowhere.
    if (refused_) return static_cast<ssize_t>(size);
    const std::string_view data(ptr, size);
    if (!answered_ && isAnswerHead(data)) {
      // The answer's head decides whether the connection goes on; when it
      // does not, the answer says so.
      answered_ = true;
      closing_ = closing_ || !body_.complete() || scarce();
      if (closing_) return sendAll(closingHead(data)) ? static_cast<ssize_t>(size) : -1;
    }
    return send(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  enum class Phase { Head, Body };

  size_t buffered() const { return end_ - begin_; }
  // Whether a request waits for a thread.
  bool scarce() const { return limits_.admission && limits_.admission->waitingForServer(); }

  bool wait(short event, double limit) const {
    pollfd ready{fd_, event, 0};
    const int milliseconds = static_cast<int>(std::ceil(std::max(0.0, limit) * 1000));
    for (;;) {
      const int polled = ::poll(&ready, 1, milliseconds);
      if (polled < 0 && errno == EINTR) continue;
      return polled > 0;
    }
  }

  // Reads more from the socket; false at its end, on an error, or when the
  // read time-out (or the head's or the body's deadline, if sooner) passes.
  bool fill() {
    const auto now = Clock::now();
    Clock::time_point deadline;
    if (phase_ == Phase::Head) {
      deadline = headDeadline_;
    } else {
      // A body has the head's time, then as long as it keeps its rate.
      if (!bodyBegan_) {
        bodyBegan_ = true;
        bodyStart_ = now;
      }
      const double allowed = std::max(limits_.deadline, static_cast<double>(body_.taken()) /
                                                            GuardedServer::kMinBodyBytesPerSecond);
      deadline = bodyStart_ + seconds(allowed);
    }
    const double limit = std::min(limits_.readTimeout, std::chrono::duration<double>(deadline - now).count());
    if (limit <= 0 || !wait(POLLIN, limit)) return false;
    const ssize_t got = ::recv(fd_, buffer_, sizeof buffer_, 0);
    if (got <= 0) return false;
    begin_ = 0;
    end_ = static_cast<size_t>(got);
    return true;
  }

  size_t headLeft() const { return headReady_ ? head_.size() - headServed_ : 0; }

  // Reads the request's head whole, from its first byte through its end as
  // platform::RequestHead::length finds it (empty lines before its first line
  // are part of it, a few, and skipped), counting its lines and bytes as they
  // come: past a limit the request is answered 431 and refused_ set. Then reads it
  // (platform::RequestHead): a head it refuses is answered so; one it takes
  // frames the body that follows. False when the head is not taken.
  bool gatherHead() {
    while (!headReady_) {
      if (buffered() == 0 && !fill()) return false;
      size_t i = begin_;
      for (; i < end_ && !headReady_; ++i) {
        const char c = buffer_[i];
        if (head_.size() >= GuardedServer::kMaxHeadBytes) return refuseHead();
        head_ += c;
        if (c != '\n') {
          if (++lineBytes_ >= platform::RequestHead::kMaxLineBytes) return refuseLine();
          continue;
        }
        // Where the head ends is the head reader's to say (at a line's end
        // only, so it reads the head a bounded number of times).
        if (platform::RequestHead::length(head_)) {
          headReady_ = true;  // what follows is the body
        } else if (lineBytes_ > 1 || (lineBytes_ == 1 && head_[head_.size() - 2] != '\r')) {
          if (!firstLine_ && ++headerLines_ > GuardedServer::kMaxHeaderLines) return refuseHead();
          firstLine_ = false;
        }
        lineBytes_ = 0;
      }
      begin_ = i;
    }
    const platform::RequestHead head = platform::RequestHead::read(head_);
    if (head.refusal()) {
      refuse(head.refusal()->statusLine(), head.refusal()->reason + "\n");
      return false;
    }
    headServed_ = head.emptyLinesBytes();
    body_ = head.framing(limits_.maxContent);
    return true;
  }

  bool refuseLine() {
    refuse("431 Request Header Fields Too Large", "a line of the request head is longer than 8 KiB\n");
    return false;
  }

  bool refuseHead() {
    refuse("431 Request Header Fields Too Large", "the request head has too many lines or bytes\n");
    return false;
  }

  ssize_t refuseBody() {
    if (body_.fault() == platform::BodyFraming::Fault::TooLarge) {
      refuse("413 Payload Too Large", "the request body is larger than the service takes\n");
    } else {
      refuse("400 Bad Request", "the request body is not framed as its head says\n");
    }
    return -1;
  }

  // Answers the request with `status` and ends the connection.
  void refuse(const std::string& status, const std::string& words) {
    const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(words.size()) + "\r\nConnection: close\r\n\r\n" + words;
    (void)sendAll(answer);
    refused_ = true;
  }

  ssize_t send(const char* ptr, size_t size) {
    if (!wait(POLLOUT, limits_.writeTimeout)) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  bool sendAll(const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t n = send(data.data() + sent, data.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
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
  Limits limits_;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
  Phase phase_ = Phase::Head;
  bool firstLine_ = true;
  bool refused_ = false;
  Clock::time_point headDeadline_;
  std::string head_;         // the request's head as it came
  size_t headServed_ = 0;    // of which the HTTP library has read this much
  bool headReady_ = false;   // whole, read and taken
  size_t headerLines_ = 0;
  size_t lineBytes_ = 0;     // of the line that is coming, its CR among them
  platform::BodyFraming body_ = platform::BodyFraming::unknown();
  bool bodyBegan_ = false;
  Clock::time_point bodyStart_;
  bool answered_ = false;  // the answer's head went out
  bool closing_ = false;   // that answer is the connection's last
};

// What a connection's first bytes say of it: a whole head (or more than a head
// may be, or a line longer than one may be, which the server refuses) is a
// request to hand over.
platform::ConnectionAdmission::Sent judgeHead(std::string_view bytes) {
  using Sent = platform::ConnectionAdmission::Sent;
  if (bytes.empty()) return Sent::nothing;
  if (platform::RequestHead::length(bytes) || bytes.size() > GuardedServer::kMaxHeadBytes ||
      platform::RequestHead::lineTooLong(bytes)) {
    return Sent::token;
  }
  return Sent::lessThanALine;
}

// The room's places: kWaitingConnections, or fewer when the process may not
// open that many descriptors beside its threads' connections and its files
// (past the limit accepting fails, and a full room would not make way).
unsigned roomForWaiting() {
  constexpr rlim_t kOtherDescriptors = GuardedServer::kConnectionThreads + 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return GuardedServer::kWaitingConnections;
  const rlim_t spare = limit.rlim_cur > 2 * kOtherDescriptors ? limit.rlim_cur - kOtherDescriptors : kOtherDescriptors;
  return static_cast<unsigned>(std::min<rlim_t>(GuardedServer::kWaitingConnections, spare));
}

}  // namespace

// The connections' queue as the HTTP library sees it: its accept loop gives
// each socket it accepts to the admission at once, on the loop's own thread;
// the admission hands the socket to the pool's threads once its head is in.
class GuardedServer::AdmittingQueue : public httplib::TaskQueue {
 public:
  explicit AdmittingQueue(GuardedServer& server) : server_(server), pool_(kConnectionThreads) {
    platform::ConnectionAdmission::Limits limits;
    limits.connections = kConnectionThreads;
    limits.tokenless = kConnectionThreads;
    limits.waiting = roomForWaiting();
    limits.grace = kTrickleGrace;
    limits.headerDeadline = server.headDeadline_;
    limits.peeked = kMaxHeadBytes + 1;
    limits.timesHanded = false;
    limits.requestsWait = true;
    admission_ = platform::ConnectionAdmission::create(nullptr, platform::ConnectionAdmission::Judge(judgeHead),
                                                       limits, [this](int fd, const sockaddr_in&) {
                                                         pool_.enqueue([this, fd] { server_.serve(fd, admission_.get()); });
                                                         return true;
                                                       });
    if (!admission_->start(-1)) admission_.reset();
    server.admission_ = admission_.get();
  }

  // The library's own job: serving one accepted socket, which its call of
  // process_and_close_socket gives to the admission.
  void enqueue(std::function<void()> job) override { job(); }

  void shutdown() override {
    // The room's connections close; those with threads end as their requests do.
    if (admission_) admission_->stop();
    pool_.shutdown();
    server_.admission_ = nullptr;
  }

 private:
  GuardedServer& server_;
  httplib::ThreadPool pool_;
  std::shared_ptr<platform::ConnectionAdmission> admission_;
};

GuardedServer::GuardedServer(double headDeadline) : headDeadline_(headDeadline) {
  new_task_queue = [this] { return new AdmittingQueue(*this); };
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // Without an admission (its descriptors could not be made) the socket is
  // served here, on the accepting thread, as the only way left to answer it.
  if (!admission_) return serve(sock, nullptr);
  // A full room with none that may go for a newcomer: the socket waits, and
  // the ones after it wait in the listen queue, until one may or the server stops.
  while (!admission_->admit(sock)) {
    if (svr_sock_ == INVALID_SOCKET) {
      ::close(sock);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool GuardedServer::serve(socket_t sock, platform::ConnectionAdmission* admission) {
  GuardedStream stream(sock, {static_cast<double>(read_timeout_sec_) + read_timeout_usec_ / 1e6,
                              static_cast<double>(write_timeout_sec_) + write_timeout_usec_ / 1e6, headDeadline_,
                              payload_max_length_, admission});
  const uint64_t number = admission ? admission->started(sock) : 0;
  bool served = true;
  const size_t most = std::max<size_t>(keep_alive_max_count_, 1);
  for (size_t left = most; left > 0; --left) {
    if (left != most && !stream.awaitNext(static_cast<double>(keep_alive_timeout_sec_))) break;
    // A request has begun: the connection is not one idle between requests.
    if (admission) admission->lineRead(number);
    stream.beginHead(Clock::now() + seconds(headDeadline_));
    bool closed = false;
    served = process_request(stream, left == 1, closed, nullptr);
    const bool goesOn = served && !closed && stream.mayContinue();
    // Idle from here, and one the admission may close for a head that waits,
    // unless the next request's bytes have come with this one's.
    if (admission && !(goesOn && stream.holdsMore())) admission->requestEnded(number);
    if (!goesOn) {
      // The peer may still be sending what was not read.
      if (stream.refused() || !stream.bodyComplete()) stream.linger();
      break;
    }
  }
  // Out of the admission's ledger before the descriptor may be reused.
  if (admission) admission->closed(number);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}
