// The collection service's attribution routes and request capture, spoken to
// with plain HTTP; the clients' own exchanges are tested with the clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "CollectionServiceProcess.h"
#include "LoopbackHTTP.h"
#include "analytics/wire/GWLPBSkAdNetworkConversionValueRequest.h"
#include "analytics/wire/GWLPBSkAdNetworkConversionValueResponse.h"
#include "platform/compression/Gzip.h"
#include "tests/platform/TestSupport.h"

namespace {

using tabulo::test::CollectionServiceProcess;

// Starts collection-service processes with scenario files, a PSM double or a capture directory,
// then drives their routes over loopback HTTP and checks statuses, bodies and content encodings.
// Each test writes JSON scenarios into a scratch directory and passes them with --attribution; a
// port of 0 means the service refused to start. Failures queued by a scenario or by /control/fail
// are used up, in order, before normal answers, so the order of requests within a test matters.
// The SKAN test reads recorded requests back from /control/skan/requests, and the capture test
// lists the files written to its capture directory.
std::string psmDoublePath() { return std::string(TABULO_BINARY_DIR) + "/tools/psm_double"; }

// Returns only the status and drops the body; the string's bytes are copied into the byte vector
// that exchange takes.
int post(const std::string& url, const std::string& body) {
  return tabulo::test::exchange("POST", url, std::vector<uint8_t>(body.begin(), body.end())).status;
}

tabulo::test::HTTPAnswer get(const std::string& url) { return tabulo::test::exchange("GET", url); }

TEST(DeepLinkRoutes, AnswerTheScenariosLinkOrNoContent) {
  platform::testing::ScratchDirectory directory;
  platform::testing::writeFile(directory / "link.json", R"({"deeplink": {"answer":
      {"deeplink": "tabulo://open?utm_source=ads", "hclid": "hc-1", "hbraid": "hb-1", "timestamp": 1700000000}}})");
  platform::testing::writeFile(directory / "none.json", R"({"deeplink": {"answer": null}})");
  // The same lookup query is sent to every service below, so only the scenario changes the answer.
  const std::string lookup = "/adconv/app/deeplink?sdk_version=120500&rdid=R&id_type=idfa&bundleid=B&retry=0";

  CollectionServiceProcess withLink({"--attribution", directory / "link.json"});
  ASSERT_GT(withLink.port(), 0);
  auto answer = get(withLink.url(lookup));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.text(), R"({"deeplink":"tabulo://open?utm_source=ads","hclid":"hc-1","hbraid":"hb-1",)"
                         R"("timestamp":1700000000})");
  // Queues one 500 failure: the next lookup gets 500, and the one after is back to 200 because
  // count=1 is then used up.
  EXPECT_EQ(post(withLink.url("/control/fail?status=500&count=1"), ""), 204);
  EXPECT_EQ(get(withLink.url(lookup)).status, 500);
  EXPECT_EQ(get(withLink.url(lookup)).status, 200);

  // A scenario whose answer is null and a service with no scenario at all must both answer 204
  // with an empty body.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--attribution", directory / "none.json"}, std::vector<std::string>{}}) {
    CollectionServiceProcess withoutLink(arguments);
    ASSERT_GT(withoutLink.port(), 0);
    answer = get(withoutLink.url(lookup));
    EXPECT_EQ(answer.status, 204);
    EXPECT_TRUE(answer.body.empty());
  }

  // A deeplink section given as an array instead of an object stops the service from starting.
  platform::testing::writeFile(directory / "bad.json", R"({"deeplink": ["tabulo://open"]})");
  CollectionServiceProcess badScenario({"--attribution", directory / "bad.json"});
  EXPECT_EQ(badScenario.port(), 0);
}

// Status starts at -1 and contentEncoding stays empty unless an answer carrying that header
// arrives.
struct EncodedAnswer {
  int status = -1;
  std::optional<std::string> contentEncoding;
  std::vector<uint8_t> body;
};

// One POST with its answer's status, content encoding and body.
EncodedAnswer postWithHeaders(const std::string& url, const platform::HVUNetwork::Headers& headers,
                              std::vector<uint8_t> payload) {
  auto answer = tabulo::test::exchange("POST", url, payload, headers);
  // With no response object there are no headers to read, so contentEncoding is left nullopt.
  return EncodedAnswer{answer.status,
                       answer.response ? answer.response->valueForHTTPHeaderField("Content-Encoding") : std::nullopt,
                       std::move(answer.body)};
}

