#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>

#include "CollectionServiceProcess.h"
#include "LoopbackHTTP.h"
#include "tests/platform/http/HeadDeliveries.h"
#include "tests/platform/http/MalformedHeads.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBMeasurementBatch.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/NANO.h"
#include "platform/compression/Gzip.h"
#include "tests/Loopback.h"

namespace {

using tabulo::test::CollectionServiceProcess;

using Answer = tabulo::test::HTTPAnswer;
using tabulo::test::exchange;

class CollectionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TABULO_TEST_TMP");
    root_ = std::filesystem::path(base ? base : "/tmp") /
            ("service-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "record");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(CollectionServiceTest, RecordsDecodedUploadBatchesAndRefusesOthers) {
  CollectionServiceProcess service({"--record", (root_ / "record").string()});
  ASSERT_GT(service.port(), 0);

  auto batch = GWLPBMeasurementBatch::initWithMessageInfo();
  auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
  NANOSetInt32(bundle, GWLPBMeasurementBundle::Field::protocol_version, 1);
  NANOSetArray(batch, GWLPBMeasurementBatch::Field::bundles,
               std::vector<NANOValue>(1, std::shared_ptr<NANOMessageBase>(bundle)));
  auto bytes = batch->protoBuffer();
  ASSERT_TRUE(bytes && !bytes->empty());

  EXPECT_EQ(exchange("POST", service.url("/a"), *bytes).status, 204);
  auto compressed = platform::gzip(*bytes);
  ASSERT_TRUE(compressed);
  EXPECT_EQ(exchange("POST", service.url("/a"), *compressed, {{"Content-Encoding", "gzip"}}).status, 204);
  EXPECT_EQ(exchange("POST", service.url("/a"), {0xff, 0xff, 0xff}).status, 400);

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "record")) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "batch-000001.pb");
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(recorded, *bytes) << file;
  }
}

std::vector<uint8_t> oneBatch() {
  auto batch = GWLPBMeasurementBatch::initWithMessageInfo();
  auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
  NANOSetInt32(bundle, GWLPBMeasurementBundle::Field::protocol_version, 1);
  NANOSetArray(batch, GWLPBMeasurementBatch::Field::bundles,
               std::vector<NANOValue>(1, std::shared_ptr<NANOMessageBase>(bundle)));
  return *batch->protoBuffer();
}

std::vector<std::string> recorded(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CollectionServiceTest, AGzipBodyIsInflatedOnlyUpToTheUploadCap) {
  CollectionServiceProcess service({"--record", (root_ / "record").string()});
  ASSERT_GT(service.port(), 0);
  // 17 MB of zeros: a few kilobytes on the wire.
  auto bomb = platform::gzip(std::vector<uint8_t>(17u << 20, 0));
  ASSERT_TRUE(bomb);
  EXPECT_LT(bomb->size(), 64u << 10);
  EXPECT_EQ(exchange("POST", service.url("/a"), *bomb, {{"Content-Encoding", "gzip"}}).status, 413);
  EXPECT_TRUE(recorded(root_ / "record").empty());
  // The service goes on answering.
  auto compressed = platform::gzip(oneBatch());
  EXPECT_EQ(exchange("POST", service.url("/a"), *compressed, {{"Content-Encoding", "gzip"}}).status, 204);
  EXPECT_EQ(recorded(root_ / "record"), std::vector<std::string>{"batch-000001.pb"});
}

TEST_F(CollectionServiceTest, BatchNumbersGoOnAcrossRunsAndOneServiceRecordsIntoADirectory) {
  const std::string directory = (root_ / "record").string();
  {
    CollectionServiceProcess first({"--record", directory});
    ASSERT_GT(first.port(), 0);
    EXPECT_EQ(exchange("POST", first.url("/a"), oneBatch()).status, 204);
    EXPECT_EQ(exchange("POST", first.url("/a"), oneBatch()).status, 204);
    CollectionServiceProcess second({"--record", directory});
    EXPECT_EQ(second.port(), 0) << "a second service on the same directory is refused";
  }
  // What a service stopped while it recorded a batch left behind is removed.
  std::ofstream(root_ / "record" / ".upload-1.tmp") << "half a batch";
  CollectionServiceProcess next({"--record", directory});
  ASSERT_GT(next.port(), 0);
  EXPECT_EQ(exchange("POST", next.url("/a"), oneBatch()).status, 204);
  EXPECT_EQ(recorded(root_ / "record"),
            (std::vector<std::string>{"batch-000001.pb", "batch-000002.pb", "batch-000003.pb"}));
}

