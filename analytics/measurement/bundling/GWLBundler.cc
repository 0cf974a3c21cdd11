// The bundling stage: the oldest run of raw events that share one metadata
// bundle becomes one upload bundle, inside one database transaction (see
// GWLBundler.h for the order of the steps).
#include "analytics/measurement/bundling/GWLBundler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string_view>

#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLEventAggregates.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/values/GWLDecimalNumber.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/foundation/values/GWLLogTexts.h"
#include "analytics/foundation/values/GWLNameTables.h"
#include "analytics/foundation/values/GWLRealtimeEventLimits.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/foundation/values/GWLValueLimits.h"
#include "analytics/wire/GWLPBAdCampaignInfo.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBUserAttribute.h"
#include "analytics/wire/NANO.h"
#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/state/GWLNetworkRequestGate.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "platform/dispatch/Clock.h"

namespace {

constexpr const char* kRawEventsMetadataTable = "raw_events_metadata";
// Event names, compared with each event's name (by length first, without a call).
constexpr std::string_view kSessionStartEvent = kGWLSessionStartEventName;
constexpr std::string_view kFirstOpenEvent = kGWLFirstOpenEventName;
constexpr std::string_view kInAppPurchaseEvent = "_iap";
constexpr std::string_view kEngagementEvent = kGWLUserEngagementEventName;
constexpr std::string_view kMeasurementInfoEvent = kGWLConsentedFirstOpenEventName;
constexpr const char* kMeasurementInfoSourceParameter = "_fxs";
constexpr const char* kEngagementTimeParameter = kGWLEngagementTimeParameter;
constexpr const char* kForegroundParameter = kGWLFreerideParameter;
constexpr const char* kEngagementLogTimeParameter = "_elt";
constexpr const char* kCustomerTypeParameter = "_ct";
constexpr const char* kLifetimeEngagementProperty = "_lte";
constexpr const char* kSessionEngagementProperty = kGWLSessionEngagementProperty;
constexpr const char* kPSMPropertyPrefix = "_psm";
constexpr const char* kPSMSource = "psm";
constexpr const char* kAutoOrigin = "auto";
constexpr const char* kAppOrigin = "app";
constexpr const char* kQuantityParameter = "quantity";
constexpr const char* kPriceParameter = "price";
constexpr const char* kValueParameter = "value";
constexpr const char* kSandboxParameter = "sandbox";

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

bool failed(const platform::Error& error) { return !error.domain.empty(); }

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? kInt64Max : kInt64Min;
}

// A double as int64, truncated toward zero and held inside the type (NaN is 0).
int64_t clampedInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return kInt64Max;
  if (value <= -9223372036854775808.0) return kInt64Min;
  return static_cast<int64_t>(value);
}

int64_t int64Of(const GWLValue& value) {
  return value.isDouble() ? clampedInt64(value.doubleValue()) : value.int64Value();
}

int64_t millisOf(double seconds) { return clampedInt64(seconds * 1000); }

bool hasIntParameterOne(const GWLEvent& event, const char* name) {
  const GWLValue* value = event.findParameter(name);
  return value && value->isInt64() && value->int64Value() == 1;
}

// An amount in millionths of its unit, truncated toward zero, computed on the
// decimal the number is written as (1.99 gives 1990000, not 1989999).
// Amounts outside the 64-bit range saturate.
int64_t microsOf(const GWLValue& value) {
  if (value.isInt64()) {
    const int64_t amount = value.int64Value();
    return GWLDecimalNumberToMicros(GWLDecimalNumber::fromInt64(amount)).value_or(amount < 0 ? kInt64Min : kInt64Max);
  }
  const double amount = value.doubleValue();
  if (std::isnan(amount)) return 0;
  if (std::fabs(amount) < 1e-6) return 0;
  if (std::fabs(amount) >= 1e13) return amount < 0 ? kInt64Min : kInt64Max;
  char text[64];
  auto [end, status] = std::to_chars(text, text + sizeof(text), amount, std::chars_format::fixed);
  if (status != std::errc()) return clampedInt64(amount * 1e6);
  const std::string_view written(text, static_cast<size_t>(end - text));
  auto decimal = GWLIsDecimalString(written) ? GWLDecimalNumber::parse(written) : std::nullopt;
  if (!decimal) return clampedInt64(amount * 1e6);
  return GWLDecimalNumberToMicros(*decimal).value_or(amount < 0 ? kInt64Min : kInt64Max);
}

// Signals deny analytics storage when their fourth character is "0", "D" or "d".
bool deniesAnalyticsStorage(const std::optional<std::string>& signals) {
  if (!signals || signals->size() < 4) return false;
  const char c = (*signals)[3];
  return c == '0' || c == 'D' || c == 'd';
}

// Writes the event's wire form into `record` (an empty Event); a first open
// carries its "_elt" in log_timestamp_millis instead of its parameters.
void writeWireEvent(const GWLEvent& event, NANOMessageRef record) {
  const GWLValue* elapsed =
      event.name() == kFirstOpenEvent ? event.findParameter(kEngagementLogTimeParameter) : nullptr;
  event.writeProtoEvent(record, elapsed ? kEngagementLogTimeParameter : std::string_view());
  if (elapsed) NANOSetInt64(record, GWLPBEvent::Field::elt_value, int64Of(*elapsed));
}

// The event's wire form as a message of its own.
std::shared_ptr<GWLPBEvent> wireEvent(const GWLEvent& event) {
  auto proto = GWLPBEvent::initWithMessageInfo();
  writeWireEvent(event, proto);
  return proto;
}

bool isPSMMeasurementInfo(const GWLEvent& event) {
  if (event.name() != kMeasurementInfoEvent) return false;
  const GWLValue* source = event.findParameter(kMeasurementInfoSourceParameter);
  return source && source->stringValue() && source->stringValue()->starts_with(kPSMSource);
}

// The length of a stored event's wire form: the stored bytes are that form
// without the name, which adds its key, length and text.
int64_t encodedEventSize(size_t storedSize, const std::string& name) {
  int64_t size = static_cast<int64_t>(storedSize);
  if (name.empty()) return size;
  size += 1 + static_cast<int64_t>(name.size());
  for (uint64_t length = name.size(); length >= 0x80; length >>= 7) ++size;
  return size + 1;
}

// The count of today in counters that may still hold another day's.
int32_t countToday(const GWLDailyCounts& counts, int32_t today, int32_t count) {
  return counts.day() == today ? count : 0;
}

}  // namespace

