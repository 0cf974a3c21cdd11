/*
 * Makes analytics events, keeps their typed parameters, and writes them as protocol-buffer event
 * messages, either through the message API or straight into a byte vector. Each factory first
 * checks origin and name in withValidOriginAndName, then fills the parameters and calls
 * finishMaking. The parameters are sanitised, taken as they come, or kept as stored bytes that
 * LazyParameters decodes on first read. finishMaking puts the origin parameter in and checks a
 * conversion's value and currency. Methods that change parameters set storedParameters_.size to
 * zero so stored bytes are not copied into output. Assignment and setPreviousTimestamp call
 * keepBeforeChange first. The byte writers copy stored parameter bytes, checked by WireMatcher, or
 * write them with WireWriter in writeWireParam's layout.
 */
#include "analytics/foundation/values/GWLEvent.h"

#include <bit>
#include <cfloat>
#include <cstring>
#include <mutex>
#include <utility>

#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMilliseconds.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/values/GWLNameTables.h"
#include "analytics/foundation/values/GWLStoredEvent.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "analytics/wire/NANO.h"
#include "platform/text/Utf8.h"

namespace {

// Each code goes to the monitor with its message; the words ending a message name what the call
// passes after it.
constexpr int64_t kParameterWithoutNameCode = 15000;
constexpr const char* kParameterWithoutNameMessage = "Ignoring parameter. Parameter name is nil. Event name";
constexpr int64_t kOriginNotStringCode = 15001;
constexpr const char* kOriginNotStringMessage =
    "Cannot create an event from event proto. Origin parameter is not a string. Event name";
constexpr int64_t kUnknownParameterTypeCode = 15002;
constexpr const char* kUnknownParameterTypeMessage =
    "Unknown event parameter type from converting an event proto into GWLEvent instance. Event param name";
constexpr int64_t kPreviousAfterCurrentCode = 16002;
constexpr const char* kPreviousAfterCurrentMessage = "Event created with previous timestamp after current timestamp";
constexpr int64_t kInvalidScreenClassCode = 16003;
constexpr const char* kInvalidScreenClassMessage = "Received invalid screen class";
constexpr int64_t kInvalidScreenNameCode = 16004;
constexpr const char* kInvalidScreenNameMessage = "Received invalid screen name";
constexpr int64_t kInvalidParamValueCode = 16005;
constexpr const char* kInvalidParamValueMessage = "Invalid event param value. Event name, param name";
constexpr int64_t kRealtimeNotInt64Code = 16006;
constexpr const char* kRealtimeNotInt64Message = "Realtime parameter must be an int64. Event name";
constexpr int64_t kNestedParamsCode = 16007;
constexpr const char* kNestedParamsMessage = "Nested params cannot have more than 1 level. Event name, param name";

// Asked for at each report rather than held.
std::shared_ptr<GWLMonitor> monitor() { return GWLLibraryMonitor::monitor(); }

// The names the event looks its own parameters up by, made once.
struct ParameterKeys {
  // Held as std::string so that the maps' find calls take them directly.
  const std::string origin{kGWLEventOriginParameter};
  const std::string conversion{kGWLEventConversionParameter};
  const std::string realtime{kGWLEventRealtimeParameter};
  const std::string debug{kGWLEventDebugParameter};
  const std::string screenID{kGWLScreenIDParameter};
  const std::string screenClass{kGWLScreenClassParameter};
  const std::string screenName{kGWLScreenNameParameter};
  // Read only by GWLIsSubscriptionEvent.
  const std::string subscription{"subscription"};
};

const ParameterKeys& parameterKeys() {
  static const ParameterKeys* made = new ParameterKeys();  // kept for the process
  return *made;
}

// True only for an int64 value of exactly 1: a double 1.0, a string "1" or an absent name all
// answer false.
bool isInt64One(const GWLParameters& parameters, const std::string& name) {
  auto found = parameters.find(name);
  return found != parameters.end() && found->second.isInt64() && found->second.int64Value() == 1;
}

// Switching off removes the name rather than storing 0, so a cleared flag and an absent one read
// alike.
void setFlag(GWLParameters& parameters, const std::string& name, bool on) {
  if (on) parameters.insert_or_assign(name, GWLValue::initWithInt64(1));
  else parameters.erase(name);
}

// Whether an item can carry `value` on the wire; reports what it cannot.
bool itemCarries(const std::string& eventName, const std::string& name, const platform::Object& value) {
  // Doubles and ints always pass, and a string passes only as valid UTF-8. An array, which would
  // be a second level of nesting, gets its own report. Every other kind falls through to the
  // invalid-value report, with the name made valid UTF-8.
  switch (value.type()) {
    case platform::Object::Type::Double:
    case platform::Object::Type::Int:
      return true;
    case platform::Object::Type::String:
      if (platform::utf8::isValid(*value.stringValue())) return true;
      break;
    case platform::Object::Type::Array:
      monitor()->logWithLevel(kGWLLevelErrorSilent, kNestedParamsCode, kNestedParamsMessage, eventName, name);
      return false;
    default:
      break;
  }
  monitor()->logWithLevel(kGWLLevelErrorSilent, kInvalidParamValueCode, kInvalidParamValueMessage, eventName,
                          platform::utf8::replacingInvalid(name));
  return false;
}

// One wire parameter of an item (a value itemCarries).
void writeItemParam(NANOMessageRef param, const std::string& name, const platform::Object& value) {
  // Relies on itemCarries having accepted the value, so anything that is neither double nor int is
  // read as a string.
  NANOSetString(param, GWLPBEventParam::Field::name, name);
  if (value.isDouble()) {
    NANOSetDouble(param, GWLPBEventParam::Field::double_value, *value.doubleValue());
  } else if (value.isInt()) {
    NANOSetInt64(param, GWLPBEventParam::Field::int_value, *value.intValue());
  } else {
    NANOSetString(param, GWLPBEventParam::Field::string_value, *value.stringValue());
  }
}

// Writes one parameter as a GWLPBEventParam: its name, then one value field chosen by type. An
// array becomes one param_value wrapper per dictionary element, and each wrapper holds one
// param_value per entry. Elements that are not dictionaries, entries with invalid UTF-8 names and
// entries itemCarries refuses are reported and left out. The rest are still written.
void writeWireParam(NANOMessageRef param, const std::string& eventName, const std::string& name,
                    const GWLValue& value) {
  NANOSetString(param, GWLPBEventParam::Field::name, name);
  switch (value.valueType()) {
    case kGWLValueTypeDouble:
      NANOSetDouble(param, GWLPBEventParam::Field::double_value, value.doubleValue());
      break;
    case kGWLValueTypeInt64:
      NANOSetInt64(param, GWLPBEventParam::Field::int_value, value.int64Value());
      break;
    case kGWLValueTypeString:
      NANOSetString(param, GWLPBEventParam::Field::string_value, *value.stringValue());
      break;
    case kGWLValueTypeArray: {
      for (const platform::Object& element : *value.arrayValue()) {
        const platform::Dictionary* item = element.dictionaryValue();
        if (!item) {
          monitor()->logWithLevel(kGWLLevelErrorSilent, kInvalidParamValueCode, kInvalidParamValueMessage, eventName,
                                  name);
          continue;
        }
        // The wrapper is added before its entries are checked, so a dictionary whose entries are
        // all refused still writes an empty wrapper.
        NANOMessageInfo* wrapper = NANOAddMessage(param, GWLPBEventParam::Field::param_value);
        for (const auto& [itemName, itemValue] : *item) {
          if (!platform::utf8::isValid(itemName)) {
            monitor()->logWithLevel(kGWLLevelErrorSilent, kInvalidParamValueCode, kInvalidParamValueMessage, eventName,
                                    platform::utf8::replacingInvalid(itemName));
            continue;
          }
          if (itemCarries(eventName, itemName, itemValue)) {
            writeItemParam(NANOAddMessage(wrapper, GWLPBEventParam::Field::param_value), itemName, itemValue);
          }
        }
      }
      break;
    }
  }
}

// A screen class or name: a string, plain or typed. Answers the text, or
// null (reported when it is a string that fails the check); `typed` is the
// typed value that holds it, when it is one.
const std::string* screenText(const GWLRawParameter& raw, const GWLValueLimits& limits, int64_t code,
                               const char* message, const GWLValue** typed) {
  // A raw parameter holds either a typed GWLValue or a platform object. In both cases a non-string
  // answers null with no report, and only a string failing isValidScreenParameterValue is
  // reported, at warning level.
  const std::string* text = nullptr;
  *typed = std::get_if<GWLValue>(&raw);
  if (*typed) text = (*typed)->stringValue();
  else text = std::get<platform::Object>(raw).stringValue();
  if (!text) return nullptr;
  if (!GWLDataTypeValidator::isValidScreenParameterValue(*text, limits)) {
    monitor()->logWithLevel(kGWLLevelWarning, code, message, GWLLogContext(platform::utf8::replacingInvalid(*text)));
    return nullptr;
  }
  return text;
}

// The origin, name and kind of the last event whose origin and name checks
// passed on this thread. The checks answer from these three alone (their
// rules and the library's fixed name tables) and report nothing when they
// pass, so an event with the same three passes them again without asking:
// events read back in a run mostly share origin and name. Only a passing
// answer is kept; a refused origin or name is checked, and reported, each time.
// A public event's checks include an internal event's, so a kept public pass
// also answers an internal event of that origin and name (an event logged by
// the app and its copy for the listeners); a kept internal pass answers only
// internal events.
struct PassedOriginAndName {
  bool kept = false;
  bool isPublic = false;
  std::string origin;
  std::string name;

