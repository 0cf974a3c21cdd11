/*
 * Tests for the HVUNetwork HTTP client, run against a CollectionServiceProcess that each test
 * starts with a temporary config directory holding one 100-byte file. The tests check that HTTP
 * error statuses arrive as responses while transport failures arrive as error codes. They also
 * cover cancellation when the client is destroyed, requests that are refused at once, the body
 * cap, TLS trust, and reachability with its interface watch. Completions records each handler call
 * under a mutex and wakes the waiting test thread. After the client is gone, count() flushes the
 * queue so that a late extra completion would still be counted.
 */
#include "platform/net/HVUNetwork.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/dispatch/Queue.h"
#include "tools/CollectionServiceProcess.h"

namespace platform {
namespace {

using tabulo::test::CollectionServiceProcess;
using tabulo::test::testCertificatesDirectory;

// Collects the completions of requests on a queue of its own.
class Completions {
 public:
  // Response is null on transport failures, which then carry `error` instead; an HTTP error status
  // still comes with a response and no error.
  struct Result {
    std::shared_ptr<const HTTPURLResponse> response;
    std::vector<uint8_t> body;
    std::optional<Error> error;
    // Taken from queue->isCurrent() when the handler runs, so a test can tell the completion came
    // on the queue it passed in.
    bool onQueue = false;
  };

  // The delivery queue passed with each request; every Completions owns one.
  std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.completions");

  // The lambda captures `this`, so a Completions must outlive every request using its handler;
  // that is why tests declare it outside the block that owns the client.
  HVUNetwork::CompletionHandler handler() {
    return [this](std::shared_ptr<const HTTPURLResponse> response, std::vector<uint8_t> body,
                  std::optional<Error> error) {
      // The handler runs on the queue's thread while the test thread may be in waitFor or count,
      // so results_ is only touched under mutex_.
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back({std::move(response), std::move(body), std::move(error), queue->isCurrent()});
      changed_.notify_all();
    };
  }

