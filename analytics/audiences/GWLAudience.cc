// GWLAudience: construction and the evaluation of events and user properties.
// The upkeep of definitions and results is in GWLAudienceUpkeep.cc.
#include "analytics/audiences/GWLAudience.h"

#include <utility>

#include "analytics/audiences/GWLAudienceEvaluation.h"
#include "analytics/audiences/GWLAudienceLog.h"
#include "analytics/audiences/GWLAudienceMessageDescription.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLLogTexts.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/wire/GWLPBDynamicFilterResultTimestamp.h"
#include "analytics/wire/GWLPBResultData.h"
#include "analytics/wire/GWLPBSequenceFilterResultTimestamp.h"
#include "analytics/wire/NANO.h"

namespace {

// One audience's row during an evaluation: as read, and its words as the
// evaluation has rewritten them.
struct AudienceRow {
  // Only a row with non-empty current results is decoded. Otherwise `decoded` stays null and
  // `words` keeps its default value, so `holds` reports nothing until the evaluation writes bits.
  explicit AudienceRow(std::shared_ptr<GWLFilterResult> row) : stored(std::move(row)) {
    if (hasStoredResults()) {
      decoded = GWLPBResultData::initWithBuffer(*stored->currentResults());
      words = GWLAudienceResultWords::of(decoded);
    }
  }

  // False for a null row, for a row without current results, and for a row whose results buffer is
  // empty; all three count as having no stored results.
  bool hasStoredResults() const {
    return stored && stored->currentResults() && !stored->currentResults()->empty();
  }

  // Whether the filter has been evaluated and holds. Stored results without
  // status or results words log 6023 and hold nothing.
  bool holds(int32_t filterID, int32_t audienceID, const GWLAudienceFilterEnvironment& environment) const {
    // A row with no stored results that this evaluation has not rewritten quietly holds nothing. A
    // rewritten row is judged on its in-memory words, whatever was stored.
    if (!rewritten && !hasStoredResults()) return false;
    if (words.status.empty() || words.results.empty()) {
      environment.log(kGWLAudienceLogResultMissingWords, {audienceID, GWLAudienceMessageDescription(decoded.get())});
      return false;
    }
    // Both bits must be set. For example, for filter 3 with status bit 3 set and results bit 3
    // clear, the filter was evaluated and came out false.
    return GWLAudienceResultWords::isSet(words.status, filterID) &&
           GWLAudienceResultWords::isSet(words.results, filterID);
  }

  // Null when the audience has no stored row; kept that way so later filters of the same audience
  // do not read the database again.
  std::shared_ptr<GWLFilterResult> stored;
  // Null whenever `stored` has no current results.
  std::shared_ptr<GWLPBResultData> decoded;
  GWLAudienceResultWords words;
  // Set once any filter's result is written into `words`; only such rows are saved at the end of
  // an evaluation.
  bool rewritten = false;
};

// One event against the stored event filters of its name.
struct EventEvaluation {
  using Filter = GWLEventFilter;
  // These log lines are picked per kind of evaluation, so `evaluateStoredFilters` can log without
  // knowing whether it handles an event or a user property.
  static constexpr const GWLAudienceLogLine& kReadFilters = kGWLAudienceLogQueryEventFilters;
  static constexpr const GWLAudienceLogLine& kReadResult = kGWLAudienceLogQueryEventFilterResult;
  static constexpr const GWLAudienceLogLine& kSaveResults = kGWLAudienceLogSaveEventFilterResults;

  // These are references to the caller's arguments, so an evaluation is built and used within the
  // single call that creates it.
  const std::string& eventName;
  // The event's parameters, asked of the event only when a filter is evaluated.
  const GWLEvent* event;
  // Used only when `event` is null; the two constructors shown set exactly one of `event` and
  // `parameters`.
  const GWLParameters* parameters;
  const std::shared_ptr<GWLEventAggregates>& aggregates;
  double timestamp;

