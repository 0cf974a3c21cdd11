#include "platform/http/ConnectionAdmission.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Flood.h"

namespace platform {
namespace {

using Sent = ConnectionAdmission::Sent;

TEST(ConnectionAdmissionSent, TellsThePagesRequestsFromThoseThatSentLess) {
  struct Case {
    const char* name;
    std::string bytes;
    Sent sent;
  };
  const std::string longLine(ConnectionAdmission::kPeekedBytes, 'x');
  const Case cases[] = {
      {"nothing", "", Sent::nothing},
      {"one byte", "G", Sent::lessThanALine},
      {"half a first line", "GET /api/tr", Sent::lessThanALine},
      {"a first line without its end", "GET /api/tree?token=secret HTTP/1.1", Sent::lessThanALine},
      {"a first line too long to wait for", longLine, Sent::line},
      {"a first line without the token", "GET /api/tree HTTP/1.1\r\n", Sent::line},
      {"an empty first line", "\r\nGET /?token=secret HTTP/1.1\r\n", Sent::line},
      {"the token in the query", "GET /?token=secret HTTP/1.1\r\n", Sent::token},
      {"the token after another parameter", "GET /api/image?name=a&token=secret HTTP/1.1\r\n", Sent::token},
      {"the token only in a later parameter", "GET /?token=other&token=secret HTTP/1.1\r\n", Sent::line},
      {"the token as a prefix", "GET /?token=secrets HTTP/1.1\r\n", Sent::line},
      {"the token percent-encoded", "GET /?token=secre%74 HTTP/1.1\r\n", Sent::line},
      {"another parameter ending in token", "GET /?xtoken=secret HTTP/1.1\r\n", Sent::line},
      {"the token in a header", "GET /api/tree HTTP/1.1\r\nHost: h\r\nx-tabulo-token:  secret \r\n\r\n", Sent::token},
      {"the token header still coming", "GET /api/tree HTTP/1.1\r\nX-Tabulo-Token: secret", Sent::line},
      {"the token header after the headers' end", "GET / HTTP/1.1\r\n\r\nX-Tabulo-Token: secret\r\n", Sent::line},
      {"a wrong header over the query's token", "GET /?token=secret HTTP/1.1\r\nX-Tabulo-Token: no\r\n\r\n",
       Sent::line},
      {"an empty header leaves the query's token", "GET /?token=secret HTTP/1.1\r\nX-Tabulo-Token:\r\n\r\n",
       Sent::token},
      {"a header named longer", "GET / HTTP/1.1\r\nX-Tabulo-Token-2: secret\r\n\r\n", Sent::line},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectionAdmission::sent(c.bytes, "secret"), c.sent) << c.name;
  EXPECT_EQ(ConnectionAdmission::sent("GET /?token= HTTP/1.1\r\n", ""), Sent::line) << "no token matches none";
}

// The admission between a listening socket and a stand-in for the HTTP
// server: the test plays the server, given each socket handed over.
class ConnectionAdmissionTest : public ::testing::Test {
 protected:
  // A listening socket on a free loopback port (`listener`, `port`).
  void listenOnLoopback(int type) {
    listener = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, SOMAXCONN), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  void start(ConnectionAdmission::Limits limits, std::shared_ptr<Clock> useClock = nullptr) {
    ASSERT_NO_FATAL_FAILURE(listenOnLoopback(SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK));
    admission = ConnectionAdmission::create(useClock ? useClock : clock, "secret", limits, [this](int fd, const sockaddr_in&) {
      {
        std::lock_guard lock(mutex);
        handed.push_back(fd);
      }
      handing.notify_all();
      return true;
    });
    ASSERT_TRUE(admission->start(listener));
  }
  void TearDown() override {
    if (admission) admission->stop();
    for (int fd : handed) ::close(fd);
    for (int fd : clients) ::close(fd);
    if (listener >= 0) ::close(listener);
  }

