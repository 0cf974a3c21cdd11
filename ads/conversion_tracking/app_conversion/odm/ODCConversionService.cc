/*
 * Implements the process-wide service: a mutex-guarded shared instance and process load date, and
 * entry points that each post to the serial queue and do the work there through the installation
 * service. The service shares its serial queue and store with the installation service it creates.
 * ODCRegisterConversionService records the load date and then publishes the class. Each posted
 * block holds the service weakly and does nothing once the service is gone.
 */
#include "ads/conversion_tracking/app_conversion/odm/ODCConversionService.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "ads/conversion_tracking/app_conversion/odm/ODCConversionStore.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCError.h"
#include "analytics/attribution/GWLClassRegistry.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/storage/Paths.h"

namespace {

// One mutex guards both fields, so a shared instance made at the same time as load still reads a
// consistent load date.
struct SharedState {
  std::mutex mutex;
  std::shared_ptr<ODCConversionService> instance;
  std::optional<double> loadDate;
};

SharedState& sharedState() {
  static auto* state = new SharedState();  // never destroyed: queue threads may ask until exit
  return *state;
}

// Returns no directory when the process has no current paths; the store then decides what that
// means.
std::optional<std::string> currentApplicationSupportDirectory() {
  auto paths = platform::Paths::current();
  if (!paths) return std::nullopt;
  return paths->applicationSupportDirectory();
}

// Lets the class registry hand out the same shared instance without knowing the concrete type.
class ConversionServiceClass : public ODCConversionServiceClass {
 public:
  std::shared_ptr<ODCConversionServiceProtocol> sharedInstance() const override {
    return ODCConversionService::sharedInstance();
  }
};

}  // namespace

void ODCConversionService::load(const std::shared_ptr<platform::Clock>& clock) {
  // The time is read before the lock is taken; a later call still cannot replace the first
  // recorded date.
  const double now = (clock ? clock : platform::Clock::system())->now();
  SharedState& state = sharedState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.loadDate) state.loadDate = now;
}

std::optional<double> ODCConversionService::processLoadDate() {
  SharedState& state = sharedState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.loadDate;
}

// The load date is copied at creation, so an instance made before load is called never stores a
// first launch from it.
std::shared_ptr<ODCConversionService> ODCConversionService::sharedInstance() {
  SharedState& state = sharedState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.instance) {
    Dependencies dependencies;
    dependencies.loadDate = state.loadDate;
    state.instance = std::shared_ptr<ODCConversionService>(new ODCConversionService(std::move(dependencies)));
  }
  return state.instance;
}

void ODCConversionService::resetSharedInstanceForTesting() {
  std::shared_ptr<ODCConversionService> old;
  SharedState& state = sharedState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Moving the instance into old keeps it alive until after the lock_guard is destroyed, so the
  // service's destructor never runs while the mutex is held.
  old = std::move(state.instance);
  state.instance.reset();
  state.loadDate.reset();
}

std::shared_ptr<ODCConversionService> ODCConversionService::create(Dependencies dependencies) {
  // An explicit load date from a test wins; otherwise the recorded one is used, which may also be
  // unset.
  if (!dependencies.loadDate) dependencies.loadDate = processLoadDate();
  return std::shared_ptr<ODCConversionService>(new ODCConversionService(std::move(dependencies)));
}

ODCConversionService::ODCConversionService(Dependencies dependencies)
    : serialQueue_(dependencies.serialQueue ? dependencies.serialQueue
                                            : platform::SerialQueue::create(kODCConversionServiceQueueLabel)) {
  // An injected directory function is used even when it returns nullopt; the current paths are
  // used only when no function is given.
  const auto directory = dependencies.applicationSupportDirectory ? dependencies.applicationSupportDirectory()
                                                                  : currentApplicationSupportDirectory();
  conversionStore_ = ODCConversionStore::create(directory);
  // An existing first launch is never overwritten here, and nothing is written when there is no
  // load date.
  if (conversionStore_ && !conversionStore_->firstLaunchTimestamp() && dependencies.loadDate) {
    conversionStore_->setFirstLaunchTimestamp(dependencies.loadDate);
  }
  // The installation service is forced onto this service's queue and store. The completion queue
  // it resolves to is kept as well, so rejected fetches complete on the same queue as answered
  // ones.
  ODCInstallationConversionService::Dependencies installation = std::move(dependencies.installation);
  installation.serialQueue = serialQueue_;
  installation.conversionStore = conversionStore_;
  if (!installation.completionQueue) installation.completionQueue = platform::ConcurrentQueue::globalDefault();
  completionQueue_ = installation.completionQueue;
  installationConversionService_ = ODCInstallationConversionService::create(std::move(installation));
}