// The stored bytes of the raw events a pass read whose events do not hold
// them (made in full from them), kept together, each found by the event read
// from them. Such an event, when it still carries what was stored, takes its
// wire form from them (GWLEvent::appendWireFormFromStored); an event that
// holds its bytes takes it from its own (appendWireFormFromHeldBytes).
struct GWLBundler::StoredForms {
  struct Entry {
    const GWLEvent* event;
    size_t offset;
    size_t size;
  };
  std::vector<uint8_t> bytes;
  std::vector<Entry> entries;  // in the order read, then by event once sealed

  void clear() {
    bytes.clear();
    entries.clear();
  }
  void add(const GWLEvent* event, std::span<const uint8_t> stored) {
    entries.push_back(Entry{event, bytes.size(), stored.size()});
    bytes.insert(bytes.end(), stored.begin(), stored.end());
  }
  void seal() {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.event < b.event; });
  }
  // The bytes `event` was read from, if it was read in this pass.
  std::optional<std::span<const uint8_t>> find(const GWLEvent* event) const {
    auto found = std::lower_bound(entries.begin(), entries.end(), event,
                                  [](const Entry& entry, const GWLEvent* key) { return entry.event < key; });
    if (found == entries.end() || found->event != event) return std::nullopt;
    return std::span<const uint8_t>(bytes.data() + found->offset, found->size);
  }
};

// ============================================================================
// Plain functions
// ============================================================================

bool GWLDeleteConsumedRawEvents(GWLDatabase& database, int64_t maxRowID, int64_t fingerprint, GWLMonitor& monitor) {
  platform::Error error;
  if (!database.deleteRawEventsWithMaxRowID(maxRowID, &error)) {
    GWLLogReport(monitor, kGWLBundlingDeleteRawEventsFailedReport, maxRowID, error);
    return false;
  }
  auto remaining = database.containsRawEventWithMetadataFingerprint(fingerprint, &error);
  if (!remaining) {
    GWLLogReport(monitor, kGWLBundlingRawEventExistenceFailedReport, fingerprint, error);
    return false;
  }
  if (!*remaining && !database.deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error)) {
    GWLLogReport(monitor, kGWLBundlingDeleteMetadataFailedReport, fingerprint, error);
    return false;
  }
  return true;
}

std::vector<std::shared_ptr<GWLPBUserAttribute>> GWLUserAttributesWithoutPSM(
    std::span<const std::shared_ptr<GWLPBUserAttribute>> attributes) {
  std::vector<std::shared_ptr<GWLPBUserAttribute>> kept;
  for (const auto& attribute : attributes) {
    if (attribute && attribute->name().value_or("").starts_with(kPSMPropertyPrefix)) continue;
    kept.push_back(attribute);
  }
  return kept;
}

bool GWLContainsRealtimeEvent(std::span<const std::shared_ptr<GWLEvent>> events) {
  return std::any_of(events.begin(), events.end(), [](const auto& event) { return event && event->isRealtime(); });
}

// ============================================================================
// The pass
// ============================================================================

std::shared_ptr<GWLBundler> GWLBundler::create(Context context) {
  return std::shared_ptr<GWLBundler>(new GWLBundler(std::move(context)));
}

GWLBundler::GWLBundler(Context context)
    : context_(std::move(context)), storedForms_(std::make_unique<StoredForms>()) {}

GWLBundler::~GWLBundler() = default;

double GWLBundler::now() const { return context_.clock->now(); }

std::shared_ptr<GWLDatabase> GWLBundler::database() const {
  return pass_ ? pass_->database : context_.state->database();
}

std::shared_ptr<GWLAudienceEvaluating> GWLBundler::audience() const {
  return pass_ ? pass_->audience : context_.state->audience();
}

std::shared_ptr<GWLRemoteConfig> GWLBundler::remoteConfig() const {
  return pass_ ? pass_->config : context_.state->config();
}

bool GWLBundler::isCustomConversion(const GWLRemoteConfig& config, const std::string& name) {
  if (!pass_) return config.isEventCustomConversion(name);
  // The events of a run mostly share a name: the last answer is tried first.
  const auto* last = pass_->lastCustomConversion;
  if (last && last->first == name) return last->second;
  auto [entry, added] = pass_->customConversions.try_emplace(name, false);
  if (added) entry->second = config.isEventCustomConversion(name);
  pass_->lastCustomConversion = &*entry;
  return entry->second;
}

std::string GWLBundler::appID() const {
  std::string appID = context_.identityAppID ? context_.identityAppID() : std::string();
  return appID.empty() ? context_.bundleIdentifier : appID;
}

bool GWLBundler::deleteConsumedRawEvents(GWLDatabase& database, int64_t maxRowID, int64_t fingerprint) const {
  return GWLDeleteConsumedRawEvents(database, maxRowID, fingerprint, *context_.libraryMonitor);
}

bool GWLBundler::bundleRawEvents() {
  GWLCheckOnWorkerQueue(context_.workerQueue.get(), "bundleRawEvents");
  const auto database = this->database();
  if (!database) return false;
  pass_ = PassSettings{};
  pass_->database = database;
  pass_->audience = context_.state->audience();
  pass_->config = context_.state->config();
  bool bundleCreated = false;
  const bool committed = database->performTransaction([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    return bundleRawEventsInTransaction(*database, bundleCreated);
  });
  const PassSettings pass = std::move(*pass_);
  pass_.reset();
  // Nothing the pass did stands unless its transaction committed.
  if (!committed) return false;
  if (pass.previousBundledConsentSignals && context_.settings) {
    context_.settings->setPreviousBundledConsentSignals(*pass.previousBundledConsentSignals);
  }
  if (pass.lastMonitorDataSampledTimestamp && context_.settings) {
    context_.settings->setLastMonitorDataSampledTimestamp(*pass.lastMonitorDataSampledTimestamp);
  }
  if (pass.clearNPAUpdateFlag) context_.userProperties->setShouldUpdateNPAUserProperty(false);
  if (bundleCreated && context_.gate) context_.gate->setSuspendedUploadTimestamp(0);
  return bundleCreated;
}