  // Waits (bounded) until `count` completions have arrived, then answers the first.
  Result waitFor(size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up after 30 seconds instead of hanging. An empty result then has a null response, so
    // the test's ASSERT fails rather than blocking.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return results_.size() >= count; });
    // Always the first arrival, even when waiting for more: with two cancelled requests, waitFor()
    // returns the earlier one.
    return results_.empty() ? Result{} : results_.front();
  }
  size_t count() {
    // Runs anything already queued first, so a completion posted while the client was being
    // destroyed is counted.
    queue->flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> results_;
};

// Bodies are raw bytes; this turns them into a string for comparison with the expected text.
std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class HVUNetworkTest : public testing::Test {
 protected:
  void SetUp() override {
    // One directory per process and test, e.g. /tmp/net-4711-HTTPErrorsAreAnswersNotErrors, so
    // parallel runs and separate tests never share files.
    root_ = std::filesystem::path(std::getenv("TABULO_TEST_TMP") ? std::getenv("TABULO_TEST_TMP") : "/tmp") /
            ("net-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that had the same pid and test name.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "configs");
    // The 100 'c' bytes are what /config/app/app1 serves; tests compare against this body, its
    // size of 100, and a cap of 99.
    std::ofstream(root_ / "configs" / "app1.pb", std::ios::binary) << std::string(100, 'c');
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Switches a failure of the service on for its next answer.
  void control(const CollectionServiceProcess& service, const std::string& path) {
    // A client of its own, destroyed on return, so the switch request never mixes with the test's
    // own completions.
    HVUNetwork client;
    Completions done;
    client.postURL(service.url(path), {}, done.queue, false, done.handler());
    auto result = done.waitFor();
    ASSERT_TRUE(result.response) << path;
    // 204 shows the service accepted the switch before the test sends the request it should
    // affect.
    ASSERT_EQ(result.response->statusCode, 204) << path;
  }

  std::filesystem::path root_;
};

TEST_F(HVUNetworkTest, SuccessfulExchangesEndInOneCompletionOnTheGivenQueue) {
  CollectionServiceProcess service({"--config-dir", (root_ / "configs").string()});
  ASSERT_GT(service.port(), 0);
  Completions done;
  {
    HVUNetwork client;
    // A request that is actually made answers a non-empty identifier; refused requests answer an
    // empty one.
    std::string id = client.getURL(service.url("/config/app/app1"), {}, done.queue, false, done.handler());
    EXPECT_FALSE(id.empty());
    auto result = done.waitFor();
    ASSERT_TRUE(result.response) << result.error->toString();
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.onQueue);
    EXPECT_EQ(result.response->statusCode, kHVUNetworkHTTPStatusOK);
    EXPECT_EQ(text(result.body), std::string(100, 'c'));
    auto tag = result.response->valueForHTTPHeaderField("ETag");
    ASSERT_TRUE(tag);
    EXPECT_TRUE(result.response->valueForHTTPHeaderField("Last-Modified"));

    // Asked again with its entity tag, the service answers 304 without a body.
    Completions again;
    // Sends back the ETag from the first answer so the service can answer 304.
    client.getURL(service.url("/config/app/app1"), {{"If-None-Match", *tag}}, again.queue, false, again.handler());
    auto notModified = again.waitFor();
    ASSERT_TRUE(notModified.response);
    EXPECT_EQ(notModified.response->statusCode, kHVUNetworkHTTPStatusCodeNotModified);
    EXPECT_TRUE(notModified.body.empty());

    // An empty batch is a valid upload.
    Completions upload;
    const std::vector<uint8_t> empty;
    // The overload taking a body; an empty vector is still sent as an upload, and the service
    // answers 204.
    EXPECT_FALSE(client.postURL(service.url("/a"), {{"Content-Type", "application/x-protobuf"}}, empty, upload.queue,
                                false, upload.handler())
                     .empty());
    auto uploaded = upload.waitFor();
    ASSERT_TRUE(uploaded.response);
    EXPECT_EQ(uploaded.response->statusCode, kHVUNetworkHTTPStatusNoContent);
  }
  // Destroying the client after its request finished must not add a cancellation completion.
  EXPECT_EQ(done.count(), 1u);
}

TEST_F(HVUNetworkTest, HTTPErrorsAreAnswersNotErrors) {
  CollectionServiceProcess service({"--config-dir", (root_ / "configs").string()});
  ASSERT_GT(service.port(), 0);
  // Each pass arms the failure, then makes one request; the status has to come back as a response
  // with no error.
  for (int status : {kHVUNetworkHTTPStatusCodeUnavailable, kHVUNetworkHTTPStatusCodeCannotAcceptTraffic}) {
    control(service, "/control/fail?status=" + std::to_string(status));
    Completions done;
    {
      HVUNetwork client;
      client.getURL(service.url("/config/app/app1"), {}, done.queue, false, done.handler());
      auto result = done.waitFor();
      ASSERT_TRUE(result.response);
      EXPECT_FALSE(result.error);
      EXPECT_EQ(result.response->statusCode, status);
    }
    EXPECT_EQ(done.count(), 1u);
  }
  Completions missing;
  HVUNetwork client;
  client.getURL(service.url("/config/app/unknown"), {}, missing.queue, false, missing.handler());
  ASSERT_TRUE(missing.waitFor().response);
  // A second waitFor returns the same first result at once, because one result is already there.
  EXPECT_EQ(missing.waitFor().response->statusCode, kHVUNetworkHTTPStatusCodeNotFound);
}

TEST_F(HVUNetworkTest, RefusedConnectionEndsInOneError) {
  // A port that was free a moment ago and that nothing listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel pick a free port, getsockname reads it back, and close frees
  // it, so a connection there is refused.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  Completions done;
  {
    HVUNetwork client;
    client.getURL("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", {}, done.queue, false,
                  done.handler());
    auto result = done.waitFor();
    EXPECT_FALSE(result.response);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kHVUNetworkErrorCannotConnect);
  }
  EXPECT_EQ(done.count(), 1u);
}

TEST_F(HVUNetworkTest, NamesUnderInvalidFailWithoutAskingTheResolver) {
  // A subdomain, upper case and the bare name all have to be recognised as under .invalid.
  for (const char* url : {"https://gauge.halcyra.invalid/a", "http://X.INVALID/", "https://invalid/"}) {
    Completions done;
    HVUNetwork client;
    client.getURL(url, {}, done.queue, false, done.handler());
    auto result = done.waitFor();
    EXPECT_FALSE(result.response) << url;
    ASSERT_TRUE(result.error) << url;
    EXPECT_EQ(result.error->code, kHVUNetworkErrorCannotConnect) << url;
    EXPECT_NE(result.error->description.find("reserved domain .invalid"), std::string::npos) << url;
  }
}

TEST_F(HVUNetworkTest, SlowAnswerTimesOutAndDroppedConnectionIsLost) {
  CollectionServiceProcess service({"--config-dir", (root_ / "configs").string()});
  ASSERT_GT(service.port(), 0);
  // The service delays its next answer by 10 seconds, far beyond the 0.3-second timeout set below.
  control(service, "/control/slow?seconds=10");
  Completions done;
  {
    HVUNetwork client;
    // In seconds; the timeout has to come before the slow answer for the error to be TimedOut.
    client.setTimeoutInterval(0.3);
    client.getURL(service.url("/config/app/app1"), {}, done.queue, false, done.handler());
    auto result = done.waitFor();
    EXPECT_FALSE(result.response);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kHVUNetworkErrorTimedOut);
  }
  EXPECT_EQ(done.count(), 1u);