  std::string nameForLog() const { return GWLEventNameForLog(eventName); }
  std::optional<std::vector<std::shared_ptr<GWLEventFilter>>> readFilters(GWLDatabase& database,
                                                                         platform::Error* error) const {
    return database.eventFiltersForEventName(eventName, error);
  }
  std::optional<bool> evaluate(const GWLEventFilter& filter, const GWLAudienceFilterEnvironment& environment) const {
    // Takes the event's own parameters when an event was given, and the caller's parameters
    // otherwise.
    return GWLAudienceEvaluateStoredEventFilter(filter, event ? event->parameters() : *parameters, aggregates,
                                                environment);
  }
  // An event filter that held once keeps holding.
  static bool storedResult(bool result, bool wasTrue, const GWLEventFilter&) { return result || wasTrue; }
};

// One user property against the stored property filters of its name.
struct PropertyEvaluation {
  using Filter = GWLPropertyFilter;
  static constexpr const GWLAudienceLogLine& kReadFilters = kGWLAudienceLogQueryPropertyFilters;
  static constexpr const GWLAudienceLogLine& kReadResult = kGWLAudienceLogQueryPropertyFilterResult;
  static constexpr const GWLAudienceLogLine& kSaveResults = kGWLAudienceLogSavePropertyFilterResults;

  // May be null; the name used for both the lookup and the log is then the empty string.
  const std::shared_ptr<GWLUserAttribute>& attribute;
  double timestamp;

  std::string nameForLog() const { return GWLUserPropertyNameForLog(attribute ? attribute->name() : std::string()); }
  std::optional<std::vector<std::shared_ptr<GWLPropertyFilter>>> readFilters(GWLDatabase& database,
                                                                            platform::Error* error) const {
    return database.propertyFiltersForPropertyName(attribute ? attribute->name() : std::string(), error);
  }
  std::optional<bool> evaluate(const GWLPropertyFilter& filter, const GWLAudienceFilterEnvironment& environment) const {
    return GWLAudienceEvaluateStoredPropertyFilter(filter, attribute, environment);
  }
  // A property filter that stops matching turns false only when it is
  // dynamic and not session scoped.
  static bool storedResult(bool result, bool wasTrue, const GWLPropertyFilter& filter) {
    // For example, result false, wasTrue true, and a filter that does not take new results: the
    // stored result stays true.
    return GWLAudienceTakesNewPropertyResult(result, filter) ? result : wasTrue;
  }
};

}  // namespace

GWLAudience::GWLAudience(std::shared_ptr<GWLDatabase> database, Dependencies dependencies)
    : database_(std::move(database)), dependencies_(std::move(dependencies)) {}

// A null database yields no audience, so the other members use `database_` without a check.
std::shared_ptr<GWLAudience> GWLAudience::initWithDatabase(std::shared_ptr<GWLDatabase> database,
                                                           Dependencies dependencies) {
  if (!database) return nullptr;
  return std::shared_ptr<GWLAudience>(new GWLAudience(std::move(database), std::move(dependencies)));
}

// The injected provider comes first; the registry's configuration is used when there is no
// provider or the provider returns null.
std::shared_ptr<GWLRemoteConfig> GWLAudience::remoteConfig() const {
  if (dependencies_.remoteConfig) {
    if (auto config = dependencies_.remoteConfig()) return config;
  }
  return GWLMeasurementRegistry::remoteConfig();
}

// Built anew on each call. Without a remote configuration it is a default environment that has
// only the monitor set.
GWLAudienceFilterEnvironment GWLAudience::environment() const {
  auto monitor = dependencies_.monitor ? dependencies_.monitor : GWLLibraryMonitor::monitor();
  if (auto config = remoteConfig()) return GWLAudienceFilterEnvironment::withRemoteConfig(*config, monitor);
  GWLAudienceFilterEnvironment environment;
  environment.monitor = std::move(monitor);
  return environment;
}

// The cache shares the environment's monitor, the injected one or else the library's.
std::shared_ptr<GWLAudienceTimestampsCache> GWLAudience::newTimestampsCache() {
  return std::make_shared<GWLAudienceTimestampsCache>(environment().monitor);
}

bool GWLAudience::evaluateFiltersForEvent(const std::shared_ptr<GWLEvent>& event,
                                          const std::shared_ptr<GWLEventAggregates>& aggregates,
                                          const std::shared_ptr<GWLAudienceTimestampsCache>& cache) {
  // A null event is handled as an event with an empty name, no parameters and timestamp 0, through
  // the name-based path.
  if (!event) return evaluateFiltersForEventName(std::string(), GWLParameters{}, aggregates, 0, cache);
  // Read through the const event (the other accessor is for changing the
  // parameters), and only if a filter of its name is evaluated.
  EventEvaluation evaluation{event->name(), event.get(), nullptr, aggregates, event->timestamp()};
  return evaluateStoredFilters(evaluation, cache, environment());
}