TEST(AttributionRoutes, RefuseWhatTheyCannotAnswer) {
  platform::testing::ScratchDirectory directory;
  {
    // Without --psm-double the PSM route answers 503. The block scope ends this process before the
    // next one starts.
    CollectionServiceProcess withoutDouble;
    ASSERT_GT(withoutDouble.port(), 0);
    EXPECT_EQ(post(withoutDouble.url("/adconv/app/psm"), R"({"psm_request":""})"), 503);
  }
  CollectionServiceProcess service({"--psm-double", psmDoublePath()});
  ASSERT_GT(service.port(), 0);
  // Each row is sent to the same service in table order: path, JSON body and expected status.
  const struct {
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"/adconv/app/psm", R"({"psm_request":""})", 200},  // an empty request has an empty answer
      {"/adconv/app/psm", "[1]", 400},
      {"/adconv/app/psm", R"({"psm_request":7})", 400},
      {"/adconv/app/psm", R"({"psm_request":"!!"})", 400},
      {"/muf/psm/groupids?bundle_id=any", R"({"psm_request":"CgM"})", 400},  // bytes that do not decode
  };
  // On failure the path and body are streamed into the message to show which row broke.
  for (const auto& c : cases) EXPECT_EQ(post(service.url(c.path), c.body), c.status) << c.path << " " << c.body;
}

TEST(AttributionRoutes, ServiceDoesNotStartWithABadScenarioOrDouble) {
  platform::testing::ScratchDirectory directory;
  // A member identifier given as a number instead of a string is refused at startup.
  platform::testing::writeFile(directory / "bad.json", R"({"psm": {"members": [{"identifier": 1}]}})");
  CollectionServiceProcess badScenario({"--attribution", directory / "bad.json"});
  EXPECT_EQ(badScenario.port(), 0);
  platform::testing::writeFile(directory / "bad-odm.json", R"({"odm": {"entries": [{"value": "v", "kind": 1e10}]}})");
  CollectionServiceProcess badOdm({"--attribution", directory / "bad-odm.json"});
  EXPECT_EQ(badOdm.port(), 0);
  // Each scenario must stop startup. It has an empty answers list, status 99, a string fine_value,
  // a fine_value of 4294967296 (2^32, one past the unsigned 32-bit range) or the encoding "br".
  for (const char* skan : {R"({"skan": {"answers": []}})", R"({"skan": {"answers": [{"status": 99}]}})",
                           R"({"skan": {"answers": [{"body": "empty"}]}})",
                           R"({"skan": {"answers": [{"response": {"fine_value": "7"}}]}})",
                           R"({"skan": {"answers": [{"response": {"fine_value": 4294967296}}]}})",
                           R"({"skan": {"answers": [{"status": 200, "encoding": "br"}]}})"}) {
    // The same file is rewritten on each pass, and each process is started only after its write.
    platform::testing::writeFile(directory / "bad-skan.json", skan);
    CollectionServiceProcess badSkan({"--attribution", directory / "bad-skan.json"});
    EXPECT_EQ(badSkan.port(), 0) << skan;
  }
  // A scenario file that does not exist and a double program that does not exist both stop
  // startup.
  CollectionServiceProcess missingScenario({"--attribution", directory / "missing.json"});
  EXPECT_EQ(missingScenario.port(), 0);
  CollectionServiceProcess missingDouble({"--psm-double", directory / "no-such-program"});
  EXPECT_EQ(missingDouble.port(), 0);
}

TEST(OdmRoutes, ValidationFailsAsToldThenChecksTheMatchedValues) {
  platform::testing::ScratchDirectory directory;
  // The validate section expects the values a and b, answers with mv_vexa and mv_aaps, and first
  // fails with 503 and then 500.
  platform::testing::writeFile(directory / "odm.json", R"({"odm": {"config": null,
      "validate": {"values": ["a", "b"], "answer": {"mv_vexa": "v", "mv_aaps": "a"}, "fail_statuses": [503, 500]}}})");
  CollectionServiceProcess service({"--attribution", directory / "odm.json"});
  ASSERT_GT(service.port(), 0);
  // MVs messages: "CgFiCgFh" holds b and a, "CgFh" a alone, "CgFhCgFiCgFj" a, b and c.
  const struct {
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"/odm/validate", R"({"mvs":"CgFiCgFh"})", 503},  // the scenario's failures come first, in order
      {"/odm/validate", R"({"mvs":"CgFiCgFh"})", 500},
      {"/odm/validate", R"({"mvs":"CgFiCgFh","odmed":""})", 200},  // in any order
      {"/odm/validate", R"({"mvs":"CgFh"})", 400},
      {"/odm/validate", R"({"mvs":"CgFhCgFiCgFj"})", 400},
      {"/odm/validate", R"({"mvs":"!!"})", 400},
      {"/odm/validate", R"({"mvs":"Cg"})", 400},  // a message cut short
      {"/odm/validate", "[1]", 400},
      {"/odm/psm", R"({"psm_request":""})", 503},  // no double to answer it
  };
  for (const auto& c : cases) EXPECT_EQ(post(service.url(c.path), c.body), c.status) << c.path << " " << c.body;

  // With no odm section, both /odm routes answer 404. With an odm section but no double, /odm/psm
  // answered 503 above.
  CollectionServiceProcess withoutOdm;
  ASSERT_GT(withoutOdm.port(), 0);
  EXPECT_EQ(post(withoutOdm.url("/odm/validate"), R"({"mvs":"CgFh"})"), 404);
  EXPECT_EQ(post(withoutOdm.url("/odm/psm"), R"({"psm_request":""})"), 404);
}

