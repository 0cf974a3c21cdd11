/*
 * Runs the on-device measurement queries for the analytics engine.
 * initiateODM1ProtocolWithUserData turns an email address, phone number or hashed identifier into
 * a PSM client, caches that client's hashed input in the persisted config, and passes a chain of
 * gates: consent, feature flag, first-open window, start and retry limits, and an existing value.
 * retrievePSMResponse posts the client's payload, and handlePSMResponse stores any matched value
 * as a database row, a user property and a realtime event, or schedules an alarm retry with
 * doubling delay. A session start and a once-a-day group-ID query reuse the cached input. The PSM
 * and group contexts are swapped under a mutex, and responses compare their captured context with
 * the current one so a replaced context cannot change the new one's state.
 */
#include "analytics/attribution/GWLMeasurementOnDeviceMeasurement.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "analytics/attribution/GWLClassRegistry.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMilliseconds.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/wire/GWLPBOnDeviceMeasurementValue.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/net/HTTPURLResponse.h"
#include "platform/net/HVUNetwork.h"

namespace {

using Initializer = GWLPrivateSetMembershipClientInitializer;
using ClientClass = GWLPrivateSetMembershipClientClass;

// Labels passed to GWLScheduler::checkOnBackgroundThreadWithMethodName, naming the method whose
// thread is checked.
constexpr const char* kSetUserDataMethod = "setUserDataOnWorkerQueue";
constexpr const char* kCheckDependencyMethod = "checkPSMDependencyOnWorkerQueue";
constexpr const char* kHandleValueMethod = "handlePSMValueOnWorkerQueue";
constexpr const char* kIncrementCountMethod = "incrementPSMCountOnWorkerQueue";
constexpr const char* kDeleteExpiredMethod = "maybeDeleteExpiredPSMValueOnWorkerQueue";
constexpr const char* kHandleGroupIDMethod = "handleODMGroupIDOnWorkerQueue";
// Column keys of the dictionaries returned by database->ODMValueWithName; FromRow,
// isExpiredODMValueWithName and the duplicate checks read them.
constexpr const char* kRowValueKey = "value";
constexpr const char* kRowSetTimestampKey = "set_timestamp";
// Bucket size used by nextMinute to round timestamps sent in request URLs.
constexpr int32_t kSecondsPerMinute = 60;

// Plain and hashed phone input types share one count query key and are refused by the group-ID
// run.
bool isPhoneInputType(int64_t inputType) {
  return inputType == kGWLPSMInputTypePhoneNumber || inputType == kGWLPSMInputTypeHashedPhoneNumber;
}

// The request-count user property of an input type.
const char* countPropertyName(int64_t inputType) {
  // Email address and any unlisted type fall to kGWLPSMCountProperty, the same property
  // checkPSMDependencyOnWorkerQueue and the expiry cleanup read.
  switch (inputType) {
    case kGWLPSMInputTypePhoneNumber:
      return kGWLPSMCountPhoneProperty;
    case kGWLPSMInputTypeHashedEmailAddress:
      return kGWLPSMCountHashedProperty;
    case kGWLPSMInputTypeHashedPhoneNumber:
      return kGWLPSMCountHashedPhoneProperty;
    default:
      return kGWLPSMCountProperty;
  }
}

// Only two query keys exist, so both phone types report under the phone key and every other type
// under the general key.
const char* countQueryKey(int64_t inputType) {
  return isPhoneInputType(inputType) ? kGWLPSMPhoneCountQueryKey : kGWLPSMCountQueryKey;
}

// The minute after `seconds` (truncated to whole seconds) as whole seconds.
int64_t nextMinute(int64_t seconds) { return seconds / kSecondsPerMinute * kSecondsPerMinute + kSecondsPerMinute; }

// Returns an empty vector both for a missing object and for an object that holds no bytes; callers
// treat empty as "no cached input".
std::vector<uint8_t> bytesOf(const std::optional<platform::Object>& object) {
  if (!object) return {};
  if (const platform::Bytes* bytes = object->bytesValue()) return *bytes;
  return {};
}

// Falls back to the default remote config when there is no engine or no remote config, and callers
// dereference the result directly.
std::shared_ptr<GWLRemoteConfig> configOf(const GWLOnDeviceMeasurementEngine& engine) {
  std::shared_ptr<GWLRemoteConfig> config = engine ? engine.settings()->remoteConfig() : nullptr;
  return config ? config : GWLRemoteConfig::defaultInstance();
}

}  // namespace

// Returns null unless both set_timestamp and value are present and non-null. The stored timestamp
// is in seconds and is converted to milliseconds; a non-string value is kept through its
// description() text.
std::shared_ptr<GWLPBOnDeviceMeasurementValue> GWLOnDeviceMeasurementValueFromRow(const platform::Dictionary& row) {
  auto setTimestamp = row.find(kRowSetTimestampKey);
  auto value = row.find(kRowValueKey);
  if (setTimestamp == row.end() || value == row.end() || setTimestamp->second.isNull() || value->second.isNull()) {
    return nullptr;
  }
  // A failed message allocation also yields null, so callers get null for any unusable row.
  auto message = GWLPBOnDeviceMeasurementValue::initWithMessageInfo();
  if (!message) return nullptr;
  message->setSetTimestamp(GWLMillisecondsFromSeconds(setTimestamp->second.doubleValueOrZero()));
  const std::string* text = value->second.stringValue();
  message->setValue(text ? *text : value->second.description());
  return message;
}

// Instances live in a shared_ptr because every network, alarm and scheduler callback captures
// weak_from_this(); without shared ownership those weak pointers are empty and every callback
// returns at once.
std::shared_ptr<GWLMeasurementOnDeviceMeasurement> GWLMeasurementOnDeviceMeasurement::create(
    Dependencies dependencies) {
  return std::shared_ptr<GWLMeasurementOnDeviceMeasurement>(
      new GWLMeasurementOnDeviceMeasurement(std::move(dependencies)));
}

// A missing clock is filled with the system clock here, so now() and the retry alarm can
// dereference it without checks.
GWLMeasurementOnDeviceMeasurement::GWLMeasurementOnDeviceMeasurement(Dependencies dependencies)
    : dependencies_([&] {
        Dependencies d = std::move(dependencies);
        if (!d.clock) d.clock = platform::Clock::system();
        return d;
      }()) {}

// The engine provider is called on each use; with no provider an empty engine is returned, which
// tests false and makes every engine-dependent step bail out.
GWLOnDeviceMeasurementEngine GWLMeasurementOnDeviceMeasurement::engine() const {
  return dependencies_.engine ? dependencies_.engine() : GWLOnDeviceMeasurementEngine();
}

// An injected monitor wins; otherwise logging goes to the library-wide monitor.
std::shared_ptr<GWLMonitor> GWLMeasurementOnDeviceMeasurement::monitor() const {
  return dependencies_.monitor ? dependencies_.monitor : GWLLibraryMonitor::monitor();
}