bool GWLAudience::evaluateFiltersForEventName(const std::string& eventName, const GWLParameters& parameters,
                                              const std::shared_ptr<GWLEventAggregates>& aggregates,
                                              double eventTimestamp,
                                              const std::shared_ptr<GWLAudienceTimestampsCache>& cache) {
  // `parameters` is held by address; the evaluation lives only for this call.
  EventEvaluation evaluation{eventName, nullptr, &parameters, aggregates, eventTimestamp};
  return evaluateStoredFilters(evaluation, cache, environment());
}

bool GWLAudience::evaluateFiltersForUserProperty(const std::shared_ptr<GWLUserAttribute>& attribute,
                                                 const std::shared_ptr<GWLAudienceTimestampsCache>& cache,
                                                 double evaluationTimestamp) {
  PropertyEvaluation evaluation{attribute, evaluationTimestamp};
  return evaluateStoredFilters(evaluation, cache, environment());
}

bool GWLAudience::evaluateFiltersForNanoUserProperty(const std::shared_ptr<GWLPBUserAttribute>& attribute,
                                                     const std::shared_ptr<GWLAudienceTimestampsCache>& cache,
                                                     std::optional<double> evaluationTime) {
  // An unreadable wire property is logged and gives false without touching the database.
  auto userAttribute = GWLAudienceUserAttributeFromWire(attribute);
  if (!userAttribute) {
    environment().log(kGWLAudienceLogNanoUserPropertyUnreadable);
    return false;
  }
  // With no evaluation time given, the property's last-set timestamp is used, and it is recorded
  // for filters that hold.
  return evaluateFiltersForUserProperty(userAttribute, cache,
                                        evaluationTime.value_or(userAttribute->lastSetTimestamp()));
}

// Shared by event and property evaluation through the `Evaluation` interface. Returns false only
// when reading filters, reading a result row or saving fails with an error. Returns true
// otherwise, including when there is nothing to evaluate.
template <class Evaluation>
bool GWLAudience::evaluateStoredFilters(Evaluation& evaluation,
                                        const std::shared_ptr<GWLAudienceTimestampsCache>& givenCache,
                                        GWLAudienceFilterEnvironment environment) {
  platform::Error error;
  auto filters = evaluation.readFilters(*database_, &error);
  if (!filters) {
    if (!GWLAudienceCallFailed(error)) return true;  // no answer and no error: nothing to evaluate
    environment.log(Evaluation::kReadFilters, {evaluation.nameForLog(), error});
    return false;
  }

  // Without a given cache, a fresh one serves only this call, so its timestamps cover only the
  // rows read here.
  auto cache = givenCache ? givenCache : std::make_shared<GWLAudienceTimestampsCache>(environment.monitor);
  // Filters sharing a regex expression and case flag then compile it once per cache.
  environment.regexCache = cache->regexCache();
  // Each audience's row is read once (or found missing once) and rewritten
  // in memory; the rewritten rows are saved together at the end.
  std::map<int32_t, AudienceRow> rows;
  for (const auto& filter : *filters) {
    if (!filter) continue;
    // A filter ID no configuration can give comes from a damaged row.
    if (!GWLAudienceIsValidFilterID(filter->filterID())) {
      GWLAudienceLogCorruptFilter(*filter, environment);
      continue;
    }
    // The first filter of each audience reads the audience's row, and a missing row is kept as
    // null. A read error abandons the whole evaluation before anything is saved.
    const int32_t audienceID = filter->audienceID();
    auto found = rows.find(audienceID);
    if (found == rows.end()) {
      platform::Error readError;
      auto stored = database_->filterResultForAudienceID(audienceID, &readError);
      if (!stored && GWLAudienceCallFailed(readError)) {
        environment.log(Evaluation::kReadResult, {evaluation.nameForLog(), readError});
        return false;
      }
      found = rows.emplace(audienceID, AudienceRow(std::move(stored))).first;
    }
    AudienceRow& row = found->second;

    // `wasTrue` comes from the in-memory words, so a later filter with the same ID in this list
    // sees bits that an earlier one rewrote.
    const bool wasTrue = row.holds(filter->filterID(), audienceID, environment);
    if (!GWLAudienceShouldEvaluateFilter(wasTrue, *filter)) continue;
    const std::optional<bool> result = evaluation.evaluate(*filter, environment);
    // Without a result the filter keeps its bits and times, and its row is
    // not rewritten for it.
    if (!result) continue;
    // The cache's times for the audience are filled from the stored row before this filter's time
    // is added, so the row written back keeps the earlier times.
    cache->populateCachedTimestamps(row.stored, audienceID);
    // Only a true result records the evaluation time against the filter.
    if (*result) cache->addEvaluationTimestamp(evaluation.timestamp, *filter);
    // The status bit is always set here to mark the filter as evaluated. The result bit follows
    // the kind's rule for keeping or replacing the old result.
    row.words.setBits(filter->filterID(), true, Evaluation::storedResult(*result, wasTrue, *filter));
    row.rewritten = true;
  }

  // One new row per rewritten audience, in ascending audience ID (map order). Previous results are
  // carried over unchanged.
  std::vector<std::shared_ptr<GWLFilterResult>> rewritten;
  for (const auto& [audienceID, row] : rows) {
    if (!row.rewritten) continue;
    rewritten.push_back(resultRow(audienceID, row.words, *cache,
                                  row.stored ? row.stored->previousResults() : std::nullopt));
  }
  // When no row was rewritten, there is no database write.
  if (rewritten.empty()) return true;
  platform::Error saveError;
  // A false return with no failing error counts as a successful save.
  if (!database_->updateFilterResults(rewritten, &saveError) && GWLAudienceCallFailed(saveError)) {
    environment.log(Evaluation::kSaveResults, {evaluation.nameForLog(), saveError});
    return false;
  }
  return true;
}

