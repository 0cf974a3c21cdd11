// The conversion task chain's requests and answer handling, without a
// network: the URLs each task builds, what the configuration answer becomes,
// and the retry schedule on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "ODCChainTestSupport.h"
#include "absl/strings/escaping.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCCandidateFetcher.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCConfigFetcher.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCError.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCMatchValidator.h"
#include "analytics/attribution/testing/PSMWireTestCodecs.h"
#include "platform/core/Log.h"

namespace {

using tabulo::test::ChainFixture;

// Views the string's bytes without copying, so the string must outlive every use of the span.
std::span<const uint8_t> Span(const std::string& text) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Query prefix that every request shares when the store counts three runs and the source is VEXA.
// app_version 1.0 beta&x=1 is percent-encoded so its & and = stay inside the value. retry_count is
// 0 for a first attempt, and odm2_count is the run count.
constexpr const char* kCommonVEXA =
    "version=1.2&bundle_id=com.halcyra.tabulo&app_version=1.0%20beta%26x%3D1&sdk_version=odm-sdk-i-v3.2.0"
    "&retry_count=0&odm2_count=3&source=vexa";

TEST(ODCTaskChainRequests, URLsCarryTheRunsFactsAsSingleQueryValues) {
  ChainFixture fixture;
  // odm2_count in the query reads this run count.
  fixture.store->runs = 3;
  auto config = std::make_shared<ODCConfigFetcher>(fixture.context);
  auto candidates = std::make_shared<ODCCandidateFetcher>(fixture.context);
  auto validator = std::make_shared<ODCMatchValidator>(fixture.context);
  EXPECT_EQ(config->commonQueryParameters(), kCommonVEXA);
  // Each endpoint appends its own facts after the shared prefix. The comma in the device model
  // becomes %2C and the space in the OS version becomes %20, so neither splits a value.
  EXPECT_EQ(config->configRequestURL(),
            std::string("https://odm.example/odm/config?") + kCommonVEXA +
                "&device_model=Model14%2C5&os_version=17.2%20beta&user_default_language=en-us"
                "&time_zone_offset_minutes=-300");
  // The candidates request adds only tfo, derived from the first launch as the table below shows.
  EXPECT_EQ(candidates->PSMRequestURL(), std::string("https://odm.example/odm/psm?") + kCommonVEXA + "&tfo=120");
  // The validation request carries nothing beyond the shared prefix.
  EXPECT_EQ(validator->validationRequestURL(), std::string("https://odm.example/odm/validate?") + kCommonVEXA);

  // Switching the source and clearing the run count changes two shared values: odm2_count falls
  // back to 0 and source becomes aaps.
  fixture.context->setIsSourceVEXA(false);
  fixture.store->runs.reset();
  EXPECT_NE(validator->validationRequestURL().find("&odm2_count=0&source=aaps"), std::string::npos);

  // The first launch cut to the minute, plus one.
  const struct {
    std::optional<double> firstLaunch;
    const char* tfo;
  } launches[] = {{119.5, "&tfo=120"}, {120, "&tfo=180"}, {59.9, "&tfo=60"}, {std::nullopt, "&tfo=60"},
                  {1e300, "&tfo=9223372036854775807"}};
  // Worked values: 119.5 s is minute 1, plus one gives 120. Exactly 120 is minute 2, giving 180,
  // and 59.9 is minute 0, giving 60. No first launch counts as zero and also gives 60. 1e300
  // cannot fit in an int64 and is clamped to its largest value.
  for (const auto& launch : launches) {
    fixture.store->firstLaunch = launch.firstLaunch;
    const std::string url = candidates->PSMRequestURL();
    // tfo is the last parameter, so the text from the last & onwards is exactly that parameter.
    EXPECT_EQ(url.substr(url.rfind('&')), launch.tfo) << launch.firstLaunch.value_or(-1);
  }
}

TEST(ODCTaskChainRequests, AMissingLanguageIsSentEmpty) {
  // An endpoint with an explicit port and an environment with no language; the port appears after
  // the host.
  ChainFixture fixture(GWLServiceEndpoint{"http", "127.0.0.1", 8080}, {"iPhone14,5", "17.0", std::nullopt, 60});
  auto config = std::make_shared<ODCConfigFetcher>(fixture.context);
  const std::string url = config->configRequestURL();
  // rfind from position 0 is a starts-with test on the scheme, host and port.
  EXPECT_EQ(url.rfind("http://127.0.0.1:8080/odm/config?", 0), 0u) << url;
  // The language key stays in the query with an empty value instead of being left out.
  EXPECT_NE(url.find("&device_model=iPhone14%2C5&os_version=17.0&user_default_language=&time_zone_offset_minutes=60"),
            std::string::npos)
      << url;
}

TEST(ODCTaskChainRequests, OnlyOKAndNoContentPassTheStatusCheck) {
  platform::log::ScopedCapture capture;
  // 200 and 204 pass even with no error out-parameter.
  for (int status : {200, 204}) {
    platform::HTTPURLResponse response;
    response.statusCode = status;
    EXPECT_TRUE(ODCAsyncTask::checkHTTPResponse(&response, nullptr)) << status;
  }
  // 304, 500 and a missing response, shown by status 0, all fail with the same 4000 error.
  for (int status : {304, 500, 0}) {
    platform::HTTPURLResponse response;
    response.statusCode = status;
    platform::Error error;
    EXPECT_FALSE(ODCAsyncTask::checkHTTPResponse(status ? &response : nullptr, &error)) << status;
    EXPECT_EQ(error, platform::Error(kODCErrorDomain, 4000, "HTTP status code is not OK or NO_CONTENT."));
  }
}

TEST(ODCConfigFetcher, TurnsTheConfigurationIntoTheCandidatesRequest) {
  // The matching ID is written in web-safe Base64, the form the configuration answer carries.
  const std::string matchingID = absl::WebSafeBase64Escape("match-1");
  struct Case {
    std::string body;
    int64_t code;  // 0: success
    int32_t prefixLength = 0;
    std::optional<std::string> extensionData = std::nullopt;
  };
  const std::string prefix = R"({"matching_id":")" + matchingID + R"(","bucketed_date":"2024-05-01","prefix_length":)";
  // prefix_length is truncated toward zero, so 12.9 becomes 12. Strings, booleans, null and values
  // outside int32 such as 2147483648 and 3e9 are refused with 5004. A missing or non-string
  // matching_id is 5002 and a missing bucketed_date is 5003. A non-string extension_data is
  // dropped, not refused. A top-level array fails in the JSON reader with 2001.
  const Case cases[] = {
      {prefix + R"(12.9,"extension_data":"ext-1"})", 0, 12, "ext-1"},
      {prefix + "-12.9}", 5000},  // truncated to -12, which the blinders client refuses
      {prefix + "0}", 0, 0},
      {prefix + "12,\"extension_data\":7}", 0, 12},
      {prefix + R"("12"})", 5004},
      {prefix + "true}", 5004},
      {prefix + "null}", 5004},
      {prefix + "2147483648}", 5004},
      {prefix + "-2147483649}", 5004},
      {prefix + "3e9}", 5004},
      {prefix + "2147483647.5}", 5001},  // in range, too long for a request
      {R"({"bucketed_date":"2024-05-01","prefix_length":12})", 5002},
      {R"({"matching_id":7,"bucketed_date":"2024-05-01","prefix_length":12})", 5002},
      {R"({"matching_id":")" + matchingID + R"(","prefix_length":12})", 5003},
      {R"({"matching_id":"a+b","bucketed_date":"d","prefix_length":12})", 5000},
      {"[]", 2001},
  };
  for (const Case& c : cases) {
    // Each case gets its own fixture, so state built by one case cannot satisfy the next.
    ChainFixture fixture;
    auto config = std::make_shared<ODCConfigFetcher>(fixture.context);
    platform::log::ScopedCapture capture;
    platform::Error error;
    const bool made = config->createPSMRequestWithData(Span(c.body), &error);
    ASSERT_EQ(made, c.code == 0) << c.body << ": " << error.toString();
    if (!made) {
      EXPECT_EQ(error.code, c.code) << c.body;
      // A refused answer must leave no candidate payload for the next task to send.
      EXPECT_FALSE(fixture.context->candidateRequestPayload()) << c.body;
      continue;
    }
    const ODCContext& context = *fixture.context;
    ASSERT_TRUE(context.PSMClient() && context.PSMRequest() && context.candidateRequestPayload()) << c.body;
    EXPECT_EQ(context.extensionData(), c.extensionData);
    std::string bytes;
    // The PSM request is web-safe Base64 with no = padding, which the find below checks.
    ASSERT_TRUE(absl::WebSafeBase64Unescape(*context.PSMRequest(), &bytes));
    EXPECT_EQ(context.PSMRequest()->find('='), std::string::npos);
    // Decoding with the test codec shows the request is a well-formed blinders request that
    // carries the parsed prefix length.
    auto request = tabulo::psm_double::DeserializeBlindersRequest(bytes);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->use_case, 35);
    EXPECT_EQ(request->parameters.hashed_non_sensitive_id_prefix_bit_length, c.prefixLength) << c.body;
    // The payload is compact JSON holding the request and the extension data, with an empty odmed
    // when that data is missing or not a string.
    const std::string payload(context.candidateRequestPayload()->begin(), context.candidateRequestPayload()->end());
    EXPECT_EQ(payload, R"({"psm_request":")" + *context.PSMRequest() + R"(","odmed":")" +
                           c.extensionData.value_or("") + R"("})");
    // Only an answer whose extension data is missing or not a string logs that message.
    EXPECT_EQ(capture.sink().contains("Extension data is not a string."), !c.extensionData) << c.body;
  }
}

