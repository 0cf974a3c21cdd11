// The event sampling stage.
#include <cmath>
#include <limits>
#include <map>

#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLEventAggregates.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/foundation/values/GWLLogTexts.h"
#include "analytics/measurement/sampling/GWLEventSampler.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "platform/crypto/SecureRandom.h"

namespace {

// The int64 value of this parameter is stored in the aggregates when an event is dropped because
// its name was already bundled that account day.
constexpr const char* kComplexEventIDParameter = "_eid";

// The account's day of a time in milliseconds: the integer part of
// (t / 1000 + offset minutes x 60) / 86400.
int32_t accountDayIndex(int64_t millis, int32_t offsetMinutes) {
  // Example: millis 172800000 with offset 0 gives 2.0, day 2; with offset -60 it gives (172800 -
  // 3600) / 86400 = 1.958, which the cast truncates toward zero to day 1.
  const double days = (static_cast<double>(millis) / 1000 + offsetMinutes * 60.0) / 86400;
  // A day count whose magnitude reaches INT32_MAX reads as day 0, so the cast stays in range;
  // sampleEvents also reads a stored day of 0 as no day recorded.
  if (!(std::fabs(days) < std::numeric_limits<int32_t>::max())) return 0;
  return static_cast<int32_t>(days);
}

// Appends an int64 parameter unless one of that name exists; false when the
// parameter could not be made.
bool addIntParam(GWLPBEvent& event, const char* name, int64_t value) {
  auto params = event.params();
  // An existing parameter of that name counts as success and keeps its value, so a repeated pass
  // over the same event adds nothing.
  if (GWLEventParamsContainName(params, name)) return true;
  auto param = GWLPBEventParam::initWithMessageInfo();
  // A null parameter from the factory is the only failure, and the event is then left unchanged.
  if (!param) return false;
  param->setName(name);
  param->setIntValue(value);
  params.push_back(std::move(param));
  // `auto` deduces a value type, so params is a copy that is edited and then written back whole.
  event.setParams(params);
  return true;
}

// The first "_eid" parameter's int64 value, when there is one.
std::optional<int64_t> complexEventID(const GWLPBEvent& event) {
  // Null entries are skipped, and only the first "_eid" counts.
  for (const auto& param : event.params()) {
    if (param && param->name() == kComplexEventIDParameter) return param->intValue();
  }
  return std::nullopt;
}

}  // namespace

// Each call makes a new SecureRandom; a sampler uses only the source held in its context.
std::shared_ptr<platform::Random> GWLDefaultSamplingRandom() { return std::make_shared<platform::SecureRandom>(); }

GWLEventSampler::GWLEventSampler(Context context) : context_(std::move(context)) {}

void GWLEventSampler::addSamplingRateParam(GWLPBEvent& event, int32_t rate) {
  // A failure is only reported: the event is still kept, without "_sr".
  if (!addIntParam(event, kGWLSamplingRateParameter, rate)) {
    GWLLogReport(*context_.monitor, kGWLSamplingRateParamFailedReport);
  }
}

bool GWLEventSampler::isEventBundledAfterRoll(int32_t rate) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "isEventBundledAfterRoll");
  // A rate of 1 or below keeps the event without a draw; otherwise one value in [0, rate) wins,
  // for example 1 in 10 for rate 10.
  if (rate <= 1) return true;
  return context_.random->uniform(static_cast<uint64_t>(rate)) == 0;
}

bool GWLEventSampler::canEventBeSampled(const GWLPBEvent& event) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "canEventBeSampled");
  const auto& config = context_.config;
  // An event with no name is looked up as "".
  const std::string name = event.name().value_or("");
  if (!config->isEventSamplingEnabled() || !config->eventHasSamplingRate(name)) return false;
  // A configured rate of 1 or below is reported as invalid, and sampleEvents then keeps the event
  // as an unsampled one.
  if (config->samplingRateForEvent(name) <= 1) {
    GWLLogReport(*context_.monitor, kGWLSamplingInvalidRateReport);
    return false;
  }
  return true;
}