TEST_F(CollectionServiceTest, RecordsIntoADirectoryItMakesAndRefusesOneItCannot) {
  const auto directory = root_ / "new" / "batches";
  {
    CollectionServiceProcess service({"--record", directory.string()});
    ASSERT_GT(service.port(), 0);
    EXPECT_EQ(exchange("POST", service.url("/a"), oneBatch()).status, 204);
  }
  EXPECT_EQ(recorded(directory), std::vector<std::string>{"batch-000001.pb"});
  std::ofstream(root_ / "a-file") << "not a directory";
  CollectionServiceProcess refused({"--record", (root_ / "a-file" / "batches").string()});
  EXPECT_EQ(refused.port(), 0);
}

TEST_F(CollectionServiceTest, AnswersNoExperimentsWithoutAFileAndNotFoundForAnUnreadableOne) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  Answer answer = exchange("POST", service.url("/sdk-exp"));
  ASSERT_EQ(answer.status, 200);
  auto inflated = platform::gunzip(answer.body);
  ASSERT_TRUE(inflated);
  EXPECT_TRUE(inflated->empty()) << "the empty answer: no experiments";

  CollectionServiceProcess missing({"--experiments", (root_ / "no-such-file.pb").string()});
  ASSERT_GT(missing.port(), 0);
  EXPECT_EQ(exchange("POST", missing.url("/sdk-exp")).status, 404);
}

TEST_F(CollectionServiceTest, ServesExperimentsCompressedAndFailsOnRequest) {
  std::ofstream(root_ / "experiments.pb", std::ios::binary) << "snapshot";
  CollectionServiceProcess service({"--experiments", (root_ / "experiments.pb").string()});
  ASSERT_GT(service.port(), 0);
  Answer answer = exchange("POST", service.url("/sdk-exp"));
  ASSERT_EQ(answer.status, 200);
  auto inflated = platform::gunzip(answer.body);
  ASSERT_TRUE(inflated);
  EXPECT_EQ(std::string(inflated->begin(), inflated->end()), "snapshot");

  // Failures apply to the next answers only, then the service is itself again.
  EXPECT_EQ(exchange("POST", service.url("/control/fail?status=429&count=2")).status, 204);
  EXPECT_EQ(exchange("POST", service.url("/sdk-exp")).status, 429);
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 429);
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 404);
  EXPECT_EQ(exchange("POST", service.url("/control/fail?status=42")).status, 400);
}

// Sends `request` as it stands on a connection of its own and answers the
// status of the answer, -1 when none came within a few seconds.
int rawStatus(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[256];
    for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
}

// The control paths decide what the service records and answers: a web page
// of another origin is refused; a program (no Origin) or the service's own
// origin is heard. A POST without a body is an empty one.
TEST_F(CollectionServiceTest, ControlPathsRefuseAnotherWebOriginAndTakeABodilessPost) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  const std::string port = std::to_string(service.port());
  const char* control = "/control/fail?status=503&count=1";
  for (const std::string& foreign : {std::string("https://example.com"), std::string("null"),
                                     "http://127.0.0.1:" + std::to_string(service.port() == 1 ? 2 : 1),
                                     "https://127.0.0.1:" + port, "http://127.0.0.1.example.com:" + port}) {
    Answer refused = exchange("POST", service.url(control), {}, {{"Origin", foreign}});
    EXPECT_EQ(refused.status, 403) << foreign;
  }
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 404) << "a refused switch stays off";

  for (const std::string& own : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    EXPECT_EQ(exchange("POST", service.url(control), {}, {{"Origin", own}}).status, 204) << own;
    EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 503) << own;
  }

  // No Content-Length and no Transfer-Encoding: an empty body, answered at once.
  EXPECT_EQ(rawStatus(service.port(), "POST " + std::string(control) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                          "\r\nConnection: close\r\n\r\n"),
            204);
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 503);
}