// A task whose first `failures` attempts fail; every attempt is counted.
class FlakyTask : public ODCAsyncTask {
 public:
  // failures_ fixes how many leading attempts fail.
  FlakyTask(std::shared_ptr<ODCContext> context, int failures) : ODCAsyncTask(std::move(context)), failures_(failures) {}
  // Each failing attempt reports an error whose code is its attempt number, so the error a chain
  // ends with names the attempt that produced it.
  void executeTask() override {
    ++attempts;
    // The return keeps a failed attempt from also reporting success.
    if (attempts <= failures_) return finishTaskWithError(platform::Error("test", attempts));
    finishTaskWithError(std::nullopt);
  }
  int attempts = 0;

 private:
  int failures_;
};

// Counts completion calls and keeps the last error, so a test can check that the chain ended
// exactly once and how it ended.
struct Ending {
  int calls = 0;
  std::optional<platform::Error> error;
};

TEST(ODCAsyncTask, RetriesAfterGrowingDelaysThenGivesUpWithTheLastError) {
  ChainFixture fixture;
  // A hundred failures outlast every retry, so the task gives up.
  auto task = std::make_shared<FlakyTask>(fixture.context, 100);
  Ending ending;
  // Starting on the fixture's queue and flushing runs the first attempt at once.
  fixture.queue->async([&] {
    task->startTaskWithCompletion([&](std::optional<platform::Error> error) {
      ++ending.calls;
      ending.error = std::move(error);
    });
  });
  fixture.queue->flush();
  int expected = 1;
  EXPECT_EQ(task->attempts, expected);
  // Each retry waits twice as long as the one before, from 60 s up to 960 s. Advancing 1 ms short
  // of the delay must not retry, and the last millisecond must.
  for (double delay : {60, 120, 240, 480, 960}) {
    fixture.clock->advance(delay - 0.001);
    fixture.queue->flush();
    EXPECT_EQ(task->attempts, expected) << "early at " << delay;
    fixture.clock->advance(0.001);
    fixture.queue->flush();
    EXPECT_EQ(task->attempts, ++expected) << delay;
  }
  // Six attempts are one first try and five retries. After them nothing is left on the clock, and
  // the completion runs once with the sixth attempt's error.
  EXPECT_EQ(task->attempts, 6);
  EXPECT_EQ(task->retryCount(), 5);
  EXPECT_EQ(fixture.clock->pendingCalls(), 0u);
  EXPECT_EQ(ending.calls, 1);
  EXPECT_EQ(ending.error, platform::Error("test", 6));
}

