// GWLEventSampler — event sampling, a stage of each bundling pass: events
// whose configuration gives them a rate r keep on average one occurrence in
// r, while the first occurrence of each account day is always kept (marked
// "_efs"). Kept events carry their rate in "_sr". The bookkeeping lives in the
// sampling fields of the event aggregates, written inside the bundling pass's
// transaction.
//
// One sampler is made with the engine and handed to the bundler. At each call
// it reads the database and the configuration from the state in force; its
// draws come from the source it is made with. All of its work runs on the
// worker queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLMonitorLevels.h"
#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/measurement/state/GWLEngineServices.h"
#include "platform/core/Error.h"

class GWLMonitor;
class GWLPBEvent;
class GWLRemoteConfig;
class GWLStateInForce;
namespace platform {
class Queue;
class Random;
}  // namespace platform

// ---- sampling reports ----
inline constexpr GWLAnalyticsReport kGWLSamplingAggregatesQueryFailedReport{
    kGWLLevelErrorSampled, 23151, "Unable to query event aggregates to update database. Name, error"};
inline constexpr GWLAnalyticsReport kGWLSamplingAggregatesUpdateFailedReport{
    kGWLLevelErrorSampled, 23152,
    "Failed to update event aggregates after removing removing events due to sampling. Error"};
inline constexpr GWLAnalyticsReport kGWLSamplingRateParamFailedReport{kGWLLevelErrorSilent, 23153,
                                                                      "Failed to create sampling rate parameter"};
inline constexpr GWLAnalyticsReport kGWLSamplingInvalidRateReport{kGWLLevelWarningSilent, 23154,
                                                                  "Invalid sampling rate provided"};
inline constexpr GWLAnalyticsReport kGWLSamplingNamelessEventReport{kGWLLevelErrorSilent, 23155,
                                                                    "Dropping event at sampling. Event has no name"};
inline constexpr GWLAnalyticsReport kGWLSamplingAggregatesCacheFailedReport{
    kGWLLevelErrorSampled, 23157, "Unable to query all event aggregates for cache. error"};
inline constexpr GWLAnalyticsReport kGWLSamplingExemptParamFailedReport{
    kGWLLevelErrorSilent, 23158, "Failed to create exempt from sampling parameter"};

// Parameters sampling adds to a kept event.
inline constexpr const char* kGWLSamplingRateParameter = "_sr";
inline constexpr const char* kGWLExemptFromSamplingParameter = "_efs";

// The source of sampling draws the engine starts with: a secure generator.
std::shared_ptr<platform::Random> GWLDefaultSamplingRandom();

class GWLEventSampler {
 public:
  using ProtoEvents = std::vector<std::shared_ptr<GWLPBEvent>>;

  struct Context : GWLEngineServices {
    // Of the services: the state in force (no database: sampling fails,
    // "Database not open"), read at each call, the monitor and the worker
    // queue.
    std::shared_ptr<platform::Random> random;  // the draws
  };

  explicit GWLEventSampler(Context context);
  GWLEventSampler(const GWLEventSampler&) = delete;
  GWLEventSampler& operator=(const GWLEventSampler&) = delete;

  // The kept events in input order; nullopt with `error` set when the
  // aggregates could not be read or written.
  std::optional<ProtoEvents> sampleEvents(const ProtoEvents& events, platform::Error* error = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Whether the configuration samples the event's name at a valid rate.
  bool canEventBeSampled(const GWLPBEvent& event) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // True with probability 1/rate: a uniform draw in [0, rate) that is 0.
  bool isEventBundledAfterRoll(int32_t rate) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

 private:
  // Appends "_sr" = rate unless the event has a parameter of that name.
  void addSamplingRateParam(GWLPBEvent& event, int32_t rate);
  bool canEventBeSampled(const GWLPBEvent& event, const GWLRemoteConfig& config);

  const Context context_;
};