// Seconds, the unit the first-open window and expiry checks compare against.
double GWLMeasurementOnDeviceMeasurement::now() const { return dependencies_.clock->now(); }

template <class... Contexts>
void GWLMeasurementOnDeviceMeasurement::log(const GWLAttributionLogLine& line, const Contexts&... contexts) const {
  GWLLogAttributionLine(*monitor(), line, contexts...);
}

// Yields an empty string when there is no engine or the identity has no app ID; the client
// initializers receive it as is.
std::string GWLMeasurementOnDeviceMeasurement::appID(const GWLOnDeviceMeasurementEngine& engine) const {
  return engine ? engine.identity()->appID().value_or("") : std::string();
}

// Matches whole arguments only; a missing environment means the debug key is never appended.
bool GWLMeasurementOnDeviceMeasurement::launchArgumentsContain(const std::string& argument) const {
  auto environment = dependencies_.environment ? dependencies_.environment : platform::AppEnvironment::shared();
  if (!environment) return false;
  for (const std::string& each : environment->arguments()) {
    if (each == argument) return true;
  }
  return false;
}

// An injected predicate overrides the GWLAEU check, so the debug-key path can be driven directly.
bool GWLMeasurementOnDeviceMeasurement::isAppStoreInstallation() const {
  return dependencies_.isAppStoreInstallation ? dependencies_.isAppStoreInstallation() : GWLAEU::isFAS();
}

// ---------------------------------------------------------------------------
// State

GWLMeasurementOnDeviceMeasurement::~GWLMeasurementOnDeviceMeasurement() {
  // Cancels the current context's armed retry so its timer does not outlive the object.
  if (auto context = ODM1Context(); context && context->PSMRetryAlarm) context->PSMRetryAlarm->cancel();
}

// Getters and setters only guard the pointer swap; callers keep their own reference after the lock
// is released, while the context's fields are changed without the lock by the worker-queue
// methods.
std::shared_ptr<GWLPSMContext> GWLMeasurementOnDeviceMeasurement::ODM1Context() const {
  platform::MutexLock lock(mutex_);
  return ODM1Context_;
}

void GWLMeasurementOnDeviceMeasurement::setODM1Context(std::shared_ptr<GWLPSMContext> context) {
  platform::MutexLock lock(mutex_);
  ODM1Context_ = std::move(context);
}

std::shared_ptr<GWLGroupContext> GWLMeasurementOnDeviceMeasurement::ODM1GroupContext() const {
  platform::MutexLock lock(mutex_);
  return ODM1GroupContext_;
}

void GWLMeasurementOnDeviceMeasurement::setODM1GroupContext(std::shared_ptr<GWLGroupContext> context) {
  platform::MutexLock lock(mutex_);
  ODM1GroupContext_ = std::move(context);
}

// Fresh contexts make in-flight responses see context != ODM1Context(), so they neither bump
// counts nor schedule retries on the new state.
void GWLMeasurementOnDeviceMeasurement::resetContexts() {
  // The old context's armed retry would otherwise still send its request.
  if (auto old = ODM1Context(); old && old->PSMRetryAlarm) old->PSMRetryAlarm->cancel();
  // The new context starts with zero start and retry counts, so the limits in
  // shouldRetrievePSMResponse begin again.
  setODM1Context(std::make_shared<GWLPSMContext>());
  setODM1GroupContext(std::make_shared<GWLGroupContext>());
}

// Reads false when no context exists yet.
bool GWLMeasurementOnDeviceMeasurement::isPSMRequestPostponed() {
  auto context = ODM1Context();
  return context && context->isPSMRequestPostponed;
}

void GWLMeasurementOnDeviceMeasurement::setIsPSMRequestPostponed(bool postponed) {
  if (auto context = ODM1Context()) context->isPSMRequestPostponed = postponed;
}

// Re-sends the current context's request, for example one postponed because an upload was in
// progress; it does nothing without a context.
void GWLMeasurementOnDeviceMeasurement::retrievePSMResponse() {
  if (auto context = ODM1Context()) retrievePSMResponse(context);
}

// ---------------------------------------------------------------------------
// Client classes and gates

std::shared_ptr<const GWLPrivateSetMembershipClientClass> GWLMeasurementOnDeviceMeasurement::PSMClientClass() {
  // Prefers the primary client class and tries the fallback name only when the primary is not
  // registered.
  if (auto found = GWLClassRegistry<ClientClass>::classNamed(kGWLPSMClientClassName)) return found;
  return GWLClassRegistry<ClientClass>::classNamed(kGWLPSMClientFallbackClassName);
}

// The lambda runs again only after the class registry changes; between changes the cached answer
// is returned.
bool GWLMeasurementOnDeviceMeasurement::isGWLPrivateSetMembershipClientLinked() {
  // Read with every event's metadata: kept until the class registry changes.
  return psmClientLinked_.value([] { return GWLClassRegistry<ClientClass>::classExists(kGWLPSMClientClassName); });
}

// A linked client class gets a fresh context. Without one, the not-linked line is logged only when
// request-count properties show that queries ran before.
void GWLMeasurementOnDeviceMeasurement::checkPSMDependencyOnWorkerQueue() {
  GWLScheduler::checkOnBackgroundThreadWithMethodName(kCheckDependencyMethod);
  if (PSMClientClass()) {
    setODM1Context(std::make_shared<GWLPSMContext>());
    log(kGWLPSMReadyLine);
    return;
  }
  auto engine = this->engine();
  auto database = engine ? engine.storage()->database() : nullptr;
  if (!database) return;
  if (database->userAttributeWithName(kGWLPSMCountProperty) ||
      database->userAttributeWithName(kGWLPSMCountPhoneProperty)) {
    log(kGWLPSMNotLinkedLine);
  }
}

// A personal-data refusal wins over the remote feature flag.
bool GWLMeasurementOnDeviceMeasurement::shouldAllowODMFeature() {
  if (personalDataRequestRefusal()) return false;
  return configOf(engine())->adsOnDeviceConversionFeatureEnabled();
}

// Checks ad storage, then ad user data, then collection, and returns the first refusal's log line;
// with no engine there is nothing to refuse, so null is returned.
const GWLAttributionLogLine* GWLMeasurementOnDeviceMeasurement::personalDataRequestRefusal() {
  auto engine = this->engine();
  if (!engine) return nullptr;
  if (engine.consent()->isAdStorageDenied()) return &kGWLPSMAdStorageDeniedLine;
  if (engine.consent()->isAdUserDataDenied()) return &kGWLPSMAdUserDataDeniedLine;
  if (!engine.storage()->isEnabled()) return &kGWLPSMCollectionDisabledLine;
  return nullptr;
}