TEST(ODCAsyncTask, ASuccessStartsTheNextTaskAfreshAndTheLastEndsTheChain) {
  ChainFixture fixture;
  // first fails once and succeeds on its 60 s retry, which then hands over to second.
  auto first = std::make_shared<FlakyTask>(fixture.context, 1);
  auto second = std::make_shared<FlakyTask>(fixture.context, 0);
  first->setNextTask(second);
  Ending ending;
  auto start = [&] {
    fixture.queue->async([&] {
      first->startTaskWithCompletion([&](std::optional<platform::Error> error) {
        ++ending.calls;
        ending.error = std::move(error);
      });
    });
    fixture.queue->flush();
  };
  start();
  EXPECT_EQ(second->attempts, 0);
  fixture.clock->advance(60);
  fixture.queue->flush();
  EXPECT_EQ(first->attempts, 2);
  EXPECT_EQ(second->attempts, 1);
  // second starts with its own retry count at zero rather than inheriting first's.
  EXPECT_EQ(second->retryCount(), 0);
  EXPECT_EQ(ending.calls, 1);
  EXPECT_EQ(ending.error, std::nullopt);

  // A new run starts counting again.
  start();
  EXPECT_EQ(first->retryCount(), 0);
  EXPECT_EQ(ending.calls, 2);
}