  // A client that connects and sends `bytes` (nothing when empty).
  int client(const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!bytes.empty()) {
      EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    clients.push_back(fd);
    return fd;
  }
  // Whether `holds` becomes true of the counts within 5 s (the admission's
  // thread works on its own).
  bool eventually(const std::function<bool(const ConnectionAdmission::Counts&)>& holds) {
    const auto ends = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!holds(admission->counts())) {
      if (std::chrono::steady_clock::now() > ends) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Whether `count` sockets in all have been handed over within 5 s.
  bool handedOver(size_t count) {
    std::unique_lock lock(mutex);
    return handing.wait_for(lock, std::chrono::seconds(5), [&] { return handed.size() >= count; });
  }
  // What the client of the `index`th socket handed over sent.
  std::string handedBytes(size_t index) {
    int fd;
    {
      std::lock_guard lock(mutex);
      fd = handed.at(index);
    }
    char bytes[256];
    const ssize_t got = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    return got > 0 ? std::string(bytes, static_cast<size_t>(got)) : std::string();
  }
  int handedSocket(size_t index) {
    std::lock_guard lock(mutex);
    return handed.at(index);
  }
  // Whether the other side ends `fd` within `seconds`.
  static bool ends(int fd, double seconds) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ConnectionAdmission> admission;
  int listener = -1;
  uint16_t port = 0;
  std::vector<int> clients;
  std::mutex mutex;
  std::condition_variable handing;
  std::vector<int> handed;  // the server's sockets, in the order handed over
};

// The page's request is handed over ahead of tokenless ones that came
// before it; one that sent less than a first line is never handed over and,
// the room being under pressure (two of its four places held), goes at the
// end of its grace; a tokenless one waits for a place within the allowance.
TEST_F(ConnectionAdmissionTest, ThePagesRequestGoesFirstAndLessThanALineGoesAtItsGrace) {
  ConnectionAdmission::Limits limits;
  limits.tokenless = 1;
  limits.waiting = 4;
  start(limits);
  client("GET /a HTTP/1.1\r\n");
  ASSERT_TRUE(handedOver(1));
  const uint64_t first = admission->started(handedSocket(0));
  client("GET /b HTTP/1.1\r\n");
  const int oneByte = client("G");
  ASSERT_TRUE(eventually([](const auto& counts) { return counts.waiting == 2; }));
  client("GET /d HTTP/1.1\r\nX-Tabulo-Token: secret\r\n\r\n");
  ASSERT_TRUE(handedOver(2));
  EXPECT_EQ(handedBytes(1).rfind("GET /d ", 0), 0u);
  EXPECT_FALSE(ends(oneByte, 0.1));

  // (The first stays unread: the server is yet to read it, so it may not go for another.)
  clock->advance(limits.grace);
  EXPECT_TRUE(ends(oneByte, 5)) << "less than a first line at the end of its grace";
  EXPECT_TRUE(eventually([](const auto& counts) { return counts.waiting == 1; })) << "the tokenless one waits";
  admission->closed(first);
  ASSERT_TRUE(handedOver(3));
  EXPECT_EQ(admission->counts().waiting, 0u);
  EXPECT_EQ(handedBytes(0), "GET /a HTTP/1.1\r\n");
  EXPECT_EQ(handedBytes(2), "GET /b HTTP/1.1\r\n");
}

// In a room with places to spare, a connection whose first line comes slowly
// has the header deadline, as its headers would: it is handed over once the
// line is whole, however long after its grace, and one that never completes
// it goes at the deadline.
TEST_F(ConnectionAdmissionTest, ASlowFirstLineHasTheHeaderDeadlineWhileTheRoomHasPlaces) {
  ConnectionAdmission::Limits limits;
  start(limits);
  const int slow = client("GET /api/tr");
  const int stalled = client("G");
  ASSERT_TRUE(eventually([](const auto& counts) { return counts.waiting == 2; }));
  clock->advance(2 * limits.grace);
  EXPECT_FALSE(ends(slow, 0.2)) << "past its grace";
  EXPECT_FALSE(ends(stalled, 0.2));
  const std::string rest = "ee?token=secret HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(slow, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  ASSERT_TRUE(handedOver(1));
  EXPECT_EQ(handedBytes(0), "GET /api/tree?token=secret HTTP/1.1\r\n\r\n");
  clock->advance(limits.headerDeadline - 2 * limits.grace);
  EXPECT_TRUE(ends(stalled, 5)) << "at the header deadline";
  EXPECT_TRUE(eventually([](const auto& counts) { return counts.waiting == 0; }));
}

// The server never has more connections than its limit, counted from the
// hand-over until it says they closed, the page's included. At the limit a
// request of the page's closes the idlest of the page's connections between
// requests and takes its place once it has closed; a tokenless one waits.
TEST_F(ConnectionAdmissionTest, AtTheLimitThePagesRequestTakesThePlaceOfTheIdlest) {
  ConnectionAdmission::Limits limits;
  limits.connections = 2;
  start(limits);
  const std::string pageRequest = "GET /?token=secret HTTP/1.1\r\n\r\n";
  const int idlest = client(pageRequest);
  ASSERT_TRUE(handedOver(1));
  const uint64_t idlestNumber = admission->started(handedSocket(0));
  admission->requestEnded(idlestNumber);
  clock->advance(0.5);
  const int other = client(pageRequest);
  ASSERT_TRUE(handedOver(2));
  admission->requestEnded(admission->started(handedSocket(1)));
  (void)handedBytes(0);
  (void)handedBytes(1);

  client("GET /tokenless HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([](const auto& counts) { return counts.waiting == 1; }));
  EXPECT_FALSE(ends(idlest, 0.1)) << "a tokenless request makes no place";
  client("GET /page?token=secret HTTP/1.1\r\n");
  EXPECT_TRUE(ends(idlest, 5));
  EXPECT_FALSE(ends(other, 0.1));
  EXPECT_EQ(admission->counts().handed, 2u) << "the closed one counts until the server says it closed";
  admission->closed(idlestNumber);
  ASSERT_TRUE(handedOver(3));
  EXPECT_EQ(admission->counts().waiting, 1u);
  EXPECT_EQ(handedBytes(2), "GET /page?token=secret HTTP/1.1\r\n");
  EXPECT_EQ(admission->counts().mostHanded, 2u);
}

// A full room makes place for a newcomer, first from those that sent less
// than a first line, then the one silent longest past its grace, then a
// tokenless first line (which waits here for the allowance), and only then
// the one silent longest past its first moments. While every one left has
// sent nothing and is in its first moments, newcomers wait in the listen
// queue: none of them is closed, and they come in, in order, as places come.
TEST_F(ConnectionAdmissionTest, AFullRoomTakesEachNewcomerInThePlaceOfOneThatMattersLeast) {
  ConnectionAdmission::Limits limits;
  limits.waiting = 3;
  limits.tokenless = 0;  // so that a tokenless first line stays in the room
  start(limits);
  const std::string line = "GET /tokenless HTTP/1.1\r\n";
  const int oneByte = client("G");
  const int silent = client("");
  const int tokenless = client(line);
  ASSERT_TRUE(eventually([](const auto& counts) { return counts.waiting == 3; })) << admission->counts().waiting << " " << admission->counts().handed;
  // Each step: a newcomer, the one that goes for it, the ones that stay.
  struct Step {
    const char* name;
    std::string sent;
    int goes;
    std::vector<int> stay;
  };
  auto take = [&](const Step& step) {
    const int newcomer = client(step.sent);
    EXPECT_TRUE(ends(step.goes, 5)) << step.name;
    for (int fd : step.stay) EXPECT_FALSE(ends(fd, 0.05)) << step.name;
    EXPECT_TRUE(eventually([](const auto& counts) { return counts.waiting == 3; })) << step.name;
    return newcomer;
  };
  const int first = take({"less than a line goes first", "", oneByte, {silent, tokenless}});
  const int second = take({"a tokenless line before silent ones in their first moments", "", tokenless,
                           {silent, first}});
  // Everyone left has sent nothing, in their first moments: the newcomers wait.
  const int queued = client("");
  const std::string pageRequest = "GET /?token=secret HTTP/1.1\r\n";
  const int page = client(pageRequest);
  for (int fd : {silent, first, second, queued, page}) EXPECT_FALSE(ends(fd, 0.1));
  EXPECT_EQ(admission->counts().waiting, 3u);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(handed.empty());
  }
  clock->advance(limits.entry);
  EXPECT_TRUE(ends(silent, 5)) << "past its first moments, the one silent longest makes the first place";
  EXPECT_TRUE(ends(first, 5));
  ASSERT_TRUE(handedOver(1)) << "the page's newcomer is handed over as it comes in";
  EXPECT_EQ(handedBytes(0), pageRequest);
  EXPECT_FALSE(ends(queued, 0.05));
  const int fourth = client("");
  ASSERT_TRUE(eventually([](const auto& counts) { return counts.waiting == 3; }));
  EXPECT_FALSE(ends(second, 0.05)) << "the room had a place for the fourth";

  clock->advance(limits.grace);
  const int laterLine = take({"past their grace, silent ones before a line", line, second, {queued, fourth}});
  const int fifth = take({"the next silent one past its grace", "", queued, {fourth, laterLine}});
  const int sixth = take({"and the last", "", fourth, {laterLine, fifth}});
  take({"then the line, before those in their first moments", "", laterLine, {fifth, sixth}});
}

// When every place holds a request of the page's waiting for the server, a
// newcomer has none: it waits in the listen queue, unclosed, and comes in
// once a place comes free.
TEST_F(ConnectionAdmissionTest, ARoomFullOfThePagesWaitingRequestsLeavesNewcomersInTheListenQueue) {
  ConnectionAdmission::Limits limits;
  limits.connections = 0;  // nothing is handed over: the page's requests wait
  limits.waiting = 2;
  start(limits);
  const std::string pageRequest = "GET /?token=secret HTTP/1.1\r\n";
  const int waiting[] = {client(pageRequest), client(pageRequest)};
  ASSERT_TRUE(eventually([](const auto& counts) { return counts.waiting == 2; }));
  const int newcomers[] = {client(""), client(pageRequest)};
  for (int fd : waiting) EXPECT_FALSE(ends(fd, 0.05));
  for (int fd : newcomers) EXPECT_FALSE(ends(fd, 0.05));
  EXPECT_EQ(admission->counts().waiting, 2u);
  clock->advance(limits.headerDeadline);
  for (int fd : waiting) EXPECT_TRUE(ends(fd, 5)) << "at their header deadline";
  ASSERT_TRUE(eventually([](const auto& counts) { return counts.waiting == 2; }));
  for (int fd : newcomers) EXPECT_FALSE(ends(fd, 0.05));
}

// A room of 256 places (what a hard limit of 1,024 open files leaves it)
// under a churning flood of a thousand connections that send one byte or
// nothing and are opened again as soon as they are closed: each connection
// of the page's, writing its request 30 ms after it opens (as a browser's
// may, or its spare connection later still), is handed over, not closed for
// a newcomer; the flood's newcomers come in as its own connections go.
TEST_F(ConnectionAdmissionTest, ASmallRoomUnderAFloodHandsOverThePagesConnectionsThatWriteAMomentLate) {
  ConnectionAdmission::Limits limits;
  limits.waiting = 256;
  start(limits, Clock::system());
  std::vector<std::string> bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(i % 2 ? "G" : "");
  test::Flood flood(port, bytes);
  ASSERT_TRUE(flood.inPlace());
  constexpr int kRounds = 40;
  int cut = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int page = client("");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::string request = "GET /?round=" + std::to_string(round) + "&token=secret HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(page, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    if (!handedOver(static_cast<size_t>(round - cut + 1))) ++cut;
    EXPECT_FALSE(ends(page, 0)) << "round " << round;
  }
  EXPECT_EQ(cut, 0) << "of " << kRounds << " connections of the page's";
}

// A server that accepts its connections itself gives them to the admission
// (admit) and has them back, judged its own way, once they are ready: a whole
// request waits for a place as long as it takes, a silent one goes at the
// header deadline, and a full room with none that may go leaves the newcomer
// the caller's. The server keeps its own deadlines.
TEST_F(ConnectionAdmissionTest, AServersOwnAcceptsAreAdmittedAndJudgedItsWay) {
  ASSERT_NO_FATAL_FAILURE(listenOnLoopback(SOCK_STREAM | SOCK_CLOEXEC));
  ConnectionAdmission::Limits limits;
  limits.connections = 1;
  limits.waiting = 3;
  limits.timesHanded = false;
  limits.requestsWait = true;
  const ConnectionAdmission::Judge wholeHead = [](std::string_view bytes) {
    if (bytes.empty()) return Sent::nothing;
    return bytes.find("\r\n\r\n") != std::string_view::npos ? Sent::token : Sent::lessThanALine;
  };
  admission = ConnectionAdmission::create(clock, wholeHead, limits, [this](int fd, const sockaddr_in&) {
    {
      std::lock_guard lock(mutex);
      handed.push_back(fd);
    }
    handing.notify_all();
    return true;
  });
  ASSERT_TRUE(admission->start(-1));
  const auto admitted = [&](const std::string& bytes) {
    client(bytes);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (admission->admit(fd)) return true;
    ::close(fd);
    return false;
  };
  ASSERT_TRUE(admitted("GET /a HTTP/1.1\r\nHost: h\r\n"));
  ASSERT_TRUE(admitted(""));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(admission->counts().handed, 0u) << "part of a head, and nothing, wait";
  EXPECT_EQ(admission->counts().waiting, 2u);
  ASSERT_TRUE(admitted("GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(handedOver(1));
  const uint64_t first = admission->started(handedSocket(0));
  admission->lineRead(first);  // its request is being served: not one idle between requests
  EXPECT_EQ(handedBytes(0).rfind("GET /b ", 0), 0u);
  ASSERT_TRUE(admitted("GET /c HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The room holds the head as soon as admit returns; that it waits for the
  // server is the admission thread's to find, on its next turn.
  ASSERT_TRUE(eventually([this](const auto& counts) {
    return counts.waiting == 3 && counts.handed == 1 && admission->waitingForServer();
  })) << "a whole head waits for the one place";
  EXPECT_TRUE(admitted("")) << "a full room takes a newcomer in the place of the head still coming";
  EXPECT_FALSE(admitted("")) << "but not in that of a silent one in its first moments, nor a whole head";
  clock->advance(limits.headerDeadline);
  EXPECT_TRUE(eventually([](const auto& counts) { return counts.waiting == 1; }))
      << "at the deadline the silent ones go; the whole head stays";
  EXPECT_FALSE(ends(handedSocket(0), 0.1)) << "the server's connection is its own to end";
  admission->closed(first);
  ASSERT_TRUE(handedOver(2));
  EXPECT_EQ(handedBytes(1).rfind("GET /c ", 0), 0u);
  EXPECT_FALSE(admission->waitingForServer());
}

}  // namespace
}  // namespace platform
