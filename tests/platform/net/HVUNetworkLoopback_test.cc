// The HTTP client against scripted servers on loopback: how answers end over
// TLS, which TLS it accepts, what its failures say, the whole request's
// deadline, a server's early answer and framing it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// SHA-1 is refused below the trust anchor in RSASSA-PSS signatures as in
// PKCS#1 ones, though PSS names its digest in its parameters (and means SHA-1
// when they name none): on the server's certificate and on an intermediate.
TEST_F(HVUNetworkLoopbackTest, SHA1InsideRSAPSSSignaturesIsRefusedOnTheLeafAndTheChain) {
  const TestIdentity root = makeTestIdentity({.commonName = "PSS Test Root", .rsaBits = 2048, .authority = true});
  const std::string rootFile = (directory / "rsa-root.pem").string();
  std::ofstream(rootFile) << tabulo::test::pemOf(root.certificate.get());
  client.setTrustFile(rootFile);
  struct Case {
    const char* name;
    const EVP_MD* intermediateDigest;  // null: the root signs the server's certificate itself
    const EVP_MD* leafDigest;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      {"leaf PSS SHA-256", nullptr, EVP_sha256(), nullptr},
      {"leaf PSS SHA-1", nullptr, EVP_sha1(), "the server's certificate is signed with SHA1 (RSASSA-PSS)"},
      {"chain PSS SHA-256", EVP_sha256(), EVP_sha256(), nullptr},
      {"intermediate PSS SHA-1", EVP_sha1(), EVP_sha256(),
       "a certificate of the chain is signed with SHA1 (RSASSA-PSS)"},
      {"leaf PSS SHA-1 below an intermediate", EVP_sha256(), EVP_sha1(),
       "the server's certificate is signed with SHA1 (RSASSA-PSS)"},
  };
  for (const Case& c : cases) {
    std::optional<TestIdentity> intermediate;
    if (c.intermediateDigest) {
      intermediate = makeTestIdentity(
          {.commonName = "PSS Test Intermediate", .digest = c.intermediateDigest, .pss = true, .rsaBits = 2048,
           .authority = true},
          &root);
    }
    const TestIdentity server =
        makeTestIdentity({.digest = c.leafDigest, .pss = true}, intermediate ? &*intermediate : &root);
    auto context = makeServerContext(server);
    if (intermediate) SSL_CTX_add1_chain_cert(context.get(), intermediate->certificate.get());
    LoopbackServer tls(answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), std::move(context));
    Finished finished = finishRequest(client, tls.url());
    if (!c.refusal) {
      ASSERT_TRUE(finished.response) << c.name << ": " << finished.description();
      EXPECT_EQ(finished.text(), "ok") << c.name;
      continue;
    }
    EXPECT_FALSE(finished.response) << c.name;
    ASSERT_TRUE(finished.error) << c.name;
    EXPECT_EQ(finished.error->code, kHVUNetworkErrorSecureConnectionFailed) << c.name << ": " << finished.description();
    EXPECT_NE(finished.error->description.find(c.refusal), std::string::npos)
        << c.name << ": " << finished.description();
    EXPECT_EQ(tls.served(), 0) << c.name << ": the request went out";
  }
}

// A TLS 1.2 server that signs only with SHA-1 (an RSA key).
bssl::UniquePtr<SSL_CTX> sha1OnlyServer(const TestIdentity& identity) {
  auto context = makeServerContext(identity, TLS1_2_VERSION, TLS1_2_VERSION);
  const uint16_t sha1[] = {SSL_SIGN_RSA_PKCS1_SHA1};
  SSL_CTX_set_signing_algorithm_prefs(context.get(), sha1, 1);
  return context;
}

// Whether a ClientHello offers a SHA-1 signature algorithm.
bool offersSHA1(const SSL_CLIENT_HELLO* hello) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (!SSL_early_callback_ctx_extension_get(hello, TLSEXT_TYPE_signature_algorithms, &data, &length)) return false;
  for (size_t i = 2; i + 1 < length; i += 2) {
    const uint16_t algorithm = static_cast<uint16_t>(data[i] << 8 | data[i + 1]);
    if (algorithm == SSL_SIGN_RSA_PKCS1_SHA1 || algorithm == SSL_SIGN_ECDSA_SHA1) return true;
  }
  return false;
}