bool GWLBundler::bundleRawEventsInTransaction(GWLDatabase& database, bool& bundleCreated) {
  // Steps 3 to 5, again after each damaged row given up.
  std::optional<RawEvents> rawEvents;
  // The run's list, emptied, is kept for the next pass's reading, however the pass ends.
  struct GiveBack {
    std::optional<RawEvents>& list;
    RawEvents& spare;
    ~GiveBack() {
      if (!list) return;
      list->clear();
      spare = std::move(*list);
    }
  } giveBack{rawEvents, spareRawEvents_};
  std::shared_ptr<GWLPBMeasurementBundle> bundle;
  int64_t fingerprint = 0;
  StoredForms& stored = *storedForms_;
  for (;;) {
    platform::Error error;
    auto next = database.nextMetadataFingerprintToProcess(&error);
    if (!next && failed(error)) {
      GWLLogReport(*context_.monitor, kGWLBundlingNextMetadataFailedReport, error);
      return false;
    }
    fingerprint = next.value_or(0);
    std::optional<int64_t> damagedRowID;
    stored.clear();
    rawEvents = readRawEvents(fingerprint, &damagedRowID, &stored);
    if (!rawEvents) return false;
    if (damagedRowID) {
      // The oldest raw event cannot be read: give it up so that the rest can go.
      GWLLogReport(*context_.monitor, kGWLBundlingRawEventDataLossReport, *damagedRowID);
      if (!deleteConsumedRawEvents(database, *damagedRowID, fingerprint)) return false;
      continue;
    }
    if (rawEvents->empty()) return true;

    auto rows = database.dataTypesFromTableWithName<platform::Object>(
        kRawEventsMetadataTable, "metadata_fingerprint", platform::Object(fingerprint), &error,
        [](const platform::Dictionary& row, platform::Error*) -> std::optional<platform::Object> {
          auto it = row.find("metadata");
          return it == row.end() ? platform::Object() : it->second;
        });
    if (!rows) {
      GWLLogReport(*context_.monitor, kGWLBundlingMetadataFailedReport, fingerprint, error);
      return false;
    }
    const platform::Bytes* bytes = rows->empty() ? nullptr : rows->front().bytesValue();
    if (bytes && !bytes->empty()) bundle = GWLPBMeasurementBundle::initWithBuffer(std::span<const uint8_t>(*bytes));
    if (bundle) break;
    // Without its metadata no event of this run can ever be bundled.
    const int64_t lastRowID = rawEvents->back()->rowID();
    GWLLogReport(*context_.monitor, kGWLBundlingMetadataDataLossReport, fingerprint, lastRowID);
    if (!deleteConsumedRawEvents(database, lastRowID, fingerprint)) return false;
  }
  const int64_t lastRowID = rawEvents->back()->rowID();
  stored.seal();

  // 6.
  auto events = processRawEvents(*rawEvents, fingerprint);
  if (!events) return false;
  if (events->empty()) return true;

  // 7-10.
  const auto& consent = context_.consent;
  const bool analyticsStorageDenied = consent.isAnalyticsStorageDenied && consent.isAnalyticsStorageDenied();
  evaluationTimeFromRawEvents(*rawEvents, *bundle);
  handleAnalyticsStorageConsentTransitions(*bundle);
  const auto audience = this->audience();
  auto cache = audience ? audience->newTimestampsCache() : nullptr;
  auto updated = eventsAfterUpdatingEventAggregates(*events, cache, !analyticsStorageDenied);
  if (!updated) return false;

  // 11-13. Without sampling the events' wire forms are made as the items of
  // the bundle's list, outside the bundle, and put into its encoding when it
  // is queued: an event that still carries what its raw event stored takes
  // the stored bytes, with its name and times written after them; any other
  // is encoded in full. Sampling works on wire events of its own, which the
  // bundle then copies.
  bool hasPSMMeasurementInfo = false;
  for (const auto& event : *updated) hasPSMMeasurementInfo = hasPSMMeasurementInfo || isPSMMeasurementInfo(*event);
  auto config = remoteConfig();
  bool eventsOutside = false;  // the events are items made outside the bundle
  std::optional<std::vector<uint8_t>> eventItems;
  size_t eventCount = 0;
  if (config->isEventSamplingEnabled() && !context_.monitor->isDebugModeEnabled()) {
    ProtoEvents protos;
    protos.reserve(updated->size());
    for (const auto& event : *updated) protos.push_back(wireEvent(*event));
    platform::Error samplingError;
    auto sampled = context_.sampler->sampleEvents(protos, &samplingError);
    if (!sampled) return false;
    if (sampled->empty()) {
      GWLLogReport(*context_.monitor, kGWLBundlingNoEventsAfterSamplingReport);
      if (!deleteConsumedRawEvents(database, lastRowID, fingerprint)) return false;
      bundleCreated = true;
      return true;
    }
    bundle->setEvents(*sampled);
    eventCount = bundle->eventsCount();
  } else {
    bundle->clearEvents();
    eventsOutside = true;
    eventItems = encodedEventItems(*updated, stored);
    eventCount = updated->size();
  }
  if (auto buffer = context_.settings ? context_.settings->adCampaignInfoBuffer() : std::nullopt) {
    if (const platform::Bytes* campaign = buffer->bytesValue(); campaign && !campaign->empty()) {
      if (auto info = GWLPBAdCampaignInfo::initWithBuffer(std::span<const uint8_t>(*campaign))) {
        bundle->setAdCampaignInfo(*info);
      }
    }
  }
  double start = std::numeric_limits<double>::infinity();
  double end = -std::numeric_limits<double>::infinity();
  for (const auto& raw : *rawEvents) {
    start = std::min(start, raw->rawEvent()->timestamp());
    end = std::max(end, raw->rawEvent()->timestamp());
  }

  // 14.
  if (!updateAppMetadata(*bundle, eventCount, start, end)) return false;

  // 15.
  if (context_.userProperties->shouldUpdateNPAUserProperty()) {
    context_.userProperties->setPersonalizedAdsUserPropertyOnWorkerQueue();
    pass_->clearNPAUpdateFlag = true;
  }
  if (consent.isAdStorageDenied && consent.isAdStorageDenied() && !hasPSMMeasurementInfo) {
    bundle->clearOnDeviceMeasurementInfo();
    bundle->setUserAttributes(GWLUserAttributesWithoutPSM(bundle->userAttributes()));
  }

  // 16.
  if (!analyticsStorageDenied && audience) {
    for (const auto& attribute : bundle->userAttributes()) {
      if (!audience->evaluateFiltersForNanoUserProperty(attribute, cache, start)) return false;
    }
    auto results = audience->resultsForBundling();
    if (!results) {
      GWLLogReport(*context_.monitor, kGWLBundlingAudienceResultsFailedReport);
      return false;
    }
    if (!results->empty()) bundle->setAudienceEvaluationResults(*results);
  }

  // 17.
  addBundleMetadataIntoBundle(*bundle, start, end);
  if (bundle->hasSessionStitchingToken() &&
      (analyticsStorageDenied || !config->sessionStitchingTokenFeatureEnabled())) {
    bundle->clearSessionStitchingToken();
  }

  // 18.
  platform::Error insertError;
  const bool realtime = GWLContainsRealtimeEvent(*updated);
  bool inserted = false;
  if (eventsOutside) {
    // The events encoded above go into the bundle's encoding in their place;
    // an event or a bundle that does not encode leaves nothing to queue.
    std::optional<std::vector<uint8_t>> encoded;
    if (eventItems) encoded = NANOEncodeWithEncodedItems(*bundle, GWLPBMeasurementBundle::Field::events, *eventItems);
    inserted = database.insertEncodedBundle(*bundle, encoded ? std::span<const uint8_t>(*encoded)
                                                             : std::span<const uint8_t>(),
                                            realtime, &insertError);
  } else {
    inserted = database.insertBundle(*bundle, realtime, &insertError);
  }
  if (!inserted) {
    GWLLogReport(*context_.monitor, kGWLBundlingInsertBundleFailedReport, insertError);
    return false;
  }

  // 19.
  context_.monitor->logWithLevel(kGWLLevelVerbose, kGWLBundlingConsentDescriptionCode,
                                 consent.description ? consent.description() : std::string());
  GWLLogReport(*context_.monitor, kGWLBundlingBundleQueuedReport, bundle->bundleIndex(), bundle->endTimestamp());
  if (!deleteConsumedRawEvents(database, lastRowID, fingerprint)) return false;
  bundleCreated = true;
  return true;
}

