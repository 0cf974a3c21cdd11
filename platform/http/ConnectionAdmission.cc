#include "platform/http/ConnectionAdmission.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

namespace platform {

struct ConnectionAdmission::Wake {
  int fd = -1;
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    const uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
  }
  void drain() const {
    uint64_t count = 0;
    (void)::read(fd, &count, sizeof count);
  }
};

namespace {

constexpr int kAcceptsPerTurn = 64;
constexpr int kEventsPerWait = 64;
// How often the thread looks again while a request waits for the server,
// whose connections may come to be ones that may go as time passes.
constexpr int kServerRetryMilliseconds = 10;

// Whether bytes the client sent wait in the socket, not yet read by the server.
bool hasUnreadBytes(int fd) {
  int unread = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

std::string_view withoutBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool sameNameIgnoringCase(std::string_view name, std::string_view lowerCase) {
  return name.size() == lowerCase.size() &&
         std::equal(name.begin(), name.end(), lowerCase.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// The value of the first `token` parameter of the request line's query, as written.
std::optional<std::string_view> queryToken(std::string_view line) {
  const size_t targetStart = line.find(' ');
  if (targetStart == std::string_view::npos) return std::nullopt;
  std::string_view target = line.substr(targetStart + 1);
  target = target.substr(0, target.find(' '));
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const size_t ampersand = query.find('&');
    const std::string_view pair = query.substr(0, ampersand);
    const size_t equals = pair.find('=');
    if (pair.substr(0, equals) == "token") {
      return equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    }
    if (ampersand == std::string_view::npos) return std::nullopt;
    query.remove_prefix(ampersand + 1);
  }
}

// The value of the first non-empty X-Tabulo-Token field among the whole
// header lines of `head` (the bytes after the request line).
std::optional<std::string_view> headerToken(std::string_view head) {
  for (;;) {
    const size_t end = head.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a line still coming
    std::string_view field = head.substr(0, end);
    if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
    if (field.empty()) return std::nullopt;  // the end of the headers
    const size_t colon = field.find(':');
    if (colon != std::string_view::npos && sameNameIgnoringCase(field.substr(0, colon), "x-tabulo-token")) {
      const std::string_view value = withoutBlanks(field.substr(colon + 1));
      if (!value.empty()) return value;
    }
    head.remove_prefix(end + 1);
  }
}

}  // namespace

bool ConnectionAdmission::sameToken(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < token.size(); ++i) difference |= static_cast<unsigned char>(presented[i] ^ token[i]);
  return difference == 0;
}

ConnectionAdmission::Sent ConnectionAdmission::sent(std::string_view bytes, std::string_view token) {
  if (bytes.empty()) return Sent::nothing;
  const size_t end = bytes.find('\n');
  if (end == std::string_view::npos) return bytes.size() >= kPeekedBytes ? Sent::line : Sent::lessThanALine;
  if (token.empty()) return Sent::line;
  // The server takes the header's token when the request has one, else the query's.
  std::optional<std::string_view> presented = headerToken(bytes.substr(end + 1));
  if (!presented) presented = queryToken(bytes.substr(0, end));
  return presented && sameToken(*presented, token) ? Sent::token : Sent::line;
}

std::shared_ptr<ConnectionAdmission> ConnectionAdmission::create(std::shared_ptr<Clock> clock, std::string token,
                                                                 Limits limits, HandOver handOver) {
  Judge judge = [token = std::move(token)](std::string_view bytes) { return sent(bytes, token); };
  return create(std::move(clock), std::move(judge), limits, std::move(handOver));
}

std::shared_ptr<ConnectionAdmission> ConnectionAdmission::create(std::shared_ptr<Clock> clock, Judge judge,
                                                                 Limits limits, HandOver handOver) {
  return std::make_shared<ConnectionAdmission>(Private{}, std::move(clock), std::move(judge), limits,
                                               std::move(handOver));
}

ConnectionAdmission::ConnectionAdmission(Private, std::shared_ptr<Clock> clock, Judge judge, Limits limits,
                                         HandOver handOver)
    : clock_(clock ? std::move(clock) : Clock::system()),
      judge_(std::move(judge)),
      limits_(limits),
      handOver_(std::move(handOver)) {
  MutexLock lock(mutex_);
  peekedBytes_.resize(std::max<size_t>(limits_.peeked, 1));
}

ConnectionAdmission::~ConnectionAdmission() { stop(); }

bool ConnectionAdmission::start(int listenSocket) {
  if (thread_.joinable()) return true;
  auto wake = std::make_shared<Wake>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event watched{};
  watched.events = EPOLLIN;
  bool added = wake->fd >= 0 && epoll >= 0;
  watched.data.fd = wake->fd;
  added = added && ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake->fd, &watched) == 0;
  watched.data.fd = listenSocket;
  added = added && (listenSocket < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, listenSocket, &watched) == 0);
  if (!added) {
    if (epoll >= 0) ::close(epoll);
    return false;
  }
  wake_ = std::move(wake);
  epoll_ = epoll;
  listenSocket_ = listenSocket;
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void ConnectionAdmission::stop() {
  if (thread_.joinable()) {
    running_ = false;
    wake_->signal();
    thread_.join();
  }
  {
    MutexLock lock(mutex_);
    for (const auto& [fd, waiting] : room_) ::close(fd);
    room_.clear();
    for (auto& kind : bySent_) kind.clear();
  }
  if (epoll_ >= 0) ::close(epoll_);
  epoll_ = -1;
}

