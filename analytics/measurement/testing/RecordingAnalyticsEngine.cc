/*
 * Records each engine call it is handed as a line of text, keeps logged events while keeping is
 * on, and answers queries from a settable `Answers` value. One mutex guards all recorded state,
 * and every getter returns a copy taken under it, so a test can read while other threads are still
 * calling. Callbacks run after the lock is released, on the calling thread: the event observer and
 * the query completions. They may therefore call back into the recorder. `clear()` forgets events,
 * calls and attributes, but leaves the event count and the answers as they are.
 */
#include "analytics/measurement/testing/RecordingAnalyticsEngine.h"

#include "analytics/foundation/core/GWLError.h"

namespace measurement_testing {

// Replaces all answers at once. A query already running keeps the copy it took; later queries see
// the new values.
void RecordingAnalyticsEngine::setAnswers(const Answers& answers) {
  std::lock_guard lock(mutex_);
  answers_ = answers;
}

// `update` runs while the lock is held, so calling back into this recorder from it would lock the
// same std::mutex a second time.
void RecordingAnalyticsEngine::updateAnswers(const std::function<void(Answers&)>& update) {
  std::lock_guard lock(mutex_);
  update(answers_);
}

// Turning keeping off does not drop the events already kept.
void RecordingAnalyticsEngine::setKeepsEvents(bool keeps) {
  std::lock_guard lock(mutex_);
  keepsEvents_ = keeps;
}

// The observer is copied under the lock at each event and called outside it. A new observer
// therefore applies from the next event on.
void RecordingAnalyticsEngine::setEventObserver(std::function<void(const LoggedEvent&)> observer) {
  std::lock_guard lock(mutex_);
  eventObserver_ = std::move(observer);
}

std::vector<RecordingAnalyticsEngine::LoggedEvent> RecordingAnalyticsEngine::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Counts every event since construction, whether kept or not; `clear()` does not reset it.
size_t RecordingAnalyticsEngine::eventCount() const {
  std::lock_guard lock(mutex_);
  return eventCount_;
}

std::vector<std::string> RecordingAnalyticsEngine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::shared_ptr<GWLUserAttribute>> RecordingAnalyticsEngine::setAttributes() const {
  std::lock_guard lock(mutex_);
  return setAttributes_;
}

// `eventCount_` and `answers_` stay as they are, so a count taken after a clear still includes
// earlier events.
void RecordingAnalyticsEngine::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  calls_.clear();
  setAttributes_.clear();
}

// Only the push is locked. Callers build the text before calling, outside the lock.
void RecordingAnalyticsEngine::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns a copy, so a caller can hand the answers to a callback after the lock is gone.
RecordingAnalyticsEngine::Answers RecordingAnalyticsEngine::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

bool RecordingAnalyticsEngine::wasEnabledDuringInitialization() const { return answers().wasEnabledDuringInitialization; }

bool RecordingAnalyticsEngine::didInitializeComponents() const { return answers().didInitializeComponents; }

// For example, `setEnabled(false)` records "setEnabled 0".
void RecordingAnalyticsEngine::setEnabled(bool enabled) { record(std::string("setEnabled ") + (enabled ? "1" : "0")); }

// `call` arrives by value, so its origin and name are moved into the record rather than copied.
// Only whether an interceptor was passed is kept, not the interceptor itself.
void RecordingAnalyticsEngine::logEventWithOrigin(GWLEventCall call, bool enabled,
                                                  const GWLLogEventInterceptor& interceptor) {
  LoggedEvent event{std::move(call.origin),
                    call.isPublicEvent,
                    std::move(call.name),
                    call.parameters.takeMap(),
                    call.timestamp,
                    enabled,
                    call.ignoreEnabled,
                    call.ignoreInterceptor,
                    static_cast<bool>(interceptor),
                    call.addedScreenParameters.copied()};
  std::function<void(const LoggedEvent&)> observer;
  {
    // The count, the observer copy and the kept event are taken under one lock, so `eventCount()`
    // and `events()` never disagree about a finished call.
    std::lock_guard lock(mutex_);
    ++eventCount_;
    observer = eventObserver_;
    // A copy is kept, so the local `event` can still go to the observer afterwards.
    if (keepsEvents_) events_.push_back(event);
  }
  if (observer) observer(event);
}

