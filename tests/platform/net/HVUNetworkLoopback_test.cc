// The HTTP client against scripted servers on loopback: how answers end over
// TLS, which TLS it accepts, what its failures say, the whole request's
// deadline, a server's early answer and framing it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/dispatch/Queue.h"
#include "platform/net/HVUNetwork.h"
#include "tests/platform/net/LoopbackServer.h"

namespace platform {
namespace {

using tabulo::test::CertificateOptions;
using tabulo::test::LoopbackPeer;
using tabulo::test::LoopbackServer;
using tabulo::test::makeServerContext;
using tabulo::test::makeTestIdentity;
using tabulo::test::TestIdentity;

struct Finished {
  std::shared_ptr<const HTTPURLResponse> response;
  std::vector<uint8_t> body;
  std::optional<Error> error;
  double seconds = 0;

  std::string text() const { return std::string(body.begin(), body.end()); }
  std::string description() const { return error ? error->toString() : "an answer"; }
};

// One request through `client` (a POST when there is a payload), waited for
// at most a minute.
Finished finishRequest(HVUNetwork& client, const std::string& url, const std::vector<uint8_t>* payload = nullptr) {
  auto queue = SerialQueue::create("test.loopback.completions");
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Finished> finished;
  const auto start = std::chrono::steady_clock::now();
  auto handler = [&](std::shared_ptr<const HTTPURLResponse> response, std::vector<uint8_t> body,
                     std::optional<Error> error) {
    std::lock_guard lock(mutex);
    finished = Finished{std::move(response), std::move(body), std::move(error),
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    done.notify_all();
  };
  if (payload) {
    client.postURL(url, *payload, queue, false, handler);
  } else {
    client.getURL(url, {}, queue, false, handler);
  }
  std::unique_lock lock(mutex);
  done.wait_for(lock, std::chrono::seconds(60), [&] { return finished.has_value(); });
  return finished.value_or(Finished{nullptr, {}, Error("test", -1, "no completion within a minute"), 60});
}

// Reads the request's head and sends `answer`.
LoopbackServer::Script answering(std::string answer, bool closeNotify = true) {
  return [answer = std::move(answer), closeNotify](LoopbackPeer& peer) {
    peer.readHead();
    peer.write(answer);
    peer.closeNotify = closeNotify;
  };
}

class HVUNetworkLoopbackTest : public testing::Test {
 protected:
  HVUNetworkLoopbackTest() {
    const char* base = std::getenv("TABULO_TEST_TMP");
    directory = std::filesystem::path(base && *base ? base : "/tmp") /
                ("net-loopback-" + std::to_string(getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory);
    authority = makeTestIdentity({.commonName = "Loopback Test CA", .authority = true});
    trustFile = (directory / "ca.pem").string();
    std::ofstream(trustFile) << tabulo::test::pemOf(authority.certificate.get());
    client.setTrustFile(trustFile);
    client.setTimeoutInterval(5);
  }

  // A server certificate the test CA signed.
  TestIdentity leaf(CertificateOptions options = {}) { return makeTestIdentity(options, &authority); }

  ~HVUNetworkLoopbackTest() override { std::filesystem::remove_all(directory); }

  std::filesystem::path directory;
  TestIdentity authority;
  std::string trustFile;
  HVUNetwork client;
};

// Over TLS a body that runs to the connection's end is whole only when the
// server says so with close_notify: a cut TCP connection could be anyone's.
TEST_F(HVUNetworkLoopbackTest, ABodyRunningToTheEndOfATLSConnectionEndsOnlyAtCloseNotify) {
  struct Case {
    const char* name;
    std::string answer;
    bool closeNotify;
    bool whole;
  };
  const Case cases[] = {
      {"to the end, close_notify", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", true, true},
      {"to the end, cut", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", false, false},
      {"by length, cut after it", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, true},
  };
  const TestIdentity identity = leaf();
  for (const Case& c : cases) {
    LoopbackServer server(answering(c.answer, c.closeNotify), makeServerContext(identity));
    Finished finished = finishRequest(client, server.url());
    if (c.whole) {
      ASSERT_TRUE(finished.response) << c.name << ": " << finished.description();
      EXPECT_EQ(finished.text(), "hello") << c.name;
    } else {
      EXPECT_FALSE(finished.response) << c.name;
      ASSERT_TRUE(finished.error) << c.name;
      EXPECT_EQ(finished.error->code, kHVUNetworkErrorConnectionLost) << c.name << ": " << finished.description();
    }
  }
}

// TLS 1.2 or later with forward-secret AEAD suites, names in subjectAltName
// only, no SHA-1 signature and no RSA key under 2048 bits; a refused server
// gets no request.
TEST_F(HVUNetworkLoopbackTest, WeakTLSIsRefusedBeforeTheRequestIsSent) {
  struct Case {
    const char* name;
    CertificateOptions certificate;
    uint16_t maxVersion;
    const char* ciphers;
    bool accepted;
  };
  const Case cases[] = {
      {"TLS 1.3", {}, TLS1_3_VERSION, nullptr, true},
      {"TLS 1.2 ECDHE AEAD", {.rsaBits = 2048}, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 ECDHE ChaCha20", {}, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"host in the common name only", {.subjectAltName = ""}, TLS1_3_VERSION, nullptr, false},
      {"signed with SHA-1", {.digest = EVP_sha1()}, TLS1_3_VERSION, nullptr, false},
      {"1024-bit RSA key", {.rsaBits = 1024}, TLS1_3_VERSION, nullptr, false},
      {"RSA key exchange", {.rsaBits = 2048}, TLS1_2_VERSION, "AES128-SHA", false},
      {"ECDHE without AEAD", {.rsaBits = 2048}, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
  };
  for (const Case& c : cases) {
    LoopbackServer server(answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                          makeServerContext(leaf(c.certificate), TLS1_2_VERSION, c.maxVersion, c.ciphers));
    Finished finished = finishRequest(client, server.url("localhost"));
    if (c.accepted) {
      ASSERT_TRUE(finished.response) << c.name << ": " << finished.description();
      EXPECT_EQ(finished.text(), "ok") << c.name;
      continue;
    }
    EXPECT_FALSE(finished.response) << c.name;
    EXPECT_TRUE(finished.error) << c.name;
    if (!finished.error) continue;
    EXPECT_EQ(finished.error->code, kHVUNetworkErrorSecureConnectionFailed) << c.name << ": " << finished.description();
    EXPECT_EQ(server.served(), 0) << c.name << ": the request went out";
  }
}

// Each handshake failure says what failed.
TEST_F(HVUNetworkLoopbackTest, HandshakeFailuresSayWhatFailed) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<LoopbackServer>()> server;
    int64_t code;
    const char* says;
  };
  const Case cases[] = {
      {"a TLS 1.0 server",
       [&] {
         return std::make_unique<LoopbackServer>(answering(""),
                                                 makeServerContext(leaf(), TLS1_VERSION, TLS1_VERSION));
       },
       kHVUNetworkErrorSecureConnectionFailed, "protocol version"},
      {"a close during the handshake",
       [] {
         return std::make_unique<LoopbackServer>([](LoopbackPeer& peer) {
           char hello[64];
           peer.read(hello, sizeof hello);
         });
       },
       kHVUNetworkErrorConnectionLost, "connection closed during the TLS handshake"},
      {"plain HTTP",
       [] {
         return std::make_unique<LoopbackServer>([](LoopbackPeer& peer) {
           char request[64];
           peer.read(request, sizeof request);
           peer.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         });
       },
       kHVUNetworkErrorSecureConnectionFailed, "not TLS"},
      {"a certificate not meant for a server's signature",
       [&] {
         const TestIdentity signingOnly = leaf({.rsaBits = 2048, .keyUsage = "critical,keyCertSign"});
         return std::make_unique<LoopbackServer>(answering(""), makeServerContext(signingOnly));
       },
       kHVUNetworkErrorSecureConnectionFailed, "key usage"},
      {"an untrusted certificate",
       [] {
         return std::make_unique<LoopbackServer>(answering(""),
                                                 makeServerContext(makeTestIdentity({.commonName = "localhost"})));
       },
       kHVUNetworkErrorSecureConnectionFailed, "certificate not trusted"},
  };
  for (const Case& c : cases) {
    auto server = c.server();
    Finished finished = finishRequest(client, "https://127.0.0.1:" + std::to_string(server->port()) + "/");
    ASSERT_TRUE(finished.error) << c.name;
    EXPECT_EQ(finished.error->code, c.code) << c.name << ": " << finished.description();
    EXPECT_NE(finished.error->description.find(c.says), std::string::npos) << c.name << ": " << finished.description();
  }
}

// Every wait has the time-out, and the whole request a deadline: an answer
// that trickles in, a byte well within each wait, still ends at it.
TEST_F(HVUNetworkLoopbackTest, AWholeRequestEndsAtItsDeadlineHoweverItTrickles) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'x');
  LoopbackServer server([&](LoopbackPeer& peer) {
    peer.readHead();
    peer.trickle(answer, std::chrono::milliseconds(100));  // about 6 s in all
  });
  client.setTimeoutInterval(0.5);
  client.setMaxBodyBytes(1024);
  const double deadline = HVUNetwork::requestDeadline(0.5, 0, 1024);
  ASSERT_LT(deadline, 2);
  Finished finished = finishRequest(client, server.url());
  EXPECT_FALSE(finished.response);
  ASSERT_TRUE(finished.error);
  EXPECT_EQ(finished.error->code, kHVUNetworkErrorTimedOut) << finished.description();
  EXPECT_GE(finished.seconds, deadline - 0.1);
  EXPECT_LT(finished.seconds, deadline + 1.5);
}

// A server that answers (413) before the payload is all sent and closes: the
// client reports its answer, not the broken send.
TEST_F(HVUNetworkLoopbackTest, AnAnswerSentBeforeThePayloadIsReportedWhenSendingFails) {
  const std::vector<uint8_t> payload(20 << 20, 'p');
  const std::string tooLarge =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo much";
  for (bool tls : {false, true}) {
    LoopbackServer server(
        [&](LoopbackPeer& peer) {
          peer.readHead();
          peer.write(tooLarge);
        },
        tls ? makeServerContext(leaf()) : nullptr);
    Finished finished = finishRequest(client, server.url(), &payload);
    ASSERT_TRUE(finished.response) << (tls ? "TLS: " : "plain: ") << finished.description();
    EXPECT_EQ(finished.response->statusCode, 413);
    EXPECT_EQ(finished.text(), "too much");
  }
}

// Framing that could be read two ways, or that leaves the body encoded, is a bad answer.
TEST_F(HVUNetworkLoopbackTest, AmbiguousOrEncodedFramingIsABadAnswer) {
  const char* answers[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
  };
  for (const char* answer : answers) {
    LoopbackServer server(answering(answer));
    Finished finished = finishRequest(client, server.url());
    EXPECT_FALSE(finished.response) << answer;
    ASSERT_TRUE(finished.error) << answer;
    EXPECT_EQ(finished.error->code, kHVUNetworkErrorBadServerResponse) << answer << finished.description();
  }
}

}  // namespace
}  // namespace platform
