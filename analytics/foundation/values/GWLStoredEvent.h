// GWLStoredEvent — the reading of an event's stored bytes (the codec's
// encoding of a wire event without its name, as a raw event's row holds it)
// straight from the bytes, without decoding them into a message.
//
// GWLReadStoredEvent makes the event's parts (its parameters in a map);
// GWLScanStoredEvent only looks at the bytes, making nothing, and answers
// whether an event made of them keeps its parameters exactly as the bytes
// hold them; GWLFindStoredParameter and GWLStoredParametersMap read the
// parameters' bytes of an event made that way.
//
// Threads: no state; any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analytics/foundation/values/GWLValue.h"
#include "analytics/foundation/values/GWLValueLimits.h"

// What a stored event holds for its reading: its origin, its parameters and
// its previous time in milliseconds.
struct GWLStoredEventParts {
  std::optional<std::string> origin;
  GWLParameters parameters;
  int64_t previousMillis = 0;
  // The length of the parameters' bytes at the start of the stored bytes
  // when they are exactly what the encoder writes for the parameters read
  // (with the origin in "_o"): each parameter once and in name order, every
  // item entry once, named and in name order, no item without entries. 0
  // when they may not be.
  size_t encodedParametersSize = 0;
};

// Reads stored bytes in the codec's own layout, field by field. Only the
// bytes the codec writes for an event without its name pass: its parameters
// (each a name that is UTF-8 text and exactly one value: UTF-8 text, an
// integer, a double, or items of named values), then its time and its
// previous time, each once, every length and integer in its shortest form.
// The reading of such bytes through the codec answers what this does;
// anything else (another layout, a field the codec would not write, a value
// the reading refuses or reports) answers nullopt, and the codec must read it.
std::optional<GWLStoredEventParts> GWLReadStoredEvent(std::span<const uint8_t> bytes);

// What GWLScanStoredEvent finds in bytes it lets through.
struct GWLStoredEventScan {
  std::string_view origin;  // within the bytes; not empty
  int64_t previousMillis = 0;
  // The length of the parameters' bytes (with "_o") at the start of the bytes.
  size_t parametersSize = 0;
};

// Whether the event GWLEvent::initWithTypedParameters makes of what
// GWLReadStoredEvent reads from `bytes` (an internal event named `eventName`
// under `limits`) carries exactly the parameters read, made without the
// sanitiser and without the value and currency check, so that it can be
// made from the bytes themselves: the bytes pass GWLReadStoredEvent with
// their parameters exactly in the encoder's form (a non-zero
// encodedParametersSize) and a non-empty text origin; the sanitiser keeps
// the parameters (GWLSanitizerKeepsParameters, told each one as it is read);
// and the event is neither a conversion ("_c" int64 1) nor "ad_impression" or
// "_ai". Nullopt when any of this does not hold or cannot be told from the
// bytes: the event must then be made in full. Makes and reports nothing.
std::optional<GWLStoredEventScan> GWLScanStoredEvent(std::span<const uint8_t> bytes, std::string_view eventName,
                                                     const GWLValueLimits& limits);

// One parameter as parameters' bytes that GWLScanStoredEvent let through hold it.
struct GWLStoredParameter {
  GWLValueType type = kGWLValueTypeInt64;
  int64_t integer = 0;  // of an int64
};
// The parameter named `name` in such bytes (`parametersSize` of them), if there is one.
std::optional<GWLStoredParameter> GWLFindStoredParameter(std::span<const uint8_t> parameters, std::string_view name);
// The parameters such bytes hold, "_o" among them: what GWLReadStoredEvent
// reads of them, with the origin put back in "_o".
GWLParameters GWLStoredParametersMap(std::span<const uint8_t> parameters);
