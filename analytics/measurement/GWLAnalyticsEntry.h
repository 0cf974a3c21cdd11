// GWLAnalyticsEntry — the entry class GWLAnalytics as the engine calls it:
// the reverse of GWLAnalyticsEngine. The entry class hands itself to the
// engine it starts (GWLAnalyticsEngineConfiguration::entry), so the engine
// and its session reporter reach it without including the entry class or
// asking for a shared instance.
//
//   engine                                  entry class
//   start, life cycle, reset                loadTimestamp, resetProgress, deferredAnalyticsCollection,
//                                           consent, consentSink
//   automatic and session events            logInternalEventWithOrigin, setInternalUserProperty
//   events handed to the write pipeline     hasLogEventListeners, notifyEventListeners
//   background upload                       queueOperationWithBlock
//
// Every method may be called from any thread; each hops onto the entry
// class's own queues as its description in GWLAnalytics.h says.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "analytics/foundation/values/GWLValue.h"
#include "analytics/measurement/state/GWLEntryCalls.h"
#include "platform/dispatch/Queue.h"

class GWLAnalyticsConsent;
class GWLAnalyticsConsentSink;
class GWLEvent;
class GWLResetProgress;

class GWLAnalyticsEntry : public GWLEntryCalls {
 public:
  ~GWLAnalyticsEntry() override = default;

  // ---- the entry class's state ----
  // When the library was loaded (seconds since 1970).
  virtual double loadTimestamp() const = 0;
  // Where the resets stand (the suite's reset keys among it): the one the
  // entry class's reset call records into.
  virtual const std::shared_ptr<GWLResetProgress>& resetProgress() const = 0;
  // None while unset.
  std::optional<bool> deferredAnalyticsCollection() const override = 0;
  void setDeferredAnalyticsCollection(const std::optional<bool>& deferred) override = 0;
  virtual const std::shared_ptr<GWLAnalyticsConsent>& consent() const = 0;
  // Where the TCF client hands its internal events and user properties.
  virtual const std::shared_ptr<GWLAnalyticsConsentSink>& consentSink() const = 0;

  // ---- routes through the entry class ----
  // An internal event, through the entry class's queues (no name check).
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const std::optional<GWLRawParameters>& parameters) override = 0;
  // `value`: a plain object (null for nil) or a typed value.
  virtual void setInternalUserProperty(const GWLRawParameter& value, const std::string& name,
                                       const std::string& origin) = 0;
  // Whether a log-event listener is registered or its registration is queued.
  virtual bool hasLogEventListeners() const = 0;
  // Posts an event to the listeners once it was handed to the write
  // pipeline, whether or not it could be stored; nothing while none is registered.
  virtual void notifyEventListeners(std::shared_ptr<const GWLEvent> event) = 0;
  // Queues a block behind the calls made before the library started.
  virtual void queueOperationWithBlock(platform::Queue::Block block) = 0;
};