  // The service closes the next connection without answering, which the client reports as a lost
  // connection.
  control(service, "/control/drop");
  Completions dropped;
  HVUNetwork client;
  client.getURL(service.url("/config/app/app1"), {}, dropped.queue, false, dropped.handler());
  auto result = dropped.waitFor();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kHVUNetworkErrorConnectionLost);
}

TEST_F(HVUNetworkTest, DestroyingTheClientCancelsRequestsInFlight) {
  CollectionServiceProcess service({"--config-dir", (root_ / "configs").string()});
  ASSERT_GT(service.port(), 0);
  // count=2 keeps both following requests waiting, so both are still in flight when the client
  // goes.
  control(service, "/control/slow?seconds=10&count=2");
  Completions done;
  {
    HVUNetwork client;
    client.getURL(service.url("/config/app/app1"), {}, done.queue, false, done.handler());
    client.getURL(service.url("/config/app/app1"), {}, done.queue, false, done.handler());
    EXPECT_TRUE(client.hasUploadInProgress());
  }
  // Destruction completes both requests, and the flush in count() makes both visible before the
  // next check.
  EXPECT_EQ(done.count(), 2u);
  auto result = done.waitFor();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kHVUNetworkErrorCancelled);
}

TEST_F(HVUNetworkTest, RequestsThatCannotBeMadeAnswerAnEmptyIdentifierAndCompleteLater) {
  struct Case {
    const char* url;
    HVUNetwork::Headers headers;
    int64_t code;
  };
  // An unsupported scheme, an unparsable URL, CR LF inside a header value, and a space inside a
  // header name.
  const Case cases[] = {
      {"ftp://127.0.0.1/", {}, kHVUNetworkErrorInvalidURL},
      {"not a url", {}, kHVUNetworkErrorInvalidURL},
      {"http://127.0.0.1:9/", {{"X-Test", "a\r\nInjected: 1"}}, kHVUNetworkErrorInvalidRequest},
      {"http://127.0.0.1:9/", {{"Bad Name", "a"}}, kHVUNetworkErrorInvalidRequest},
  };
  for (const Case& c : cases) {
    // A fresh MainQueue for each case; drain() runs its queued completions on this thread, so
    // `calls` and `error` need no lock.
    auto main = MainQueue::create();
    int calls = 0;
    std::optional<Error> error;
    HVUNetwork client;
    std::string id = client.getURL(c.url, c.headers, main, false,
                                   [&](std::shared_ptr<const HTTPURLResponse> response, std::vector<uint8_t>,
                                       std::optional<Error> e) {
                                     EXPECT_FALSE(response);
                                     error = e;
                                     ++calls;
                                   });
    EXPECT_TRUE(id.empty()) << c.url;
    // The refusal must not call the handler inside getURL; it is queued and runs only on drain().
    EXPECT_EQ(calls, 0) << "the completion comes after the identifier";
    main->drain();
    EXPECT_EQ(calls, 1) << c.url;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code) << c.url;
  }
}