  bool holds(std::string_view otherOrigin, bool otherIsPublic, std::string_view otherName) const {
    return kept && (isPublic || !otherIsPublic) && name == otherName && origin == otherOrigin;
  }
  // assign can reuse the strings' storage, so keeping a pass for similar events need not allocate
  // each time.
  void keep(std::string_view passedOrigin, bool passedIsPublic, std::string_view passedName) {
    origin.assign(passedOrigin);
    name.assign(passedName);
    isPublic = passedIsPublic;
    kept = true;
  }
};

// There is one per thread, so the checks read and write it without a lock, and each thread starts
// with nothing kept.
thread_local PassedOriginAndName lastPassed;

// The origin is checked as a forwarded origin first. When that fails only for the missing
// forwarded suffix, the internal-origin rules get a second try; any other failure refuses. A
// public event must pass both the public and internal name checks, an internal one only the
// latter.
bool passesOriginAndName(GWLOptionalText origin, bool isPublic, GWLOptionalText name) {
  // The kept pass is consulted only when both texts are present; an absent origin or name always
  // goes through the checks.
  if (origin && name && lastPassed.holds(*origin, isPublic, *name)) return true;
  GWLValidatorFailureCode failureCode = kGWLValidatorFailureNone;
  if (!GWLDataTypeValidator::isValidForwardedEventOrigin(origin, &failureCode)) {
    if (failureCode != kGWLValidatorFailureMissingForwardedSuffix ||
        !GWLDataTypeValidator::isValidInternalEventOrigin(origin)) {
      return false;
    }
  }
  if (isPublic && !GWLDataTypeValidator::isValidPublicEventName(name)) return false;
  if (!GWLDataTypeValidator::isValidInternalEventName(name)) return false;
  lastPassed.keep(*origin, isPublic, *name);  // both passed: both present
  return true;
}

}  // namespace

// Constructing the tag here lets the factories below reach the constructor through make_shared.
struct GWLEvent::MakingTag {};

GWLEvent::GWLEvent(MakingTag) {}

// Refuses, answering null, only on origin or name. A previous time after the current one is
// reported, but the event is still made with both times as given. Parameters are left for the
// calling factory, which then calls finishMaking.
std::shared_ptr<GWLEvent> GWLEvent::withValidOriginAndName(GWLOptionalText origin, bool isPublic,
                                                           GWLOptionalText name, double timestamp,
                                                           double previousTimestamp, const GWLValueLimits& limits) {
  if (!passesOriginAndName(origin, isPublic, name)) return nullptr;
  if (timestamp < previousTimestamp) {
    monitor()->logWithLevel(kGWLLevelWarningSilent, kPreviousAfterCurrentCode, kPreviousAfterCurrentMessage);
  }

  auto event = std::make_shared<GWLEvent>(MakingTag());
  // A pass means both texts were present, which these dereferences rely on.
  event->origin_ = std::string(*origin);
  event->name_ = std::string(*name);
  event->timestamp_ = timestamp;
  event->previousTimestamp_ = previousTimestamp;
  event->limits_ = limits;
  return event;
}

// Called once the parameters are in place, since whether the event is a conversion is read from
// them.
void GWLEvent::finishMaking() { finishMaking(shouldValidateParams()); }

void GWLEvent::finishMaking(bool validateParams) {
  // Once the size is cleared, later byte output matches or re-encodes the parameters instead of
  // copying stored bytes.
  storedParameters_.size = 0;
  // The origin passed the name check: it is valid UTF-8 as a string value must be.
  GWLParameters& parameters = changeParameters();
  // A copy's parameters mostly hold the origin already: they are left as they are.
  auto origin = parameters.lower_bound(parameterKeys().origin);
  if (origin == parameters.end() || origin->first != parameterKeys().origin) {
    parameters.emplace_hint(origin, parameterKeys().origin, GWLValue(origin_));
  } else if (const std::string* text = origin->second.stringValue(); !text || *text != origin_) {
    origin->second = GWLValue(origin_);
  }
  // A failed value and currency check keeps the event but drops its conversion flag; other
  // parameters stay.
  if (validateParams && !GWLCheckValueAndCurrency(parameters, shouldRequireValueParam(), limits_)) {
    parameters.erase(kGWLEventConversionParameter);
  }
}

