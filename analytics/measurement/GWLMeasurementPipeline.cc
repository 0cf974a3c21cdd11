// The event write pipeline as the engine composes it: the stage
// GWLEventWriter, made once with the engine over its settings, scheduler,
// clock, monitor, state in force, seams, its peers (the sessions, the user
// properties, the consent stamping, the upload schedule) and the
// collaborators its dependencies name; and the engine's own entry points,
// which hand on to it.
#include <utility>

#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/audiences/GWLConditionalUserPropertyController.h"
#include "analytics/foundation/config/GWLConditionalUserPropertyControlling.h"
#include "analytics/foundation/config/GWLEventEditingRuntime.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/measurement/GWLDefaultIdentitySupport.h"
#include "analytics/measurement/GWLEngineConsent.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/write/GWLEventWriter.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "platform/env/AppEnvironment.h"

// Builds the one event writer from the engine's current members. Each context field is copied from
// a seam, a dependency or a peer, and the filled context is moved into GWLEventWriter::create.
std::shared_ptr<GWLEventWriter> GWLMeasurement::makeWriter() const {
  auto context = GWLStageContext<GWLEventWriter::Context>(services());
  context.environment = GWLEnvironmentInfo::sharedInstance();
  context.purchases = seams_.purchases;
  context.onDevice = seams_.onDevice;
  // The bundle identifier is set only when environment() yields an app environment; otherwise the
  // context keeps its default.
  if (auto app = environment()) context.bundleIdentifier = app->bundleIdentifier();
  context.safelist = safelist_;
  // An injected controller wins; without one, the process-wide shared controller is used.
  context.conditionalProperties = dependencies_.conditionalProperties
                                      ? dependencies_.conditionalProperties
                                      : GWLConditionalUserPropertyController::sharedInstance();
  context.eventEditing = dependencies_.eventEditing;
  if (dependencies_.hasTrackingAuthorizationClass) {
    context.hasTrackingAuthorizationClass = dependencies_.hasTrackingAuthorizationClass;
  } else {
    // The default looks up the shared identity support once, when the writer is made. It answers
    // false whenever that support is null or reports no app data consent status.
    context.hasTrackingAuthorizationClass = [support = GWLDefaultIdentitySupport::sharedInstance()] {
      return support && support->hasAppDataConsentStatus();
    };
  }
  // The entry class's listeners, reached as the engine reaches the entry class.
  context.eventListeners = [analytics = dependencies_.analytics,
                            entry = entry_](const std::shared_ptr<const GWLEvent>& event) {
    // Resolved on each event. When dependencies_.analytics is set, it alone decides the target,
    // and the weak entry_ is tried only without it. A null result drops the notification.
    if (auto found = analytics ? analytics() : entry.lock()) found->notifyEventListeners(event);
  };
  context.uploads = uploads_;
  context.sessions = sessions_;
  context.userProperties = userProperties_;
  context.consent = consentStamping_;
  return GWLEventWriter::create(std::move(context));
}

// Returns writer_ as is; it may be null, and each entry point below checks for that.
std::shared_ptr<GWLEventWriter> GWLMeasurement::writer() const { return writer_; }

// ---- the engine's entry points, handed on to the stage ----

void GWLMeasurement::handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                      const std::shared_ptr<const GWLConsentSnapshot>& consent) {
  // Every entry point first asserts that it runs on the worker queue, then forwards to the writer.
  // With no writer, the event is dropped without any message.
  scheduler_->assertOnWorkerQueue("handleInternalEventOnWorkerQueue");
  if (auto stage = writer()) stage->handleInternalEventOnWorkerQueue(event, consent);
}

void GWLMeasurement::handleEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event) {
  scheduler_->assertOnWorkerQueue("handleEventOnWorkerQueue");
  if (auto stage = writer()) stage->handleEventOnWorkerQueue(event);
}

void GWLMeasurement::handleLoggedEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                    std::shared_ptr<const GWLConsentSnapshot> consent) {
  scheduler_->assertOnWorkerQueue("handleLoggedEventOnWorkerQueue");
  // A logged event goes to the writer's handleEventOnWorkerQueue overload that takes the consent
  // snapshot, not to a method of its own name.
  if (auto stage = writer()) stage->handleEventOnWorkerQueue(event, consent);
}

void GWLMeasurement::writeEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event) {
  scheduler_->assertOnWorkerQueue("writeEventOnWorkerQueue");
  if (auto stage = writer()) stage->writeEventOnWorkerQueue(event);
}

void GWLMeasurement::writeFilteredEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event) {
  scheduler_->assertOnWorkerQueue("writeFilteredEventOnWorkerQueue");
  if (auto stage = writer()) stage->writeFilteredEventOnWorkerQueue(event);
}