// Leaves the start and retry counts and isPSMRequestInProgress untouched; handlePSMResponse clears
// the in-progress flag itself on its refusal path.
void GWLMeasurementOnDeviceMeasurement::stopPSMQuery(GWLPSMContext& context) {
  if (context.PSMRetryAlarm) context.PSMRetryAlarm->cancel();
  context.isPSMRequestPostponed = false;
  context.PSMClient = nullptr;
  log(kGWLPSMStoppedLine);
}

// Only schedules the work; the refusal check runs later on the worker queue under its own block
// ID, and does nothing if this object is gone.
void GWLMeasurementOnDeviceMeasurement::consentOrCollectionDidChange() {
  auto engine = this->engine();
  auto scheduler = engine ? engine.storage()->scheduler() : nullptr;
  if (!scheduler) return;
  std::weak_ptr<GWLMeasurementOnDeviceMeasurement> weakSelf = weak_from_this();
  std::weak_ptr<GWLScheduler> weakScheduler = scheduler;
  scheduler->scheduleOnWorkerQueueBlockID(kGWLPSMStopRefusedQueryBlockID, [weakSelf, weakScheduler] {
    auto self = weakSelf.lock();
    if (!self) return;
    GWLAssertOnWorkerQueue(weakScheduler.lock().get(), kGWLPSMStopRefusedQueryBlockID);
    self->stopRefusedQueryOnWorkerQueue();
  });
}

// Stops only a query that still has something pending: an armed retry, a postponed send or a held
// client. A finished query is left alone so the stopped line is not logged needlessly.
void GWLMeasurementOnDeviceMeasurement::stopRefusedQueryOnWorkerQueue() {
  auto context = ODM1Context();
  if (!context || !personalDataRequestRefusal()) return;
  const bool retryArmed = context->PSMRetryAlarm && context->PSMRetryAlarm->hasActiveTimer();
  if (retryArmed || context->isPSMRequestPostponed || context->PSMClient) stopPSMQuery(*context);
}

// The database row is checked first; the user property also counts as an existing value.
bool GWLMeasurementOnDeviceMeasurement::ODM1ValueExists() {
  auto engine = this->engine();
  auto database = engine ? engine.storage()->database() : nullptr;
  if (!database) return false;
  if (database->ODMValueWithName(kGWLODM1ValueRowName)) return true;
  return database->userAttributeWithName(kGWLPSMValueProperty) != nullptr;
}

// Gates run in a fixed order and each refusal logs its own line, so the log shows the first
// reason. The first-open time comes from the persisted millisecond timestamp, and from the
// engine's init timestamp when that is zero. fabs makes a clock behind first open count against
// the window as well. The counts compare with >=: a PSMStartCount of 2 against maxPSMStartCount 2
// refuses.
bool GWLMeasurementOnDeviceMeasurement::shouldRetrievePSMResponse() {
  auto engine = this->engine();
  auto config = configOf(engine);
  if (!PSMClientClass()) {
    log(kGWLPSMNoClientClassLine);
    return false;
  }
  if (const GWLAttributionLogLine* refusal = personalDataRequestRefusal()) {
    log(*refusal);
    return false;
  }
  if (!config->adsOnDeviceConversionFeatureEnabled()) {
    log(kGWLPSMFeatureDisabledLine);
    return false;
  }
  auto persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  const int64_t firstOpenMillis = persisted ? persisted->firstOpenTimestampMilliseconds() : 0;
  const double firstOpen =
      firstOpenMillis != 0 ? static_cast<double>(firstOpenMillis) / 1000 : (engine ? engine.settings()->initTimestamp() : 0);
  const int32_t window = config->maxSignInDelayInDays() * kGWLSecondsPerDay;
  if (std::fabs(now() - firstOpen) > window) {
    log(kGWLPSMOutsideFirstOpenWindowLine);
    return false;
  }
  auto context = ODM1Context();
  if (context && context->isPSMRequestInProgress) {
    log(kGWLPSMInProgressLine);
    return false;
  }
  // A missing context counts as zero starts, as it does for retries below.
  if ((context ? context->PSMStartCount : 0) >= config->maxPSMStartCount()) {
    log(kGWLPSMStartLimitLine);
    return false;
  }
  if (ODM1ValueExists()) {
    log(kGWLPSMExistingMatchLine);
    return false;
  }
  if ((context ? context->PSMRetryCount : 0) >= config->maxPSMRetryCount()) {
    log(kGWLPSMRetryLimitGateLine);
    return false;
  }
  return true;
}

// An empty email address is refused before the general gates and logged with its own line.
bool GWLMeasurementOnDeviceMeasurement::shouldRetrievePSMResponseWithEmailAddress(const std::string& emailAddress) {
  if (emailAddress.empty()) {
    log(kGWLPSMEmptyEmailLine);
    return false;
  }
  return shouldRetrievePSMResponse();
}

// A phone number needs a class that has the phone initializer. With no class at all this check is
// skipped and the general gate logs the missing class.
bool GWLMeasurementOnDeviceMeasurement::shouldRetrievePSMResponseWithPhoneNumber(const std::string& phoneNumber) {
  if (phoneNumber.empty()) {
    log(kGWLPSMEmptyPhoneLine);
    return false;
  }
  auto clientClass = PSMClientClass();
  if (clientClass && !clientClass->respondsToInitializer(Initializer::kPhoneNumber)) {
    log(kGWLPSMPhoneUnsupportedLine);
    return false;
  }
  return shouldRetrievePSMResponse();
}

// A hashed identifier passes when the class supports either hashed initializer, since the caller
// may pass hashed email or hashed phone bytes.
bool GWLMeasurementOnDeviceMeasurement::shouldRetrievePSMResponseWithHashedIdentifier(
    std::span<const uint8_t> hashedIdentifier) {
  if (hashedIdentifier.empty()) {
    log(kGWLPSMEmptyHashedIdentifierLine);
    return false;
  }
  auto clientClass = PSMClientClass();
  if (clientClass && !clientClass->respondsToInitializer(Initializer::kHashedEmailAddress) &&
      !clientClass->respondsToInitializer(Initializer::kHashedPhoneNumber)) {
    log(kGWLPSMHashedUnsupportedLine);
    return false;
  }
  return shouldRetrievePSMResponse();
}

// ---------------------------------------------------------------------------
// Clients and the input cache

std::shared_ptr<GWLPrivateSetMembershipClient> GWLMeasurementOnDeviceMeasurement::PSMClientWithEmailAddress(
    const std::string& emailAddress) {
  // Uses the initializer that takes the configured prefix bit length when the class has it, and
  // the two-argument form otherwise.
  auto clientClass = PSMClientClass();
  if (!clientClass) return nullptr;
  auto engine = this->engine();
  if (clientClass->respondsToInitializer(Initializer::kEmailAddressPrefixBitLength)) {
    return clientClass->initWithEmailAddress(emailAddress, appID(engine), configOf(engine)->hashPrefixBitLengthEmail());
  }
  return clientClass->initWithEmailAddress(emailAddress, appID(engine));
}

