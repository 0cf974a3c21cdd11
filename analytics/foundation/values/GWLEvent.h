// GWLEvent — the library's one event record: who logged it (origin), its name,
// when it happened and when the previous event of that name happened (seconds
// since 1970; 0 when none), and its sanitised parameters.
//
// Every event is built through `initWithOrigin`, which checks origin and name
// and sanitises the parameters (GWLEventParameters.h): an event that gets
// built always carries its origin in "_o", and what was wrong with its
// parameters in "_err", "_ev" and "_el". Whether it was logged as public only
// selects the rules applied while it is built; copies are rebuilt as internal
// events. The value limits the event is built with (the configuration's, from
// the caller) stay with it: its copies and later changes apply the same ones.
// An event is changed (flags, extra and screen parameters) by one thread at a
// time, before it is written. An event read back from stored bytes
// (initWithStoredParameters) keeps them and decodes its parameters the first
// time something asks for them; that decoding is safe from any number of
// threads reading the event at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/foundation/values/GWLDataTypeValidator.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/foundation/values/GWLValue.h"
#include "analytics/foundation/values/GWLValueLimits.h"

class GWLPBEvent;
class NANOMessageRef;

// An event as the event-editing interpreter sees it: the public name, the
// time in seconds and the parameters as plain numbers, strings and item
// arrays. The audiences layer wraps it in the interpreter's own event.
struct GWLEditableEvent {
  std::string name;
  double timestamp = 0;
  platform::Dictionary parameters;
};

class GWLEvent {
  struct MakingTag;

 public:
  // Null for an invalid origin (an internal name of at most 32 characters,
  // optionally followed by "+kxw") or name (the public rules when `isPublic`,
  // the internal rules always). A timestamp before the previous one is
  // reported (16002) and kept.
  static std::shared_ptr<GWLEvent> initWithOrigin(GWLOptionalText origin, bool isPublic, GWLOptionalText name,
                                                  double timestamp, double previousTimestamp,
                                                  const GWLRawParameters& parameters, const GWLValueLimits& limits);
  static std::shared_ptr<GWLEvent> initWithOrigin(GWLOptionalText origin, bool isPublic, GWLOptionalText name,
                                                  double timestamp, double previousTimestamp,
                                                  const platform::Dictionary& parameters, const GWLValueLimits& limits);
  // The event initWithOrigin makes of the map of `parameters` (the first of
  // a name kept), made from the list itself when its names are in ascending
  // order, each once.
  static std::shared_ptr<GWLEvent> initWithOriginAndParameterList(GWLOptionalText origin, bool isPublic,
                                                                  GWLOptionalText name, double timestamp,
                                                                  double previousTimestamp,
                                                                  std::span<const GWLRawParameterEntry> parameters,
                                                                  const GWLValueLimits& limits);
  // The event initWithOrigin makes of typed parameters as an internal event
  // (isPublic false): the same event, made without sanitising the parameters
  // again when the sanitiser would give them back as they are
  // (GWLSanitizerKeepsParameters). `quiet`, when given, tells whether the
  // event was made without a report and holds exactly the given parameters
  // (with its origin in "_o"); false means it may not.
  static std::shared_ptr<GWLEvent> initWithTypedParameters(GWLOptionalText origin, GWLOptionalText name,
                                                           double timestamp, double previousTimestamp,
                                                           GWLParameters parameters, const GWLValueLimits& limits,
                                                           bool* quiet = nullptr);
  // The event initWithTypedParameters makes, quietly, of the parameters that
  // `parameters` encode, the parameters' bytes of stored bytes that
  // GWLScanStoredEvent let through (GWLStoredEvent.h) for this name and
  // these limits, with `origin` their "_o": the bytes are kept, and decoded
  // when the parameter map is first asked for. Its flags and single
  // parameters are read from them without the map; its
  // storedParametersSize() is their length. Null (reported) for an invalid
  // origin or name, as initWithTypedParameters.
  static std::shared_ptr<GWLEvent> initWithStoredParameters(GWLOptionalText origin, GWLOptionalText name,
                                                            double timestamp, double previousTimestamp,
                                                            std::span<const uint8_t> parameters,
                                                            const GWLValueLimits& limits);
  // The event a wire message describes; null without a string "_o" (15001)
  // or when the initialiser refuses it. Parameters without a name or a value
  // it can read (item arrays among them) are skipped with a report.
  static std::shared_ptr<GWLEvent> initWithEventProto(const GWLPBEvent& proto, const GWLValueLimits& limits);

  std::shared_ptr<GWLEvent> copyWithPreviousTimestamp(double previousTimestamp) const;
  // Sets the previous time on the event itself, reporting (16002) a time
  // after the event's as initWithOrigin does. The parameters stay as they
  // are: for an internal event built from typed values (isPublic false and
  // GWLValue parameters, as copies and events read back from the database
  // are) and changed since only through the flag setters below, they are what
  // copyWithPreviousTimestamp's copy would carry, since the sanitiser keeps
  // what it gave such an event. Bundling sets the times of the events it
  // decoded this way, without copying them.
  void setPreviousTimestamp(double previousTimestamp);
  std::shared_ptr<GWLEvent> copyWithParameters(const GWLRawParameters& parameters) const;
  std::shared_ptr<GWLEvent> copy() const;
  // Whether copy() would give this very event again, member for member: the
  // copy's making would keep every parameter as it is ("_o" already the
  // origin), check no value and currency and report nothing. Every event
  // passed the internal origin and name rules when it was made, as a copy's
  // making asks. False for an event that still holds stored bytes.
  bool copiesAsItself() const;

