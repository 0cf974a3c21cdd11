#include "platform/ui/web/RequestRelay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/http/BodyFraming.h"
#include "platform/http/RequestHead.h"

namespace platform {

struct RequestRelay::Link {
  uint64_t id = 0;
  int client = -1;  // the client's socket
  int server = -1;  // the relay's end of the pair the library has the other end of
  std::string fromClient;  // read from the client, not yet judged
  std::string toServer;    // judged, not yet written to the library
  std::string fromServer;  // the library's, not yet counted
  std::string toClient;    // not yet written to the client

  enum class Reading { Head, Body, Stopped };
  Reading reading = Reading::Head;
  bool lineReported = false;  // the head's first line was reported (lineRead)
  BodyFraming body;
  bool lastRequest = false;  // the request being read closes its connection
  // The requests the library has and has not answered yet, oldest first:
  // whether each is a HEAD (answered without a body).
  std::deque<bool> unanswered;
  uint64_t answerBodyLeft = 0;  // of the answer being passed on
  bool serverClosing = false;   // an answer of the library's closed the connection

  std::string own;            // the relay's own answer, once one is due
  bool ownDue = false;
  bool ownWritten = false;
  bool faultInBody = false;   // the answer is to the last request, whose body could not be followed

  bool clientEnded = false;      // the client has ended its side (or its socket was shut down)
  bool serverWriteShut = false;  // the library was told the client sent all it will
  bool serverEnded = false;      // the library ended its side
  bool finishing = false;        // the last of the answers goes to the client
  double finishBy = 0;
  bool clientWriteShut = false;
  bool over = false;  // nothing more moves: the sockets are closed
};

namespace {

double uptime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool closesConnection(const RequestHead& head) {
  if (head.version() == "HTTP/1.0") return true;
  for (const std::string& value : head.values("Connection")) {
    size_t at = 0;
    while (at <= value.size()) {
      size_t end = value.find(',', at);
      if (end == std::string::npos) end = value.size();
      std::string_view option(value.data() + at, end - at);
      while (!option.empty() && (option.front() == ' ' || option.front() == '\t')) option.remove_prefix(1);
      while (!option.empty() && (option.back() == ' ' || option.back() == '\t')) option.remove_suffix(1);
      if (option.size() == 5 && strncasecmp(option.data(), "close", 5) == 0) return true;
      at = end + 1;
    }
  }
  return false;
}

// The value of the field `name` in an answer's head (names without regard to
// case), if it has one.
std::optional<std::string_view> answerField(std::string_view head, std::string_view name) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    const std::string_view line = head.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace

RequestRelay::RequestRelay(size_t maxContent, Answer answer, LineRead lineRead)
    : maxContent_(maxContent), answer_(std::move(answer)), lineRead_(std::move(lineRead)) {}

RequestRelay::~RequestRelay() { stop(); }

bool RequestRelay::start() {
  if (running_) return true;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void RequestRelay::stop() {
  if (!running_.exchange(false)) return;
  wake();
  if (thread_.joinable()) thread_.join();
  const auto closeLink = [](Link& link) {
    if (link.server >= 0) ::close(link.server);
    if (link.client >= 0) ::close(link.client);
  };
  for (auto& [id, link] : links_) closeLink(*link);
  links_.clear();
  std::lock_guard lock(mutex_);
  for (auto& link : incoming_) closeLink(*link);
  incoming_.clear();
  linkCount_ = 0;
  ::close(wakeFd_);
  wakeFd_ = -1;
}

void RequestRelay::wake() const {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

bool RequestRelay::take(int fd) {
  int pair[2];
  if (!running_ || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    ::close(fd);
    return false;
  }
  // The client's socket moves to a number of the relay's own, and the
  // library's end of the pair takes its place.
  const int clientFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (clientFd < 0 || ::dup3(pair[1], fd, O_CLOEXEC) < 0) {
    if (clientFd >= 0) ::close(clientFd);
    for (int end : pair) ::close(end);
    ::close(fd);
    return false;
  }
  ::close(pair[1]);
  nonBlocking(clientFd);
  // The relay writes answers in pieces as the library gives them: each goes at once.
  const int on = 1;
  ::setsockopt(clientFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto link = std::make_unique<Link>();
  link->client = clientFd;
  link->server = pair[0];
  {
    std::lock_guard lock(mutex_);
    link->id = ++lastLink_;
    startingByFd_[fd] = link->id;
    incoming_.push_back(std::move(link));
    ++linkCount_;
  }
  wake();
  return true;
}

uint64_t RequestRelay::started(int fd) {
  std::lock_guard lock(mutex_);
  auto found = startingByFd_.find(fd);
  if (found == startingByFd_.end()) return 0;
  const uint64_t link = found->second;
  startingByFd_.erase(found);
  return link;
}

size_t RequestRelay::links() const {
  std::lock_guard lock(mutex_);
  return linkCount_;
}

void RequestRelay::run() {
  std::vector<pollfd> polled;
  std::vector<Link*> polledLinks;
  while (running_) {
    {
      std::lock_guard lock(mutex_);
      for (auto& link : incoming_) links_.emplace(link->id, std::move(link));
      incoming_.clear();
    }
    const double now = uptime();
    // Those over go; the rest are polled.
    polled.assign(1, pollfd{wakeFd_, POLLIN, 0});
    polledLinks.clear();
    double nextDeadline = std::numeric_limits<double>::infinity();
    size_t ended = 0;
    size_t lingering = 0;
    for (auto it = links_.begin(); it != links_.end();) {
      Link& link = *it->second;
      if (!link.over && link.finishing && (now >= link.finishBy || ++lingering > kMostLingering)) finish(link, now);
      if (link.over) {
        if (link.server >= 0) ::close(link.server);
        if (link.client >= 0) ::close(link.client);
        it = links_.erase(it);
        ++ended;
        continue;
      }
      short clientEvents = 0;
      short serverEvents = 0;
      if (link.finishing) {
        if (!link.toClient.empty()) clientEvents |= POLLOUT;
        if (link.clientWriteShut && !link.clientEnded) clientEvents |= POLLIN;  // read and dropped
        nextDeadline = std::min(nextDeadline, link.finishBy);
      } else {
        if (link.reading != Link::Reading::Stopped && !link.clientEnded && link.toServer.size() < kBufferBytes) {
          clientEvents |= POLLIN;
        }
        if (!link.toClient.empty()) clientEvents |= POLLOUT;
        if (!link.serverEnded && link.toClient.size() < kBufferBytes) serverEvents |= POLLIN;
        if (!link.toServer.empty() && !link.serverWriteShut) serverEvents |= POLLOUT;
      }
      polled.push_back(pollfd{clientEvents ? link.client : -1, clientEvents, 0});
      polled.push_back(pollfd{serverEvents && link.server >= 0 ? link.server : -1, serverEvents, 0});
      polledLinks.push_back(&link);
      ++it;
    }
    if (ended > 0) {
      std::lock_guard lock(mutex_);
      linkCount_ -= ended;
    }
    int timeout = -1;
    if (nextDeadline != std::numeric_limits<double>::infinity()) {
      timeout = static_cast<int>(std::ceil(std::max(0.0, nextDeadline - now) * 1000));
    }
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (polled[0].revents & POLLIN) {
      uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    const double after = uptime();
    for (size_t i = 0; i < polledLinks.size(); ++i) {
      pump(*polledLinks[i], polled[1 + 2 * i].revents, polled[2 + 2 * i].revents, after);
    }
  }
}

bool RequestRelay::pump(Link& link, short clientEvents, short serverEvents, double now) {
  const auto broken = [&] {
    // The client is gone: the library is told, and nothing more moves.
    if (link.server >= 0) {
      ::shutdown(link.server, SHUT_RDWR);
      ::close(link.server);
      link.server = -1;
    }
    link.over = true;
    return false;
  };
  char buffer[64 * 1024];

  // The client's bytes: judged and passed on, or dropped once finishing.
  if (clientEvents & (POLLIN | POLLHUP | POLLERR)) {
    const bool dropping = link.finishing;
    while (dropping || (link.reading != Link::Reading::Stopped && link.toServer.size() < kBufferBytes)) {
      const ssize_t got = ::recv(link.client, buffer, sizeof buffer, 0);
      if (got > 0) {
        if (!dropping) link.fromClient.append(buffer, static_cast<size_t>(got));
        if (!dropping) judge(link);
        continue;
      }
      if (got == 0) {
        link.clientEnded = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        if (dropping) {
          link.clientEnded = true;
        } else {
          return broken();
        }
      }
      break;
    }
  }

  // Judged bytes to the library.
  if (!link.finishing && link.server >= 0 && !link.serverWriteShut) {
    while (!link.toServer.empty()) {
      const ssize_t sent = ::send(link.server, link.toServer.data(), link.toServer.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        link.toServer.erase(0, static_cast<size_t>(sent));
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      // The library has closed the connection: it says so on its side too.
      link.toServer.clear();
      link.serverWriteShut = true;
      break;
    }
    // The library is told the client sends nothing more: at the client's
    // end, or after a body it cannot follow.
    if (link.toServer.empty() && !link.serverWriteShut && (link.clientEnded || link.faultInBody)) {
      ::shutdown(link.server, SHUT_WR);
      link.serverWriteShut = true;
    }
  }

  // The library's answers to the client.
  if (!link.finishing && link.server >= 0 && (serverEvents & (POLLIN | POLLHUP | POLLERR))) {
    while (link.toClient.size() < kBufferBytes) {
      const ssize_t got = ::recv(link.server, buffer, sizeof buffer, 0);
      if (got > 0) {
        link.fromServer.append(buffer, static_cast<size_t>(got));
        countAnswers(link);
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        link.serverEnded = true;
        // What the library left unframed goes on as it is.
        link.toClient += link.fromServer;
        link.fromServer.clear();
      }
      break;
    }
  }

  // The relay's own answer, once the library has answered all before it.
  if (link.ownDue && !link.ownWritten) {
    bool write = false;
    if (link.serverClosing) {
      link.ownDue = false;  // the library has closed the connection with an answer of its own
    } else if (!link.faultInBody && link.unanswered.empty()) {
      write = true;
    } else if (link.serverEnded) {
      write = link.faultInBody && link.unanswered.size() == 1;
      link.ownDue = write;
    }
    if (write) {
      link.toClient += link.own;
      link.ownWritten = true;
    }
  }
  if (!link.finishing && (link.serverEnded || link.ownWritten || (link.clientEnded && link.server < 0))) {
    finish(link, now);
  }

  // Answers to the client.
  while (!link.toClient.empty()) {
    const ssize_t sent = ::send(link.client, link.toClient.data(), link.toClient.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      link.toClient.erase(0, static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    return broken();
  }
  if (link.finishing && link.toClient.empty() && !link.clientWriteShut) {
    ::shutdown(link.client, SHUT_WR);
    link.clientWriteShut = true;
  }
  if (link.finishing && link.clientWriteShut && link.clientEnded) link.over = true;
  return !link.over;
}

void RequestRelay::finish(Link& link, double now) {
  if (!link.finishing) {
    // The library's side ends here, whether or not it has ended it already.
    link.finishing = true;
    link.finishBy = now + kLingerSeconds;
    link.reading = Link::Reading::Stopped;
    link.fromClient.clear();
    link.toServer.clear();
    if (link.server >= 0) {
      ::shutdown(link.server, SHUT_RDWR);
      ::close(link.server);
      link.server = -1;
    }
    return;
  }
  // Past its time: what the client has not read or sent is left.
  link.over = true;
}

void RequestRelay::judge(Link& link) {
  while (link.reading != Link::Reading::Stopped) {
    if (link.reading == Link::Reading::Head) {
      if (link.fromClient.empty()) return;
      const std::string_view bytes = link.fromClient;
      const std::optional<size_t> length = RequestHead::length(bytes);
      if (!length && !link.lineReported && lineRead_) {
        // A first line whose head holds the rest back (a whole head is the
        // library's to report, as it reads it).
        const size_t start = bytes.find_first_not_of("\r\n");
        if (start != std::string_view::npos && bytes.find('\n', start) != std::string_view::npos) {
          link.lineReported = true;
          lineRead_(link.id);
        }
      }
      if (!length) {
        if (bytes.size() > kMaxHeadBytes) refuse(link, 431, "431 Request Header Fields Too Large", "the request head is too long");
        return;
      }
      if (*length > kMaxHeadBytes) {
        refuse(link, 431, "431 Request Header Fields Too Large", "the request head is too long");
        return;
      }
      const RequestHead head = RequestHead::read(bytes.substr(0, *length));
      if (const auto& refusal = head.refusal()) {
        refuse(link, refusal->status, refusal->statusLine(), refusal->reason);
        return;
      }
      BodyFraming framing = head.framing(maxContent_);
      if (framing.fault() == BodyFraming::Fault::TooLarge) {
        refuse(link, 413, "413 Content Too Large", "the request is too large");
        return;
      }
      link.toServer.append(link.fromClient, head.emptyLinesBytes(), *length - head.emptyLinesBytes());
      link.fromClient.erase(0, *length);
      link.unanswered.push_back(head.method() == "HEAD");
      link.lastRequest = closesConnection(head);
      link.body = framing;
      link.reading = Link::Reading::Body;
    }
    if (!link.body.complete()) {
      const size_t taken = link.body.take(link.fromClient.data(), link.fromClient.size());
      link.toServer.append(link.fromClient, 0, taken);
      link.fromClient.erase(0, taken);
      if (link.body.fault() != BodyFraming::Fault::None) {
        const bool tooLarge = link.body.fault() == BodyFraming::Fault::TooLarge;
        refuse(link, tooLarge ? 413 : 400, tooLarge ? "413 Content Too Large" : "400 Bad Request",
               tooLarge ? "the request is too large" : "the request's body cannot be read");
        link.faultInBody = true;
        return;
      }
      if (!link.body.complete()) return;
    }
    if (link.lastRequest) {
      link.reading = Link::Reading::Stopped;
      link.fromClient.clear();
      return;
    }
    link.reading = Link::Reading::Head;
    link.lineReported = false;
  }
}

void RequestRelay::refuse(Link& link, int status, const std::string& statusLine, const std::string& reason) {
  link.own = answer_(status, statusLine, reason);
  link.ownDue = true;
  link.reading = Link::Reading::Stopped;
  link.fromClient.clear();
}

void RequestRelay::countAnswers(Link& link) {
  while (!link.fromServer.empty()) {
    if (link.answerBodyLeft > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(link.answerBodyLeft, link.fromServer.size()));
      link.toClient.append(link.fromServer, 0, n);
      link.fromServer.erase(0, n);
      link.answerBodyLeft -= n;
      if (link.answerBodyLeft == 0 && !link.unanswered.empty()) link.unanswered.pop_front();
      continue;
    }
    const size_t end = link.fromServer.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const std::string_view head(link.fromServer.data(), end + 4);
    const int status = head.size() > 12 ? std::atoi(head.data() + 9) : 0;
    bool counted = status >= 200;
    if (counted) {
      if (auto connection = answerField(head, "Connection")) {
        link.serverClosing = link.serverClosing || (connection->size() >= 5 && strncasecmp(connection->data(), "close", 5) == 0);
      }
      const bool headOnly = !link.unanswered.empty() && link.unanswered.front();
      uint64_t length = 0;
      if (auto field = answerField(head, "Content-Length")) length = std::strtoull(std::string(*field).c_str(), nullptr, 10);
      if (!headOnly && status != 204 && status != 304) link.answerBodyLeft = length;
    }
    link.toClient.append(head);
    link.fromServer.erase(0, end + 4);
    if (counted && link.answerBodyLeft == 0 && !link.unanswered.empty()) link.unanswered.pop_front();
  }
}

}  // namespace platform
