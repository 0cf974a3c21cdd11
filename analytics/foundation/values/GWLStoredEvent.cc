#include "analytics/foundation/values/GWLStoredEvent.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <utility>

#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "analytics/wire/NANO.h"
#include "platform/text/Utf8.h"

namespace {

// The keys of the fields read, as the encoder writes them; each is one byte
// (a key of more bytes would match nothing, and the codec would read).
struct Keys {
  static uint16_t of(const NANOMessageType& type, int32_t index) {
    auto key = NANOFieldKey(type, index);
    return key.size() == 1 ? key[0] : uint16_t{0x100};
  }
  uint16_t params = of(GWLPBEvent::type(), GWLPBEvent::Field::params);
  uint16_t timestamp = of(GWLPBEvent::type(), GWLPBEvent::Field::timestamp);
  uint16_t previous = of(GWLPBEvent::type(), GWLPBEvent::Field::previous_timestamp);
  uint16_t name = of(GWLPBEventParam::type(), GWLPBEventParam::Field::name);
  uint16_t string = of(GWLPBEventParam::type(), GWLPBEventParam::Field::string_value);
  uint16_t integer = of(GWLPBEventParam::type(), GWLPBEventParam::Field::int_value);
  uint16_t real = of(GWLPBEventParam::type(), GWLPBEventParam::Field::double_value);
  uint16_t nested = of(GWLPBEventParam::type(), GWLPBEventParam::Field::param_value);
};

const Keys& keys() {
  static const Keys made;
  return made;
}

// The order of two names as the parameters' map orders them (byte by byte,
// unsigned, a prefix first), told without a call for short names.
inline int compareNames(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A varint (a length, here) read where the bytes were checked before.
uint64_t checkedVarint(const uint8_t*& at, const uint8_t* end) {
  if (*at < 0x80) return *at++;
  uint64_t value = 0;
  (void)NANOReadVarint(at, end, &value);
  return value;
}

// Reads stored bytes in the codec's layout (GWLReadStoredEvent). Made with a
// check (`scanning`), it makes no value: it tells each parameter to the
// check and gives up (nullopt) at the first one the event made of the bytes
// would not keep as the bytes hold it.
class CodecLayoutReader {
 public:
  struct Check {
    GWLSanitizerKeepsCheck keeps;
  };

  explicit CodecLayoutReader(std::span<const uint8_t> bytes, Check* scanning = nullptr)
      : at_(bytes.data()), end_(bytes.data() + bytes.size()), check_(scanning), keys_(keys()) {}

  std::optional<GWLStoredEventParts> read() {
    GWLStoredEventParts parts;
    const Keys& keys = keys_;
    const uint8_t* const start = at_;
    while (at_ < end_ && *at_ == keys.params) {
      ++at_;
      const uint8_t* end = length(end_);
      if (!end || !parameter(end, parts)) return std::nullopt;
    }
    if (inEncodersOrder_) parts.encodedParametersSize = static_cast<size_t>(at_ - start);
    if (at_ < end_ && *at_ == keys.timestamp) {
      ++at_;
      if (!varint(end_)) return std::nullopt;
    }
    if (at_ < end_ && *at_ == keys.previous) {
      ++at_;
      auto previous = varint(end_);
      if (!previous) return std::nullopt;
      parts.previousMillis = static_cast<int64_t>(*previous);
    }
    if (at_ != end_) return std::nullopt;
    if (origin_) parts.origin.emplace(*origin_);
    return parts;
  }

  // The origin read, within the bytes.
  const std::optional<std::string_view>& origin() const { return origin_; }

 private:
  // A varint in its shortest form that ends within `limit`, else nullopt.
  std::optional<uint64_t> varint(const uint8_t* limit) {
    // Most lengths and many values take one byte, which is always their shortest form.
    if (at_ < limit && *at_ < 0x80) return *at_++;
    uint64_t value = 0;
    if (!NANOReadVarint(at_, limit, &value)) return std::nullopt;
    return value;
  }
  // The end of a length-delimited field's value, within `limit`.
  const uint8_t* length(const uint8_t* limit) {
    auto size = varint(limit);
    if (!size || *size > static_cast<uint64_t>(limit - at_)) return nullptr;
    return at_ + *size;
  }
  // Whether the text is ASCII (and so UTF-8), told without a call for the short texts of parameters.
  static bool isASCII(std::string_view text) {
    unsigned char bits = 0;
    for (const char c : text) bits |= static_cast<unsigned char>(c);
    return bits < 0x80;
  }
  // UTF-8 text of a length-delimited field, within `limit`.
  [[gnu::always_inline]] std::optional<std::string_view> text(const uint8_t* limit) {
    const uint8_t* end = length(limit);
    if (!end) return std::nullopt;
    const std::string_view value(reinterpret_cast<const char*>(at_), static_cast<size_t>(end - at_));
    at_ = end;
    if (!isASCII(value) && !platform::utf8::isValid(value)) return std::nullopt;
    return value;
  }
  // One scalar value as the bytes hold it: UTF-8 text, an integer or a double.
  struct Scalar {
    enum class Kind : uint8_t { text, integer, real };
    Kind kind = Kind::integer;
    std::string_view text;
    int64_t integer = 0;
    double real = 0;

    // The typed value the codec's reading makes of it.
    GWLValue value() const {
      switch (kind) {
        case Kind::text:
          return GWLValue::initWithValidString(text);
        case Kind::integer:
          return GWLValue::initWithInt64(integer);
        case Kind::real:
          break;
      }
      return GWLValue::initWithDouble(real);
    }
    // The plain value an item entry holds.
    platform::Object object() const {
      switch (kind) {
        case Kind::text:
          return platform::Object(std::string(text));
        case Kind::integer:
          return platform::Object(integer);
        case Kind::real:
          break;
      }
      return platform::Object(real);
    }
  };
  // A name, then one scalar value, ending at `end`. Made in place in each
  // of its two callers: the name and value it gives then stay out of memory.
  [[gnu::always_inline]] bool scalar(const uint8_t* end, std::string_view& name, Scalar& value) {
    const Keys& keys = keys_;
    if (at_ >= end || *at_++ != keys.name) return false;
    auto read = text(end);
    if (!read || at_ >= end) return false;
    name = *read;
    const uint8_t key = *at_++;
    if (key == keys.string) {
      auto string = text(end);
      if (!string) return false;
      value.kind = Scalar::Kind::text;
      value.text = *string;
    } else if (key == keys.integer) {
      auto integer = varint(end);
      if (!integer) return false;
      value.kind = Scalar::Kind::integer;
      value.integer = static_cast<int64_t>(*integer);
    } else if (key == keys.real) {
      if (end - at_ < 8) return false;
      uint64_t bits = 0;
      std::memcpy(&bits, at_, sizeof bits);  // little-endian, as the wire
      at_ += 8;
      value.kind = Scalar::Kind::real;
      value.real = std::bit_cast<double>(bits);
    } else {
      return false;
    }
    return at_ == end;
  }
  // Whether `name` comes after `last` in the parameters' map order (the
  // order the encoder writes them in); `last` becomes `name`.
  static bool follows(std::optional<std::string_view>& last, std::string_view name) {
    const bool after = !last || compareNames(*last, name) < 0;
    last = name;
    return after;
  }
  // Puts a value in `map` under `name`: at the map's end while the names
  // read so far ascend (it comes after every name in it), else where its
  // name goes, the last of a name kept, as the codec's reading keeps it.
  template <class Map, class Value>
  static void put(Map& map, std::string_view name, Value value, bool ascending) {
    if (ascending) {
      map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(name),
                       std::forward_as_tuple(std::move(value)));
    } else {
      map.insert_or_assign(std::string(name), std::move(value));
    }
  }
  // A parameter's name was read: whether the names still ascend (a scan
  // goes on only while they do).
  bool nameRead(std::string_view name) {
    if (!follows(lastParameter_, name)) {
      inEncodersOrder_ = false;
      namesAscending_ = false;
    }
    return !check_ || inEncodersOrder_;
  }
  // One parameter, ending at `end`.
  bool parameter(const uint8_t* end, GWLStoredEventParts& parts) {
    const uint8_t* start = at_;
    std::string_view name;
    Scalar value;
    if (scalar(end, name, value)) {
      if (!nameRead(name)) return false;
      if (name == kGWLEventOriginParameter) {
        if (value.kind != Scalar::Kind::text) return false;
        origin_ = value.text;
        return true;
      }
      if (name.empty()) return false;
      if (check_) {
        if (name == kGWLEventConversionParameter && value.kind == Scalar::Kind::integer && value.integer == 1) {
          return false;
        }
        const bool isText = value.kind == Scalar::Kind::text;
        return check_->keeps.keeps(name, isText ? &value.text : nullptr);
      }
      put(parts.parameters, name, value.value(), namesAscending_);
      return true;
    }
    // Items: the name, then one or more elements of named values.
    const Keys& keys = keys_;
    at_ = start;
    if (at_ >= end || *at_++ != keys.name) return false;
    auto read = text(end);
    if (!read || read->empty() || *read == kGWLEventOriginParameter || at_ >= end) return false;
    if (!nameRead(*read)) return false;
    if (check_ && !check_->keeps.keeps(*read, nullptr)) return false;
    platform::Array elements;
    while (at_ < end) {
      if (*at_++ != keys.nested) return false;
      const uint8_t* elementEnd = length(end);
      if (!elementEnd) return false;
      platform::Dictionary element;
      bool hasEntries = false;
      bool entriesAscend = true;
      std::optional<std::string_view> lastEntry;
      while (at_ < elementEnd) {
        if (*at_++ != keys.nested) return false;
        const uint8_t* entryEnd = length(elementEnd);
        std::string_view entryName;
        Scalar entryValue;
        if (!entryEnd || !scalar(entryEnd, entryName, entryValue)) return false;
        hasEntries = true;
        if (!follows(lastEntry, entryName)) entriesAscend = false;
        if (entryName.empty() || !entriesAscend) inEncodersOrder_ = false;
        if (check_) {
          if (!inEncodersOrder_) return false;
          continue;
        }
        // An entry without a name is left out.
        if (!entryName.empty()) put(element, entryName, entryValue.object(), entriesAscend);
      }
      // An element without entries is left out.
      if (!hasEntries) {
        inEncodersOrder_ = false;
        if (check_) return false;
      }
      if (!check_ && hasEntries) elements.emplace_back(std::move(element));
    }
    if (check_) return true;
    auto array = GWLValue::initWithArray(std::move(elements));
    if (!array) return false;
    put(parts.parameters, *read, std::move(*array), namesAscending_);
    return true;
  }

  const uint8_t* at_;
  const uint8_t* end_;
  Check* check_;
  const Keys& keys_;
  // Whether the parameters so far are in the encoder's order and form.
  bool inEncodersOrder_ = true;
  // Whether the parameters' names so far ascend (each after the one before).
  bool namesAscending_ = true;
  std::optional<std::string_view> lastParameter_;
  std::optional<std::string_view> origin_;
};

}  // namespace

