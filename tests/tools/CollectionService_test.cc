#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "CollectionServiceProcess.h"
#include "LoopbackHTTP.h"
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

TEST_F(CollectionServiceTest, StopsAtItsRequestBound) {
  CollectionServiceProcess service({"--max-requests", "2"});
  ASSERT_GT(service.port(), 0);
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 404);
  EXPECT_EQ(exchange("GET", service.url("/config/app/x")).status, 404);
  EXPECT_NE(exchange("GET", service.url("/config/app/x")).status, 404);
}

}  // namespace