std::shared_ptr<GWLPrivateSetMembershipClient> GWLMeasurementOnDeviceMeasurement::PSMClientWithPhoneNumber(
    const std::string& phoneNumber) {
  auto clientClass = PSMClientClass();
  if (!clientClass) return nullptr;
  auto engine = this->engine();
  if (clientClass->respondsToInitializer(Initializer::kPhoneNumberPrefixBitLength)) {
    return clientClass->initWithPhoneNumber(phoneNumber, appID(engine), configOf(engine)->hashPrefixBitLengthPhone());
  }
  return clientClass->initWithPhoneNumber(phoneNumber, appID(engine));
}

std::shared_ptr<GWLPrivateSetMembershipClient> GWLMeasurementOnDeviceMeasurement::PSMClientWithHashedEmailAddress(
    std::span<const uint8_t> hashed) {
  auto clientClass = PSMClientClass();
  // Returns null when the class lacks the hashed-email initializer;
  // shouldRetrievePSMResponseWithHashedIdentifier may still pass, leaving no client to send.
  if (!clientClass || !clientClass->respondsToInitializer(Initializer::kHashedEmailAddress)) return nullptr;
  auto engine = this->engine();
  return clientClass->initWithHashedEmailAddress(hashed, appID(engine), configOf(engine)->hashPrefixBitLengthEmail());
}

std::shared_ptr<GWLPrivateSetMembershipClient> GWLMeasurementOnDeviceMeasurement::PSMClientWithHashedPhoneNumber(
    std::span<const uint8_t> hashed) {
  auto clientClass = PSMClientClass();
  if (!clientClass || !clientClass->respondsToInitializer(Initializer::kHashedPhoneNumber)) return nullptr;
  auto engine = this->engine();
  return clientClass->initWithHashedPhoneNumber(hashed, appID(engine), configOf(engine)->hashPrefixBitLengthPhone());
}

// Rebuilds a client from the hashed input and type cached by cachePSMInputsFromClient. Email types
// use the session-start email prefix length, phone types the phone one, and any other type keeps
// 0.
std::shared_ptr<GWLPrivateSetMembershipClient> GWLMeasurementOnDeviceMeasurement::PSMClientWithCachedInputs() {
  auto clientClass = PSMClientClass();
  if (!clientClass || !clientClass->respondsToInitializer(Initializer::kHashedInput)) return nullptr;
  auto engine = this->engine();
  auto persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  if (!persisted) return nullptr;
  auto config = configOf(engine);
  const int64_t inputType = persisted->PSMInputType();
  int32_t prefixBitLength = 0;
  if (inputType == kGWLPSMInputTypeEmailAddress || inputType == kGWLPSMInputTypeHashedEmailAddress) {
    prefixBitLength = config->PSMSessionStartHashPrefixBitLengthEmail();
  } else if (isPhoneInputType(inputType)) {
    prefixBitLength = config->PSMSessionStartHashPrefixBitLengthPhone();
  }
  const std::vector<uint8_t> hashedInput = bytesOf(persisted->PSMHashedInputData());
  return clientClass->initWithHashedInput(hashedInput, inputType, appID(engine), prefixBitLength);
}

// Clearing the stored day along with the new input lets the group-ID run ask again on the same day
// for the new identifier.
void GWLMeasurementOnDeviceMeasurement::cachePSMInputsFromClient(
    const std::shared_ptr<GWLPrivateSetMembershipClient>& client) {
  if (!client) return;
  auto engine = this->engine();
  auto persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  if (!persisted) return;
  persisted->setPSMHashedInputData(platform::Object(platform::Bytes(client->hashedInput())));
  persisted->setPSMInputType(client->inputType());
  persisted->setPSMCurrentDay(platform::Object());
}

// Input type 0 together with empty data is what the session-start and group-ID runs treat as "no
// cached input".
void GWLMeasurementOnDeviceMeasurement::clearCachedPSMInputs() {
  auto engine = this->engine();
  auto persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  if (!persisted) return;
  persisted->setPSMHashedInputData(platform::Object());
  persisted->setPSMInputType(0);
  persisted->setPSMCurrentDay(platform::Object());
}

// ---------------------------------------------------------------------------
// The runs

void GWLMeasurementOnDeviceMeasurement::initiateODM1ProtocolWithUserData(const platform::Dictionary& userData) {
  // Must run off the main thread; the checks below read the database and persisted config
  // synchronously.
  GWLScheduler::checkOnBackgroundThreadWithMethodName(kSetUserDataMethod);
  auto context = ODM1Context();
  // Only a client whose gate passed in this call counts: a client still in
  // the context from an earlier query (in flight, waiting for a retry, or
  // abandoned) is never sent again for data the gate refused.
  std::shared_ptr<GWLPrivateSetMembershipClient> accepted;
  // Tracks the client accepted in this call, not the context's client, so earlier branches decide
  // whether later keys are tried.
  auto hasClient = [&] { return accepted != nullptr; };
  // Without a context the client is not accepted, hasClient stays false and the run ends before
  // the context is dereferenced.
  auto setClient = [&](std::shared_ptr<GWLPrivateSetMembershipClient> client) {
    if (!context) return;
    context->PSMClient = client;
    accepted = std::move(client);
  };
  // Returns nullopt only for a missing key; a non-string value becomes an empty string, which
  // clears the cache and is refused as empty.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto found = userData.find(key);
    if (found == userData.end()) return std::nullopt;
    const std::string* value = found->second.stringValue();
    return value ? *value : std::string();
  };
  // Same rule for byte values: a present but non-bytes value reads as empty.
  auto bytes = [&](const char* key) -> std::optional<std::vector<uint8_t>> {
    auto found = userData.find(key);
    if (found == userData.end()) return std::nullopt;
    const platform::Bytes* value = found->second.bytesValue();
    return value ? *value : std::vector<uint8_t>();
  };
  // Runs before the gate, so the cache follows the latest input even when the query is refused;
  // session start and group ID then use that input.
  auto cacheOrClear = [&](const std::shared_ptr<GWLPrivateSetMembershipClient>& client, bool emptyInput) {
    if (emptyInput) {
      clearCachedPSMInputs();
    } else {
      cachePSMInputsFromClient(client);
    }
  };

  // Keys are tried in order email, phone, hashed email, hashed phone, and the first accepted
  // client stops the rest. A refused email can still be followed by a phone number, whose client
  // then overwrites the cached input.
  if (auto email = text(kGWLUserDataEmailAddressKey)) {
    auto client = PSMClientWithEmailAddress(*email);
    cacheOrClear(client, email->empty());
    if (shouldRetrievePSMResponseWithEmailAddress(*email)) {
      setClient(client);
    } else if (ODM1ValueExists()) {
      initiateODMGroupIDProtocol();
    }
  }
  if (!hasClient()) {
    if (auto phone = text(kGWLUserDataPhoneNumberKey)) {
      auto client = PSMClientWithPhoneNumber(*phone);
      cacheOrClear(client, phone->empty());
      if (shouldRetrievePSMResponseWithPhoneNumber(*phone)) setClient(client);
    }
  }
  if (!hasClient()) {
    if (auto hashed = bytes(kGWLUserDataHashedEmailAddressKey)) {
      auto client = PSMClientWithHashedEmailAddress(*hashed);
      cacheOrClear(client, hashed->empty());
      if (shouldRetrievePSMResponseWithHashedIdentifier(*hashed)) {
        setClient(client);
      } else if (ODM1ValueExists()) {
        initiateODMGroupIDProtocol();
      }
    }
  }
  if (!hasClient()) {
    if (auto hashed = bytes(kGWLUserDataHashedPhoneNumberKey)) {
      auto client = PSMClientWithHashedPhoneNumber(*hashed);
      cacheOrClear(client, hashed->empty());
      if (shouldRetrievePSMResponseWithHashedIdentifier(*hashed)) setClient(client);
    }
  }
  // A new query starts its retries from zero and uses one of its starts. A zero session timestamp
  // marks the answer as an ordinary value rather than a session value.
  if (!hasClient()) return;
  log(kGWLPSMInitiatedLine);
  context->PSMRetryCount = 0;
  context->PSMStartCount += 1;
  context->sessionStartTimestamp = 0;
  retrievePSMResponse(context);
}