  // While a watch lives, the first change made to the event (its parameters
  // or its previous time) first keeps a copy of the event as it stood, member
  // for member: what the event was when the watch began, without a copy made
  // in advance. One watch at a time, on the thread that changes the event.
  class ChangeWatch {
   public:
    explicit ChangeWatch(GWLEvent& event) : event_(event) { event_.watch_.kept = &kept_; }
    ~ChangeWatch() { event_.watch_.kept = nullptr; }
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;
    // The event as it stood when the watch began, kept by its first change;
    // null while it has not changed.
    const std::shared_ptr<const GWLEvent>& keptBeforeChange() const { return kept_; }

   private:
    GWLEvent& event_;
    std::shared_ptr<const GWLEvent> kept_;
  };

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  double timestamp() const { return timestamp_; }
  double previousTimestamp() const { return previousTimestamp_; }
  const GWLValueLimits& limits() const { return limits_; }
  const GWLParameters& parameters() const { return parameters_.map(); }
  // For changing the parameters: the event no longer vouches for stored bytes (storedParametersSize).
  GWLParameters& parameters() {
    storedParameters_.size = 0;
    return changeParameters();
  }
  // The parameter named `name`, or null: parameters().find, without making
  // the map when the event still holds its stored bytes and has no such parameter.
  const GWLValue* findParameter(std::string_view name) const;

  // A conversion, or "ad_impression" / "_ai": value and currency are checked.
  bool shouldValidateParams() const;
  // "in_app_purchase" / "_iap" logged by the app itself must carry a value.
  bool shouldRequireValueParam() const;
  bool isConversion() const;
  // True: only when value and currency pass, "_c" = 1 and an "_err" 10 goes.
  // False: removes "_c" and records "_err" 10 unless an error is recorded.
  void setConversion(bool conversion);
  // "_r" is int64 1; another type of "_r" is reported (16006).
  bool isRealtime() const;
  void setRealtime(bool realtime);
  bool isDebug() const;
  void setDebug(bool debug);

  // Sanitises extra parameters (no event name is known for them, so arrays
  // are refused) and adds those whose names the event does not have yet.
  void applyParameters(const GWLRawParameters& parameters, bool isPublic);
  // Adds the current screen's "_si" (required, a number) and its "_sc" and
  // "_sn" (strings, checked) unless the event has screen parameters already.
  [[nodiscard]] bool addScreenParameters(const GWLRawParameters& screenParameters);

  // The event for the interpreter: internal names become public ones, and
  // only numbers, strings and item arrays (their items one level deep) are kept.
  GWLEditableEvent editEvent() const;
  // The event back from the interpreter: public names become internal ones,
  // the origin is its "_o" (else "app"), no previous time; null when refused.
  static std::shared_ptr<GWLEvent> eventFromEditEvent(const GWLEditableEvent& edited, const GWLValueLimits& limits);

  // The wire form: name, timestamps in milliseconds (the previous one only
  // when set) and one wire parameter per parameter, items nested one level.
  std::shared_ptr<GWLPBEvent> protoEvent() const;
  // The same wire form written into `event`, an empty Event message or a
  // record in place (a bundle's list item that NANOAddMessage made), without
  // the parameter named `leftOut` when one is given.
  void writeProtoEvent(NANOMessageRef event, std::string_view leftOut = {}) const;
  // Appends the event's wire form to `out`, with its name or without (as a
  // raw event's row stores it): the bytes protoEvent()'s encoding holds (the
  // name cleared when left out), written straight from the event. False, with
  // `out` unchanged, for an event the encoder writes with a report or in
  // part (a name or text that is not UTF-8, an item that is not a dictionary
  // or holds a value an item cannot carry): the wire form must then be made
  // through protoEvent().
  bool appendWireForm(std::vector<uint8_t>& out, bool withName) const;
  // Appends the event's wire form, the bytes protoEvent()'s encoding holds,
  // to `out`, made from `stored`, the encoding of a wire event whose
  // parameters the event may still carry unchanged (a raw event's stored
  // bytes): when `stored` opens with exactly the encoding of the event's
  // parameters, those bytes are taken as they stand and the event's name and
  // times are written after them. False, with `out` unchanged, when it does
  // not: the wire form must then be made in full.
  bool appendWireFormFromStored(std::span<const uint8_t> stored, std::vector<uint8_t>& out) const;
  // The same wire form, made from the parameters' bytes the event itself
  // holds: those of an event made by initWithStoredParameters whose
  // parameters nothing changed since (holdsStoredParameters()). False, with
  // `out` unchanged, for any other event, whose wire form needs its stored
  // bytes (appendWireFormFromStored) or is made in full.
  bool appendWireFormFromHeldBytes(std::vector<uint8_t>& out) const;
  // Whether the event still holds the bytes it was made from as its
  // parameters' encoding: appendWireFormFromHeldBytes writes its wire form.
  bool holdsStoredParameters() const {
    return storedParameters_.size > 0 && parameters_.held().size() == storedParameters_.size;
  }