TEST(SearchAdsRoutes, FailAsToldThenAnswerEveryToken) {
  platform::testing::ScratchDirectory directory;
  // The statuses 500 and 429 are used up by the first two posts; after that every non-empty token
  // gets the answer.
  platform::testing::writeFile(directory / "search.json",
                               R"({"search_ads": {"answer": {"attribution": true}, "fail_statuses": [500, 429]}})");
  CollectionServiceProcess service({"--attribution", directory / "search.json"});
  ASSERT_GT(service.port(), 0);
  const struct {
    const char* body;
    int status;
  } cases[] = {{"token", 500}, {"token", 429}, {"", 400}, {"token", 200}, {"another", 200}};
  for (const auto& c : cases) EXPECT_EQ(post(service.url("/api/v1/"), c.body), c.status) << c.body;

  CollectionServiceProcess withoutSearchAds;
  ASSERT_GT(withoutSearchAds.port(), 0);
  EXPECT_EQ(post(withoutSearchAds.url("/api/v1/"), "token"), 404);

  // Refused, in turn: search_ads as an array, a section with no answer, and the fail status 600,
  // which lies outside the HTTP status range.
  for (const char* scenario : {R"({"search_ads": []})", R"({"search_ads": {"fail_statuses": [500]}})",
                               R"({"search_ads": {"answer": {}, "fail_statuses": [600]}})"}) {
    platform::testing::writeFile(directory / "bad.json", scenario);
    CollectionServiceProcess refused({"--attribution", directory / "bad.json"});
    EXPECT_EQ(refused.port(), 0) << scenario;
  }
}