// A session start skips the first-open, start-count and existing-value gates and checks only
// consent, the feature flag and the client class. It needs cached input from an earlier user-data
// run.
void GWLMeasurementOnDeviceMeasurement::initiateODMSessionStartProtocolWithTimestamp(double timestamp) {
  if (!shouldAllowODMFeature()) return;
  auto clientClass = PSMClientClass();
  if (!clientClass || !clientClass->respondsToInitializer(Initializer::kHashedInput)) {
    log(kGWLPSMSessionUnsupportedLine);
    return;
  }
  auto engine = this->engine();
  auto persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  if (!persisted || bytesOf(persisted->PSMHashedInputData()).empty() || persisted->PSMInputType() == 0) {
    log(kGWLPSMSessionNoCachedInputLine);
    return;
  }
  // A session start may be the first run, so it creates and stores the context itself.
  auto context = ODM1Context();
  if (!context) {
    context = std::make_shared<GWLPSMContext>();
    setODM1Context(context);
  }
  // Replaces any client the context held; handlePSMResponse compares clients so an older request's
  // answer does not drop this one.
  context->PSMClient = PSMClientWithCachedInputs();
  if (!context->PSMClient) return;
  log(kGWLPSMSessionInitiatedLine);
  context->PSMRetryCount = 0;
  context->PSMStartCount += 1;
  // A positive timestamp marks the answer as a session value; zero or less makes the run look like
  // an ordinary one to PSMRequestURL and handlePSMResponse.
  context->sessionStartTimestamp = timestamp;
  retrievePSMResponse(context);
}

// ---------------------------------------------------------------------------
// The request

std::optional<std::string> GWLMeasurementOnDeviceMeasurement::PSMRequestURL(const GWLPSMContext& context) {
  if (!context.PSMClient) return std::nullopt;
  const GWLPrivateSetMembershipClient& client = *context.PSMClient;
  std::optional<std::string> base = client.PSMRequestURLWithRetryCount(context.PSMRetryCount);
  if (!base || base->empty()) return std::nullopt;
  std::string url = *base;
  auto append = [&](const std::string& key, const std::string& value) {
    if (!key.empty() && !value.empty()) url += "&" + key + "=" + value;
  };

  auto engine = this->engine();
  const int64_t inputType = client.inputType();
  append(countQueryKey(inputType), std::to_string(int64UserProperty(countPropertyName(inputType))));

  auto persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  // The first-open minute is sent only for ordinary queries, and only when a persisted first-open
  // time exists. If the converted seconds are 125, nextMinute gives 125 / 60 * 60 + 60 = 180.
  const double firstOpen =
      persisted ? static_cast<double>(persisted->firstOpenTimestampMilliseconds()) / 1000 : 0;
  if (firstOpen > 0 && !(context.sessionStartTimestamp > 0)) {
    append(kGWLPSMFirstOpenQueryKey, std::to_string(nextMinute(GWLInt64FromDouble(firstOpen))));
  }

  auto monitor = this->monitor();
  // The debug key needs debug or verbose logging, an install that is not from the app store, and
  // the debug launch argument; all three must hold.
  if ((monitor->isDebugModeEnabled() || monitor->isVerboseLoggingEnabled()) && !isAppStoreInstallation() &&
      launchArgumentsContain(kGWLPSMDebugLaunchArgument)) {
    if (std::optional<std::string> key = client.debugKey()) append(kGWLPSMDebugKeyQueryKey, *key);
  }

  // Session queries send the minute after the stored session ID property, which is 60 when that
  // property is missing.
  if (context.sessionStartTimestamp > 0) {
    append(kGWLPSMSessionStartQueryKey, std::to_string(nextMinute(int64UserProperty(kGWLSessionIDProperty))));
  }
  return url;
}

// Each send checks consent again, so a retry or postponed send stops the query once consent is
// withdrawn.
void GWLMeasurementOnDeviceMeasurement::retrievePSMResponse(const std::shared_ptr<GWLPSMContext>& context) {
  if (!context) return;
  // Every send, a retry and a postponed one included, passes the person's choice again.
  if (personalDataRequestRefusal()) {
    stopPSMQuery(*context);
    return;
  }
  auto client = context->PSMClient;
  // An empty payload counts as invalid, the same as a missing client; the query stays as it is and
  // nothing is retried.
  std::optional<std::vector<uint8_t>> payload = client ? client->payloadWithPSMRequest() : std::nullopt;
  if (!payload || payload->empty()) {
    log(kGWLPSMInvalidPayloadLine);
    return;
  }
  std::optional<std::string> url = PSMRequestURL(*context);
  if (!url) {
    log(kGWLPSMInvalidURLLine);
    return;
  }
  // The network object is made lazily and kept on the context, so a later send can see an upload
  // still in progress and postpone.
  if (!context->network) context->network = std::make_shared<platform::HVUNetwork>();
  if (context->network->hasUploadInProgress()) {
    log(kGWLPSMPostponedLine);
    context->isPSMRequestPostponed = true;
    return;
  }
  auto engine = this->engine();
  auto scheduler = engine ? engine.storage()->scheduler() : nullptr;
  if (!scheduler) return;
  // Taken from the client that built this request, so the matching count is incremented even if a
  // session start replaces the context's client meanwhile. A non-empty payload means the client is
  // present here.
  const std::string countName = countPropertyName(client->inputType());
  // A pending retry would otherwise send a second request for the same query.
  if (context->PSMRetryAlarm) context->PSMRetryAlarm->cancel();
  context->isPSMRequestPostponed = false;
  context->isPSMRequestInProgress = true;
  engine.uploads()->setIsNetworkRequestPending(true);
  // Captured now because a session start can change sessionStartTimestamp before the answer
  // arrives.
  const bool isSessionValue = context->sessionStartTimestamp > 0;
  if (auto engineNetwork = engine.uploads()->network()) engineNetwork->setTimeoutInterval(configOf(engine)->networkTimeout());

  // The completion holds the client that built this request: only it can read the answer.
  std::weak_ptr<GWLMeasurementOnDeviceMeasurement> weakSelf = weak_from_this();
  GWLOnDeviceMeasurementEngine::Weak weakEngine = engine;
  // The context and client are captured strongly so the answer is handled for the context that
  // sent it; self and engine are weak, and the answer is dropped if either is gone.
  context->network->postURL(
      *url, *payload, scheduler->workerQueue(), engine.uploads()->shouldUseBackgroundSession(),
      [weakSelf, weakEngine, context, client, countName, isSessionValue](
          std::shared_ptr<const platform::HTTPURLResponse> response, std::vector<uint8_t> data,
          std::optional<platform::Error> error) {
        auto self = weakSelf.lock();
        auto engine = weakEngine.lock();
        if (!self || !engine) return;
        // Delivered on the worker queue.
        GWLAssertOnWorkerQueue(engine.storage()->scheduler().get(), "retrievePSMResponse");
        // A missing response gives status 0, which handlePSMResponse treats as a failure.
        self->handlePSMResponse(context, client, countName, isSessionValue, response ? response->statusCode : 0, data,
                                error);
      });
}