// A loopback connection to `port` with a receive time-out; -1 when refused.
int connectTo(int port) { return tabulo::test::connectToLoopback(port, 10); }

// Sends `head` while reading the answer at the same time (the service may
// answer and close before it has all), and answers the answer's status.
int statusWhileSending(int port, const std::string& head) {
  const int fd = connectTo(port);
  if (fd < 0) return -1;
  std::thread sender([&] {
    for (size_t sent = 0; sent < head.size();) {
      const ssize_t n = ::send(fd, head.data() + sent, std::min<size_t>(head.size() - sent, 64 << 10), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  std::string answer;
  char buffer[256];
  for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
}

// A request head is refused (431) past 100 header lines or 64 KiB, as soon
// as it passes either, however it is cut into lines.
TEST_F(CollectionServiceTest, ARequestHeadPastItsLimitsIs431) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  const std::string start = "GET /config/app/x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  auto lines = [](size_t count, size_t length) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": " + std::string(length, 'a') + "\r\n";
    return text;
  };
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"100 header lines", start + lines(99, 8) + "\r\n", 404},
      {"101 header lines", start + lines(100, 8) + "\r\n", 431},
      {"64 KiB in long lines", start + lines(9, 7600) + "\r\n", 431},
      {"8 MiB of short lines", start + lines(8u << 17, 60), 431},
  };
  for (const Case& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(statusWhileSending(service.port(), c.head), c.status) << c.what;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 3) << c.what;
  }
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 404) << "the service goes on";
}

// Connections that trickle their request heads a byte at a time hold no
// upload back, and each is closed at the head's deadline.
TEST_F(CollectionServiceTest, SlowRequestHeadsDoNotHoldUploadsBack) {
  CollectionServiceProcess service({"--record", (root_ / "record").string(), "--head-deadline", "1.5"});
  ASSERT_GT(service.port(), 0);
  ASSERT_EQ(exchange("POST", service.url("/a"), oneBatch()).status, 204) << "the service is accepting";
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(connectTo(service.port()));
    ASSERT_GE(slow.back(), 0);
  }
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'a');
    for (size_t i = 0; i < head.size() && !stop; ++i) {
      for (int fd : slow) (void)::send(fd, &head[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // Uploads go through meanwhile.
  for (int i = 0; i < 3; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange("POST", service.url("/a"), oneBatch()).status, 204);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 1);
  }
  // Each slow connection ends at its deadline, not after its trickle.
  for (int fd : slow) {
    char buffer[256];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  EXPECT_GE(seconds, 1.2);
  EXPECT_LT(seconds, 4) << "closed at the deadline";
}

// A batch sent by a web page of another origin (a browser names it; its
// text/plain POST needs no permission first) is refused and not recorded.
TEST_F(CollectionServiceTest, AnUploadFromAnotherWebOriginIsRefusedUnrecorded) {
  CollectionServiceProcess service({"--record", (root_ / "record").string()});
  ASSERT_GT(service.port(), 0);
  const std::string own = "http://127.0.0.1:" + std::to_string(service.port());
  for (const std::string foreign : {"https://example.com", "null", "http://127.0.0.1:1"}) {
    EXPECT_EQ(exchange("POST", service.url("/a"), oneBatch(), {{"Origin", foreign}, {"Content-Type", "text/plain"}})
                  .status,
              403)
        << foreign;
  }
  EXPECT_TRUE(recorded(root_ / "record").empty());
  EXPECT_EQ(exchange("POST", service.url("/a"), oneBatch(), {{"Origin", own}}).status, 204);
  EXPECT_EQ(recorded(root_ / "record"), std::vector<std::string>{"batch-000001.pb"});
}

// An event name is written into the batch log escaped: however it is made,
// each batch is one line, no control character reaches the terminal, and no
// bidirectional override, isolate or line separator (U+202E, U+2066, U+2028
// at its end) reorders or breaks what is shown around it.
TEST_F(CollectionServiceTest, EventNamesAreEscapedInTheBatchLog) {
  const auto log = root_ / "batches.log";
  CollectionServiceProcess service({"--batch-log", log.string()});
  ASSERT_GT(service.port(), 0);
  const std::string hostile = std::string("a\\n\nbatch-000009.pb: 1 bundle, 1 event: forged\r\x1b[2J\x1b]0;t\x07") +
                              "\xc2\x9b\x7f\t\xc3\xa9\xe2\x80\xae\xe2\x81\xa6\xe2\x80\xa8";
  auto batch = GWLPBMeasurementBatch::initWithMessageInfo();
  auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
  auto event = GWLPBEvent::initWithMessageInfo();
  NANOSetString(event, GWLPBEvent::Field::name, hostile);
  NANOSetInt32(bundle, GWLPBMeasurementBundle::Field::protocol_version, 1);
  NANOSetArray(bundle, GWLPBMeasurementBundle::Field::events,
               std::vector<NANOValue>(1, std::shared_ptr<NANOMessageBase>(event)));
  NANOSetArray(batch, GWLPBMeasurementBatch::Field::bundles,
               std::vector<NANOValue>(1, std::shared_ptr<NANOMessageBase>(bundle)));
  ASSERT_EQ(exchange("POST", service.url("/a"), *batch->protoBuffer()).status, 204);
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "(not recorded): 1 bundle, 1 event: a\\\\n\\nbatch-000009.pb: 1 bundle, 1 event: forged\\r\\x1b[2J"
            "\\x1b]0;t\\x07\\u009b\\x7f\\t\xc3\xa9\\u202e\\u2066\\u2028\n");
}