std::optional<GWLEventSampler::ProtoEvents> GWLEventSampler::sampleEvents(const ProtoEvents& events,
                                                                         platform::Error* error) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "sampleEvents");
  const auto& database = context_.database;
  GWLMonitor& monitor = *context_.monitor;
  // Without a database no event is returned, not even those that sampling would keep.
  if (!database) {
    platform::setError(error, platform::Error(kGWLErrorDomain, kGWLErrorCodeUninitialized, "Database not open"));
    return std::nullopt;
  }
  const auto& config = context_.config;
  const int32_t offsetMinutes = config->analyticsAccountTimeZoneOffsetMinutes();

  platform::Error readError;
  auto all = database->allEventAggregates(&readError);
  if (!all) {
    GWLLogReport(monitor, kGWLSamplingAggregatesCacheFailedReport, readError);
    platform::setError(error, readError);
    return std::nullopt;
  }
  std::map<std::string, std::shared_ptr<GWLEventAggregates>> byName;
  for (const auto& aggregates : *all) {
    // Null entries are skipped, and a later duplicate name replaces an earlier one; an event whose
    // name has no aggregates is still sampled, but nothing is recorded for it.
    if (aggregates) byName.insert_or_assign(aggregates->name(), aggregates);
  }

  ProtoEvents kept;
  for (const auto& event : events) {
    if (!event) continue;
    const std::string name = event->name().value_or("");
    // Nameless events are dropped, not kept.
    if (name.empty()) {
      GWLLogReport(monitor, kGWLSamplingNamelessEventReport);
      continue;
    }
    auto found = byName.find(name);
    GWLEventAggregates* aggregates = found == byName.end() ? nullptr : found->second.get();
    const int64_t millis = event->timestamp();
    const int32_t day = accountDayIndex(millis, offsetMinutes);
    // Records the bundling time in seconds and its account day, and does nothing when the name has
    // no aggregates.
    auto markBundled = [&] {
      if (!aggregates) return;
      aggregates->setLastBundledTimestamp(static_cast<double>(millis) / 1000);
      aggregates->setLastBundledDay(day);
    };

    // Unsampled events are kept without "_sr", but their day is still recorded so that later day
    // comparisons see them.
    if (!canEventBeSampled(*event)) {
      markBundled();
      kept.push_back(event);
      continue;
    }
    const int32_t rate = config->samplingRateForEvent(name);
    // The rate is recorded before the roll, so the write-back carries it whatever the roll
    // decides.
    if (aggregates) aggregates->setLastSamplingRate(rate);

    if (isEventBundledAfterRoll(rate)) {
      // A winning roll clears any complex event ID stored by an earlier drop.
      if (aggregates && aggregates->lastSampledComplexEventID()) aggregates->setLastSampledComplexEventID(std::nullopt);
      markBundled();
      addSamplingRateParam(*event, rate);
      kept.push_back(event);
      continue;
    }

    int32_t lastDay = aggregates ? aggregates->lastBundledDay() : 0;
    // A stored day of 0 counts as no day recorded, so the day of the event's previous timestamp is
    // used instead.
    if (lastDay == 0) lastDay = accountDayIndex(event->previousTimestamp(), offsetMinutes);
    if (lastDay == day) {
      // An occurrence of this name was already bundled on this account day.
      if (aggregates) {
        if (auto eventID = complexEventID(*event)) aggregates->setLastSampledComplexEventID(*eventID);
      }
      // Dropped: the event is not added to kept and its bundling time is not recorded.
      continue;
    }
    // The first occurrence of the day is kept whatever the roll said.
    markBundled();
    // The day's first occurrence carries both "_sr" and "_efs" = 1.
    addSamplingRateParam(*event, rate);
    if (!addIntParam(*event, kGWLExemptFromSamplingParameter, 1)) {
      GWLLogReport(monitor, kGWLSamplingExemptParamFailedReport);
    }
    if (aggregates) aggregates->setLastExemptFromSampling(true);
    kept.push_back(event);
  }

  // Write back only the sampling fields, onto the aggregates as they stand
  // now: the counts written earlier in this transaction stay.
  for (const auto& [name, sampled] : byName) {
    platform::Error queryError;
    // Each name is re-read from the database, so counts written earlier in the transaction are not
    // overwritten by the cached copy.
    auto stored = database->eventAggregatesWithName(name, &queryError);
    if (!stored) {
      // A null result with an empty error domain is not treated as an error: that name is skipped
      // and the loop goes on.
      if (queryError.domain.empty()) continue;  // gone since it was read
      GWLLogReport(monitor, kGWLSamplingAggregatesQueryFailedReport, GWLEventNameForLog(name), queryError);
      platform::setError(error, queryError);
      return std::nullopt;
    }
    // A zero timestamp leaves the stored one in place, while every other sampling field is copied
    // as it is, including a cleared complex event ID.
    if (sampled->lastBundledTimestamp() != 0) stored->setLastBundledTimestamp(sampled->lastBundledTimestamp());
    stored->setLastBundledDay(sampled->lastBundledDay());
    stored->setLastSamplingRate(sampled->lastSamplingRate());
    stored->setLastSampledComplexEventID(sampled->lastSampledComplexEventID());
    stored->setLastExemptFromSampling(sampled->lastExemptFromSampling());
    platform::Error updateError;
    // The first failed update ends the pass; names earlier in the map's sorted order are already
    // updated within the transaction.
    if (!database->updateEventAggregates(stored, &updateError)) {
      GWLLogReport(monitor, kGWLSamplingAggregatesUpdateFailedReport, updateError);
      platform::setError(error, updateError);
      return std::nullopt;
    }
  }
  // Kept events stay in input order.
  return kept;
}
