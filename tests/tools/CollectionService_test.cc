#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>

#include "CollectionServiceProcess.h"
#include "LoopbackHTTP.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBMeasurementBatch.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/NANO.h"
#include "platform/compression/Gzip.h"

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
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
// each batch is one line, and no control character reaches the terminal.
TEST_F(CollectionServiceTest, EventNamesAreEscapedInTheBatchLog) {
  const auto log = root_ / "batches.log";
  CollectionServiceProcess service({"--batch-log", log.string()});
  ASSERT_GT(service.port(), 0);
  const std::string hostile = std::string("a\\n\nbatch-000009.pb: 1 bundle, 1 event: forged\r\x1b[2J\x1b]0;t\x07") +
                              "\xc2\x9b\x7f\t\xc3\xa9";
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
            "\\x1b]0;t\\x07\\u009b\\x7f\\t\xc3\xa9\n");
}

TEST_F(CollectionServiceTest, StopsAtItsRequestBound) {
  CollectionServiceProcess service({"--max-requests", "2"});
  ASSERT_GT(service.port(), 0);
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 404);
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 404);
  EXPECT_NE(exchange("GET", service.url("/config/app/x")).status, 404);
}

}  // namespace