void ODCConversionService::setFirstLaunchTime(std::optional<double> date) {
  std::weak_ptr<ODCConversionService> weakSelf = weak_from_this();
  serialQueue_->async([weakSelf, date] {
    if (auto self = weakSelf.lock()) self->setFirstLaunchTimeOnSerialQueue(date);
  });
}

void ODCConversionService::fetchAggregateConversionInfoForInteraction(ODCInteractionType interaction,
                                                                      Completion completion) {
  std::weak_ptr<ODCConversionService> weakSelf = weak_from_this();
  serialQueue_->async([weakSelf, interaction, completion = std::move(completion)]() mutable {
    auto self = weakSelf.lock();
    if (!self) return;
    // The check runs on the serial queue, so a rejection is reported only after work posted
    // earlier has run.
    if (interaction != ODCInteractionTypeInstallation) {
      self->rejectInteraction(kODCUnknownAggregateInteractionCode, kODCUnknownAggregateInteractionFormat, interaction,
                              std::move(completion));
      return;
    }
    self->fetchAggregateConversionInfoOnSerialQueueWithCompletion(std::move(completion));
  });
}

void ODCConversionService::fetchMeasurementInfoForInteraction(ODCInteractionType interaction, Completion completion) {
  std::weak_ptr<ODCConversionService> weakSelf = weak_from_this();
  serialQueue_->async([weakSelf, interaction, completion = std::move(completion)]() mutable {
    auto self = weakSelf.lock();
    if (!self) return;
    if (interaction != ODCInteractionTypeInstallation) {
      self->rejectInteraction(kODCUnknownMeasurementInteractionCode, kODCUnknownMeasurementInteractionFormat,
                              interaction, std::move(completion));
      return;
    }
    self->fetchMeasurementInfoOnSerialQueueWithCompletion(std::move(completion));
  });
}

void ODCConversionService::setRequestGate(RequestGate gate) {
  std::weak_ptr<ODCConversionService> weakSelf = weak_from_this();
  serialQueue_->async([weakSelf, gate = std::move(gate)]() mutable {
    if (auto self = weakSelf.lock()) self->installationConversionService_->setRequestGate(std::move(gate));
  });
}

void ODCConversionService::cancelPendingRequests() {
  std::weak_ptr<ODCConversionService> weakSelf = weak_from_this();
  serialQueue_->async([weakSelf] {
    if (auto self = weakSelf.lock()) self->installationConversionService_->cancelPSMMatching();
  });
}

void ODCConversionService::rejectInteraction(int64_t code, const char* format, ODCInteractionType interaction,
                                             Completion completion) {
  // snprintf truncates a longer message to 159 characters plus the terminator; the cast matches
  // the %ld in both formats.
  char message[160];
  std::snprintf(message, sizeof message, format, static_cast<long>(interaction));
  platform::Error error = ODCMakeError(code, message);  // logs the line under its code
  // The error has already been made and logged by this point, even when there is no completion to
  // tell.
  if (!completion) return;
  completionQueue_->async([completion = std::move(completion), error = std::move(error)] {
    // The result is nullopt, so callers see only the error.
    completion(std::nullopt, error);
  });
}

void ODCConversionService::setFirstLaunchTimeOnSerialQueue(std::optional<double> date) {
  // An unset date is ignored rather than clearing the stored first launch.
  if (!date || !conversionStore_) return;
  conversionStore_->setFirstLaunchTimestamp(date);
}

// These call straight through without posting, so callers must already be on the serial queue.
void ODCConversionService::fetchAggregateConversionInfoOnSerialQueueWithCompletion(Completion completion) {
  installationConversionService_->fetchAggregateConversionInfoWithCompletion(std::move(completion));
}

void ODCConversionService::fetchMeasurementInfoOnSerialQueueWithCompletion(Completion completion) {
  installationConversionService_->fetchMeasurementInfoWithCompletion(std::move(completion));
}

void ODCRegisterConversionService(const std::shared_ptr<platform::Clock>& clock) {
  // The load date is recorded before the class is published, so a shared instance made through the
  // registry can pick it up.
  ODCConversionService::load(clock);
  GWLClassRegistry<ODCConversionServiceClass>::registerClass(kODCConversionServiceClassName,
                                                             std::make_shared<const ConversionServiceClass>());
}