// Sends `bytes` on a connection of its own and reads until the service
// closes it (at most 10 seconds): all it answered.
std::string answersUntilClosed(int port, const std::string& bytes) {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  std::thread sender([&] {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  std::string answers;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answers.append(buffer, static_cast<size_t>(n));
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return answers;
}

// The statuses of the answers in `answers`, in order.
std::vector<int> statuses(const std::string& answers) {
  std::vector<int> found;
  for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
    found.push_back(std::atoi(answers.c_str() + at + 9));
  }
  return found;
}

std::string withLength(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked(const std::string& head, const std::string& body) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

std::string batchText() {
  const std::vector<uint8_t> bytes = oneBatch();
  return std::string(bytes.begin(), bytes.end());
}

// A request answered before its body was read (refused from another web
// origin, a GET, a content coding the service does not take) ends its
// connection, and says so: a request carried in its body, framed by length
// or in chunks, is never read, so it neither switches a failure on nor has
// a batch recorded.
TEST_F(CollectionServiceTest, ARequestAnsweredBeforeItsBodyWasReadEndsItsConnection) {
  CollectionServiceProcess service({"--record", (root_ / "record").string()});
  ASSERT_GT(service.port(), 0);
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string foreign = host + "Origin: http://evil.example\r\nContent-Type: text/plain\r\n";
  const std::string aSwitch = "POST /control/fail?status=418&count=1 HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n";
  const std::string anUpload = withLength("POST /a HTTP/1.1\r\n" + host, batchText());
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a switch in a refused switch's body", withLength("POST /control/reset HTTP/1.1\r\n" + foreign, aSwitch), 403},
      {"a switch in a refused upload's chunks", chunked("POST /a HTTP/1.1\r\n" + foreign, aSwitch), 403},
      {"an upload in a refused upload's body", withLength("POST /a HTTP/1.1\r\n" + foreign, anUpload), 403},
      {"an upload in a refused switch's chunks", chunked("POST /control/reset HTTP/1.1\r\n" + foreign, anUpload), 403},
      {"a switch in a GET's body", withLength("GET /config/app/x HTTP/1.1\r\n" + host, aSwitch), 404},
      {"an upload in a compressed body the service does not take",
       withLength("POST /skan HTTP/1.1\r\n" + host + "Content-Encoding: gzip\r\n", anUpload), 415},
  };
  for (const Case& c : cases) {
    const std::string answers = answersUntilClosed(service.port(), c.request);
    EXPECT_EQ(statuses(answers), std::vector<int>{c.status}) << c.what << ":\n" << answers;
    EXPECT_NE(answers.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
  }
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 404) << "no failure was switched on";
  EXPECT_TRUE(recorded(root_ / "record").empty());
}

// A connection goes on from request to request while each body is read to
// its end, framed by length or in chunks.
TEST_F(CollectionServiceTest, AConnectionGoesOnAfterEachBodyReadToItsEnd) {
  CollectionServiceProcess service({"--record", (root_ / "record").string()});
  ASSERT_GT(service.port(), 0);
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string requests = withLength("POST /a HTTP/1.1\r\n" + host, batchText()) +
                               chunked("POST /a HTTP/1.1\r\n" + host, batchText()) +
                               "GET /config/app/x HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  EXPECT_EQ(statuses(answersUntilClosed(service.port(), requests)), (std::vector<int>{204, 204, 404}));
  EXPECT_EQ(recorded(root_ / "record"), (std::vector<std::string>{"batch-000001.pb", "batch-000002.pb"}));
}

// A body is answered as soon as it passes a limit, without the rest of it
// being read or held: a chunk size line over its limit, a Content-Length
// over the upload cap (its body never sent), chunks over the cap, and a
// framing the service cannot follow.
TEST_F(CollectionServiceTest, ABodyPastItsLimitsIsAnsweredAsSoonAsItPassesThem) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  const std::string upload = "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a chunk size line of 8 MiB", upload + "Transfer-Encoding: chunked\r\n\r\n4;" + std::string(8 << 20, 'a'), 400},
      {"a length over the cap", upload + "Content-Length: 16777217\r\n\r\n", 413},
      {"chunks over the cap", upload + "Transfer-Encoding: chunked\r\n\r\n1000001\r\n" + std::string(1 << 20, 'a'),
       413},
      {"a transfer coding besides chunked", upload + "Transfer-Encoding: gzip, chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       501},
  };
  for (const Case& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(statusWhileSending(service.port(), c.request), c.status) << c.what;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 3) << c.what;
  }
  EXPECT_EQ(exchange("POST", service.url("/a"), oneBatch()).status, 204) << "the service goes on";
}