// Decodes the row on each call; a null row holds nothing and logs nothing.
bool GWLAudience::isFilterResult(const std::shared_ptr<GWLFilterResult>& row, int32_t filterID,
                                 const GWLAudienceFilterEnvironment& environment) {
  if (!row) return false;
  return AudienceRow(row).holds(filterID, row->audienceID(), environment);
}

// A missing result clears the status bit and the result bit, marking the filter as not evaluated.
// A true result sets both bits. A null current row starts from empty words.
std::shared_ptr<GWLFilterResult> GWLAudience::updatedFilterResultWithFilterID(
    int32_t filterID, int32_t audienceID, const std::shared_ptr<GWLFilterResult>& currentFilterResult,
    std::optional<bool> newEvaluationResult, const GWLAudienceTimestampsCache& cache) {
  AudienceRow row(currentFilterResult);
  row.words.setBits(filterID, newEvaluationResult.has_value(), newEvaluationResult.value_or(false));
  return resultRow(audienceID, row.words, cache,
                   currentFilterResult ? currentFilterResult->previousResults() : std::nullopt);
}

// Builds a fresh message from the words. Dynamic timestamps are always written, even as an empty
// array; sequence timestamps are written only when the cache has some for the audience. The
// message is then serialized together with the previous results.
std::shared_ptr<GWLFilterResult> GWLAudience::resultRow(int32_t audienceID, const GWLAudienceResultWords& words,
                                                        const GWLAudienceTimestampsCache& cache,
                                                        std::optional<std::vector<uint8_t>> previousResults) {
  auto data = GWLPBResultData::initWithMessageInfo();
  words.writeTo(data);
  auto dynamic = cache.dynamicTimestampsForAudienceID(audienceID);
  NANOSetArray(data, GWLPBResultData::Field::dynamic_filter_timestamps,
               std::vector<NANOValue>(dynamic.begin(), dynamic.end()));
  if (auto sequence = cache.sequenceTimestampsForAudienceID(audienceID)) {
    NANOSetArray(data, GWLPBResultData::Field::sequence_filter_timestamps,
                 std::vector<NANOValue>(sequence->begin(), sequence->end()));
  }
  return std::make_shared<GWLFilterResult>(audienceID, data->protoBuffer(), std::move(previousResults));
}