void ConnectionAdmission::signal() const {
  if (wake_) wake_->signal();
}

void ConnectionAdmission::run() {
  const std::shared_ptr<Wake> wake = wake_;
  uint64_t wakeCall = 0;
  double wakeAt = -1;
  std::vector<Waiting> handing;
  epoll_event events[kEventsPerWait];
  while (running_) {
    Plan plan;
    {
      MutexLock lock(mutex_);
      plan = tend(clock_->uptime(), handing);
    }
    if (!listening_ && plan.mayTakeNewcomer) listen(true);
    for (const Waiting& connection : handing) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
      if (!handOver_(connection.fd, connection.peer)) {
        MutexLock lock(mutex_);
        pending_.erase(connection.fd);
      }
    }
    handing.clear();
    if (plan.wakeAt != wakeAt) {
      if (wakeCall) clock_->cancelCall(wakeCall);
      wakeCall = 0;
      wakeAt = plan.wakeAt;
      if (wakeAt >= 0) wakeCall = clock_->callAt(wakeAt, [wake] { wake->signal(); });
    }
    int count = ::epoll_wait(epoll_, events, kEventsPerWait, plan.waitingForServer ? kServerRetryMilliseconds : -1);
    if (count < 0 && errno != EINTR) break;
    bool newcomers = false;
    // Every readiness that waits is looked at before newcomers are taken in:
    // what the room's connections have sent decides which of them a newcomer
    // replaces, and under a flood thousands may be ready at once.
    const size_t mostTurns = limits_.waiting / kEventsPerWait + 1;
    for (size_t turn = 0; count > 0; ++turn) {
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake->fd) {
          wake->drain();
        } else if (fd == listenSocket_) {
          newcomers = true;
        } else {
          MutexLock lock(mutex_);
          lookAgain(fd);
        }
      }
      if (count < kEventsPerWait || turn + 1 >= mostTurns) break;
      count = ::epoll_wait(epoll_, events, kEventsPerWait, 0);
    }
    if (newcomers && listening_) accept();
  }
  if (wakeCall) clock_->cancelCall(wakeCall);
}

void ConnectionAdmission::listen(bool on) {
  epoll_event watched{};
  watched.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
  watched.data.fd = listenSocket_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, listenSocket_, &watched) == 0) listening_ = on;
}

void ConnectionAdmission::accept() {
  for (int accepted = 0; accepted < kAcceptsPerTurn && running_; ++accepted) {
    // A full room takes a newcomer only in the place of one that may go; with
    // none, newcomers wait in the listen queue (whose order the system keeps,
    // as it keeps them) until one may.
    int going = -1;
    {
      MutexLock lock(mutex_);
      going = placeForNewcomer();
      if (going == -2) {
        listen(false);
        return;
      }
    }
    Waiting connection{};
    socklen_t length = sizeof connection.peer;
    connection.fd = ::accept4(listenSocket_, reinterpret_cast<sockaddr*>(&connection.peer), &length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection.fd < 0) {
      // Out of descriptors: wait a moment rather than spin on the queue.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    // Watched before the first look, so that no bytes arrive unnoticed between them.
    epoll_event watched{};
    watched.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    watched.data.fd = connection.fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &watched) != 0) {
      ::close(connection.fd);
      continue;
    }
    MutexLock lock(mutex_);
    if (going >= 0 && room_.count(going)) closeWaiting(going);
    connection.since = clock_->uptime();
    connection.order = ++lastOrder_;
    if (look(connection)) enter(connection);
  }
}