  // The length of the encoding of the event's parameters at the start of
  // the bytes it was read from, when its reading found those bytes to be
  // exactly what the encoder writes for them; 0 when unknown. Whatever
  // changes the parameters sets it to 0, and a copy or an assignment of the
  // event does not carry it. While it is set, appendWireFormFromStored,
  // given those same bytes, takes that many of them without comparing them.
  size_t storedParametersSize() const { return storedParameters_.size; }
  // Set by the reading of stored bytes right after it made the event from them.
  void setStoredParametersSize(size_t size) { storedParameters_.size = size; }

  // Made only through the initialisers above: the tag is theirs.
  explicit GWLEvent(MakingTag);
  // A copy is the event member for member (ChangeWatch keeps one); an
  // assignment is a change a watch sees.
  GWLEvent(const GWLEvent&) = default;
  GWLEvent& operator=(const GWLEvent& other);

 private:
  // An event with a valid origin and name and no parameters yet; null (the
  // validators have reported why) otherwise.
  static std::shared_ptr<GWLEvent> withValidOriginAndName(GWLOptionalText origin, bool isPublic, GWLOptionalText name,
                                                          double timestamp, double previousTimestamp,
                                                          const GWLValueLimits& limits);
  // The last steps of the making, on the sanitised parameters: the origin
  // goes into "_o", and a conversion's value and currency are checked.
  void finishMaking();
  // The same, told whether the event checks value and currency
  // (shouldValidateParams, which putting "_o" in does not change).
  void finishMaking(bool validateParams);
  std::string origin_;
  std::string name_;
  double timestamp_ = 0;
  double previousTimestamp_ = 0;
  // The parameters, or the bytes they are still to be decoded from.
  class LazyParameters {
   public:
    LazyParameters() = default;
    // A copy or an assignment carries the map, decoded first.
    LazyParameters(const LazyParameters& other) : map_(other.map()) {}
    LazyParameters& operator=(const LazyParameters& other);

    const GWLParameters& map() const {
      if (waiting_.load(std::memory_order_acquire)) decode();
      return map_;
    }
    GWLParameters& change() {
      map();
      return map_;
    }
    // The bytes still to be decoded; empty once decoded (or when there are none).
    std::span<const uint8_t> waiting() const {
      if (!waiting_.load(std::memory_order_acquire)) return {};
      return {heap_ ? heap_.get() : inline_, size_};
    }
    // Made of these bytes, nothing decoded yet.
    void keep(std::span<const uint8_t> bytes);
    // The bytes it was made of, decoded or not; empty when it was made of none.
    std::span<const uint8_t> held() const { return {heap_ ? heap_.get() : inline_, size_}; }

   private:
    void decode() const;
    mutable GWLParameters map_;
    // The bytes, kept (never freed by a reader) until the event goes or is
    // assigned another's parameters, so that readers that saw them waiting can read them while
    // another decodes: in the event itself when they are as short as a
    // stored event's parameters mostly are, else on their own.
    static constexpr size_t kInlineBytes = 120;
    uint8_t inline_[kInlineBytes];
    std::unique_ptr<uint8_t[]> heap_;
    size_t size_ = 0;
    mutable std::atomic<bool> waiting_{false};
  };
  // Appends the wire form: `parameters`, the encoding of the event's
  // parameters, then its name and times.
  void appendWireFormAfter(std::span<const uint8_t> parameters, std::vector<uint8_t>& out) const;
  // Whether the parameter `name` is int64 1.
  bool isInt64One(const std::string& name) const;
  LazyParameters parameters_;
  GWLValueLimits limits_;
  // storedParametersSize(): known only to the event it was set on.
  struct StoredParameters {
    size_t size = 0;
    StoredParameters() = default;
    StoredParameters(const StoredParameters&) {}
    StoredParameters& operator=(const StoredParameters&) {
      size = 0;
      return *this;
    }
  };
  StoredParameters storedParameters_;
  // The parameters, to be changed: a watch first keeps the event as it stood.
  GWLParameters& changeParameters() {
    keepBeforeChange();
    return parameters_.change();
  }
  void keepBeforeChange();
  // Where a ChangeWatch wants the event kept; a copy of the event is watched by none.
  struct Watch {
    std::shared_ptr<const GWLEvent>* kept = nullptr;
    Watch() = default;
    Watch(const Watch&) {}
    Watch& operator=(const Watch&) { return *this; }
  };
  Watch watch_;
};

// Whether the event is the error event "_err".
bool GWLIsErrorEvent(const GWLEvent& event);
// "_assc", "_assr", or "_iap" with "subscription" equal to int64 1.
bool GWLIsSubscriptionEvent(const GWLEvent& event);
// The elements of all array parameters together; 0 without an event.
size_t GWLArrayParameterElementCount(const GWLEvent* event);