std::optional<std::vector<uint8_t>> GWLBundler::encodedEventItems(const Events& events, const StoredForms& stored) {
  std::vector<uint8_t> items;
  // The stored bytes (the bundler's or the event's own), and for each event
  // its key, length, name and times.
  size_t room = stored.bytes.size() + events.size() * 48;
  for (const auto& event : events) room += event->holdsStoredParameters() ? event->storedParametersSize() : 0;
  items.reserve(room);
  // An item made from an event's own bytes is written in place: the list's
  // key, a length of one byte (the form most events take) and the event's
  // wire form; a longer length takes the bytes it needs once the form is written.
  static const std::span<const uint8_t> itemKey =
      NANOFieldKey(GWLPBMeasurementBundle::type(), GWLPBMeasurementBundle::Field::events);
  std::vector<uint8_t> item;
  for (const auto& event : events) {
    item.clear();
    // A first open carries its "_elt" outside its parameters: made in full.
    const bool spliced = !(event->name() == kFirstOpenEvent && event->findParameter(kEngagementLogTimeParameter));
    if (spliced && !itemKey.empty()) {
      const size_t start = items.size();
      items.insert(items.end(), itemKey.begin(), itemKey.end());
      items.push_back(0);
      const size_t formStart = items.size();
      if (event->appendWireFormFromHeldBytes(items)) {
        const size_t size = items.size() - formStart;
        if (size < 0x80) {
          items[formStart - 1] = static_cast<uint8_t>(size);
          continue;
        }
        uint8_t length[10];
        const size_t lengthSize = static_cast<size_t>(NANOPutVarint(length, size) - length);
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(formStart), lengthSize - 1, uint8_t{0});
        std::copy_n(length, lengthSize, items.begin() + static_cast<std::ptrdiff_t>(start + itemKey.size()));
        continue;
      }
      items.resize(start);
    }
    if (auto storedForm = spliced ? stored.find(event.get()) : std::nullopt;
               !storedForm || !event->appendWireFormFromStored(*storedForm, item)) {
      auto encoded = wireEvent(*event)->protoBuffer();
      if (!encoded) return std::nullopt;
      item = std::move(*encoded);
    }
    if (!NANOAppendEncodedMessageItem(GWLPBMeasurementBundle::type(), GWLPBMeasurementBundle::Field::events, item,
                                      items)) {
      return std::nullopt;
    }
  }
  return items;
}

// ============================================================================
// Reading raw events
// ============================================================================

std::optional<GWLBundler::RawEvents> GWLBundler::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, std::optional<int64_t>* damagedRowID) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "rawEventsWithMetadataFingerprint");
  return readRawEvents(fingerprint, damagedRowID, nullptr);
}

std::optional<GWLBundler::RawEvents> GWLBundler::readRawEvents(int64_t fingerprint,
                                                               std::optional<int64_t>* damagedRowID,
                                                               StoredForms* storedForms) {
  const auto database = this->database();
  if (!database) return std::nullopt;
  auto config = remoteConfig();
  const int64_t maxEvents = config->uploadMaxEventsPerBundle();
  const int64_t maxSize = config->uploadMaxSizeLimitBytes();
  const GWLValueLimits limits = config->valueLimits();

  int64_t firstHour = -1;
  int64_t lastRowID = -1;
  int64_t size = 0;
  platform::Error error;
  // The list of the pass before, emptied, when it was given back: its room
  // is taken again rather than asked of the allocator at each pass.
  RawEvents records = std::move(spareRawEvents_);
  records.clear();
  // Room for a full run at once: growing the list step by step asks the
  // allocator for ever larger blocks while each row's small ones are freed.
  records.reserve(static_cast<size_t>(std::clamp<int64_t>(maxEvents, 1, 1024)));
  // Each row is decoded once. The rows whose events may have reported
  // something while they were built are kept and built once more after the
  // read, for their reports: the run's reports (and the health sample they
  // feed) are those of a read that decoded each row it took twice.
  std::vector<GWLRowView> reportingRows;
  auto visited = database->visitRawEventsWithMetadataFingerprint(
      fingerprint,
      [&](size_t index, const GWLRowView& row) {
        if (index > 0 && static_cast<int64_t>(index) >= maxEvents) return false;
        platform::Error decodeError;
        bool quiet = false;
        auto record = database->rawEventDataFromRow(row, limits, &decodeError, &quiet);
        if (!record) {
          GWLLogReport(*context_.monitor, kGWLBundlingFilterRawEventFailedReport, decodeError);
          if (index == 0 && damagedRowID) {
            if (auto rowID = row.integerAt(GWLDatabase::kRawEventRowIDColumn)) *damagedRowID = *rowID;
          }
          return false;
        }
        const int64_t hour = clampedInt64(record->rawEvent()->timestamp()) / 3600;
        if (index == 0) {
          firstHour = hour;
        } else if (hour != firstHour || record->rowID() != lastRowID + 1) {
          return false;
        }
        const auto bytes = row.bytesAt(GWLDatabase::kRawEventDataColumn);
        const int64_t eventSize = encodedEventSize(bytes ? bytes->size() : 0, record->rawEvent()->name());
        if (index > 0 && size + eventSize >= maxSize) return false;
        size += eventSize;
        lastRowID = record->rowID();
        if (!quiet) reportingRows.push_back(row);
        if (storedForms && bytes && !record->rawEvent()->holdsStoredParameters()) {
          storedForms->add(record->rawEvent().get(), *bytes);
        }
        records.push_back(std::move(record));
        return true;
      },
      &error);
  if (!visited || (records.empty() && failed(error))) {
    GWLLogReport(*context_.monitor, kGWLBundlingRawEventExpectedReport, error);
    return std::nullopt;
  }
  for (const GWLRowView& row : reportingRows) (void)database->rawEventDataFromRow(row, limits);
  return records;
}