TEST(SkanRoutes, AnswerInOrderGzipWhenAcceptedAndRecordTheDecodedRequests) {
  platform::testing::ScratchDirectory directory;
  // The five answers are used one per request, and the last is repeated once the list runs out.
  platform::testing::writeFile(directory / "skan.json", R"({"skan": {"answers": [
      {"response": {"result_status": 1, "fine_value": 7}},
      {"response": {"result_status": 2}, "encoding": "identity"},
      {"body": "undecodable", "status": 202},
      {"response": {"result_status": 2}, "encoding": "broken_gzip"},
      {"status": 304}]}})");
  CollectionServiceProcess service({"--attribution", directory / "skan.json"});
  ASSERT_GT(service.port(), 0);
  // One serialized request with an app id and an event time is reused as the payload of every SKAN
  // post.
  auto request = GWLPBSkAdNetworkConversionValueRequest::initWithMessageInfo();
  request->setAppId("app-1");
  request->setEvaluationEventTime(5);
  const std::vector<uint8_t> payload = *request->protoBuffer();
  const platform::HVUNetwork::Headers gzip = {{"Accept-Encoding", "gzip"}};

  // A body that is no request is refused and not recorded.
  EXPECT_EQ(postWithHeaders(service.url("/skan"), gzip, {0x0f, 0x01}).status, 400);

  // Gzip is accepted and the first answer has no encoding set, so its body arrives compressed and
  // must be inflated before it is parsed.
  EncodedAnswer first = postWithHeaders(service.url("/skan"), gzip, payload);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.contentEncoding, "gzip");
  auto inflated = platform::gunzip(first.body);
  ASSERT_TRUE(inflated);
  auto message = GWLPBSkAdNetworkConversionValueResponse::initWithBuffer(*inflated);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->resultStatus(), 1);
  EXPECT_EQ(message->fineValue(), 7);
  // The scenario's response gives no coarse value, so none is set.
  EXPECT_FALSE(message->hasCoarseValue());

  // With the encoding "identity" no Content-Encoding header is sent, even though gzip is accepted,
  // and the body parses as is.
  EncodedAnswer second = postWithHeaders(service.url("/skan"), gzip, payload);
  EXPECT_EQ(second.contentEncoding, std::nullopt);
  ASSERT_TRUE(GWLPBSkAdNetworkConversionValueResponse::initWithBuffer(second.body));

  // The body answer is sent raw with status 202 and does not parse as a response.
  EncodedAnswer third = postWithHeaders(service.url("/skan"), {}, payload);
  EXPECT_EQ(third.status, 202);
  EXPECT_FALSE(third.body.empty());
  EXPECT_FALSE(GWLPBSkAdNetworkConversionValueResponse::initWithBuffer(third.body));

  // broken_gzip declares gzip, but the body cannot be inflated.
  EncodedAnswer fourth = postWithHeaders(service.url("/skan"), {}, payload);
  EXPECT_EQ(fourth.contentEncoding, "gzip");  // declared even though not accepted
  EXPECT_FALSE(platform::gunzip(fourth.body));

  // The last answer repeats.
  EXPECT_EQ(postWithHeaders(service.url("/skan"), gzip, payload).status, 304);
  EXPECT_EQ(postWithHeaders(service.url("/skan"), gzip, payload).status, 304);

  // The recorded requests are fetched asynchronously. The callback runs on the serial queue and
  // sets recorded under the mutex, then wakes the waiting thread.
  auto queue = platform::SerialQueue::create("test.attribution");
  platform::HVUNetwork network;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::string> recorded;
  network.getURL(service.url("/control/skan/requests"), {}, queue, false,
                 [&](std::shared_ptr<const platform::HTTPURLResponse>, std::vector<uint8_t> body,
                     std::optional<platform::Error>) {
                   std::lock_guard<std::mutex> lock(mutex);
                   recorded = std::string(body.begin(), body.end());
                   done.notify_all();
                 });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Waits at most 30 seconds. On timeout recorded stays nullopt and the comparison below fails.
    done.wait_for(lock, std::chrono::seconds(30), [&] { return recorded.has_value(); });
  }
  // Keys in ascending order.
  const std::string plain = R"({"app_id":"app-1","evaluation_event_time":5})";
  const std::string gzipped = R"({"accept_encoding":"gzip","app_id":"app-1","evaluation_event_time":5})";
  // Six records in sending order. The refused 0x0f,0x01 body is absent, and accept_encoding
  // appears only on the posts that sent the gzip header: first, second, fifth and sixth.
  EXPECT_EQ(recorded, "[" + gzipped + "," + gzipped + "," + plain + "," + plain + "," + gzipped + "," + gzipped + "]");

  CollectionServiceProcess withoutSkan;
  ASSERT_GT(withoutSkan.port(), 0);
  EXPECT_EQ(postWithHeaders(withoutSkan.url("/skan"), gzip, payload).status, 404);
}

TEST(RequestCapture, WritesEachRequestBeforeItIsAnswered) {
  platform::testing::ScratchDirectory directory;
  // The capture directory is created before the service is given its path.
  std::filesystem::create_directories(directory / "capture");
  CollectionServiceProcess service({"--capture", directory / "capture"});
  ASSERT_GT(service.port(), 0);
  // The control request itself is not captured, so only the two posts below produce files.
  EXPECT_EQ(post(service.url("/control/fail?status=500&count=1"), ""), 204);
  // Gets the queued 500 but is still written as the first capture.
  EXPECT_EQ(post(service.url("/sdk-exp?x=1"), "first"), 500);
  // Answers 503 because there is no PSM double, and is captured as the second file.
  EXPECT_EQ(post(service.url("/adconv/app/psm?version=1.1"), "second"), 503);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory / "capture")) {
    names.push_back(entry.path().filename());
  }
  // directory_iterator gives no set order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names, (std::vector<std::string>{"request-000001.http", "request-000002.http"}));
  const std::string first = platform::testing::readFile(directory / "capture/request-000001.http");
  // rfind(prefix, 0) == 0 checks that the file starts with the request line.
  EXPECT_EQ(first.rfind("POST /sdk-exp?x=1 HTTP/1.1\r\n", 0), 0u) << first;
  const std::string second = platform::testing::readFile(directory / "capture/request-000002.http");
  EXPECT_EQ(second.rfind("POST /adconv/app/psm?version=1.1 HTTP/1.1\r\n", 0), 0u) << second;
  // 6 is the length of the body "second".
  EXPECT_NE(second.find("\r\nContent-Length: 6\r\n"), std::string::npos) << second;
  // The last 10 characters are the 4-byte blank line "\r\n\r\n" followed by the 6-byte body, so
  // the body ends the file right after the headers.
  EXPECT_EQ(second.substr(second.size() - 10), "\r\n\r\nsecond");
  EXPECT_EQ(second.find("REMOTE_ADDR"), std::string::npos);
}

}  // namespace