// Clears the engine's pending flag before anything else, so every early return below still lets
// uploads reschedule.
void GWLMeasurementOnDeviceMeasurement::handlePSMResponse(const std::shared_ptr<GWLPSMContext>& context,
                                                          const std::shared_ptr<GWLPrivateSetMembershipClient>& client,
                                                          const std::string& countName, bool isSessionValue,
                                                          int status, const std::vector<uint8_t>& data,
                                                          const std::optional<platform::Error>& error) {
  auto engine = this->engine();
  if (!engine) return;
  engine.uploads()->setIsNetworkRequestPending(false);
  // Counts every answered request, failures included, but only for the current context; a wiped
  // context's request leaves the new counts alone.
  if (context == ODM1Context()) incrementPSMCountOnWorkerQueueWithName(countName);
  if (personalDataRequestRefusal()) {
    // Refused while the request was out: nothing is kept and nothing retried.
    context->isPSMRequestInProgress = false;
    stopPSMQuery(*context);
    engine.uploads()->updateSchedule();
    return;
  }
  // OK, Not Modified and No Content count as success; any error object makes the request a failure
  // whatever the status.
  const bool succeeded = !error && (status == platform::kHVUNetworkHTTPStatusOK ||
                                    status == platform::kHVUNetworkHTTPStatusCodeNotModified ||
                                    status == platform::kHVUNetworkHTTPStatusNoContent);
  if (!succeeded) {
    log(kGWLPSMRequestFailedLine, static_cast<int64_t>(status), error ? GWLLogContext(*error) : GWLLogContext());
    // The request that failed is this context's: a context made since (a
    // wipe-out) keeps its own state, and the wiped data is not asked for again.
    context->isPSMRequestInProgress = false;
    // With maxPSMRetryCount 3, the third failure raises the count to 3 in maybeSchedulePSMRetry,
    // which logs the limit, and the check below then drops the client.
    if (context == ODM1Context()) maybeSchedulePSMRetry(context);
    // A query that ran out of retries is abandoned: its client is dropped
    // (unless a session start has set its own since).
    if (context->PSMRetryCount >= configOf(engine)->maxPSMRetryCount() && context->PSMClient == client) {
      context->PSMClient = nullptr;
    }
    engine.uploads()->updateSchedule();
    return;
  }
  // An empty parsed value is treated as no match, the same as no value.
  std::optional<std::string> value = client ? client->parsedPSMValueFromResponse(data) : std::nullopt;
  if (value && !value->empty()) {
    log(kGWLPSMMatchLine);
    handlePSMValueOnWorkerQueue(*value, isSessionValue);
  } else {
    log(kGWLPSMNoMatchLine);
  }
  context->isPSMRequestInProgress = false;
  // A client set since the request was sent (a session start) keeps its own request.
  if (context->PSMClient == client) context->PSMClient = nullptr;
  engine.uploads()->updateSchedule();
  // The group-ID run follows every answered request while its flag is on, whether or not it
  // matched.
  if (configOf(engine)->PSMGroupIDEnabled()) initiateODMGroupIDProtocol();
}

// The count rises before the limit check, so with a limit of 3 only the first two failures
// schedule retries: 0→1 after one interval, 1→2 after two intervals, and 2→3 stops.
void GWLMeasurementOnDeviceMeasurement::maybeSchedulePSMRetry(const std::shared_ptr<GWLPSMContext>& context) {
  if (!context) return;
  auto engine = this->engine();
  auto config = configOf(engine);
  const double interval = config->PSMRetryInterval();
  const int32_t k = context->PSMRetryCount;
  context->PSMRetryCount += 1;
  if (context->PSMRetryCount >= config->maxPSMRetryCount()) {
    log(kGWLPSMRetryLimitLine);
    return;
  }
  auto scheduler = engine ? engine.storage()->scheduler() : nullptr;
  if (!scheduler) return;
  // The alarm is created once per context on the worker queue with the injected clock, then
  // reused; retrievePSMResponse cancels it before each send.
  if (!context->PSMRetryAlarm) {
    context->PSMRetryAlarm =
        GWLAlarm::create(scheduler->workerQueue(), kGWLPSMRetryAlarmName, dependencies_.clock, monitor());
  }
  // k stays below the retry limit (at most 10), so the shift is defined.
  const int32_t power = static_cast<int32_t>(1u << (static_cast<uint32_t>(k) & 31u));
  std::weak_ptr<GWLMeasurementOnDeviceMeasurement> weakSelf = weak_from_this();
  GWLOnDeviceMeasurementEngine::Weak weakEngine = engine;
  std::weak_ptr<GWLPSMContext> weakContext = context;
  // Delay is interval × 2^k with k taken before the increment: for an interval of 30, 30 then 60.
  // The context is held weakly, so a replaced context that nothing else holds ends the retry.
  context->PSMRetryAlarm->runAfterDelay(interval * power, [weakSelf, weakEngine, weakContext] {
    auto self = weakSelf.lock();
    auto context = weakContext.lock();
    auto engine = weakEngine.lock();
    if (!self || !context || !engine) return;
    // The alarm runs on the worker queue.
    GWLAssertOnWorkerQueue(engine.storage()->scheduler().get(), kGWLPSMRetryAlarmName);
    self->retrievePSMResponse(context);
  });
}