// ============================================================================
// Rejection, daily limits, purchases
// ============================================================================

namespace {

// The raw event made again under its internal name `internalName`; the raw
// event itself when that making is refused.
std::shared_ptr<GWLRawEventData> withInternalName(const std::shared_ptr<GWLRawEventData>& rawEvent,
                                                  const std::string& internalName) {
  const GWLEvent& event = *rawEvent->rawEvent();
  auto renamed = GWLEvent::initWithOrigin(event.origin(), false, internalName, event.timestamp(),
                                          event.previousTimestamp(), GWLRawParametersFromParameters(event.parameters()),
                                          event.limits());
  auto record = renamed ? GWLRawEventData::initWithRawEvent(renamed, rawEvent->rowID(),
                                                            rawEvent->metadataFingerprint())
                        : nullptr;
  return record ? record : rawEvent;
}

}  // namespace

std::optional<GWLBundler::Events> GWLBundler::processRawEvents(const RawEvents& rawEvents,
                                                                       int64_t fingerprint) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "processRawEvents");
  const auto database = this->database();
  if (!database || rawEvents.empty()) return std::nullopt;
  auto config = remoteConfig();
  const int64_t lastRowID = rawEvents.back()->rowID();

  // The configuration stands still while the pass runs: its settings are
  // read once, and each name's blocklist entry once.
  const bool internalOnlyBlocklisted = config->blocklistInternal() && !config->blocklistPublic();
  const bool redundantEngagementRemoval = config->redundantEngagementRemovalEnabled();
  std::map<std::string, bool, std::less<>> blocklisted;
  auto isBlocklisted = [&](const std::string& name) {
    if (name.empty()) return config->isEventBlocklisted(name);  // reported on each call
    auto [entry, added] = blocklisted.try_emplace(name, false);
    if (added) entry->second = config->isEventBlocklisted(name);
    return entry->second;
  };
  const auto& reserved = GWLPublicToInternalEventNameMap();
  // The accepted raw events, in order (the run holds them).
  std::vector<const std::shared_ptr<GWLRawEventData>*> accepted;
  accepted.reserve(rawEvents.size());
  // Each accepted event's internal name, when its name is a public one.
  std::vector<const std::string*> internalNames;
  internalNames.reserve(rawEvents.size());
  // The events of a run mostly share a name: what its name decides is
  // looked up once for each stretch of one name (a name the blocklist
  // reports on each look-up, the empty one, on each event).
  const std::string* decidedName = nullptr;
  const std::string* internalName = nullptr;
  bool rejected = false;
  for (const auto& raw : rawEvents) {
    const GWLEvent& event = *raw->rawEvent();
    const std::string& name = event.name();
    if (!decidedName || name.empty() || *decidedName != name) {
      auto internal = reserved.find(name);
      internalName = internal == reserved.end() ? nullptr : &internal->second;
      rejected = !(internalName && internalOnlyBlocklisted) &&
                 (isBlocklisted(name) || (internalName && isBlocklisted(*internalName)));
      decidedName = &name;
    }
    if (internalName && internalOnlyBlocklisted) {
      accepted.push_back(&raw);
      internalNames.push_back(internalName);
      continue;
    }
    if (rejected) {
      GWLLogReport(*context_.monitor, kGWLBundlingRejectedEventReport, GWLEventNameForLog(name));
      continue;
    }
    if (redundantEngagementRemoval && name == kEngagementEvent && hasIntParameterOne(event, kForegroundParameter)) {
      continue;
    }
    accepted.push_back(&raw);
    internalNames.push_back(internalName);
  }
  if (accepted.empty()) {
    if (!deleteConsumedRawEvents(*database, lastRowID, fingerprint)) return std::nullopt;
    GWLLogReport(*context_.monitor, kGWLBundlingRejectedAllReport);
    return Events{};
  }

  platform::Error error;
  auto counts = database->dailyCounts(&error);
  if (!counts) {
    GWLLogReport(*context_.monitor, kGWLBundlingDailyCountsQueryFailedReport, error);
    return std::nullopt;
  }
  bool countsChanged = false;
  Events events;
  events.reserve(accepted.size());
  for (size_t index = 0; index < accepted.size(); ++index) {
    const std::shared_ptr<GWLRawEventData>& raw = *accepted[index];
    auto current = internalNames[index] ? withInternalName(raw, *internalNames[index]) : raw;
    GWLEvent& event = *current->rawEvent();
    // What the conversion check finds the event to be, the real-time check need not ask again.
    std::optional<bool> conversion;
    countsChanged = checkConversion(event, *counts, conversion) || countsChanged;
    countsChanged = checkRealtime(event, conversion, *counts) || countsChanged;
    if (event.name() == kInAppPurchaseEvent) current = processInAppPurchaseEvent(current);
    events.push_back(current->rawEvent());
  }
  if (countsChanged && !database->updateDailyCounts(*counts, &error)) {
    GWLLogReport(*context_.monitor, kGWLBundlingDailyCountsUpdateFailedReport, GWLEventNameForLog(events.back()->name()),
                 error);
    return std::nullopt;
  }
  return events;
}

std::shared_ptr<GWLRawEventData> GWLBundler::internalEventFromPublicEvent(
    const std::shared_ptr<GWLRawEventData>& rawEvent) {
  const auto& reserved = GWLPublicToInternalEventNameMap();
  auto internal = reserved.find(rawEvent->rawEvent()->name());
  return internal == reserved.end() ? rawEvent : withInternalName(rawEvent, internal->second);
}

bool GWLBundler::checkConversion(const std::shared_ptr<GWLRawEventData>& rawEvent, GWLDailyCounts& dailyCounts) {
  std::optional<bool> conversion;
  return checkConversion(*rawEvent->rawEvent(), dailyCounts, conversion);
}

bool GWLBundler::checkConversion(GWLEvent& event, GWLDailyCounts& dailyCounts, std::optional<bool>& conversion) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "checkConversion");
  // The pass's configuration, held by the pass, is read without taking a hold of it for each event.
  const std::shared_ptr<GWLRemoteConfig> outsideAPass = pass_ ? nullptr : remoteConfig();
  const GWLRemoteConfig* config = pass_ ? pass_->config.get() : outsideAPass.get();
  if (isCustomConversion(*config, event.name())) event.setConversion(true);
  if (event.name().empty() || !GWLIsPublicName(event.name())) return false;
  conversion = event.isConversion();
  if (!*conversion) return false;
  const auto database = this->database();
  const int32_t today = database ? database->currentDayIndex() : dailyCounts.day();
  const int32_t limit = config->maxConversionsPerDay();
  if (countToday(dailyCounts, today, dailyCounts.conversionsCount()) < limit) {
    // A conversion counts once for the day; the event itself was counted when it was written.
    dailyCounts.incrementCountsForCurrentDay(today, false, true);
    dailyCounts.decrementAllEventsCount();
    return true;
  }
  event.setConversion(false);
  conversion = false;
  GWLLogReport(*context_.monitor, kGWLBundlingTooManyConversionsReport, GWLEventNameForLog(event.name()), limit);
  return false;
}