std::optional<GWLStoredEventParts> GWLReadStoredEvent(std::span<const uint8_t> bytes) {
  return CodecLayoutReader(bytes).read();
}

std::optional<GWLStoredEventScan> GWLScanStoredEvent(std::span<const uint8_t> bytes, std::string_view eventName,
                                                     const GWLValueLimits& limits) {
  // The value and currency check could change the parameters.
  if (eventName == "ad_impression" || eventName == "_ai") return std::nullopt;
  CodecLayoutReader::Check check{GWLSanitizerKeepsCheck(eventName, limits)};
  CodecLayoutReader reader(bytes, &check);
  auto parts = reader.read();
  if (!parts || parts->encodedParametersSize == 0 || !reader.origin() || reader.origin()->empty() ||
      !check.keeps.keepsCount()) {
    return std::nullopt;
  }
  return GWLStoredEventScan{*reader.origin(), parts->previousMillis, parts->encodedParametersSize};
}

std::optional<GWLStoredParameter> GWLFindStoredParameter(std::span<const uint8_t> parameters, std::string_view name) {
  const Keys& keys = ::keys();
  const uint8_t* at = parameters.data();
  const uint8_t* const end = parameters.data() + parameters.size();
  // Each parameter: its key, its length, the name's key, length and text,
  // then its value's key; in name order, each name once.
  while (at < end) {
    ++at;
    const uint64_t size = checkedVarint(at, end);
    const uint8_t* const next = at + size;
    ++at;
    const uint64_t nameSize = checkedVarint(at, next);
    const std::string_view found(reinterpret_cast<const char*>(at), static_cast<size_t>(nameSize));
    at += nameSize;
    const int order = compareNames(found, name);
    if (order > 0) return std::nullopt;  // past where the name would be
    if (order == 0) {
      GWLStoredParameter parameter;
      const uint8_t key = *at++;
      if (key == keys.string) {
        parameter.type = kGWLValueTypeString;
      } else if (key == keys.real) {
        parameter.type = kGWLValueTypeDouble;
      } else if (key == keys.integer) {
        parameter.type = kGWLValueTypeInt64;
        uint64_t value = 0;
        if (!NANOReadVarint(at, next, &value)) return std::nullopt;
        parameter.integer = static_cast<int64_t>(value);
      } else {
        parameter.type = kGWLValueTypeArray;
      }
      return parameter;
    }
    at = next;
  }
  return std::nullopt;
}

GWLParameters GWLStoredParametersMap(std::span<const uint8_t> parameters) {
  auto parts = GWLReadStoredEvent(parameters);
  if (!parts) return {};
  if (parts->origin) {
    parts->parameters.insert_or_assign(kGWLEventOriginParameter, GWLValue::initWithValidString(*parts->origin));
  }
  return std::move(parts->parameters);
}