// A gzip upload must be whole, up to its trailer, with nothing after it; no
// other content coding is taken, and no other path takes one.
TEST_F(CollectionServiceTest, AGzipUploadMustBeWholeAndOnlyAnUploadMayBeCompressed) {
  CollectionServiceProcess service({"--record", (root_ / "record").string()});
  ASSERT_GT(service.port(), 0);
  const std::vector<uint8_t> whole = *platform::gzip(oneBatch());
  const std::vector<uint8_t> withoutTrailer(whole.begin(), whole.end() - 8);
  std::vector<uint8_t> withTail = whole;
  withTail.push_back(0);
  struct Case {
    const char* what;
    std::string path;
    std::vector<uint8_t> body;
    std::string coding;
    int status;
  };
  const Case cases[] = {
      {"without its trailer", "/a", withoutTrailer, "gzip", 400},
      {"with a byte after it", "/a", withTail, "gzip", 400},
      {"another coding", "/a", oneBatch(), "br", 415},
      {"to another path", "/sdk-exp", whole, "gzip", 415},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange("POST", service.url(c.path), c.body, {{"Content-Encoding", c.coding}}).status, c.status)
        << c.what;
  }
  EXPECT_TRUE(recorded(root_ / "record").empty());
  EXPECT_EQ(exchange("POST", service.url("/a"), whole, {{"Content-Encoding", "GZIP"}}).status, 204);
}