void RecordingAnalyticsEngine::setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) {
  // A missing dictionary is recorded as "setDefaultEventParameters none". A present one is
  // recorded as the description of the platform::Object wrapping it.
  record("setDefaultEventParameters " + (parameters ? platform::Object(*parameters).description() : "none"));
}

void RecordingAnalyticsEngine::setUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) {
  // A null attribute is recorded as text only and never reaches `setAttributes_`.
  if (!attribute) {
    record("setUserAttribute none");
    return;
  }
  record("setUserAttribute " + attribute->name() + "=" + attribute->value().description() + " (" +
         attribute->origin() + ")");
  // The text and the attribute are pushed under separate locks. A reader between the two can see
  // the call without its attribute.
  std::lock_guard lock(mutex_);
  setAttributes_.push_back(attribute);
}

void RecordingAnalyticsEngine::removeUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) {
  record("removeUserAttribute " + (attribute ? attribute->name() : std::string("none")));
}

void RecordingAnalyticsEngine::userPropertiesIncludingInternal(
    bool includingInternal, std::function<void(const platform::Dictionary&)> callback) {
  record(std::string("userProperties ") + (includingInternal ? "1" : "0"));
  // The callback runs before this returns, with a copy of the set properties. `includingInternal`
  // only changes the recorded text.
  callback(answers().userProperties);
}

void RecordingAnalyticsEngine::maxUserPropertiesForOrigin(const std::string& origin,
                                                          std::function<void(int32_t)> callback) {
  record("maxUserProperties " + origin);
  // The callback gets the answer as set; it is 25 unless a test changed it, whatever the origin.
  callback(answers().maxUserProperties);
}

// A query without a call record: it only returns the set answer, which is none by default.
std::optional<bool> RecordingAnalyticsEngine::shouldDisableAdPersonalization() {
  return answers().shouldDisableAdPersonalization;
}

void RecordingAnalyticsEngine::setSessionTimeoutInterval(double seconds) {
  record("sessionTimeout " + platform::Object(seconds).description());
}

void RecordingAnalyticsEngine::sessionIDWithCompletion(SessionIDCompletion completion) {
  record("sessionID");
  auto sessionID = answers().sessionID;
  // With an ID set, the completion gets it and no error. With none, it gets 0 and an error with
  // the uninitialized code.
  if (sessionID) {
    completion(*sessionID, std::nullopt);
  } else {
    completion(0, gwl_errorWithCode(kGWLErrorCodeUninitialized, "Session ID not found"));
  }
}

GWLResetOutcome RecordingAnalyticsEngine::resetAnalyticsDataWithAppInstanceID(
    const std::optional<std::string>& appInstanceID, std::shared_ptr<const GWLConsentSnapshot>,
    GWLResetTicket) {
  // The consent and the ticket are ignored. Only the app instance ID, or "none", is recorded, and
  // the set outcome is returned.
  record("reset " + appInstanceID.value_or("none"));
  return answers().resetOutcome;
}

void RecordingAnalyticsEngine::setUserData(const platform::Dictionary& userData) {
  record("setUserData " + platform::Object(userData).description());
}

void RecordingAnalyticsEngine::filterPurchaseTransactions(
    const std::vector<platform::PaymentTransaction>& transactions,
    std::function<void(const std::vector<platform::PaymentTransaction>&)> callback) {
  // Records the count handed in, not the count kept. For example, three transactions of which one
  // is purchased record "filter 3" and pass one to the callback.
  record("filter " + std::to_string(transactions.size()));
  std::vector<platform::PaymentTransaction> purchased;
  for (const auto& transaction : transactions) {
    // Only purchased transactions pass, in their input order.
    if (transaction.transactionState == platform::PaymentTransactionState::Purchased) purchased.push_back(transaction);
  }
  callback(purchased);
}

void RecordingAnalyticsEngine::handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds,
                                                          const std::optional<std::string>& referrerURL) {
  // With no referrer this records "url <url> none @<timestamp>".
  record("url " + url + " " + referrerURL.value_or("none") + " @" + platform::Object(eventTimestampInSeconds).description());
}

}  // namespace measurement_testing