// ---------------------------------------------------------------------------
// Values and counts

int64_t GWLMeasurementOnDeviceMeasurement::int64UserProperty(const std::string& name) {
  // Reads the property as int64; a missing database or property reads as 0.
  auto engine = this->engine();
  auto database = engine ? engine.storage()->database() : nullptr;
  auto attribute = database ? database->userAttributeWithName(name) : nullptr;
  return attribute ? attribute->value().int64Value() : 0;
}

// Attributes carry the PSM origin and the current time, which the expiry check later reads as
// lastSetTimestamp; a failed attribute is skipped silently.
void GWLMeasurementOnDeviceMeasurement::setUserProperty(const std::string& name, const GWLValue& value) {
  auto engine = this->engine();
  if (!engine) return;
  if (auto attribute = GWLUserAttribute::initWithOrigin(kGWLPSMOrigin, name, value, now())) {
    engine.writes()->setUserAttributeOnWorkerQueue(attribute);
  }
}

// Read-modify-write of one property: a stored 4 becomes 5, and a missing one becomes 1.
void GWLMeasurementOnDeviceMeasurement::incrementPSMCountOnWorkerQueueWithName(const std::string& name) {
  GWLScheduler::checkOnBackgroundThreadWithMethodName(kIncrementCountMethod);
  setUserProperty(name, GWLValue::initWithInt64(int64UserProperty(name) + 1));
}

// A session value only goes to its own row and is skipped when the stored string already matches.
// An ordinary value writes the row, the user property and a realtime match event, and a failed row
// write is logged without stopping the property or event.
void GWLMeasurementOnDeviceMeasurement::handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue) {
  GWLScheduler::checkOnBackgroundThreadWithMethodName(kHandleValueMethod);
  if (value.empty()) return;
  auto engine = this->engine();
  auto database = engine ? engine.storage()->database() : nullptr;
  if (!database) return;
  if (isSessionValue) {
    if (auto row = database->ODMValueWithName(kGWLODM1SessionValueRowName)) {
      const platform::Object* stored = row->count(kRowValueKey) ? &row->at(kRowValueKey) : nullptr;
      if (stored && stored->stringValue() && *stored->stringValue() == value) return;
    }
    platform::Error error;
    if (!database->updateODMValue(value, kGWLODM1SessionValueRowName, now(), &error)) {
      log(kGWLPSMSessionValueFailedLine, error);
    }
    return;
  }
  platform::Error error;
  if (!database->updateODMValue(value, kGWLODM1ValueRowName, now(), &error)) log(kGWLPSMValueFailedLine, error);
  if (auto text = GWLValue::initWithString(value)) setUserProperty(kGWLPSMValueProperty, *text);
  GWLRawParameters parameters;
  parameters.emplace(kGWLPSMMatchSourceParameter, platform::Object(kGWLPSMMatchSource));
  // The event gets the first-open consented parameters added and is capped by the remote value
  // limits; a null event is dropped.
  auto event = GWLEvent::initWithOrigin(kGWLPSMOrigin, false, kGWLPSMMatchEventName, now(), 0,
                                        engine.writes()->paramsWithAddedFirstOpenConsentedEventParams(parameters),
                                        configOf(engine)->valueLimits());
  if (!event) return;
  event->setRealtime(true);
  engine.writes()->writeEventOnWorkerQueue(event);
}

// Only rows with a set_timestamp can expire; a present non-numeric timestamp reads as zero and so
// counts as expired.
bool GWLMeasurementOnDeviceMeasurement::isExpiredODMValueWithName(const std::string& name) {
  auto engine = this->engine();
  auto database = engine ? engine.storage()->database() : nullptr;
  auto row = database ? database->ODMValueWithName(name) : std::nullopt;
  if (!row) return false;
  auto setTimestamp = row->find(kRowSetTimestampKey);
  if (setTimestamp == row->end()) return false;
  return std::fabs(now() - setTimestamp->second.doubleValueOrZero()) >= kGWLODMValueExpirySeconds;
}

// Each of the three rows expires on its own timestamp, and a failed delete is logged with that
// row's line.
void GWLMeasurementOnDeviceMeasurement::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  GWLScheduler::checkOnBackgroundThreadWithMethodName(kDeleteExpiredMethod);
  auto engine = this->engine();
  auto database = engine ? engine.storage()->database() : nullptr;
  if (!database) return;
  const std::pair<const char*, const GWLAttributionLogLine*> rows[] = {
      {kGWLODM1ValueRowName, &kGWLPSMDeleteValueFailedLine},
      {kGWLODM1SessionValueRowName, &kGWLPSMDeleteSessionValueFailedLine},
      {kGWLODM1GroupIDRowName, &kGWLPSMDeleteGroupIDFailedLine},
  };
  for (const auto& [name, failure] : rows) {
    if (!isExpiredODMValueWithName(name)) continue;
    platform::Error error;
    if (!database->deleteODMValueWithName(name, &error)) log(*failure, error);
  }

  auto property = database->userAttributeWithName(kGWLPSMValueProperty);
  if (!property) return;
  // An expired value property removes the value and all four request-count properties, so request
  // counts restart with the next value.
  if (std::fabs(now() - property->lastSetTimestamp()) >= kGWLODMValueExpirySeconds) {
    for (const char* name : {kGWLPSMValueProperty, kGWLPSMCountProperty, kGWLPSMCountPhoneProperty,
                             kGWLPSMCountHashedProperty, kGWLPSMCountHashedPhoneProperty}) {
      if (auto stored = database->userAttributeWithName(name)) engine.writes()->removeUserAttributeOnWorkerQueue(stored);
    }
    return;
  }
  // An unexpired property without a row rebuilds the row from it with the property's own set time,
  // so the row expires when the property does.
  if (database->ODMValueWithName(kGWLODM1ValueRowName)) return;
  const GWLValue& value = property->value();
  const std::string text = value.stringValue() ? *value.stringValue() : value.description();
  platform::Error ignored;
  (void)database->updateODMValue(text, kGWLODM1ValueRowName, property->lastSetTimestamp(), &ignored);
}

std::shared_ptr<GWLPBOnDeviceMeasurementValue> GWLMeasurementOnDeviceMeasurement::onDeviceMeasurementValueFromRow(
    const platform::Dictionary& row) {
  // Exposed on the class as a thin wrapper over the free function.
  return GWLOnDeviceMeasurementValueFromRow(row);
}

// ---------------------------------------------------------------------------
// The group-identifier run

std::shared_ptr<const ODCPrivateSetMembershipGroupClientClass>
GWLMeasurementOnDeviceMeasurement::PSMGroupClientClass() {
  // The group client has a single class name and no fallback, unlike PSMClientClass.
  return GWLClassRegistry<ODCPrivateSetMembershipGroupClientClass>::classNamed(kGWLPSMGroupClientClassName);
}