bool ConnectionAdmission::admit(int fd) {
  MutexLock lock(mutex_);
  if (!running_) return false;
  const int going = placeForNewcomer();
  if (going == -2) return false;
  // Watched before the first look, so that no bytes arrive unnoticed between them.
  epoll_event watched{};
  watched.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  watched.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &watched) != 0) {
    ::close(fd);
    return true;
  }
  if (going >= 0 && room_.count(going)) closeWaiting(going);
  Waiting connection{};
  socklen_t length = sizeof connection.peer;
  (void)::getpeername(fd, reinterpret_cast<sockaddr*>(&connection.peer), &length);
  connection.fd = fd;
  connection.since = clock_->uptime();
  connection.order = ++lastOrder_;
  if (look(connection)) enter(connection);
  // The accepting thread hands it over, or times it, on its next turn.
  signal();
  return true;
}

bool ConnectionAdmission::waitingForServer() const {
  MutexLock lock(mutex_);
  return waitingForServer_;
}

int ConnectionAdmission::placeForNewcomer() {
  if (room_.size() < limits_.waiting) return -1;
  const Waiting* chosen = goesForNewcomer(clock_->uptime());
  // The one chosen is looked at again first: what it sent since it was
  // last looked at may make it one that stays.
  while (chosen && !stillSent(chosen->fd, chosen->sent)) {
    chosen = room_.size() >= limits_.waiting ? goesForNewcomer(clock_->uptime()) : nullptr;
  }
  if (room_.size() < limits_.waiting) return -1;
  return chosen ? chosen->fd : -2;
}