// Full making: checks origin and name, sanitises the raw parameters for the event's name and
// publicness, then finishes. When the sanitiser gives nothing, the event goes on without the given
// parameters, and finishMaking still adds the origin.
std::shared_ptr<GWLEvent> GWLEvent::initWithOrigin(GWLOptionalText origin, bool isPublic, GWLOptionalText name,
                                                   double timestamp, double previousTimestamp,
                                                   const GWLRawParameters& parameters, const GWLValueLimits& limits) {
  auto event = withValidOriginAndName(origin, isPublic, name, timestamp, previousTimestamp, limits);
  if (!event) return nullptr;
  if (auto sanitized = GWLSanitizeEventParameters(parameters, event->name_, isPublic, false, limits)) {
    event->changeParameters() = std::move(*sanitized);
  }
  event->finishMaking();
  return event;
}

// Same as initWithOrigin for an ordered list of name-value entries, sanitised by the list variant.
std::shared_ptr<GWLEvent> GWLEvent::initWithOriginAndParameterList(GWLOptionalText origin, bool isPublic,
                                                                   GWLOptionalText name, double timestamp,
                                                                   double previousTimestamp,
                                                                   std::span<const GWLRawParameterEntry> parameters,
                                                                   const GWLValueLimits& limits) {
  auto event = withValidOriginAndName(origin, isPublic, name, timestamp, previousTimestamp, limits);
  if (!event) return nullptr;
  if (auto sanitized = GWLSanitizeEventParameterList(parameters, event->name_, isPublic, false, limits)) {
    event->changeParameters() = std::move(*sanitized);
  }
  event->finishMaking();
  return event;
}

// Making for an internal event from typed parameters. When the sanitiser would change anything,
// they go back through it as raw parameters; otherwise they are moved in unchanged. quiet, when
// given, becomes true only on the second path, with no value and currency check and no timestamp
// report. A refusal or the sanitiser path leaves it false.
std::shared_ptr<GWLEvent> GWLEvent::initWithTypedParameters(GWLOptionalText origin, GWLOptionalText name,
                                                            double timestamp, double previousTimestamp,
                                                            GWLParameters parameters, const GWLValueLimits& limits,
                                                            bool* quiet) {
  if (quiet) *quiet = false;
  auto event = withValidOriginAndName(origin, false, name, timestamp, previousTimestamp, limits);
  if (!event) return nullptr;
  if (!GWLSanitizerKeepsParameters(parameters, event->name_, limits)) {
    if (auto sanitized = GWLSanitizeEventParameters(GWLRawParametersFromParameters(parameters), event->name_, false,
                                                    false, limits)) {
      event->changeParameters() = std::move(*sanitized);
    }
    event->finishMaking();
    return event;
  }
  // The sanitiser would keep every parameter as it is: they are taken as they come.
  event->changeParameters() = std::move(parameters);
  // Decided after the move, since a conversion flag among the moved parameters turns the check on.
  const bool checked = event->shouldValidateParams();
  event->finishMaking(checked);
  if (quiet) *quiet = !checked && !(timestamp < previousTimestamp);
  return event;
}

std::shared_ptr<GWLEvent> GWLEvent::initWithStoredParameters(GWLOptionalText origin, GWLOptionalText name,
                                                             double timestamp, double previousTimestamp,
                                                             std::span<const uint8_t> parameters,
                                                             const GWLValueLimits& limits) {
  auto event = withValidOriginAndName(origin, false, name, timestamp, previousTimestamp, limits);
  if (!event) return nullptr;
  // The bytes hold "_o" (the origin) among the parameters the making would
  // keep as they are, without a value and currency check: the map they
  // decode into is what initWithTypedParameters would give the event.
  event->parameters_.keep(parameters);
  // Recording the byte count lets appendWireFormFromStored take that many leading bytes of its
  // span as the parameter encoding, until a change clears it.
  event->storedParameters_.size = parameters.size();
  return event;
}

// Copies other's map and drops any bytes held here, so the copy starts not waiting and holds no
// bytes.
GWLEvent::LazyParameters& GWLEvent::LazyParameters::operator=(const LazyParameters& other) {
  if (this == &other) return *this;
  map_ = other.map();
  waiting_.store(false, std::memory_order_release);
  heap_.reset();
  size_ = 0;
  return *this;
}

// Holds a private copy of the bytes: up to kInlineBytes in the inline buffer, longer runs in a
// heap block of exactly their size. The old map is cleared first. waiting_ is set last with
// release ordering, so a reader that acquires it set also sees the bytes.
void GWLEvent::LazyParameters::keep(std::span<const uint8_t> bytes) {
  map_.clear();
  heap_.reset();
  uint8_t* into = inline_;
  if (bytes.size() > kInlineBytes) {
    // Left unzeroed, as the memcpy below fills every byte.
    heap_ = std::make_unique_for_overwrite<uint8_t[]>(bytes.size());
    into = heap_.get();
  }
  if (!bytes.empty()) std::memcpy(into, bytes.data(), bytes.size());
  size_ = bytes.size();
  waiting_.store(true, std::memory_order_release);
}

// Runs under one mutex shared by every event. waiting_ is tested again under the lock, so
// concurrent first readers decode once. The map is filled before waiting_ is cleared with release
// ordering, so a reader that acquires false finds the map complete.
void GWLEvent::LazyParameters::decode() const {
  // One decoding for all readers of the event; the bytes stay as they are.
  static std::mutex decoding;
  std::lock_guard<std::mutex> lock(decoding);
  if (!waiting_.load(std::memory_order_relaxed)) return;
  map_ = GWLStoredParametersMap(waiting());
  waiting_.store(false, std::memory_order_release);
}

// The dictionary is turned into raw parameters and made the full way.
std::shared_ptr<GWLEvent> GWLEvent::initWithOrigin(GWLOptionalText origin, bool isPublic, GWLOptionalText name,
                                                   double timestamp, double previousTimestamp,
                                                   const platform::Dictionary& parameters,
                                                   const GWLValueLimits& limits) {
  return initWithOrigin(origin, isPublic, name, timestamp, previousTimestamp,
                        GWLRawParametersFromDictionary(parameters), limits);
}

std::shared_ptr<GWLEvent> GWLEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  // The typed making gives what the full making of these parameters as an
  // internal event gives, reports included, and skips the sanitiser when it
  // would give them back unchanged (as it does for a made event's own).
  return initWithTypedParameters(origin_, name_, timestamp_, previousTimestamp, parameters_.map(), limits_);
}

