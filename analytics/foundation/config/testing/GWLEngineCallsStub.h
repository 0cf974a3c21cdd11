// GWLEngineCallsStub<Base> — for test, fuzz and benchmark engines: `Base` (an
// engine class) with every engine call (GWLMeasurementEngineCalls) answered
// by a do-nothing default, so a double overrides only the calls its test is
// about. The defaults: collection reads as off, there is no database,
// scheduler, persisted settings, network or upload host, the clock reads 0,
// writes and logged events are dropped, no identifier is known, tracking is
// limited, the system is 14 or above and nothing is denied. The
// configuration (`remoteConfig`) has no default: each double answers its own.
//
// Threads: the defaults keep no state; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/foundation/config/GWLMeasurementRegistry.h"

template <class Base = GWLMeasurementEngine>
class GWLEngineCallsStub : public Base {
 public:
  using Base::Base;

  // ---- storage ----
  bool isEnabled() const override { return false; }
  std::shared_ptr<GWLDatabase> database() const override { return nullptr; }
  std::shared_ptr<GWLScheduler> scheduler() const override { return nullptr; }
  double now() const override { return 0; }

  // ---- writes ----
  void writeEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& /*event*/) override {}
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& /*event*/) override {}
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& /*event*/,
                                        const std::shared_ptr<const GWLConsentSnapshot>& /*consent*/ = nullptr)
      override {}
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& /*attribute*/) override {}
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& /*attribute*/) override {}
  GWLRawParameters paramsWithAddedFirstOpenConsentedEventParams(const GWLRawParameters& parameters) override {
    return parameters;
  }

  // ---- settings ----
  std::shared_ptr<GWLPersistedConfig> persistedConfig() const override { return nullptr; }
  double initTimestamp() const override { return 0; }

  // ---- network ----
  std::shared_ptr<platform::HVUNetwork> network() const override { return nullptr; }
  void setIsNetworkRequestPending(bool /*pending*/) override {}
  bool isNetworkReadyForRequest() const override { return false; }
  bool shouldUseBackgroundSession() const override { return false; }
  std::optional<GWLServiceEndpoint> uploadHost() const override { return std::nullopt; }
  void updateSchedule() override {}

  // ---- identity ----
  std::optional<std::string> appID() const override { return std::nullopt; }
  std::optional<std::string> appInstanceID() const override { return std::nullopt; }
  std::optional<std::string> resettableDeviceID() const override { return std::nullopt; }
  bool hasLimitedAdTracking() const override { return false; }
  bool limitedAdTracking() const override { return true; }
  int64_t appleConsentStatus() const override { return 0; }
  bool iOS14OrAbove() const override { return true; }

  // ---- consent ----
  bool isAdStorageDenied() const override { return false; }
  bool isAdUserDataDenied() const override { return false; }
  std::optional<bool> adPersonalization() const override { return std::nullopt; }
  std::optional<std::string> consentSignals() const override { return std::nullopt; }

  // ---- logging ----
  void logInternalEventWithOrigin(const std::string& /*origin*/, const std::string& /*name*/,
                                  const GWLRawParameters& /*parameters*/) override {}
  GWLParameters screenParameters() const override { return {}; }
};