bool GWLBundler::checkRealtime(const std::shared_ptr<GWLRawEventData>& rawEvent, GWLDailyCounts& dailyCounts) {
  return checkRealtime(*rawEvent->rawEvent(), std::nullopt, dailyCounts);
}

bool GWLBundler::checkRealtime(GWLEvent& event, std::optional<bool> conversion, GWLDailyCounts& dailyCounts) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "checkRealtime");
  if (!event.isRealtime() && !(conversion ? *conversion : event.isConversion())) return false;
  auto config = remoteConfig();
  const auto database = this->database();
  const int32_t today = database ? database->currentDayIndex() : dailyCounts.day();
  const bool debug = context_.monitor->isDebugModeEnabled();
  if (!debug && GWLIsRealtimeLimitedEvent(event)) {
    if (countToday(dailyCounts, today, dailyCounts.realtimeCount()) < config->maxRealtimeEventCountPerDay()) {
      dailyCounts.incrementRealtimeCountsForCurrentDay(today);
      event.setRealtime(true);
      if (context_.monitor->wouldReport(kGWLBundlingRealtimeUnderLimitReport.level)) {
        GWLLogReport(*context_.monitor, kGWLBundlingRealtimeUnderLimitReport, GWLEventNameForLog(event.name()), GWLDescriptionForLog(event.parameters()));
      }
      return true;
    }
    event.setRealtime(false);
    if (context_.monitor->wouldReport(kGWLBundlingRealtimeOverLimitReport.level)) {
      GWLLogReport(*context_.monitor, kGWLBundlingRealtimeOverLimitReport, GWLEventNameForLog(event.name()), GWLDescriptionForLog(event.parameters()));
    }
    return false;
  }
  if (!debug && GWLIsDCURealtimeLimitedEvent(event)) {
    if (countToday(dailyCounts, today, dailyCounts.dcuRealtimeCount()) < config->maxRealtimeDCUEventCountPerDay()) {
      dailyCounts.incrementDCURealtimeCountsForCurrentDay(today);
      event.setRealtime(true);
      return true;
    }
    event.setRealtime(false);
    return false;
  }
  event.setRealtime(true);
  if (context_.monitor->wouldReport(kGWLBundlingRealtimeUnlimitedReport.level)) {
    GWLLogReport(*context_.monitor, kGWLBundlingRealtimeUnlimitedReport, GWLEventNameForLog(event.name()), GWLDescriptionForLog(event.parameters()));
  }
  return false;
}

std::shared_ptr<GWLRawEventData> GWLBundler::processInAppPurchaseEvent(
    const std::shared_ptr<GWLRawEventData>& rawEvent) {
  const GWLEvent& event = *rawEvent->rawEvent();
  if (event.name() != kInAppPurchaseEvent) return rawEvent;
  return event.origin() == kAppOrigin ? processManualInAppPurchaseEvent(rawEvent)
                                      : validateAutomaticInAppPurchaseEvent(rawEvent);
}

namespace {

std::shared_ptr<GWLRawEventData> withParameters(const std::shared_ptr<GWLRawEventData>& rawEvent,
                                                const GWLParameters& parameters) {
  auto changed = rawEvent->rawEvent()->copyWithParameters(GWLRawParametersFromParameters(parameters));
  auto record =
      changed ? GWLRawEventData::initWithRawEvent(changed, rawEvent->rowID(), rawEvent->metadataFingerprint()) : nullptr;
  return record ? record : rawEvent;
}

}  // namespace

std::shared_ptr<GWLRawEventData> GWLBundler::validateAutomaticInAppPurchaseEvent(
    const std::shared_ptr<GWLRawEventData>& rawEvent) {
  const GWLEvent& event = *rawEvent->rawEvent();
  GWLParameters parameters = event.parameters();
  if (parameters.contains(kSandboxParameter) || !GWLAEU::isASRS()) return withParameters(rawEvent, parameters);
  parameters.insert_or_assign(kSandboxParameter, GWLValue::initWithInt64(1));
  return withParameters(rawEvent, parameters);
}

std::shared_ptr<GWLRawEventData> GWLBundler::processManualInAppPurchaseEvent(
    const std::shared_ptr<GWLRawEventData>& rawEvent) {
  GWLParameters parameters = rawEvent->rawEvent()->parameters();
  auto quantity = parameters.find(kQuantityParameter);
  if (quantity == parameters.end() || !(quantity->second.isInt64() || quantity->second.isDouble())) {
    parameters.insert_or_assign(kQuantityParameter, GWLValue::initWithInt64(1));
  }
  for (const char* name : {kPriceParameter, kValueParameter}) {
    auto amount = parameters.find(name);
    if (amount == parameters.end() || !(amount->second.isInt64() || amount->second.isDouble())) continue;
    amount->second = GWLValue::initWithInt64(microsOf(amount->second));
  }
  return withParameters(rawEvent, parameters);
}

// ============================================================================
// Sessions, engagement, consent transitions
// ============================================================================

std::optional<double> GWLBundler::evaluationTimeFromRawEvents(const RawEvents& rawEvents,
                                                                  GWLPBMeasurementBundle& bundle) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "evaluationTimeFromRawEvents");
  const auto database = this->database();
  if (!database) return std::nullopt;
  const bool sessionStart = std::any_of(rawEvents.begin(), rawEvents.end(), [](const auto& raw) {
    return raw->rawEvent()->name() == kSessionStartEvent;
  });
  if (sessionStart) {
    const auto audience = this->audience();
    [&] {
      if (audience) {
        // A failed reset is reported by the audience (6040-6043); the bundle is built either way.
        (void)audience->clearEvaluationResultsForSessionScopedFilters();
        for (const auto& attribute : bundle.userAttributes()) {
          if (!audience->evaluateFiltersForNanoUserProperty(attribute, nullptr, std::nullopt)) return;
        }
      }
      platform::Error error;
      if (!database->clearCurrentSessionCounts(&error)) GWLLogReport(*context_.monitor, kGWLBundlingClearSessionCountsFailedReport, error);
    }();
  }

  int64_t engagement = 0;
  for (const auto& raw : rawEvents) {
    const GWLEvent& event = *raw->rawEvent();
    const GWLValue* time = event.findParameter(kEngagementTimeParameter);
    if (!time || event.findParameter(kForegroundParameter)) continue;
    engagement = saturatingAdd(engagement, int64Of(*time));
  }
  if (!updateUserEngagement(engagement, bundle, false)) return std::nullopt;
  if (sessionStart) {
    platform::Error error;
    if (!database->deleteUserAttributeWithName(kSessionEngagementProperty, &error)) {
      GWLLogReport(*context_.monitor, kGWLBundlingDeleteSessionEngagementFailedReport, error);
      return std::nullopt;
    }
    // The bundle must not carry the session engagement of the session that ended.
    auto attributes = bundle.userAttributes();
    std::erase_if(attributes, [](const std::shared_ptr<GWLPBUserAttribute>& attribute) {
      return attribute && attribute->name() == kSessionEngagementProperty;
    });
    bundle.setUserAttributes(attributes);
  }
  updateUserEngagement(engagement, bundle, true);
  return std::nullopt;
}