// The heads both servers refuse, delivered every way a head may come (whole,
// split, a byte at a time, kept alive after a request, pipelined behind one):
// each is answered once, with the same status in every delivery, with the
// connection closed after it, and the request its body would carry as a
// lenient reading of the head takes it (here a switch that would fail the
// next request, or an upload) is never read: no failure switched on, nothing
// recorded.
TEST_F(CollectionServiceTest, HeadsThatCouldBeReadTwoWaysAreRefusedOnceAndNothingIsSmuggled) {
  CollectionServiceProcess service({"--record", (root_ / "record").string()});
  ASSERT_GT(service.port(), 0);
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string aSwitch = "POST /control/fail?status=418&count=1 HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n";
  const std::string anUpload = withLength("POST /a HTTP/1.1\r\n" + host, batchText());
  // What the kept-alive and pipelined deliveries send first: answered 404, the connection kept.
  const std::string first = "GET /config/app/x HTTP/1.1\r\n" + host + "\r\n";
  for (const std::string& smuggled : {aSwitch, anUpload}) {
    for (const tabulo::test::MalformedHead& c : tabulo::test::malformedHeads("POST /a HTTP/1.1\r\n", host, smuggled)) {
      for (const tabulo::test::Delivery delivery : tabulo::test::kDeliveries) {
        const std::string how = std::string(c.name) + ", " + tabulo::test::deliveryName(delivery);
        const tabulo::test::Delivered answers = tabulo::test::deliver(service.port(), first, c.request, delivery);
        std::vector<int> expected;
        if (tabulo::test::sendsOneFirst(delivery)) expected.push_back(404);
        expected.push_back(std::atoi(c.status));
        EXPECT_EQ(answers.statuses, expected) << how << ":\n" << answers.text;
        EXPECT_TRUE(answers.closed) << how;
        EXPECT_NE(answers.text.find("\r\nConnection: close\r\n"), std::string::npos) << how;
        EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 404) << how << ": no failure was switched on";
      }
    }
  }
  EXPECT_TRUE(recorded(root_ / "record").empty());
}

// More connections than the service has threads (66), each holding one for
// as long as the service lets it: `hold` runs on each, and the connection is
// opened again when the service ends it, until the holders go.
class Holders {
 public:
  using Hold = std::function<void(int fd, const std::atomic<bool>& stop)>;
  Holders(int port, Hold hold) {
    for (int i = 0; i < 66; ++i) {
      threads_.emplace_back([this, port, hold] {
        while (!stop_) {
          const int fd = connectTo(port);
          if (fd >= 0) hold(fd, stop_);
          if (fd >= 0) ::close(fd);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    // Long enough for every thread of the service to be taken.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ~Holders() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Whether the service ended the connection within `milliseconds` (reading
// and dropping what it answered meanwhile).
bool endedWithin(int fd, int milliseconds) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, milliseconds) <= 0) return false;
  char buffer[512];
  return ::recv(fd, buffer, sizeof buffer, 0) <= 0;
}

// Connections that trickle a body after a quick head, and kept-alive
// connections that ask again every second, hold no upload back: a body too
// slow is cut at its deadline, and an idle kept-alive connection gives way to
// one that waits.
TEST_F(CollectionServiceTest, TrickledBodiesAndKeptAliveConnectionsHoldNoUploadBack) {
  CollectionServiceProcess service({"--head-deadline", "1.5"});
  ASSERT_GT(service.port(), 0);
  const Holders::Hold trickle = [](int fd, const std::atomic<bool>& stop) {
    const std::string head = "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
    while (!stop && !endedWithin(fd, 500)) {
      if (::send(fd, "a", 1, MSG_NOSIGNAL) <= 0) return;
    }
  };
  const Holders::Hold keepAsking = [](int fd, const std::atomic<bool>& stop) {
    const std::string request = "GET /config/app/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    while (!stop) {
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) return;
      std::string answer;
      char buffer[512];
      for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
      }
      if (answer.find("\r\n\r\n") == std::string::npos || endedWithin(fd, 1000)) return;
    }
  };
  for (const auto& [what, hold] : {std::pair{"trickled bodies", trickle}, std::pair{"kept-alive", keepAsking}}) {
    Holders holders(service.port(), hold);
    for (int i = 0; i < 10; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      const int status = exchange("POST", service.url("/a"), oneBatch()).status;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      EXPECT_EQ(status, 204) << what << ", upload " << i;
      EXPECT_LT(seconds, 8) << what << ", upload " << i;
      if (status != 204) break;
    }
  }
}

TEST_F(CollectionServiceTest, StopsAtItsRequestBound) {
  CollectionServiceProcess service({"--max-requests", "2"});
  ASSERT_GT(service.port(), 0);
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 404);
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 404);
  EXPECT_NE(exchange("GET", service.url("/config/app/x")).status, 404);
}

}  // namespace