// Every attempt asks the context's request gate first: refused, nothing is
// sent, no retry is armed and the chain ends with 8006. A cancelled task drops
// its pending retry and never calls its completion.
TEST(ODCAsyncTask, ARefusedAttemptEndsTheChainAndACancelledTaskDropsItsRetry) {
  ChainFixture fixture;
  std::atomic<bool> allowed{true};
  // The gate reads allowed at each attempt, so flipping it between attempts takes effect at the
  // next one.
  fixture.context->setRequestGate([&] { return allowed.load(); });
  Ending ending;
  auto start = [&](const std::shared_ptr<ODCAsyncTask>& task) {
    fixture.queue->async([&, task] {
      task->startTaskWithCompletion([&](std::optional<platform::Error> error) {
        ++ending.calls;
        ending.error = std::move(error);
      });
    });
    fixture.queue->flush();
  };
  auto first = std::make_shared<FlakyTask>(fixture.context, 1);
  auto second = std::make_shared<FlakyTask>(fixture.context, 0);
  first->setNextTask(second);
  start(first);  // fails once: its retry waits 60 s
  // The gate closes while first's retry is pending, so the retry itself is refused.
  allowed = false;
  fixture.clock->advance(60);
  fixture.queue->flush();
  EXPECT_EQ(first->attempts, 1);
  EXPECT_EQ(second->attempts, 0);
  EXPECT_EQ(ending.calls, 1);
  ASSERT_TRUE(ending.error);
  EXPECT_EQ(ending.error->code, 8006);
  EXPECT_EQ(fixture.clock->pendingCalls(), 0u);
  start(second);  // refused before its first attempt
  EXPECT_EQ(second->attempts, 0);
  // The completion count rising to 2 shows that a refusal still ends the chain through its
  // completion.
  EXPECT_EQ(ending.calls, 2);

  allowed = true;
  auto failing = std::make_shared<FlakyTask>(fixture.context, 100);
  start(failing);
  // One failed attempt leaves exactly one retry waiting on the clock.
  EXPECT_EQ(fixture.clock->pendingCalls(), 1u);
  // Cancelling through sync on the queue makes the dropped retry visible as soon as sync returns.
  fixture.queue->sync([&] { failing->cancel(); });
  EXPECT_EQ(fixture.clock->pendingCalls(), 0u);
  // An hour passes every delay the retry could have used, yet no further attempt runs and the
  // completion count stays at 2.
  fixture.clock->advance(3600);
  fixture.queue->flush();
  EXPECT_EQ(failing->attempts, 1);
  EXPECT_EQ(ending.calls, 2);
}

TEST(ODCAsyncTask, ATaskGoneBeforeItsRetryIsNotRetried) {
  ChainFixture fixture;
  // A hundred failures make sure a retry is armed after the first attempt.
  auto task = std::make_shared<FlakyTask>(fixture.context, 100);
  std::weak_ptr<FlakyTask> watch = task;
  int calls = 0;
  fixture.queue->async([&] { task->startTaskWithCompletion([&](std::optional<platform::Error>) { ++calls; }); });
  fixture.queue->flush();
  // Dropping the test's only reference destroys the task, which shows that the armed retry holds
  // no strong reference to it.
  task.reset();
  EXPECT_TRUE(watch.expired());
  fixture.clock->advance(3600);
  fixture.queue->flush();
  // The destroyed task is neither retried nor able to call its completion.
  EXPECT_EQ(calls, 0);
}

}  // namespace