// keepBeforeChange runs first, so a watcher's copy holds the old previous time. A previous time
// after the current one is reported but kept. The stored size is left alone because the parameters
// are untouched, and the byte writers write times apart from the parameter bytes.
void GWLEvent::setPreviousTimestamp(double previousTimestamp) {
  keepBeforeChange();
  if (timestamp_ < previousTimestamp) {
    monitor()->logWithLevel(kGWLLevelWarningSilent, kPreviousAfterCurrentCode, kPreviousAfterCurrentMessage);
  }
  previousTimestamp_ = previousTimestamp;
}

// The given parameters replace the current ones entirely, through the full making as an internal
// event with this event's origin, name, times and limits.
std::shared_ptr<GWLEvent> GWLEvent::copyWithParameters(const GWLRawParameters& parameters) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters, limits_);
}

// Goes through the typed making, so the copy is checked again as a new internal event.
std::shared_ptr<GWLEvent> GWLEvent::copy() const { return copyWithPreviousTimestamp(previousTimestamp_); }

// True when copy() would give back these parameters unchanged with no report. That needs no held
// bytes, no timestamp report, no value and currency check, an origin parameter equal to origin_,
// and a sanitiser that keeps everything. Then initWithTypedParameters moves the map in, and
// finishMaking finds the origin already right.
bool GWLEvent::copiesAsItself() const {
  if (!parameters_.held().empty()) return false;
  // The copy's making reports a previous time after the event's again, and
  // checks a conversion's value and currency.
  if (timestamp_ < previousTimestamp_ || shouldValidateParams()) return false;
  const GWLParameters& parameters = parameters_.map();
  auto origin = parameters.find(parameterKeys().origin);
  if (origin == parameters.end()) return false;
  const std::string* text = origin->second.stringValue();
  return text && *text == origin_ && GWLSanitizerKeepsParameters(parameters, name_, limits_);
}

// keepBeforeChange runs before anything is overwritten, and watch_ is not assigned, so a watch
// stays with the object it was set on.
GWLEvent& GWLEvent::operator=(const GWLEvent& other) {
  if (this == &other) return *this;
  keepBeforeChange();
  origin_ = other.origin_;
  name_ = other.name_;
  timestamp_ = other.timestamp_;
  previousTimestamp_ = other.previousTimestamp_;
  parameters_ = other.parameters_;
  limits_ = other.limits_;
  storedParameters_ = other.storedParameters_;
  return *this;
}

// The watcher's pointer is taken and cleared before the snapshot is made, so one watch gets one
// const copy of the event as it was, and later changes make no further copies.
void GWLEvent::keepBeforeChange() {
  if (!watch_.kept) return;
  std::shared_ptr<const GWLEvent>* kept = std::exchange(watch_.kept, nullptr);
  *kept = std::make_shared<const GWLEvent>(*this);
}

// isConversion reads the flag from waiting stored bytes without decoding them.
bool GWLEvent::shouldValidateParams() const {
  return isConversion() || name_ == "ad_impression" || name_ == "_ai";
}

// A value is required only for the two purchase names, and only when origin_ is exactly "app".
bool GWLEvent::shouldRequireValueParam() const {
  return (name_ == "in_app_purchase" || name_ == "_iap") && origin_ == "app";
}

bool GWLEvent::isConversion() const { return isInt64One(parameterKeys().conversion); }

// Turning on runs the value and currency check first and leaves the parameters as they are when it
// fails. On success it sets the flag and removes an error parameter only when that holds the
// conversion-limit code. Turning off removes the flag and, only when one was there, records that
// code through GWLSetErrorCodeIfAbsent.
void GWLEvent::setConversion(bool conversion) {
  storedParameters_.size = 0;
  GWLParameters& parameters = changeParameters();
  if (conversion) {
    if (!GWLCheckValueAndCurrency(parameters, shouldRequireValueParam(), limits_)) return;
    parameters.insert_or_assign(kGWLEventConversionParameter, GWLValue::initWithInt64(1));
    auto error = parameters.find(kGWLEventErrorParameter);
    if (error != parameters.end() && error->second.isInt64() &&
        error->second.int64Value() == kGWLEventErrorConversionEventLimitReached) {
      parameters.erase(error);
    }
    return;
  }
  if (parameters.erase(kGWLEventConversionParameter) > 0) {
    GWLSetErrorCodeIfAbsent(parameters, kGWLEventErrorConversionEventLimitReached);
  }
}

// While bytes wait, the flag is found in them without decoding the map. A present value that is
// not int64 is reported and counts as off; only an int64 of 1 counts as on.
bool GWLEvent::isRealtime() const {
  std::optional<GWLStoredParameter> held;
  if (const std::span<const uint8_t> stored = parameters_.waiting(); !stored.empty()) {
    held = GWLFindStoredParameter(stored, parameterKeys().realtime);
  } else if (auto found = parameters_.map().find(parameterKeys().realtime); found != parameters_.map().end()) {
    // int64Value is read whatever the type, but it is used only after the type is found to be
    // int64.
    held = GWLStoredParameter{found->second.valueType(), found->second.int64Value()};
  }
  if (!held) return false;
  if (held->type != kGWLValueTypeInt64) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kRealtimeNotInt64Code, kRealtimeNotInt64Message,
                            GWLLogContext(name_));
    return false;
  }
  return held->integer == 1;
}

// Same lookup as isRealtime without its report: a value that is not int64 simply answers false.
bool GWLEvent::isInt64One(const std::string& name) const {
  if (const std::span<const uint8_t> stored = parameters_.waiting(); !stored.empty()) {
    auto held = GWLFindStoredParameter(stored, name);
    return held && held->type == kGWLValueTypeInt64 && held->integer == 1;
  }
  return ::isInt64One(parameters_.map(), name);
}

// With bytes waiting, an absent name answers null from the bytes without decoding. A present one
// falls through to the map for a pointer into it.
const GWLValue* GWLEvent::findParameter(std::string_view name) const {
  if (const std::span<const uint8_t> stored = parameters_.waiting(); !stored.empty()) {
    if (!GWLFindStoredParameter(stored, name)) return nullptr;
  }
  const GWLParameters& parameters = parameters_.map();
  auto found = parameters.find(std::string(name));
  return found == parameters.end() ? nullptr : &found->second;
}

// Like setDebug: an int64 1 when on, removed when off.
void GWLEvent::setRealtime(bool realtime) {
  storedParameters_.size = 0;
  setFlag(changeParameters(), parameterKeys().realtime, realtime);
}

bool GWLEvent::isDebug() const { return isInt64One(parameterKeys().debug); }