TEST_F(HVUNetworkTest, BodiesOverTheCapAreRefused) {
  CollectionServiceProcess service({"--config-dir", (root_ / "configs").string()});
  ASSERT_GT(service.port(), 0);
  Completions done;
  HVUNetwork client;
  // One byte below the 100-byte body, so the answer must fail as too large.
  client.setMaxBodyBytes(99);
  client.getURL(service.url("/config/app/app1"), {}, done.queue, false, done.handler());
  auto result = done.waitFor();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kHVUNetworkErrorResponseTooLarge);
}

TEST_F(HVUNetworkTest, HTTPSWithATrustedAndAnUntrustedCertificate) {
  const std::string certificates = testCertificatesDirectory();
  CollectionServiceProcess service({"--config-dir", (root_ / "configs").string(), "--tls",
                                    certificates + "/server.pem", certificates + "/server.key"});
  ASSERT_GT(service.port(), 0);
  // The same trusted certificate has to verify for both an IP address and a host name.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Completions trusted;
    HVUNetwork client;
    // Adds the test CA so the server's certificate chain verifies.
    client.setTrustFile(certificates + "/ca.pem");
    client.getURL("https://" + host + ":" + std::to_string(service.port()) + "/config/app/app1", {}, trusted.queue,
                  false, trusted.handler());
    auto result = trusted.waitFor();
    ASSERT_TRUE(result.response) << host << " " << result.error->toString();
    EXPECT_EQ(result.response->statusCode, kHVUNetworkHTTPStatusOK);
    EXPECT_EQ(result.body.size(), 100u);
  }

  Completions untrusted;
  {
    HVUNetwork client;  // the system's trust file, which does not hold the test CA
    // url() with "https" as its second argument builds the TLS address of the same service.
    client.getURL(service.url("/config/app/app1", "https"), {}, untrusted.queue, false, untrusted.handler());
    auto result = untrusted.waitFor();
    EXPECT_FALSE(result.response);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kHVUNetworkErrorSecureConnectionFailed);
  }
  EXPECT_EQ(untrusted.count(), 1u);

  // Plain HTTP to the TLS port is no answer either.
  Completions plain;
  HVUNetwork client;
  // Keeps the failing plain-HTTP attempt bounded; only the presence of an error is checked.
  client.setTimeoutInterval(5);
  client.getURL(service.url("/config/app/app1"), {}, plain.queue, false, plain.handler());
  EXPECT_TRUE(plain.waitFor().error);
}

