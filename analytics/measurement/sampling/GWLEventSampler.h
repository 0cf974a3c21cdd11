// GWLEventSampler — event sampling, a stage of each bundling pass: events
// whose configuration gives them a rate r keep on average one occurrence in
// r, while the first occurrence of each account day is always kept (marked
// "_efs"). Kept events carry their rate in "_sr". The bookkeeping lives in the
// sampling fields of the event aggregates, written inside the bundling pass's
// transaction.
//
// A sampler is made for a pass with what it works on: the database, the
// configuration in force, the source of its draws and the monitor. All of
// its work runs on the worker queue (ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue)).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLMonitorLevels.h"
#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "platform/core/Error.h"

class GWLDatabase;
class GWLMonitor;
class GWLPBEvent;
class GWLRemoteConfig;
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

  struct Context {
    std::shared_ptr<GWLDatabase> database;  // null: sampling fails ("Database not open")
    std::shared_ptr<GWLRemoteConfig> config;
    std::shared_ptr<platform::Random> random;
    std::shared_ptr<GWLMonitor> monitor;
    // The worker queue the sampler must run on (checked in debug builds); null: not checked.
    std::shared_ptr<platform::Queue> workerQueue;
  };

  explicit GWLEventSampler(Context context);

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
  void addSamplingRateParam(GWLPBEvent& event, int32_t rate) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  const Context context_;
};