void GWLEvent::setDebug(bool debug) {
  storedParameters_.size = 0;
  setFlag(changeParameters(), parameterKeys().debug, debug);
}

// Sanitises the raw parameters and adds only names the event lacks, since try_emplace leaves an
// existing value in place. Nothing is added when sanitising fails or gives nothing, though the
// stored size is still cleared.
void GWLEvent::applyParameters(const GWLRawParameters& parameters, bool isPublic) {
  storedParameters_.size = 0;
  auto sanitized = GWLSanitizeParameters(parameters, isPublic, limits_);
  if (!sanitized || sanitized->empty()) return;
  GWLParameters& changed = changeParameters();
  for (auto& [name, value] : *sanitized) changed.try_emplace(name, std::move(value));
}

// Adds screen class, ID and name together or not at all. It answers false and adds nothing when
// none are given or the event already has screen parameters. It also refuses when the ID is
// missing or not numeric, or when a given class or name fails screenText. Only the ID is required.
bool GWLEvent::addScreenParameters(const GWLRawParameters& screenParameters) {
  storedParameters_.size = 0;
  if (screenParameters.empty() || GWLHasScreenParameters(parameters_.map())) return false;
  auto screenID = screenParameters.find(parameterKeys().screenID);
  if (screenID == screenParameters.end()) return false;
  const std::string* screenClass = nullptr;
  const GWLValue* typedClass = nullptr;
  if (auto found = screenParameters.find(parameterKeys().screenClass); found != screenParameters.end()) {
    screenClass = screenText(found->second, limits_, kInvalidScreenClassCode, kInvalidScreenClassMessage, &typedClass);
    if (!screenClass) return false;
  }
  std::optional<GWLValue> id;
  // A typed ID must be an int64; a plain one may be an int, double or bool, converted by
  // valueFromObject.
  if (const GWLValue* value = std::get_if<GWLValue>(&screenID->second)) {
    if (value->isInt64()) id = *value;
  } else {
    const platform::Object& object = std::get<platform::Object>(screenID->second);
    if (object.isInt() || object.isDouble() || object.isBool()) id = GWLValue::valueFromObject(object);
  }
  if (!id) return false;
  const std::string* screenName = nullptr;
  const GWLValue* typedName = nullptr;
  if (auto found = screenParameters.find(parameterKeys().screenName); found != screenParameters.end()) {
    screenName = screenText(found->second, limits_, kInvalidScreenNameCode, kInvalidScreenNameMessage, &typedName);
    if (!screenName) return false;
  }
  // The event has none of the three (checked above): each is put in, in name
  // order, right after the one before. A checked text is valid UTF-8: a typed
  // one is taken as it is, a plain one made a string value.
  GWLParameters& parameters = changeParameters();
  // Every check comes before the first insert, so a refusal never leaves part of the three in.
  // Each hint is the position after the last insert; a hint that turned out wrong would cost only
  // a search.
  auto at = parameters.lower_bound(parameterKeys().screenClass);
  if (screenClass) {
    at = std::next(parameters.emplace_hint(at, parameterKeys().screenClass, typedClass ? *typedClass : GWLValue(*screenClass)));
  }
  at = std::next(parameters.emplace_hint(at, parameterKeys().screenID, std::move(*id)));
  if (screenName) parameters.emplace_hint(at, parameterKeys().screenName, typedName ? *typedName : GWLValue(*screenName));
  return true;
}

// Gives an editable copy. The name is the public one when the internal-to-public map has it, else
// the name as is. Array parameters are rebuilt: elements that are not dictionaries are dropped,
// and each dictionary keeps only its int, double and string entries. The previous time is not
// carried.
GWLEditableEvent GWLEvent::editEvent() const {
  GWLEditableEvent edited;
  const auto& publicNames = GWLInternalToPublicEventNameMap();
  auto publicName = publicNames.find(name_);
  edited.name = publicName == publicNames.end() ? name_ : publicName->second;
  edited.timestamp = timestamp_;
  for (const auto& [name, value] : parameters_.map()) {
    const platform::Array* items = value.arrayValue();
    if (!items) {
      edited.parameters.emplace(name, value.objectValue());
      continue;
    }
    platform::Array editedItems;
    for (const platform::Object& element : *items) {
      const platform::Dictionary* item = element.dictionaryValue();
      if (!item) continue;
      platform::Dictionary editedItem;
      for (const auto& [itemName, itemValue] : *item) {
        if (itemValue.isInt() || itemValue.isDouble() || itemValue.isString()) editedItem.emplace(itemName, itemValue);
      }
      editedItems.emplace_back(std::move(editedItem));
    }
    edited.parameters.emplace(name, std::move(editedItems));
  }
  return edited;
}

// Reverses editEvent. A known public name is mapped back to the internal one. The origin comes
// from the edited origin parameter when that is a string, else it is "app". The previous time is
// 0, which the writers leave out, and the event is made the full way as internal.
std::shared_ptr<GWLEvent> GWLEvent::eventFromEditEvent(const GWLEditableEvent& edited,
                                                       const GWLValueLimits& limits) {
  const auto& internalNames = GWLPublicToInternalEventNameMap();
  auto internalName = internalNames.find(edited.name);
  const std::string name = internalName == internalNames.end() ? edited.name : internalName->second;
  std::string origin = "app";
  if (auto given = edited.parameters.find(kGWLEventOriginParameter); given != edited.parameters.end()) {
    if (const std::string* text = given->second.stringValue()) origin = *text;
  }
  return initWithOrigin(origin, false, name, edited.timestamp, 0, edited.parameters, limits);
}

std::shared_ptr<GWLPBEvent> GWLEvent::protoEvent() const {
  // An empty message made to be decoded into keeps its fields in one arena:
  // built field by field and freed in one step, where a message made empty
  // takes each field from the heap on its own.
  auto proto = GWLPBEvent::initWithBuffer();
  writeProtoEvent(proto);
  return proto;
}

// Writes the name, times in milliseconds, and every parameter except the one named leftOut; an
// empty leftOut skips none. The previous time is written only above DBL_EPSILON, so 0 leaves that
// field out.
void GWLEvent::writeProtoEvent(NANOMessageRef event, std::string_view leftOut) const {
  NANOSetString(event, GWLPBEvent::Field::name, name_);
  if (previousTimestamp_ > DBL_EPSILON) {
    NANOSetInt64(event, GWLPBEvent::Field::previous_timestamp, GWLMillisecondsFromSeconds(previousTimestamp_));
  }
  NANOSetInt64(event, GWLPBEvent::Field::timestamp, GWLMillisecondsFromSeconds(timestamp_));
  for (const auto& [name, value] : parameters_.map()) {
    if (!leftOut.empty() && name == leftOut) continue;
    writeWireParam(NANOAddMessage(event, GWLPBEvent::Field::params), name_, name, value);
  }
}