TEST_F(HVUNetworkTest, LoopbackIsReachableAndBackgroundEventsFinishAtOnce) {
  // Built with a host to check reachability against; loopback counts as connected.
  HVUNetwork client(std::string("127.0.0.1"));
  EXPECT_TRUE(client.isNetworkConnected());

  // A test may take connectivity away; the change reaches the delegate.
  struct Delegate : HVUNetworkReachabilityDelegate {
    void reachabilityDidChange() override { ++changes; }
    std::atomic<int> changes{0};
  };
  auto delegate = std::make_shared<Delegate>();
  client.setReachabilityDelegate(delegate);
  // Forcing false and then clearing the override are two changes; asking twice while false does
  // not count as another, hence 2.
  client.setReachabilityOverrideForTesting(false);
  EXPECT_FALSE(client.isNetworkConnected());
  EXPECT_FALSE(client.isNetworkConnected());
  client.setReachabilityOverrideForTesting(std::nullopt);
  EXPECT_TRUE(client.isNetworkConnected());
  EXPECT_EQ(delegate->changes.load(), 2);

  bool called = false;
  // Background session events have nothing to finish here, so the completion runs before the call
  // returns.
  HVUNetwork::handleEventsForBackgroundURLSessionID("session", [&] { called = true; });
  EXPECT_TRUE(called);
}

// The engine asks before every event: the interfaces are looked at once and
// the answer stands for a second, or, while the watch runs, until it sees a change.
TEST_F(HVUNetworkTest, TheInterfacesAreLookedAtOnceForManyQuestions) {
  // Many questions in a row cost one interface lookup while the answer stands.
  HVUNetwork client(std::string("127.0.0.1"));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(client.isNetworkConnected());
  EXPECT_EQ(client.interfaceLookupsForTesting(), 1u);

  struct Delegate : HVUNetworkReachabilityDelegate {
    void reachabilityDidChange() override {}
  };
  auto delegate = std::make_shared<Delegate>();
  client.setReachabilityDelegate(delegate);  // what changed before the watch is looked at again
  EXPECT_TRUE(client.isNetworkConnected());
  EXPECT_EQ(client.interfaceLookupsForTesting(), 2u);
  client.pokeInterfaceWatchForTesting();  // a change the watch sees is looked at at once
  // The watch does its lookup on its own thread; this polls for up to about ten seconds.
  for (int i = 0; i < 10000 && client.interfaceLookupsForTesting() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(client.interfaceLookupsForTesting(), 3u);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(client.isNetworkConnected());
  EXPECT_EQ(client.interfaceLookupsForTesting(), 3u);
  // Clearing the delegate stops the watch before the client goes.
  client.setReachabilityDelegate({});
}

}  // namespace
// While a delegate is set the client watches the interfaces by itself: a
// change is reported without anyone asking for connectivity.
TEST_F(HVUNetworkTest, TheInterfaceWatchRunsWhileADelegateIsSet) {
  struct Delegate : HVUNetworkReachabilityDelegate {
    void reachabilityDidChange() override {
      std::lock_guard lock(mutex);
      ++changes;
      changed.notify_all();
    }
    bool waitForChanges(int count) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(10), [&] { return changes >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
  };
  HVUNetwork client(std::string("127.0.0.1"));
  client.setReachabilityOverrideForTesting(false);
  EXPECT_FALSE(client.isNetworkConnected());
  // Without a delegate no watch runs, even though connectivity is currently reported false.
  EXPECT_FALSE(client.isWatchingInterfacesForTesting());

  auto delegate = std::make_shared<Delegate>();
  client.setReachabilityDelegate(delegate);
  ASSERT_TRUE(client.isWatchingInterfacesForTesting());
  client.setReachabilityOverrideForTesting(true);  // the network comes back
  client.pokeInterfaceWatchForTesting();           // and the kernel says something changed
  EXPECT_TRUE(delegate->waitForChanges(1));

  client.setReachabilityDelegate({});
  EXPECT_FALSE(client.isWatchingInterfacesForTesting());
  // A delegate that is gone starts no watch either.
  client.setReachabilityDelegate(std::weak_ptr<Delegate>());
  EXPECT_FALSE(client.isWatchingInterfacesForTesting());
  // The client ends a watch that still runs when it goes.
  auto watched = std::make_unique<HVUNetwork>(std::string("127.0.0.1"));
  watched->setReachabilityDelegate(delegate);
  EXPECT_TRUE(watched->isWatchingInterfacesForTesting());
  // Destroying a client whose watch still runs must end the watch itself.
  watched.reset();
}

}  // namespace platform
