// Senders of uploads to the local collection service, for its tests and its
// load driver (bench/tools/upload_load.cc): each sender sends a batch, waits
// for the answer and sends again, over a connection of its own each time, as
// the library does. A sender that retries sends the same batch again after a
// 503, as long as its Retry-After says, until it is taken (or two minutes
// have passed since its first try); one that does not (a sender of compressed
// bombs) sends its next at once. Each kind of sender is tallied: batches sent
// and taken, and for each batch taken the wait from its first try to its 204.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tabulo::test {

struct RawAnswer {
  int status = -1;         // -1: no answer (the connection failed or timed out)
  double retryAfter = 0;   // its Retry-After, in seconds
};

// POSTs `body` to 127.0.0.1:`port``path` (gzip content coding when `gzip`)
// on a connection of its own, and reads the answer's head and body.
inline RawAnswer rawPost(int port, const std::string& path, const std::vector<uint8_t>& body, bool gzip,
                         double timeoutSeconds = 60) {
  RawAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto ends = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  const auto ready = [&](short event) {
    const double left = std::chrono::duration<double>(ends - std::chrono::steady_clock::now()).count();
    pollfd p{fd, event, 0};
    return left > 0 && ::poll(&p, 1, static_cast<int>(left * 1000) + 1) > 0;
  };
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/x-protobuf\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n" + (gzip ? "Content-Encoding: gzip\r\n" : "") + "\r\n";
  std::string out = head + std::string(body.begin(), body.end());
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (size_t at = 0; sent && at < out.size();) {
    const ssize_t n = ready(POLLOUT) ? ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL) : -1;
    if (n <= 0) break;  // the service may answer before it has read the whole body
    at += static_cast<size_t>(n);
  }
  std::string in;
  char buffer[4096];
  while (sent && in.find("\r\n\r\n") == std::string::npos && ready(POLLIN)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (in.rfind("HTTP/1.1 ", 0) != 0 || in.size() < 12) return answer;
  answer.status = std::atoi(in.c_str() + 9);
  const size_t retry = in.find("\r\nRetry-After: ");
  if (retry != std::string::npos && retry < in.find("\r\n\r\n")) answer.retryAfter = std::atof(in.c_str() + retry + 15);
  return answer;
}

class UploadLoad {
 public:
  struct Tally {
    std::string label;
    size_t sent = 0;              // batches begun
    size_t taken = 0;             // of those, answered 204
    size_t refused = 0;           // answered otherwise than 204 or 503 (or not at all)
    size_t failed = 0;            // of those, answered with another 5xx
    size_t dropped = 0;           // of those, not answered at all
    size_t busy = 0;              // 503 answers, every try counted
    int mostTries = 0;            // the most tries one batch took
    std::vector<double> waits;    // for each batch taken: seconds from its first try to its 204
  };

  explicit UploadLoad(int port) : port_(port) {}
  ~UploadLoad() { stop(); }
  UploadLoad(const UploadLoad&) = delete;
  UploadLoad& operator=(const UploadLoad&) = delete;

  struct Batch {
    std::string label;
    std::shared_ptr<const std::vector<uint8_t>> body;
  };

  // Starts `count` senders of `body` to /a, tallied under `label`.
  void add(int count, const std::string& label, std::shared_ptr<const std::vector<uint8_t>> body, bool gzip,
           bool retries) {
    add(count, std::vector<Batch>{{label, std::move(body)}}, gzip, retries);
  }
  // Starts `count` senders that each send `batches` in turn, the i-th of
  // them beginning with batch i (modulo their number), each tallied under
  // its label.
  void add(int count, const std::vector<Batch>& batches, bool gzip, bool retries) {
    std::vector<std::pair<std::shared_ptr<Tally>, std::shared_ptr<const std::vector<uint8_t>>>> kinds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Batch& batch : batches) {
        auto tally = std::make_shared<Tally>();
        tally->label = batch.label;
        tallies_.push_back(tally);
        kinds.emplace_back(tally, batch.body);
      }
      if (retries) retryingAtWork_ += count;
    }
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, kinds, i, gzip, retries] { send(kinds, static_cast<size_t>(i), gzip, retries); });
    }
  }

  // Ends the load: the senders that retry begin no new batch and finish
  // the one they have (while the others go on), then the others stop.
  void stop() {
    finishing_ = true;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      retryingDone_.wait(lock, [this] { return retryingAtWork_ == 0; });
    }
    stopping_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

  std::vector<Tally> tallies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Tally> all;
    for (const auto& tally : tallies_) all.push_back(*tally);
    return all;
  }

 private:
  void send(const std::vector<std::pair<std::shared_ptr<Tally>, std::shared_ptr<const std::vector<uint8_t>>>>& kinds,
            size_t next, bool gzip, bool retries) {
    while (!(retries ? finishing_.load() : stopping_.load())) {
      Tally& tally = *kinds[next % kinds.size()].first;
      const std::vector<uint8_t>& body = *kinds[next % kinds.size()].second;
      ++next;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++tally.sent;
      }
      const auto first = std::chrono::steady_clock::now();
      for (int tries = 1;; ++tries) {
        const RawAnswer answer = rawPost(port_, "/a", body, gzip);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        std::unique_lock<std::mutex> lock(mutex_);
        tally.mostTries = std::max(tally.mostTries, tries);
        if (answer.status == 204) {
          ++tally.taken;
          tally.waits.push_back(waited);
          break;
        }
        if (answer.status != 503) {
          ++tally.refused;
          if (answer.status >= 500) ++tally.failed;
          if (answer.status < 0) ++tally.dropped;
          break;
        }
        ++tally.busy;
        if (!retries || waited > kGiveUpSeconds || stopping_) break;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(answer.retryAfter, 0.0)));
      }
    }
    if (retries) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--retryingAtWork_ == 0) retryingDone_.notify_all();
    }
  }

  static constexpr double kGiveUpSeconds = 120;
  const int port_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Tally>> tallies_;
  std::vector<std::thread> threads_;
  std::atomic<bool> finishing_{false};
  std::atomic<bool> stopping_{false};
  std::condition_variable retryingDone_;
  int retryingAtWork_ = 0;  // senders that retry and have not ended
};

// The `fraction` quantile of `values` (0 when there are none).
inline double quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

}  // namespace tabulo::test