bool ConnectionAdmission::look(Waiting& waiting) {
  const ssize_t got = ::recv(waiting.fd, peekedBytes_.data(), peekedBytes_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) {
    waiting.sent = judge_(std::string_view(peekedBytes_.data(), static_cast<size_t>(got)));
    return true;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  // Ended (or failed) with nothing sent.
  ::close(waiting.fd);
  return false;
}

bool ConnectionAdmission::stillSent(int fd, Sent sent) {
  lookAgain(fd);
  const auto found = room_.find(fd);
  return found != room_.end() && found->second.sent == sent;
}

void ConnectionAdmission::lookAgain(int fd) {
  auto found = room_.find(fd);
  if (found == room_.end()) return;
  Waiting waiting = found->second;
  if (!look(waiting)) {
    (void)leave(fd);  // closed by look
    return;
  }
  if (waiting.sent == found->second.sent) return;
  (void)leave(fd);
  enter(waiting);
}

void ConnectionAdmission::enter(const Waiting& waiting) {
  room_[waiting.fd] = waiting;
  bySent_[static_cast<size_t>(waiting.sent)][waiting.order] = waiting.fd;
}

ConnectionAdmission::Waiting ConnectionAdmission::leave(int fd) {
  auto found = room_.find(fd);
  const Waiting waiting = found->second;
  bySent_[static_cast<size_t>(waiting.sent)].erase(waiting.order);
  room_.erase(found);
  return waiting;
}

void ConnectionAdmission::closeWaiting(int fd) {
  (void)leave(fd);
  ::close(fd);
}

const ConnectionAdmission::Waiting* ConnectionAdmission::oldest(Sent kind) const {
  const std::map<uint64_t, int>& ofKind = bySent_[static_cast<size_t>(kind)];
  return ofKind.empty() ? nullptr : &room_.at(ofKind.begin()->second);
}

bool ConnectionAdmission::underPressure() const { return 2 * room_.size() >= limits_.waiting; }

double ConnectionAdmission::endOf(const Waiting& waiting) const {
  // Less than a first line at the end of its grace while the room is under
  // pressure, anything else (and a slow first line in a room with places to
  // spare) at the header deadline.
  const bool graceOnly = waiting.sent == Sent::lessThanALine && underPressure();
  const bool request = waiting.sent == Sent::line || waiting.sent == Sent::token;
  if (request && limits_.requestsWait) return std::numeric_limits<double>::infinity();
  return waiting.since + (graceOnly ? limits_.grace : limits_.headerDeadline);
}

const ConnectionAdmission::Waiting* ConnectionAdmission::goesForNewcomer(double now) const {
  if (const Waiting* less = oldest(Sent::lessThanALine)) return less;
  const Waiting* silent = oldest(Sent::nothing);
  if (silent && silent->since + limits_.grace <= now) return silent;
  if (const Waiting* line = oldest(Sent::line)) return line;
  // One that has sent nothing yet may be the page's, about to write: it is
  // safe from newcomers for its first moments.
  if (silent && silent->since + limits_.entry <= now) return silent;
  return nullptr;
}

ConnectionAdmission::Plan ConnectionAdmission::tend(double now, std::vector<Waiting>& handing) {
  Plan plan;
  // Out of time, each kind oldest first (each looked at again before it
  // goes: what it sent since may give it more time, or hand it over).
  for (Sent kind : {Sent::nothing, Sent::lessThanALine, Sent::line, Sent::token}) {
    for (const Waiting* waiting = oldest(kind); waiting && endOf(*waiting) <= now; waiting = oldest(kind)) {
      if (stillSent(waiting->fd, kind)) closeWaiting(waiting->fd);
    }
  }
  // The page's requests first, then the others, each kind in the order it came.
  for (Sent kind : {Sent::token, Sent::line}) {
    for (const Waiting* waiting = oldest(kind); waiting; waiting = oldest(kind)) {
      if (handedNow() >= limits_.connections || (kind == Sent::line && !mayHandOverTokenless())) {
        plan.waitingForServer = true;
        break;
      }
      pending_[waiting->fd] = kind == Sent::token;
      handing.push_back(leave(waiting->fd));
      mostHanded_ = std::max(mostHanded_, handedNow());
    }
  }
  // At the limit, a place is made for each of the page's that waits, beyond
  // those that connections already on their way out will leave.
  const size_t pageWaiting = bySent_[static_cast<size_t>(Sent::token)].size();
  const size_t leaving = static_cast<size_t>(
      std::count_if(handed_.begin(), handed_.end(), [](const auto& entry) { return entry.second.cut; }));
  for (size_t made = leaving; made < pageWaiting && makePlace(); ++made) {
  }
  waitingForServer_ = plan.waitingForServer;

  for (Sent kind : {Sent::nothing, Sent::lessThanALine, Sent::line, Sent::token}) {
    const Waiting* waiting = oldest(kind);
    if (!waiting) continue;
    const double at = endOf(*waiting);
    if (!std::isfinite(at)) continue;
    if (plan.wakeAt < 0 || at < plan.wakeAt) plan.wakeAt = at;
  }
  plan.mayTakeNewcomer = room_.size() < limits_.waiting || goesForNewcomer(now) != nullptr;
  if (!plan.mayTakeNewcomer) {
    // A full room whose silent connections are all in their first moments
    // takes newcomers again when the oldest of them is past them.
    if (const Waiting* silent = oldest(Sent::nothing)) {
      const double at = silent->since + limits_.entry;
      if (plan.wakeAt < 0 || at < plan.wakeAt) plan.wakeAt = at;
    }
  }
  return plan;
}

bool ConnectionAdmission::mayHandOverTokenless() {
  unsigned pendingTokenless = 0;
  for (const auto& [fd, token] : pending_) pendingTokenless += token ? 0 : 1;
  const unsigned held = tokenless_ + pendingTokenless;
  unsigned mayGo = 0;
  if (held >= limits_.tokenless) (void)sentLeast(false, &mayGo);
  return held < limits_.tokenless + mayGo;
}

ConnectionAdmission::Handed* ConnectionAdmission::sentLeast(bool firstOnly, unsigned* count) {
  Handed* heldBack = nullptr;
  Handed* allRead = nullptr;
  const double quietEnough = clock_->uptime() - limits_.grace;
  for (auto& [number, connection] : handed_) {
    // A request whose headers are in is being answered (or refused) and is
    // bound by its body's deadline: it is left to end.
    if (connection.shownToken || connection.cut || connection.headersIn) continue;
    if (connection.lineRead) {
      if (count) ++*count;
      if (!heldBack) heldBack = &connection;
      if (firstOnly) break;
    } else if (connection.quietSince <= quietEnough && !hasUnreadBytes(connection.fd)) {
      // Bytes all read for the grace without a first line: a request is not coming.
      if (count) ++*count;
      if (!allRead) allRead = &connection;
    }
  }
  return heldBack ? heldBack : allRead;
}

bool ConnectionAdmission::makePlace() {
  Handed* going = sentLeast(true, nullptr);
  if (!going) {
    // The idlest of the page's connections between requests, with nothing more sent.
    for (auto& [number, connection] : handed_) {
      if (!connection.shownToken || connection.cut || connection.lineRead || connection.headersIn ||
          hasUnreadBytes(connection.fd)) {
        continue;
      }
      if (!going || connection.quietSince < going->quietSince) going = &connection;
    }
  }
  if (!going) return false;
  cut(*going);
  return true;
}

void ConnectionAdmission::cut(Handed& connection) {
  if (connection.cut) return;
  connection.cut = true;
  if (connection.timer) clock_->cancelCall(connection.timer);
  connection.timer = 0;
  if (!connection.shownToken) --tokenless_;
  if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
}

ConnectionAdmission::Handed* ConnectionAdmission::find(uint64_t number) {
  auto found = handed_.find(number);
  return found == handed_.end() ? nullptr : &found->second;
}

void ConnectionAdmission::armDeadline(uint64_t number, double seconds) {
  if (!limits_.timesHanded) return;
  Handed* connection = find(number);
  if (!connection || connection->cut) return;
  if (connection->timer) clock_->cancelCall(connection->timer);
  std::weak_ptr<ConnectionAdmission> weak = weak_from_this();
  connection->timer = clock_->callAt(clock_->uptime() + seconds, [weak, number] {
    auto self = weak.lock();
    if (!self) return;
    MutexLock lock(self->mutex_);
    Handed* still = self->find(number);
    if (!still || !still->timer) return;
    still->timer = 0;
    self->cut(*still);
  });
}

uint64_t ConnectionAdmission::started(int fd) {
  MutexLock lock(mutex_);
  bool token = false;
  auto handing = pending_.find(fd);
  if (handing != pending_.end()) {
    token = handing->second;
    pending_.erase(handing);
  }
  const uint64_t number = ++lastNumber_;
  Handed& connection = handed_[number];
  connection.fd = fd;
  connection.quietSince = clock_->uptime();
  connection.shownToken = token;
  mostHanded_ = std::max(mostHanded_, handedNow());
  armDeadline(number, limits_.headerDeadline);
  if (token || ++tokenless_ <= limits_.tokenless) return number;
  // Chosen here, on the server's thread, so that no connection is taken for
  // holding its headers back while the server is between reading its first
  // line and the rest.
  if (Handed* going = sentLeast(true, nullptr)) cut(*going);
  return number;
}

void ConnectionAdmission::lineRead(uint64_t number) {
  MutexLock lock(mutex_);
  if (Handed* connection = find(number)) connection->lineRead = true;
  if (waitingForServer_) signal();
}

void ConnectionAdmission::headersArrived(uint64_t number, bool showsToken, double bodySeconds) {
  MutexLock lock(mutex_);
  Handed* connection = find(number);
  if (!connection) return;
  connection->headersIn = true;
  if (!connection->shownToken && !connection->cut && showsToken) {
    connection->shownToken = true;
    --tokenless_;
  }
  armDeadline(number, bodySeconds);
}

void ConnectionAdmission::bodyArrived(uint64_t number) {
  MutexLock lock(mutex_);
  Handed* connection = find(number);
  if (!connection || !connection->timer) return;
  clock_->cancelCall(connection->timer);
  connection->timer = 0;
}

void ConnectionAdmission::requestEnded(uint64_t number) {
  MutexLock lock(mutex_);
  if (Handed* connection = find(number)) {
    connection->lineRead = connection->headersIn = false;
    connection->quietSince = clock_->uptime();
  }
  armDeadline(number, limits_.headerDeadline);
  if (waitingForServer_) signal();
}

void ConnectionAdmission::closed(uint64_t number) {
  MutexLock lock(mutex_);
  auto found = handed_.find(number);
  if (found == handed_.end()) return;
  if (found->second.timer) clock_->cancelCall(found->second.timer);
  if (!found->second.shownToken && !found->second.cut) --tokenless_;
  handed_.erase(found);
  if (waitingForServer_) signal();
}

ConnectionAdmission::Counts ConnectionAdmission::counts() const {
  MutexLock lock(mutex_);
  return Counts{room_.size(), handedNow(), tokenless_, mostHanded_};
}

}  // namespace platform
