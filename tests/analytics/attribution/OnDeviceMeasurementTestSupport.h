// Support for the on-device measurement tests: an engine with a real worker
// queue, measurement database, persisted settings and network objects on a
// manual clock, whose user property writes go to the database and whose
// events are recorded; and a client class whose initialisers the test
// chooses, which records what it was asked to make.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analytics/attribution/GWLPrivateSetMembershipClient.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/testing/GWLEngineCallsStub.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/HVUNetwork.h"

namespace odm_test {

inline constexpr const char* kAppID = "tabulo-app-1";

// Stands in for the engine: the scheduler, remote settings, persisted settings and database are
// real objects on the test's manual clock. Each request start and finish is logged as a mark,
// events are kept in memory, and user property writes and removals go straight to the database.
class ODMTestEngine : public GWLEngineCallsStub<> {
 public:
  // Needs the current data directory (platform::Paths) set.
  ODMTestEngine(std::shared_ptr<GWLMonitor> monitor, std::shared_ptr<platform::ManualClock> clock,
                uint64_t midnightOffsetMillis = 0)
      : clock_(std::move(clock)),
        scheduler_(std::make_shared<GWLScheduler>(kGWLWorkerQueueLabel, monitor)),
        remoteConfig_(std::make_shared<GWLRemoteConfig>(monitor)),
        network_(std::make_shared<platform::HVUNetwork>()) {
    GWLPersistedConfig::Dependencies dependencies;
    dependencies.clock = clock_;
    dependencies.monitor = monitor;
    // The lambda ignores its bound and returns the given offset, so the install's offset from
    // midnight is fixed. A day-boundary test passes 3'600'000 here, while every other engine gets
    // 0.
    dependencies.randomBelow = [midnightOffsetMillis](uint64_t) { return midnightOffsetMillis; };
    // The suite name is the same for every engine, so values stored by an earlier engine would
    // still be there without the clear on the next line.
    persistedConfig_ = GWLPersistedConfig::create(kGWLPersistedConfigSuiteName, dependencies);
    persistedConfig_->clearValues();
    GWLDatabase::Dependencies databaseDependencies;
    databaseDependencies.clock = clock_;
    // Opening can fail and leave this null, which is why the reset below is guarded.
    database_ = GWLDatabase::initWithDatabaseName(kGWLDatabaseFileName, persistedConfig_, databaseDependencies);
    if (database_) (void)database_->reset();  // each engine starts on an empty database
    // Taken from the manual clock once, so later clock advances don't move it.
    initTimestamp_ = clock_->now();
  }
  // Flushing runs any block still queued on the worker queue before the members it may use are
  // destroyed.
  ~ODMTestEngine() override { flush(); }

  // Replaces every cached setting at once, so passing an empty map drops the feature switch that
  // Start turns on.
  void useSettings(const std::map<std::string, std::string>& settings) { remoteConfig_->replaceCachedValues(settings); }
  void setAdStorageDenied(bool denied) { adStorageDenied_ = denied; }
  void setAdUserDataDenied(bool denied) { adUserDataDenied_ = denied; }
  void setEnabled(bool enabled) { enabled_ = enabled; }