int32_t GWLMeasurementOnDeviceMeasurement::currentDayNumber() {
  auto engine = this->engine();
  auto persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  const double offset = persisted ? persisted->midnightOffset() : 0;
  // Days are counted from the persisted midnight offset and floored, so a value just below a whole
  // day still belongs to the previous day.
  return static_cast<int32_t>(std::floor((now() - offset) / kGWLSecondsPerDay));
}

std::shared_ptr<ODCPrivateSetMembershipGroupClientProtocol>
GWLMeasurementOnDeviceMeasurement::PSMGroupClientWithCachedInputs() {
  auto groupClass = PSMGroupClientClass();
  // Returns null without the class or its hashed-input initializer, without persisted config, or
  // for phone input types.
  if (!groupClass || !groupClass->respondsToInitWithHashedInput()) return nullptr;
  auto engine = this->engine();
  auto persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  if (!persisted) return nullptr;
  const int64_t inputType = persisted->PSMInputType();
  if (isPhoneInputType(inputType)) return nullptr;
  return groupClass->initWithHashedInput(bytesOf(persisted->PSMHashedInputData()), inputType, appID(engine),
                                         configOf(engine)->PSMGroupIDHashPrefixBitLengthEmail());
}

void GWLMeasurementOnDeviceMeasurement::initiateODMGroupIDProtocol() {
  auto engine = this->engine();
  // Ad storage is checked on its own first so it logs the group-specific line; the general refusal
  // check follows.
  if (engine && engine.consent()->isAdStorageDenied()) {
    log(kGWLGroupAdStorageDeniedLine);
    return;
  }
  if (personalDataRequestRefusal()) {
    log(kGWLGroupRefusedLine);
    return;
  }
  if (!configOf(engine)->adsOnDeviceConversionFeatureEnabled()) {
    log(kGWLGroupFeatureDisabledLine);
    return;
  }
  auto groupClass = PSMGroupClientClass();
  if (!groupClass || !groupClass->respondsToInitWithHashedInput()) {
    log(kGWLGroupUnsupportedLine);
    return;
  }
  auto persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  // Needs the input cached by a user-data run; input type 0 or empty data stops here.
  if (!persisted || bytesOf(persisted->PSMHashedInputData()).empty() || persisted->PSMInputType() == 0) {
    log(kGWLGroupNoCachedInputLine);
    return;
  }
  if (isPhoneInputType(persisted->PSMInputType())) {
    log(kGWLGroupPhoneUnsupportedLine);
    return;
  }
  // A missing stored day reads as 0, so the cap only matches on day 0.
  std::optional<platform::Object> storedDay = persisted->PSMCurrentDay();
  const int64_t lastDay = storedDay ? storedDay->integerValueOrZero() : 0;
  if (currentDayNumber() == lastDay) {
    log(kGWLGroupDailyCapLine);
    return;
  }
  // The day is cleared before the request, so a failed or abandoned request leaves no cap for the
  // day.
  persisted->setPSMCurrentDay(platform::Object());
  auto context = ODM1GroupContext();
  if (!context) {
    context = std::make_shared<GWLGroupContext>();
    setODM1GroupContext(context);
  }
  // The client is rebuilt from the current cache on each run; a null client leaves
  // isPSMRequestInProgress unset and sends nothing.
  if (!context->network) context->network = std::make_shared<platform::HVUNetwork>();
  context->ODCGroupClient = PSMGroupClientWithCachedInputs();
  if (!context->ODCGroupClient) return;
  auto scheduler = engine.storage()->scheduler();
  if (!scheduler) return;
  context->isPSMRequestInProgress = true;
  // The answer comes on the group client's queue; everything it changes is
  // the worker queue's, so it is handed there first.
  std::weak_ptr<GWLMeasurementOnDeviceMeasurement> weakSelf = weak_from_this();
  GWLOnDeviceMeasurementEngine::Weak weakEngine = engine;
  // The callback may run on another queue, so it only checks that the engine and this object still
  // exist before handing work to the worker queue under its block ID.
  context->ODCGroupClient->fetchGroupIDWithNetwork(
      context->network, [weakSelf, weakEngine, context](std::optional<std::string> value,
                                                        std::optional<platform::Error> error) {
        auto engine = weakEngine.lock();
        auto scheduler = engine ? engine.storage()->scheduler() : nullptr;
        if (!scheduler || !weakSelf.lock()) return;
        scheduler->scheduleOnWorkerQueueBlockID(kGWLPSMGroupIDBlockID, [weakSelf, weakEngine, context, value, error] {
          auto self = weakSelf.lock();
          auto engine = weakEngine.lock();
          if (!self || !engine) return;
          GWLAssertOnWorkerQueue(engine.storage()->scheduler().get(), kGWLPSMGroupIDBlockID);
          self->handleGroupIDResponse(context, value, error);
        });
      });
}

// The captured context is used even if a reset has replaced it, so a stale answer still writes the
// day and value.
void GWLMeasurementOnDeviceMeasurement::handleGroupIDResponse(const std::shared_ptr<GWLGroupContext>& context,
                                                              const std::optional<std::string>& value,
                                                              const std::optional<platform::Error>& error) {
  context->isPSMRequestInProgress = false;
  if (error) {
    // The day stays cleared, so the next trigger of the day asks again.
    log(kGWLGroupRequestFailedLine, *error);
    return;
  }
  auto engine = this->engine();
  auto persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  // The day is stored only on success; it is the value initiateODMGroupIDProtocol compares for the
  // daily cap.
  if (persisted) persisted->setPSMCurrentDay(platform::Object(static_cast<int64_t>(currentDayNumber())));
  context->ODCGroupClient = nullptr;
  context->isPSMRequestInProgress = false;
  // An empty value is logged as no match and leaves the stored row alone.
  if (value && !value->empty()) {
    log(kGWLGroupMatchLine);
    handleODMGroupIDOnWorkerQueue(*value);
  } else {
    log(kGWLGroupNoMatchLine);
  }
}

// Must run off the main thread. An empty value is ignored, and one equal to the stored row is not
// written again, so the row's set time, which drives expiry, only moves when the value changes.
void GWLMeasurementOnDeviceMeasurement::handleODMGroupIDOnWorkerQueue(const std::string& value) {
  GWLScheduler::checkOnBackgroundThreadWithMethodName(kHandleGroupIDMethod);
  if (value.empty()) return;
  auto engine = this->engine();
  auto database = engine ? engine.storage()->database() : nullptr;
  if (!database) return;
  if (auto row = database->ODMValueWithName(kGWLODM1GroupIDRowName)) {
    auto stored = row->find(kRowValueKey);
    if (stored != row->end() && stored->second.stringValue() && *stored->second.stringValue() == value) return;
  }
  platform::Error error;
  if (!database->updateODMValue(value, kGWLODM1GroupIDRowName, now(), &error)) log(kGWLGroupIDFailedLine, error);
}