// Each handshake failure says what failed.
TEST_F(HVUNetworkLoopbackTest, HandshakeFailuresSayWhatFailed) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<LoopbackServer>()> server;
    int64_t code;
    const char* says;
    bool tlsServer = true;  // a TLS server whose script runs only after a handshake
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
       kHVUNetworkErrorConnectionLost, "connection closed during the TLS handshake", false},
      {"plain HTTP",
       [] {
         return std::make_unique<LoopbackServer>([](LoopbackPeer& peer) {
           char request[64];
           peer.read(request, sizeof request);
           peer.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         });
       },
       kHVUNetworkErrorSecureConnectionFailed, "not TLS", false},
      {"a certificate not meant for a server's signature",
       [&] {
         const TestIdentity signingOnly = leaf({.rsaBits = 2048, .keyUsage = "critical,keyCertSign"});
         return std::make_unique<LoopbackServer>(answering(""), makeServerContext(signingOnly));
       },
       kHVUNetworkErrorSecureConnectionFailed, "key usage"},
      {"a server that signs only with SHA-1",
       [&] {
         return std::make_unique<LoopbackServer>(answering(""), sha1OnlyServer(leaf({.rsaBits = 2048})));
       },
       kHVUNetworkErrorSecureConnectionFailed, "signature algorithms"},
      {"a server that signs only with SHA-1 and says so before its hello",
       [&] {
         auto context = sha1OnlyServer(leaf({.rsaBits = 2048}));
         SSL_CTX_set_select_certificate_cb(context.get(), [](const SSL_CLIENT_HELLO* hello) {
           return offersSHA1(hello) ? ssl_select_cert_success : ssl_select_cert_error;
         });
         return std::make_unique<LoopbackServer>(answering(""), std::move(context));
       },
       kHVUNetworkErrorSecureConnectionFailed, "signature algorithms"},
      {"a server with RSA key exchange only",
       [&] {
         return std::make_unique<LoopbackServer>(
             answering(""), makeServerContext(leaf({.rsaBits = 2048}), TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA"));
       },
       kHVUNetworkErrorSecureConnectionFailed, "cipher suites"},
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
    if (c.tlsServer) {
      EXPECT_EQ(server->served(), 0) << c.name << ": the request went out";
    }
  }
}