bool GWLBundler::updateUserEngagement(int64_t milliseconds, GWLPBMeasurementBundle& bundle, bool sessionScoped) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "updateUserEngagement");
  const char* name = sessionScoped ? kSessionEngagementProperty : kLifetimeEngagementProperty;
  if (milliseconds < 0) {
    GWLLogReport(*context_.monitor, kGWLBundlingNegativeEngagementReport);
    return false;
  }
  if (milliseconds == 0) return true;
  const auto database = this->database();
  if (!database) return false;
  platform::Error error;
  auto stored = database->userAttributeWithName(name, &error);
  if (!stored && failed(error)) {
    GWLLogReport(*context_.monitor, kGWLBundlingEngagementQueryFailedReport, GWLUserPropertyNameForLog(name), error);
    return false;
  }
  const int64_t total = stored ? saturatingAdd(milliseconds, int64Of(stored->value())) : milliseconds;
  const double setTime = now();
  auto attribute = GWLUserAttribute::initWithOrigin(kAutoOrigin, name, GWLValue::initWithInt64(total), setTime);
  if (!attribute || !context_.userProperties->setUserPropertyInDatabaseOnWorkerQueue(attribute)) return false;

  auto attributes = bundle.userAttributes();
  auto existing = std::find_if(attributes.begin(), attributes.end(), [&](const auto& candidate) {
    return candidate && candidate->name() == name;
  });
  std::shared_ptr<GWLPBUserAttribute> property;
  if (existing != attributes.end()) {
    property = *existing;
  } else {
    property = GWLPBUserAttribute::initWithMessageInfo();
    if (!property) return true;
    property->setName(name);
    attributes.push_back(property);
  }
  property->clearStringValue();
  property->clearDoubleValue();
  property->setIntValue(total);
  property->setSetTimestamp(millisOf(setTime));
  bundle.setUserAttributes(attributes);
  return true;
}

void GWLBundler::handleAnalyticsStorageConsentTransitions(const GWLPBMeasurementBundle& bundle) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "handleAnalyticsStorageConsentTransitions");
  const auto database = this->database();
  if (!database) return;
  const std::optional<std::string> signals = bundle.consentSignals();
  std::optional<std::string> previous;
  if (pass_ && pass_->previousBundledConsentSignals) {
    previous = *pass_->previousBundledConsentSignals;
  } else if (context_.settings) {
    previous = context_.settings->previousBundledConsentSignals();
  }
  if (signals == previous) return;
  const bool wasDenied = deniesAnalyticsStorage(previous);
  const bool isDenied = deniesAnalyticsStorage(signals);
  platform::Error error;
  if (!wasDenied && isDenied) {
    if (!database->createEventsSnapshotTable(&error)) GWLLogReport(*context_.monitor, kGWLBundlingSnapshotFailedReport, error);
  } else if (wasDenied && !isDenied) {
    if (!database->restoreFromEventsSnapshotTable(&error)) GWLLogReport(*context_.monitor, kGWLBundlingRestoreFailedReport, error);
  }
  if (pass_) {
    pass_->previousBundledConsentSignals = signals;
  } else if (context_.settings) {
    context_.settings->setPreviousBundledConsentSignals(signals);
  }
}

// ============================================================================
// Aggregates and bundle metadata
// ============================================================================

namespace {

// The aggregates of the names one run of events touches, read from the
// database once per name and written back once per name: the database sees
// the rows the per-event reads and writes would leave, in the same table
// order (a written row goes to the end of the table, so names are written in
// the order of their last change). Nothing else writes aggregates while the
// events are counted; a read of all of them first writes what is pending.
class PendingAggregates {
 public:
  // The aggregates of `name`: the ones counted so far, else the stored ones;
  // null when none are stored (and `error` tells a failed read).
  // The events of a run mostly share a name: the entry last found or
  // changed answers the next event of its name without a search.
  std::shared_ptr<GWLEventAggregates> find(GWLDatabase& database, const std::string& name, platform::Error* error) {
    if (last_ && last_->aggregates->name() == name) return last_->aggregates;
    auto known = entries_.find(name);
    if (known != entries_.end()) {
      last_ = &known->second;
      return known->second.aggregates;
    }
    auto stored = database.eventAggregatesWithName(name, error);
    if (stored) last_ = &entries_.emplace(name, Entry{stored, 0}).first->second;
    return stored;
  }
  // `aggregates` (of its name) changed; written at the next flush.
  void changed(const std::shared_ptr<GWLEventAggregates>& aggregates) {
    Entry& entry = last_ && last_->aggregates->name() == aggregates->name() ? *last_ : entries_[aggregates->name()];
    entry.aggregates = aggregates;
    entry.changed = ++changes_;
    last_ = &entry;
  }
  // Writes the changed aggregates in the order of their last change.
  [[nodiscard]] bool flush(GWLDatabase& database, platform::Error* error) {
    std::vector<const Entry*> order;
    for (const auto& [name, entry] : entries_) {
      if (entry.changed > written_) order.push_back(&entry);
    }
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->changed < b->changed; });
    written_ = changes_;
    for (const Entry* entry : order) {
      if (!database.updateEventAggregates(entry->aggregates, error)) return false;
    }
    return true;
  }

 private:
  struct Entry {
    std::shared_ptr<GWLEventAggregates> aggregates;
    uint64_t changed = 0;  // the number of the last change; 0: as stored
  };
  std::map<std::string, Entry> entries_;
  Entry* last_ = nullptr;  // an entry of entries_ (whose nodes stay put), with aggregates
  uint64_t changes_ = 0;
  uint64_t written_ = 0;
};

}  // namespace