  // ---- the engine calls ----
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override { return remoteConfig_; }
  bool isEnabled() const override { return enabled_; }
  std::shared_ptr<GWLDatabase> database() const override { return database_; }
  std::shared_ptr<GWLScheduler> scheduler() const override { return scheduler_; }
  double now() const override { return clock_->now(); }
  double initTimestamp() const override { return initTimestamp_; }
  std::shared_ptr<GWLPersistedConfig> persistedConfig() const override { return persistedConfig_; }
  std::shared_ptr<platform::HVUNetwork> network() const override { return network_; }
  std::optional<std::string> appID() const override { return kAppID; }
  bool isAdStorageDenied() const override { return adStorageDenied_; }
  bool isAdUserDataDenied() const override { return adUserDataDenied_; }
  // Called with true when a request goes out and false when it is answered. requestCount counts
  // only the true marks, and waitUntilAnswered balances trues against falses. Each call wakes any
  // thread waiting in waitUntilAnswered.
  void setIsNetworkRequestPending(bool pending) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingMarks_.push_back(pending);
    changed_.notify_all();
  }
  // Does nothing, so only the measurement code under test arms timers here.
  void updateSchedule() override {}
  // Events are only stored in memory for events() to return; nothing reaches the database.
  void writeEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  // Runs on whatever queue calls it, and the database's result is dropped.
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) override {
    (void)database_->updateUserAttribute(attribute);
  }
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) override {
    (void)database_->deleteUserAttributeWithName(attribute->name());
  }

  // ---- for the tests ----
  void onWorkerQueue(const std::function<void()>& block) {
    // This call is synchronous and returns once the block has run, which is why callers such as
    // property() and row() can capture locals by reference.
    scheduler_->dispatchSyncOnWorkerQueueBlockID("ODMTestEngine", block);
  }
  // Begins a block given to onWorkerQueue that calls worker-only methods.
  void onQueue() const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) { scheduler_->assertOnWorkerQueue("test"); }
  // Waits until every block posted so far, and every block those post, has run.
  void flush() { platform::settleQueues({scheduler_->workerQueue()}); }
  // Requests sent so far (each marks the engine's request pending once).
  size_t requestCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t sent = 0;
    // Three requests that are each sent and answered leave six marks, of which three are true, so
    // this returns 3.
    for (bool pending : pendingMarks_) sent += pending ? 1 : 0;
    return sent;
  }
  // Waits (for real socket I/O) until every request sent has been answered.
  bool waitUntilAnswered(std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The first flush lets queued blocks log their requests before counting. Without it the
    // balance could read 0 and the wait would return before a request had even gone out.
    flush();
    bool answered = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waits with the predicate, so a wake-up that leaves requests open goes back to waiting
      // until `limit` runs out.
      answered = changed_.wait_for(lock, limit, [&] {
        ptrdiff_t open = 0;
        // Marks true, true, false give 1 - 1 + 1 = 1 open request, so the wait goes on. The `<= 0`
        // test also ends it when answers outnumber starts.
        for (bool pending : pendingMarks_) open += pending ? 1 : -1;
        return open <= 0;
      });
    }
    // The second flush runs the blocks that the answers posted, such as count writes or retry
    // arming, before the caller checks the results.
    flush();
    // False when the time limit passed with requests still open.
    return answered;
  }
  std::vector<std::shared_ptr<GWLEvent>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while the worker keeps
    // appending.
    return events_;
  }
  // The stored user property, or null.
  std::shared_ptr<GWLUserAttribute> property(const std::string& name) {
    std::shared_ptr<GWLUserAttribute> found;
    // The read runs on the worker queue, the queue the engine's own database calls use.
    onWorkerQueue([&] { found = database_->userAttributeWithName(name); });
    return found;
  }
  void setProperty(const std::string& name, const GWLValue& value, double setTime) {
    // Stored with origin "auto", and `setTime` becomes the property's set timestamp, which the
    // expiry tests age on purpose.
    onWorkerQueue([&] { (void)database_->updateUserAttribute(GWLUserAttribute::initWithOrigin("auto", name, value, setTime)); });
  }
  std::optional<platform::Dictionary> row(const std::string& name) {
    std::optional<platform::Dictionary> found;
    // Reads the measurement-value row with this name as a dictionary, or nullopt when there is
    // none.
    onWorkerQueue([&] { found = database_->ODMValueWithName(name); });
    return found;
  }
  std::optional<std::string> rowValue(const std::string& name) {
    auto found = row(name);
    // Gives nullopt in three cases: no row, no "value" key, or a value that isn't a string.
    if (!found || !found->count("value") || !found->at("value").stringValue()) return std::nullopt;
    return *found->at("value").stringValue();
  }
  double rowSetTime(const std::string& name) {
    auto found = row(name);
    // Gives -1 when there is no row or no "set_timestamp" field, so a missing row never compares
    // equal to a real time.
    return found && found->count("set_timestamp") ? found->at("set_timestamp").doubleValueOrZero() : -1;
  }
  void setRow(const std::string& name, const std::string& value, double setTime) {
    // The database call takes the value first and the name second, the reverse of this helper's
    // order.
    onWorkerQueue([&] { (void)database_->updateODMValue(value, name, setTime); });
  }

 private:
  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<GWLScheduler> scheduler_;
  std::shared_ptr<GWLRemoteConfig> remoteConfig_;
  std::shared_ptr<platform::HVUNetwork> network_;
  std::shared_ptr<GWLPersistedConfig> persistedConfig_;
  std::shared_ptr<GWLDatabase> database_;
  double initTimestamp_ = 0;
  // These flags are atomic because tests set them on the test thread while the measurement code
  // reads them on the worker queue.
  std::atomic<bool> adStorageDenied_{false};
  std::atomic<bool> adUserDataDenied_{false};
  std::atomic<bool> enabled_{true};
  // Guards pendingMarks_ and events_, which the worker writes and the test thread reads.
  std::mutex mutex_;
  // Signalled on every pending mark, and waited on only in waitUntilAnswered.
  std::condition_variable changed_;
  std::vector<bool> pendingMarks_;
  std::vector<std::shared_ptr<GWLEvent>> events_;
};