namespace {

// Walks an encoding alongside the one writeProtoEvent gives the parameters,
// comparing the two field by field without making the second. Each step
// answers whether the bytes at the position are exactly what the encoder
// writes there, and moves past them when they are.
class WireMatcher {
 public:
  explicit WireMatcher(std::span<const uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  const uint8_t* position() const { return at_; }
  bool at(const uint8_t* end) const { return at_ == end; }

  bool key(std::span<const uint8_t> key) { return raw(key.data(), key.size()); }
  // A 64-bit varint takes at most 10 bytes.
  bool varint(uint64_t value) {
    uint8_t bytes[10];
    return raw(bytes, static_cast<size_t>(NANOPutVarint(bytes, value) - bytes));
  }
  bool fixed64(uint64_t bits) {
    uint8_t bytes[8];
    std::memcpy(bytes, &bits, sizeof bytes);  // little-endian, as the wire
    return raw(bytes, sizeof bytes);
  }
  // A length and the bytes of a string field's value.
  bool text(std::string_view text) {
    return varint(text.size()) && raw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // The length of a sub-message as the encoder writes it (its shortest
  // varint): the end of the sub-message, or null when the length is not so
  // written or runs past the bytes.
  const uint8_t* length() {
    uint64_t value = 0;
    // A length longer than the bytes left answers null, so the match fails rather than running
    // past end_.
    if (!NANOReadVarint(at_, end_, &value) || value > static_cast<uint64_t>(end_ - at_)) return nullptr;
    return at_ + value;
  }

 private:
  // The size test comes first, so memcmp never reads past end_.
  bool raw(const uint8_t* bytes, size_t size) {
    if (static_cast<size_t>(end_ - at_) < size || std::memcmp(at_, bytes, size) != 0) return false;
    at_ += size;
    return true;
  }
  const uint8_t* at_;
  const uint8_t* end_;
};

// The encoded key bytes of each field the writers and matchers use.
struct WireKeys {
  std::span<const uint8_t> eventParams = NANOFieldKey(GWLPBEvent::type(), GWLPBEvent::Field::params);
  std::span<const uint8_t> eventName = NANOFieldKey(GWLPBEvent::type(), GWLPBEvent::Field::name);
  std::span<const uint8_t> eventTimestamp = NANOFieldKey(GWLPBEvent::type(), GWLPBEvent::Field::timestamp);
  std::span<const uint8_t> eventPrevious = NANOFieldKey(GWLPBEvent::type(), GWLPBEvent::Field::previous_timestamp);
  std::span<const uint8_t> name = NANOFieldKey(GWLPBEventParam::type(), GWLPBEventParam::Field::name);
  std::span<const uint8_t> string = NANOFieldKey(GWLPBEventParam::type(), GWLPBEventParam::Field::string_value);
  std::span<const uint8_t> integer = NANOFieldKey(GWLPBEventParam::type(), GWLPBEventParam::Field::int_value);
  std::span<const uint8_t> real = NANOFieldKey(GWLPBEventParam::type(), GWLPBEventParam::Field::double_value);
  std::span<const uint8_t> nested = NANOFieldKey(GWLPBEventParam::type(), GWLPBEventParam::Field::param_value);
};

const WireKeys& wireKeys() {
  // A function-local static is built once, on first use, with initialisation the language makes
  // thread-safe.
  static const WireKeys keys;
  return keys;
}

// One parameter of an item, as writeItemParam writes it inside its wrapper.
// An entry the writer would leave out with a report does not match.
bool matchItemParam(WireMatcher& m, const WireKeys& keys, const std::string& name, const platform::Object& value) {
  if (!platform::utf8::isValid(name)) return false;
  if (!m.key(keys.nested)) return false;
  const uint8_t* end = m.length();
  if (!end || !m.key(keys.name) || !m.text(name)) return false;
  if (value.isDouble()) {
    if (!m.key(keys.real) || !m.fixed64(std::bit_cast<uint64_t>(*value.doubleValue()))) return false;
  } else if (value.isInt()) {
    // An int goes through its 64-bit two's complement, so a negative one is a 10-byte varint here
    // as in the writers.
    if (!m.key(keys.integer) || !m.varint(static_cast<uint64_t>(*value.intValue()))) return false;
  } else if (const std::string* text = value.stringValue(); text && platform::utf8::isValid(*text)) {
    if (!m.key(keys.string) || !m.text(*text)) return false;
  } else {
    return false;
  }
  return m.at(end);
}

// One parameter of the event, as writeWireParam writes it.
bool matchParam(WireMatcher& m, const WireKeys& keys, const std::string& name, const GWLValue& value) {
  if (!platform::utf8::isValid(name)) return false;
  if (!m.key(keys.eventParams)) return false;
  const uint8_t* end = m.length();
  if (!end || !m.key(keys.name) || !m.text(name)) return false;
  switch (value.valueType()) {
    case kGWLValueTypeDouble:
      if (!m.key(keys.real) || !m.fixed64(std::bit_cast<uint64_t>(value.doubleValue()))) return false;
      break;
    case kGWLValueTypeInt64:
      if (!m.key(keys.integer) || !m.varint(static_cast<uint64_t>(value.int64Value()))) return false;
      break;
    case kGWLValueTypeString:
      if (!platform::utf8::isValid(*value.stringValue())) return false;
      if (!m.key(keys.string) || !m.text(*value.stringValue())) return false;
      break;
    case kGWLValueTypeArray:
      for (const platform::Object& element : *value.arrayValue()) {
        const platform::Dictionary* item = element.dictionaryValue();
        if (!item || !m.key(keys.nested)) return false;
        const uint8_t* itemEnd = m.length();
        if (!itemEnd) return false;
        for (const auto& [itemName, itemValue] : *item) {
          if (!matchItemParam(m, keys, itemName, itemValue)) return false;
        }
        // After its entries, the item wrapper must end exactly where its length says.
        if (!m.at(itemEnd)) return false;
      }
      break;
  }
  return m.at(end);
}

// Writes an encoding as the encoder writes it (keys, shortest varints,
// little-endian doubles, sub-messages behind their lengths) into room made
// for it beforehand (roomFor). A sub-message is written after a one-byte
// length, widened when it turns out longer.
class WireWriter {
 public:
  explicit WireWriter(uint8_t* at) : at_(at) {}

  uint8_t* position() const { return at_; }
  void key(std::span<const uint8_t> key) {
    std::memcpy(at_, key.data(), key.size());
    at_ += key.size();
  }
  void varint(uint64_t value) {
    // A value under 0x80 is a single byte equal to itself, which is the usual case for lengths.
    if (value < 0x80) {
      *at_++ = static_cast<uint8_t>(value);
      return;
    }
    at_ = NANOPutVarint(at_, value);
  }
  void fixed64(uint64_t bits) {
    std::memcpy(at_, &bits, sizeof bits);  // little-endian, as the wire
    at_ += sizeof bits;
  }
  void text(std::string_view text) {
    varint(text.size());
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  // Opens a sub-message: where its body starts.
  uint8_t* open() { return ++at_; }
  // For a 200-byte body the length needs two varint bytes. So the body moves forward one byte and
  // the length is written in front, using one spare byte that roomFor's kLength per sub-message
  // leaves.
  void close(uint8_t* start) {
    const auto length = static_cast<size_t>(at_ - start);
    if (length < 0x80) {
      start[-1] = static_cast<uint8_t>(length);
      return;
    }
    uint8_t bytes[10];
    const auto size = static_cast<size_t>(NANOPutVarint(bytes, length) - bytes);
    // memmove, because source and target overlap.
    std::memmove(start + size - 1, start, length);
    std::memcpy(start - 1, bytes, size);
    at_ += size - 1;
  }

  // The most bytes a key, a length, a text and a value can take.
  static constexpr size_t kKey = 2;
  // Five varint bytes hold lengths under 2^35. kScalar allows a key plus 10 bytes, the longest
  // varint, which also covers an 8-byte double.
  static constexpr size_t kLength = 5;
  static size_t text(size_t size) { return kKey + kLength + size; }
  static constexpr size_t kScalar = kKey + 10;

 private:
  uint8_t* at_;
};

// The most bytes the parameters' encoding takes.
size_t roomFor(const GWLParameters& parameters) {
  size_t room = 0;
  for (const auto& [name, value] : parameters) {
    room += WireWriter::kKey + WireWriter::kLength + WireWriter::text(name.size());
    if (const std::string* text = value.stringValue()) {
      room += WireWriter::text(text->size());
    } else if (const platform::Array* items = value.arrayValue()) {
      for (const platform::Object& element : *items) {
        room += WireWriter::kKey + WireWriter::kLength;
        const platform::Dictionary* item = element.dictionaryValue();
        if (!item) continue;
        for (const auto& [itemName, itemValue] : *item) {
          const std::string* itemText = itemValue.stringValue();
          room += WireWriter::kKey + WireWriter::kLength + WireWriter::text(itemName.size()) +
                  (itemText ? WireWriter::text(itemText->size()) : WireWriter::kScalar);
        }
      }
    } else {
      room += WireWriter::kScalar;
    }
  }
  return room;
}

// One parameter of an item, as writeItemParam writes it inside its wrapper;
// false for an entry the writer would leave out with a report.
bool putItemParam(WireWriter& w, const WireKeys& keys, const std::string& name, const platform::Object& value) {
  // May answer false after writing bytes; appendWireForm then cuts the output back to its size on
  // entry, so partial bytes are not kept.
  if (!platform::utf8::isValid(name)) return false;
  w.key(keys.nested);
  uint8_t* const start = w.open();
  w.key(keys.name);
  w.text(name);
  switch (value.type()) {
    case platform::Object::Type::Double:
      w.key(keys.real);
      w.fixed64(std::bit_cast<uint64_t>(*value.doubleValue()));
      break;
    case platform::Object::Type::Int:
      w.key(keys.integer);
      w.varint(static_cast<uint64_t>(*value.intValue()));
      break;
    case platform::Object::Type::String:
      if (!platform::utf8::isValid(*value.stringValue())) return false;
      w.key(keys.string);
      w.text(*value.stringValue());
      break;
    // Any other kind, an array included, is one itemCarries refuses.
    default:
      return false;
  }
  w.close(start);
  return true;
}

// One parameter of the event, as writeWireParam writes it; false for one it
// would write with a report or leave part of.
bool putParam(WireWriter& w, const WireKeys& keys, const std::string& name, const GWLValue& value) {
  // Same layout as writeWireParam. Where that reports and skips a non-dictionary element or
  // refused entry, or writes an invalid string, this answers false instead.
  if (!platform::utf8::isValid(name)) return false;
  w.key(keys.eventParams);
  uint8_t* const start = w.open();
  w.key(keys.name);
  w.text(name);
  switch (value.valueType()) {
    case kGWLValueTypeDouble:
      w.key(keys.real);
      w.fixed64(std::bit_cast<uint64_t>(value.doubleValue()));
      break;
    case kGWLValueTypeInt64:
      w.key(keys.integer);
      w.varint(static_cast<uint64_t>(value.int64Value()));
      break;
    case kGWLValueTypeString:
      if (!platform::utf8::isValid(*value.stringValue())) return false;
      w.key(keys.string);
      w.text(*value.stringValue());
      break;
    case kGWLValueTypeArray:
      for (const platform::Object& element : *value.arrayValue()) {
        const platform::Dictionary* item = element.dictionaryValue();
        if (!item) return false;
        w.key(keys.nested);
        uint8_t* const itemStart = w.open();
        for (const auto& [itemName, itemValue] : *item) {
          if (!putItemParam(w, keys, itemName, itemValue)) return false;
        }
        w.close(itemStart);
      }
      break;
  }
  w.close(start);
  return true;
}

}  // namespace

// Appends the encoding, reusing the leading parameter bytes of stored. When a stored size is
// recorded and fits within stored, that many bytes are taken as they are. Otherwise each parameter
// in map order must match stored from its start, and the matched prefix is taken. Answers false,
// appending nothing, on an invalid UTF-8 name or a mismatch.
bool GWLEvent::appendWireFormFromStored(std::span<const uint8_t> stored, std::vector<uint8_t>& out) const {
  const WireKeys& keys = wireKeys();
  if (!platform::utf8::isValid(name_)) return false;
  const uint8_t* parametersEnd = nullptr;
  if (storedParameters_.size > 0 && storedParameters_.size <= stored.size()) {
    // Read from these bytes, which hold the parameters as the encoder writes them, and unchanged since.
    parametersEnd = stored.data() + storedParameters_.size;
  } else {
    WireMatcher matcher(stored);
    for (const auto& [name, value] : parameters_.map()) {
      if (!matchParam(matcher, keys, name, value)) return false;
    }
    parametersEnd = matcher.position();
  }
  appendWireFormAfter(stored.first(static_cast<size_t>(parametersEnd - stored.data())), out);
  return true;
}

bool GWLEvent::appendWireFormFromHeldBytes(std::vector<uint8_t>& out) const {
  // Answers false without appending when holdsStoredParameters is false or the name is not valid
  // UTF-8.
  if (!holdsStoredParameters() || !platform::utf8::isValid(name_)) return false;
  // Made from these bytes, which hold the parameters as the encoder writes them, and unchanged since.
  appendWireFormAfter(parameters_.held(), out);
  return true;
}

// Grows out once, by the parameter bytes plus the most the name and two times can take. It copies
// the parameters in, writes name, timestamp and the previous time above DBL_EPSILON, then trims
// out to what was written. Times are milliseconds cast to unsigned, so a negative one is a 10-byte
// varint, still within kScalar.
void GWLEvent::appendWireFormAfter(std::span<const uint8_t> parameters, std::vector<uint8_t>& out) const {
  const WireKeys& keys = wireKeys();
  // The parameters, then the fields that follow them in tag order, written
  // into room made for them at once.
  const size_t parametersSize = parameters.size();
  const size_t given = out.size();
  out.resize(given + parametersSize + WireWriter::text(name_.size()) + 2 * WireWriter::kScalar);
  // The pointer is taken after the resize, since resize may move the data.
  uint8_t* const at = out.data() + given;
  if (parametersSize > 0) std::memcpy(at, parameters.data(), parametersSize);
  WireWriter writer(at + parametersSize);
  writer.key(keys.eventName);
  writer.text(name_);
  writer.key(keys.eventTimestamp);
  writer.varint(static_cast<uint64_t>(GWLMillisecondsFromSeconds(timestamp_)));
  if (previousTimestamp_ > DBL_EPSILON) {
    writer.key(keys.eventPrevious);
    writer.varint(static_cast<uint64_t>(GWLMillisecondsFromSeconds(previousTimestamp_)));
  }
  out.resize(static_cast<size_t>(writer.position() - out.data()));
}

// Writes the whole encoding from the map; withName false leaves the name field out, and the name's
// UTF-8 is checked only when it is written. When putParam refuses a parameter, out is cut back to
// its size on entry and false is returned.
bool GWLEvent::appendWireForm(std::vector<uint8_t>& out, bool withName) const {
  const WireKeys& keys = wireKeys();
  if (withName && !platform::utf8::isValid(name_)) return false;
  const size_t given = out.size();
  out.resize(given + roomFor(parameters_.map()) + (withName ? WireWriter::text(name_.size()) : 0) + 2 * WireWriter::kScalar);
  WireWriter writer(out.data() + given);
  // The fields in tag order: the parameters, the name, the times.
  for (const auto& [name, value] : parameters_.map()) {
    if (!putParam(writer, keys, name, value)) {
      out.resize(given);
      return false;
    }
  }
  if (withName) {
    writer.key(keys.eventName);
    writer.text(name_);
  }
  writer.key(keys.eventTimestamp);
  writer.varint(static_cast<uint64_t>(GWLMillisecondsFromSeconds(timestamp_)));
  if (previousTimestamp_ > DBL_EPSILON) {
    writer.key(keys.eventPrevious);
    writer.varint(static_cast<uint64_t>(GWLMillisecondsFromSeconds(previousTimestamp_)));
  }
  out.resize(static_cast<size_t>(writer.position() - out.data()));
  return true;
}

// Reads each parameter's name and its first present value, in the order string, int, double; a
// string that is not valid UTF-8 gives no value. A nameless parameter, or one without a usable
// value, is reported and skipped. An origin parameter without a string value refuses the whole
// event. A later repeat of a name replaces the earlier one. The event is then made the full way as
// internal.
std::shared_ptr<GWLEvent> GWLEvent::initWithEventProto(const GWLPBEvent& proto, const GWLValueLimits& limits) {
  GWLPBEvent& message = const_cast<GWLPBEvent&>(proto);  // the accessors only read here
  const std::optional<std::string> name = NANOGetString(message, GWLPBEvent::Field::name);
  // Used only in reports, so a missing name still gives a readable message.
  const std::string nameForLog = name.value_or("(nil)");
  std::optional<std::string> origin;
  GWLRawParameters parameters;
  auto params = NANOGetMessageArray<GWLPBEventParam>(message, GWLPBEvent::Field::params);
  for (const auto& param : params.value_or(std::vector<std::shared_ptr<GWLPBEventParam>>{})) {
    std::optional<std::string> paramName = NANOGetString(param, GWLPBEventParam::Field::name);
    if (!paramName) {
      monitor()->logWithLevel(kGWLLevelErrorSilent, kParameterWithoutNameCode, kParameterWithoutNameMessage,
                              nameForLog);
      continue;
    }
    std::optional<GWLValue> value;
    if (NANOHasField(param, GWLPBEventParam::Field::string_value)) {
      auto text = NANOGetString(param, GWLPBEventParam::Field::string_value);
      if (text && platform::utf8::isValid(*text)) value = GWLValue::initWithString(*text);
    } else if (NANOHasField(param, GWLPBEventParam::Field::int_value)) {
      value = GWLValue::initWithInt64(NANOGetInt64(param, GWLPBEventParam::Field::int_value));
    } else if (NANOHasField(param, GWLPBEventParam::Field::double_value)) {
      value = GWLValue::initWithDouble(NANOGetDouble(param, GWLPBEventParam::Field::double_value));
    }
    if (*paramName == kGWLEventOriginParameter) {
      if (!value || !value->isString()) {
        monitor()->logWithLevel(kGWLLevelErrorSilent, kOriginNotStringCode, kOriginNotStringMessage, nameForLog);
        return nullptr;
      }
      origin = *value->stringValue();
    }
    if (!value) {
      monitor()->logWithLevel(kGWLLevelWarningSilent, kUnknownParameterTypeCode, kUnknownParameterTypeMessage,
                              platform::utf8::replacingInvalid(*paramName));
      continue;
    }
    parameters.insert_or_assign(*paramName, *value);
  }
  // Milliseconds divided by 1000 give seconds: 1500 becomes 1.5.
  const double timestamp = static_cast<double>(NANOGetInt64(message, GWLPBEvent::Field::timestamp)) / 1000;
  const double previous = static_cast<double>(NANOGetInt64(message, GWLPBEvent::Field::previous_timestamp)) / 1000;
  return initWithOrigin(origin, false, name, timestamp, previous, parameters, limits);
}

bool GWLIsErrorEvent(const GWLEvent& event) { return event.name() == kGWLErrorEventName; }

bool GWLIsSubscriptionEvent(const GWLEvent& event) {
  if (event.name() == "_assc" || event.name() == "_assr") return true;
  // "_iap" counts only with an int64 subscription flag of exactly 1.
  return event.name() == "_iap" && isInt64One(event.parameters(), parameterKeys().subscription);
}

size_t GWLArrayParameterElementCount(const GWLEvent* event) {
  // Null counts as 0, and every array element is counted, dictionary or not.
  if (!event) return 0;
  size_t count = 0;
  for (const auto& [name, value] : event->parameters()) {
    if (const platform::Array* array = value.arrayValue()) count += array->size();
  }
  return count;
}