// OpenSSL's own server (the openssl program), for what the client's TLS
// library does not have: run with `arguments` on a free loopback port until
// the object goes.
class OpenSSLServer {
 public:
  explicit OpenSSLServer(std::vector<std::string> arguments) {
    // Its input stays open while it runs: at the input's end it stops.
    int input[2];
    int fds[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    input_ = input[1];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      close(input[0]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> args = {kProgram, "s_server", "-accept", "127.0.0.1:0"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(fds[1]);
    // It names the port it listens on ("ACCEPT 127.0.0.1:PORT") once ready.
    std::string output;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && output.find('\n', output.find("ACCEPT")) == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buffer[256];
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    const size_t accept = output.find("ACCEPT");
    const size_t colon = accept == std::string::npos ? accept : output.find(':', accept);
    if (colon != std::string::npos) port_ = std::atoi(output.c_str() + colon + 1);
    if (port_ <= 0) failure_ = output;
  }
  ~OpenSSLServer() {
    if (input_ >= 0) close(input_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  OpenSSLServer(const OpenSSLServer&) = delete;
  OpenSSLServer& operator=(const OpenSSLServer&) = delete;

  static constexpr const char* kProgram = "/usr/bin/openssl";
  int port() const { return port_; }
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
  std::string failure_;
};

// A server that takes only what the client's TLS library lacks, whether a
// cipher suite (DHE, CCM_8), a key exchange group (ffdhe) or a key type
// (secp256k1), refuses the handshake with a bare alert even when the client
// offers all it has: the failure says there is nothing in common, not that
// the server gave no reason.
TEST_F(HVUNetworkLoopbackTest, AServerTakingOnlyWhatTheClientLacksIsSaidToShareNothingWithIt) {
  if (access(OpenSSLServer::kProgram, X_OK) != 0) GTEST_SKIP() << "no openssl program";
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream((directory / name).string()) << text;
    return (directory / name).string();
  };
  TestIdentity rsa = leaf();
  const std::string rsaCertificate = write("rsa.pem", tabulo::test::pemOf(rsa.certificate.get()));
  const std::string rsaKey = write("rsa.key", tabulo::test::pemOfKey(rsa.key.get()));
  // A secp256k1 key: made by the openssl program, since the client's library has no such curve.
  const std::string k1Key = (directory / "k1.key").string();
  const std::string k1Certificate = (directory / "k1.pem").string();
  const std::string make = std::string(OpenSSLServer::kProgram) +
                           " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:secp256k1 -nodes -days 1"
                           " -subj /CN=127.0.0.1 -keyout " + k1Key + " -out " + k1Certificate + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"DHE suites only", {"-cert", rsaCertificate, "-key", rsaKey, "-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}},
      {"a CCM_8 suite only", {"-cert", rsaCertificate, "-key", rsaKey, "-tls1_3", "-ciphersuites",
                              "TLS_AES_128_CCM_8_SHA256"}},
      {"ffdhe groups only", {"-cert", rsaCertificate, "-key", rsaKey, "-tls1_3", "-groups", "ffdhe2048:ffdhe3072"}},
      {"a secp256k1 key", {"-cert", k1Certificate, "-key", k1Key}},
  };
  for (const Case& c : cases) {
    OpenSSLServer server(c.arguments);
    ASSERT_GT(server.port(), 0) << c.name << ": " << server.failure();
    Finished finished = finishRequest(client, "https://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(finished.error) << c.name;
    EXPECT_EQ(finished.error->code, kHVUNetworkErrorSecureConnectionFailed) << c.name << ": " << finished.description();
    EXPECT_NE(finished.error->description.find("no common cipher suite, group or key type"), std::string::npos)
        << c.name << ": " << finished.description();
  }
}

// Every wait has the time-out, and the whole request a deadline that grows
// only with the bytes that came: an answer that trickles in, a byte well
// within each wait, ends near twice the time-out whatever length it
// announced; one that keeps coming at the slowest rate or faster finishes
// however long it takes.
TEST_F(HVUNetworkLoopbackTest, AWholeRequestEndsAtADeadlineThatGrowsOnlyWithTheBytesThatCame) {
  constexpr double kTimeout = 1;
  struct Case {
    const char* name;
    size_t announced;
    bool headAtOnce;  // the status line and header fields come at once, the body a byte at a time
    int gapMs;
  };
  const Case cases[] = {
      {"an 80-byte answer", 80, false, 100},
      {"an 80-byte body", 80, true, 100},
      {"a 16 MiB body announced, a byte every 0.5 s", 16 << 20, true, 500},
  };
  for (const Case& c : cases) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.announced) + "\r\n\r\n";
    const std::string body(std::min<size_t>(c.announced, 150), 'x');
    LoopbackServer server([&](LoopbackPeer& peer) {
      peer.readHead();
      if (c.headAtOnce) peer.write(head);
      peer.trickle(c.headAtOnce ? body : head + body, std::chrono::milliseconds(c.gapMs));
    });
    client.setTimeoutInterval(kTimeout);
    const double deadline = HVUNetwork::requestDeadline(kTimeout, 0, head.size() + body.size());
    Finished finished = finishRequest(client, server.url());
    EXPECT_FALSE(finished.response) << c.name;
    ASSERT_TRUE(finished.error) << c.name;
    EXPECT_EQ(finished.error->code, kHVUNetworkErrorTimedOut) << c.name << ": " << finished.description();
    EXPECT_GE(finished.seconds, 2 * kTimeout - 0.1) << c.name;
    EXPECT_LT(finished.seconds, deadline + 1) << c.name;
  }

  // 384 KiB in 16 KiB steps every 0.2 s (80 KiB/s, above the slowest rate):
  // about 4.8 s, more than twice the deadline the request started with.
  constexpr size_t kStep = 16 * 1024;
  constexpr size_t kSteps = 24;
  LoopbackServer honest([&](LoopbackPeer& peer) {
    peer.readHead();
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kStep * kSteps) + "\r\n\r\n");
    for (size_t i = 0; i < kSteps; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!peer.write(std::string(kStep, 'y'))) return;
    }
  });
  Finished finished = finishRequest(client, honest.url());
  ASSERT_TRUE(finished.response) << finished.description();
  EXPECT_EQ(finished.body.size(), kStep * kSteps);
  EXPECT_GT(finished.seconds, HVUNetwork::requestDeadline(kTimeout, 0, 0));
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

// A server that answers 413 early and then neither reads the rest nor
// closes: the client sees the answer while it waits to send, stops sending
// and reports the 413 at once, not at its time-out.
TEST_F(HVUNetworkLoopbackTest, AnEarlyAnswerStopsTheSendingAndIsReported) {
  const std::vector<uint8_t> payload(8 << 20, 'p');
  const std::string tooLarge = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo much";
  client.setTimeoutInterval(30);
  for (bool tls : {false, true}) {
    LoopbackServer server(
        [&](LoopbackPeer& peer) {
          peer.readHead();
          peer.write(tooLarge);
          // Reads nothing more and keeps the connection until the client closes it.
          pollfd closed{peer.fd(), POLLRDHUP, 0};
          ::poll(&closed, 1, 20000);
        },
        tls ? makeServerContext(leaf()) : nullptr);
    Finished finished = finishRequest(client, server.url(), &payload);
    ASSERT_TRUE(finished.response) << (tls ? "TLS: " : "plain: ") << finished.description();
    EXPECT_EQ(finished.response->statusCode, kHVUNetworkHTTPStatusCodePayloadTooLarge);
    EXPECT_EQ(finished.text(), "too much");
    // Far below the 30-second time-out and the server's 20-second wait, with
    // room for a sanitizer build on a loaded machine.
    EXPECT_LT(finished.seconds, 10.0) << (tls ? "TLS" : "plain");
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