// A client that answers from fixed parts: its hashed input is the input's
// bytes, its URL is on `host` (a closed port by default, so a request fails at once).
class FakePSMClient : public GWLPrivateSetMembershipClient {
 public:
  // `inputType` and `prefixBitLength` are only stored and handed back, so whoever creates the
  // client decides what the measurement code sees.
  FakePSMClient(std::string input, int64_t inputType, int32_t prefixBitLength, std::string host)
      : input_(std::move(input)), inputType_(inputType), prefixBitLength_(prefixBitLength), host_(std::move(host)) {}
  // The input's own bytes serve as the hash, so tests compare against bytes("...") of the text
  // given to the initialiser.
  std::vector<uint8_t> hashedInput() const override { return std::vector<uint8_t>(input_.begin(), input_.end()); }
  std::optional<std::vector<uint8_t>> payloadWithPSMRequest() override {
    // Returns a fixed payload whatever the input.
    return std::vector<uint8_t>{'{', '}'};
  }
  int32_t prefixBitLength() const override { return prefixBitLength_; }
  int64_t inputType() const override { return inputType_; }
  // The URL is `host` plus a fixed path and the retry count. The URL test builds its expected
  // prefix from the same pieces.
  std::optional<std::string> PSMRequestURLWithRetryCount(int32_t retryCount) const override {
    return host_ + "/adconv/app/psm?version=1.1&retry_count=" + std::to_string(retryCount);
  }
  // Parsing always yields nullopt, so even an answered request carries no value.
  std::optional<std::string> parsedPSMValueFromResponse(std::span<const uint8_t>) override { return std::nullopt; }
  // Returns "key-" followed by the input, so a client made from "a" gives "key-a", which is the
  // text the debug-key cases look for.
  std::optional<std::string> debugKey() const override { return "key-" + input_; }
  const std::string& input() const { return input_; }

 private:
  std::string input_;
  int64_t inputType_;
  int32_t prefixBitLength_;
  std::string host_;
};