std::optional<GWLBundler::Events> GWLBundler::eventsAfterUpdatingEventAggregates(
    const Events& events, const std::shared_ptr<GWLAudienceTimestampsCache>& cache, bool allowEventFilterEvaluation) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "eventsAfterUpdatingEventAggregates");
  const auto database = this->database();
  if (!database) return std::nullopt;
  const auto audience = this->audience();
  const bool customerType = remoteConfig()->customerTypeEnabled();
  PendingAggregates pending;
  auto flushed = [&] {
    platform::Error error;
    if (pending.flush(*database, &error)) return true;
    GWLLogReport(*context_.monitor, kGWLBundlingAggregatesUpdateFailedReport, error);
    return false;
  };
  Events updated;
  updated.reserve(events.size());
  // Whether the name is a purchase's, asked once for each stretch of one name.
  const std::string* purchaseAnswered = nullptr;
  bool purchase = false;
  for (const auto& event : events) {
    if (customerType && (!purchaseAnswered || *purchaseAnswered != event->name())) {
      purchase = GWLIsPurchaseEventName(event->name());
      purchaseAnswered = &event->name();
    }
    std::shared_ptr<GWLEvent> typed;
    if (customerType && purchase) {
      // The customer type reads every name's aggregates.
      if (!flushed()) return std::nullopt;
      typed = purchaseEventWithCustomerTypeParam(event);
    }
    const std::shared_ptr<GWLEvent>& current = typed ? typed : event;
    platform::Error error;
    auto aggregates = pending.find(*database, current->name(), &error);
    if (!aggregates && failed(error)) {
      GWLLogReport(*context_.monitor, kGWLBundlingAggregatesQueryFailedReport, GWLEventNameForLog(current->name()), error);
      return std::nullopt;
    }
    if (aggregates) {
      // The events of a pass are its own, decoded as internal events: their time is set in place.
      current->setPreviousTimestamp(aggregates->lastFireTimestamp());
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementLifetimeCount();
      aggregates->incrementCurrentSessionCount();
      aggregates->setLastFireTimestamp(current->timestamp());
    } else {
      aggregates = GWLEventAggregates::initWithName(current->name(), 1, 1, 1, current->timestamp());
    }
    if (aggregates) pending.changed(aggregates);
    // The audiences see the aggregates as they stand after this event, in a copy of their own.
    if (allowEventFilterEvaluation && audience &&
        !audience->evaluateFiltersForEvent(
            current, aggregates ? std::make_shared<GWLEventAggregates>(*aggregates) : nullptr, cache)) {
      return std::nullopt;
    }
    updated.push_back(current);
  }
  if (!flushed()) return std::nullopt;
  return updated;
}

std::shared_ptr<GWLEvent> GWLBundler::purchaseEventWithCustomerTypeParam(const std::shared_ptr<GWLEvent>& event) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "purchaseEventWithCustomerTypeParam");
  if (!remoteConfig()->customerTypeEnabled() || !GWLIsPurchaseEventName(event->name())) return event;
  const auto database = this->database();
  if (!database) return event;
  platform::Error error;
  auto all = database->allEventAggregates(&error);
  if (!all) {
    GWLLogReport(*context_.monitor, kGWLBundlingAllAggregatesFailedReport, error);
    return event;
  }
  const bool returning = std::any_of(all->begin(), all->end(), [](const auto& aggregates) {
    return aggregates && GWLIsPurchaseEventName(aggregates->name()) && aggregates->lifetimeCount() > 0;
  });
  GWLParameters parameters = event->parameters();
  parameters.insert_or_assign(kCustomerTypeParameter, *GWLValue::initWithString(returning ? "returning" : "new"));
  auto typed = event->copyWithParameters(GWLRawParametersFromParameters(parameters));
  return typed ? typed : event;
}

bool GWLBundler::updateAppMetadataForBundle(GWLPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                                double bundleEndTimestamp) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "updateAppMetadataForBundle");
  return updateAppMetadata(bundle, bundle.eventsCount(), bundleStartTimestamp, bundleEndTimestamp);
}

bool GWLBundler::updateAppMetadata(GWLPBMeasurementBundle& bundle, size_t eventCount, double bundleStartTimestamp,
                                   double bundleEndTimestamp) {
  const auto database = this->database();
  if (!database) return false;
  platform::Error error;
  auto metadata = database->queryAppMetadata(&error);
  if (!metadata) {
    GWLLogReport(*context_.monitor, kGWLBundlingAppMetadataQueryFailedReport, error);
    return false;
  }
  const int64_t previousStart = millisOf(metadata->lastBundleStartTimestamp());
  const int64_t previousEnd = millisOf(metadata->lastBundleEndTimestamp());
  const int64_t previous = previousStart > 0 ? previousStart : previousEnd;
  if (previous > 0) bundle.setPreviousBundleStartTimestamp(previous);
  if (previousEnd > 0) bundle.setPreviousBundleEndTimestamp(previousEnd);
  metadata->increaseLastBundleIndex(static_cast<int32_t>(eventCount));
  metadata->incrementLastDeliveryIndex();
  metadata->setLastBundleStartTimestamp(bundleStartTimestamp);
  metadata->setLastBundleEndTimestamp(bundleEndTimestamp);
  bundle.setBundleIndex(metadata->lastBundleIndex());
  bundle.setDeliveryIndex(metadata->lastDeliveryIndex());
  if (!database->updateAppMetadata(metadata, &error)) {
    GWLLogReport(*context_.monitor, kGWLBundlingAppMetadataUpdateFailedReport, error);
    return false;
  }
  return true;
}

void GWLBundler::addBundleMetadataIntoBundle(GWLPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                                 double bundleEndTimestamp) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "addBundleMetadataIntoBundle");
  auto config = remoteConfig();
  const std::vector<int32_t> experiments = config->experimentIDs();
  if (!experiments.empty()) {
    const std::vector<uint32_t> ids(experiments.begin(), experiments.end());
    bundle.setExperimentIds(ids);
  }

  double lastSampled = context_.settings ? context_.settings->lastMonitorDataSampledTimestamp() : 0;
  if (pass_ && pass_->lastMonitorDataSampledTimestamp) {
    lastSampled = *pass_->lastMonitorDataSampledTimestamp;
  }
  if (auto sample = context_.monitor->monitoringDataForDispatchWithSamplePeriod(config->monitoringSamplePeriod(), lastSampled)) {
    bundle.setMonitoringData(*sample);
    if (pass_) {
      pass_->lastMonitorDataSampledTimestamp = now();
    } else if (context_.settings) {
      context_.settings->setLastMonitorDataSampledTimestamp(now());
    }
  }

  if (context_.state->engineConfig() && config->version() >= 0) bundle.setConfigVersion(config->version());

  if (bundle.appId().value_or("").empty()) {
    const std::string appID = this->appID();
    if (!appID.empty()) bundle.setAppId(appID);
  }
  bundle.setStartTimestamp(millisOf(bundleStartTimestamp));
  bundle.setEndTimestamp(millisOf(bundleEndTimestamp));
}