// A class answering the initialisers in `responds`; an input equal to
// "unusable" gives no client. Records each initialiser call as "kind:input".
class FakePSMClientClass : public GWLPrivateSetMembershipClientClass {
 public:
  using Initializer = GWLPrivateSetMembershipClientInitializer;
  // By default every initialiser is answered and requests go to port 1 on the loopback address.
  explicit FakePSMClientClass(std::set<Initializer> responds = allInitializers(),
                              std::string host = "http://127.0.0.1:1")
      : responds_(std::move(responds)), host_(std::move(host)) {}
  static std::set<Initializer> allInitializers() {
    // Seven initialisers in all. Tests remove some of them to check how the measurement code
    // behaves when the class lacks one.
    return {Initializer::kEmailAddress,       Initializer::kPhoneNumber,       Initializer::kEmailAddressPrefixBitLength,
            Initializer::kPhoneNumberPrefixBitLength, Initializer::kHashedEmailAddress, Initializer::kHashedPhoneNumber,
            Initializer::kHashedInput};
  }
  // The measurement code asks this before calling an initialiser, so leaving one out of
  // `responds_` only takes effect if that question is asked.
  bool respondsToInitializer(Initializer initializer) const override { return responds_.count(initializer) > 0; }
  std::shared_ptr<GWLPrivateSetMembershipClient> initWithEmailAddress(const std::string& input,
                                                                      const std::string&) const override {
    // The two-argument forms use a prefix of 14 bits for e-mail and 11 for phone. The forms that
    // take a prefix pass on the caller's.
    return make("email", input, kGWLPSMInputTypeEmailAddress, 14);
  }
  std::shared_ptr<GWLPrivateSetMembershipClient> initWithPhoneNumber(const std::string& input,
                                                                     const std::string&) const override {
    return make("phone", input, kGWLPSMInputTypePhoneNumber, 11);
  }
  std::shared_ptr<GWLPrivateSetMembershipClient> initWithEmailAddress(const std::string& input, const std::string&,
                                                                      int32_t prefix) const override {
    return make("email", input, kGWLPSMInputTypeEmailAddress, prefix);
  }
  std::shared_ptr<GWLPrivateSetMembershipClient> initWithPhoneNumber(const std::string& input, const std::string&,
                                                                     int32_t prefix) const override {
    return make("phone", input, kGWLPSMInputTypePhoneNumber, prefix);
  }
  std::shared_ptr<GWLPrivateSetMembershipClient> initWithHashedEmailAddress(std::span<const uint8_t> input,
                                                                            const std::string&,
                                                                            int32_t prefix) const override {
    // The hashed input's bytes are turned back into a string, so calls() shows them readable, as
    // in "hashed_email:he".
    return make("hashed_email", std::string(input.begin(), input.end()), kGWLPSMInputTypeHashedEmailAddress, prefix);
  }
  std::shared_ptr<GWLPrivateSetMembershipClient> initWithHashedPhoneNumber(std::span<const uint8_t> input,
                                                                           const std::string&,
                                                                           int32_t prefix) const override {
    return make("hashed_phone", std::string(input.begin(), input.end()), kGWLPSMInputTypeHashedPhoneNumber, prefix);
  }
  std::shared_ptr<GWLPrivateSetMembershipClient> initWithHashedInput(std::span<const uint8_t> input, int64_t inputType,
                                                                     const std::string&,
                                                                     int32_t prefix) const override {
    // Recorded with the kind "cached". The input type is passed through unchanged, so a
    // session-start query keeps whatever type was cached.
    return make("cached", std::string(input.begin(), input.end()), inputType, prefix);
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy taken under the lock, since the initialisers run on the worker queue.
    return calls_;
  }

 private:
  std::shared_ptr<GWLPrivateSetMembershipClient> make(const std::string& kind, const std::string& input,
                                                      int64_t inputType, int32_t prefix) const {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The call is recorded before the input is checked, so calls() also lists attempts that
      // yield no client, such as "email:" or "email:unusable".
      calls_.push_back(kind + ":" + input);
    }
    // Null stands for an input that can't be used, which makes the measurement code move on to the
    // next input kind.
    if (input.empty() || input == "unusable") return nullptr;
    return std::make_shared<FakePSMClient>(input, inputType, prefix, host_);
  }

  std::set<Initializer> responds_;
  std::string host_;
  // Mutable so the const initialisers can record calls.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

}  // namespace odm_test
