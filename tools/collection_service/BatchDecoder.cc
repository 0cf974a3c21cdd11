#include "tools/collection_service/BatchDecoder.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBMeasurementBatch.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/NANO.h"
#include "analytics/wire/NANOMessageBase.h"
#include "platform/text/Utf8.h"
#include "tools/collection_service/BatchParts.h"

namespace {

constexpr size_t kPrintedEventNames = 40;

// Characters that reorder or break the text around them where it is shown:
// the bidirectional marks, embeddings, overrides and isolates, and the line
// and paragraph separators.
bool isLayoutControl(uint32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// `text` as one line a terminal shows as it is: a backslash, control
// characters (C0, DEL, C1), layout controls and bytes that are not UTF-8 are
// written as \\, \n, \r, \t, \xHH or \uHHHH (\u0085, \u202e), so that a name
// from an upload can neither start a line of its own, nor make the rest of
// its line read in another order, nor send the terminal a command.
std::string printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const platform::utf8::Decoded step = platform::utf8::decode(text, i);
    char escaped[12];
    if (!step.valid) {
      for (size_t j = i; j < i + step.length; ++j) {
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[j]));
        out += escaped;
      }
    } else if (step.codePoint == '\\') {
      out += "\\\\";
    } else if (step.codePoint == '\n') {
      out += "\\n";
    } else if (step.codePoint == '\r') {
      out += "\\r";
    } else if (step.codePoint == '\t') {
      out += "\\t";
    } else if (step.codePoint < 0x20 || step.codePoint == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(step.codePoint));
      out += escaped;
    } else if ((step.codePoint >= 0x80 && step.codePoint < 0xa0) || isLayoutControl(step.codePoint)) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(step.codePoint));
      out += escaped;
    } else {
      out.append(text, i, step.length);
    }
    i += step.length;
  }
  return out;
}

// The items of a record's list field, read in place: the message accessors
// would copy every bundle and every event.
std::span<NANOSlot> items(const NANOMessageInfo* record, int index) {
  const NANOArray* list = record ? record->fields[static_cast<size_t>(index)].array() : nullptr;
  return list ? list->itemSpan() : std::span<NANOSlot>();
}

// A decode's blocks, drawn from the upload's share, counted.
class CountingSource final : public NANOMemorySource {
 public:
  explicit CountingSource(DecodeBudget::Share& share) : share_(share) {}
  size_t take(size_t least, size_t most) override {
    const size_t granted = share_.take(least, most);
    taken_ += granted;
    return granted;
  }
  size_t taken() const { return taken_; }

 private:
  DecodeBudget::Share& share_;
  size_t taken_ = 0;
};

// How many bytes of `bytes`, a batch's encoding as the encoder writes it,
// its bundles take, at its start: the bundles have the lowest tag.
size_t bundlesIn(std::span<const uint8_t> bytes) {
  return batch_parts::leadingRun(bytes, NANOFieldKey(GWLPBMeasurementBatch::type(),
                                                     GWLPBMeasurementBatch::Field::bundles));
}

}  // namespace

size_t partNeed(size_t bytes) { return 2 * NANODecodeMemoryBound(bytes); }

class BatchDecoder::Held {
 public:
  explicit Held(DecodeBudget::Share& share, size_t bytes = 0) : share_(share), bytes_(bytes) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { clear(); }
  // Takes `bytes` more from what the share reserved: false when it has none to give.
  bool take(size_t bytes) {
    if (bytes == 0) return true;
    if (share_.take(bytes, bytes) == 0) return false;
    bytes_ += bytes;
    return true;
  }
  // Gives back all it holds, now.
  void clear() {
    share_.giveBack(bytes_);
    bytes_ = 0;
  }
  // Hands `bytes` of what it holds to another holder, which gives them back.
  size_t handOver(size_t bytes) {
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    return bytes;
  }
  size_t bytes() const { return bytes_; }

 private:
  DecodeBudget::Share& share_;
  size_t bytes_;
};

struct BatchDecoder::Decoded {
  std::shared_ptr<GWLPBMeasurementBatch> batch;  // null when the part did not decode
  Held held;                                     // what its records took
  Outcome outcome;
};

void BatchDecoder::Summary::add(const GWLPBMeasurementBatch& part) {
  for (const NANOSlot& bundle : items(part.messageInfo(), GWLPBMeasurementBatch::Field::bundles)) {
    ++bundles;
    for (const NANOSlot& event : items(bundle.message(), GWLPBMeasurementBundle::Field::events)) {
      if (++events > kPrintedEventNames) continue;
      const NANOMessageInfo* record = event.message();
      const NANOBytes* name = record ? record->fields[GWLPBEvent::Field::name].bytes() : nullptr;
      names += " " + (name ? printable(name->view()) : std::string("?"));
    }
  }
}

std::string BatchDecoder::Summary::line(const std::string& fileName) const {
  std::string more;
  if (events > kPrintedEventNames) more = " (and " + std::to_string(events - kPrintedEventNames) + " more)";
  return fileName + ": " + std::to_string(bundles) + (bundles == 1 ? " bundle, " : " bundles, ") +
         std::to_string(events) + (events == 1 ? " event:" : " events:") + names + more;
}

BatchDecoder::Decoded BatchDecoder::decodePart(std::span<const uint8_t> part) {
  CountingSource source(share_);
  std::shared_ptr<GWLPBMeasurementBatch> batch =
      GWLPBMeasurementBatch::initWithBuffer(part, NANODecodeMemoryBound(part.size()), &source);
  Outcome outcome = Outcome::decoded;
  if (!batch) {
    // The records are freed already; the source refused the last block only
    // when the share had no more to give.
    outcome = share_.refusal() == DecodeBudget::Refusal::noRoom ? Outcome::tooLarge : Outcome::undecodable;
  }
  return Decoded{std::move(batch), Held(share_, source.taken()), outcome};
}

BatchDecoder::Outcome BatchDecoder::judge(std::span<const uint8_t> part) { return decodePart(part).outcome; }

BatchDecoder::~BatchDecoder() { share_.giveBack(otherFieldsHeld_); }

BatchDecoder::Outcome BatchDecoder::decode(const std::vector<std::span<const uint8_t>>& parts) {
  for (const std::span<const uint8_t> part : parts) {
    Decoded decoded = decodePart(part);
    if (!decoded.batch) return decoded.outcome;
    summary_.add(*decoded.batch);
    if (NANOIsCanonicalEncoding(GWLPBMeasurementBatch::type(), part)) {
      // Its own encoding, as the library's parts are: not encoded again.
      decoded.batch.reset();
      decoded.held.clear();
      const Outcome outcome = passOn(part);
      if (outcome != Outcome::decoded) return outcome;
      continue;
    }
    // Encoded again, within what its records took.
    Held encoding(share_);
    if (!encoding.take(decoded.held.bytes())) return Outcome::tooLarge;
    const std::optional<std::vector<uint8_t>> encoded = decoded.batch->protoBuffer();
    if (!encoded) return Outcome::undecodable;
    decoded.batch.reset();
    decoded.held.clear();
    const Outcome outcome = passOn(*encoded);
    if (outcome != Outcome::decoded) return outcome;
  }
  if (write_ && !otherFields_.empty()) write_(otherFields_);
  return Outcome::decoded;
}

BatchDecoder::Outcome BatchDecoder::passOn(std::span<const uint8_t> encoded) {
  const size_t bundles = bundlesIn(encoded);
  if (write_ && bundles > 0) write_(encoded.first(bundles));
  return bundles == encoded.size() ? Outcome::decoded : keep(encoded.subspan(bundles));
}

BatchDecoder::Outcome BatchDecoder::keep(std::span<const uint8_t> fields) {
  if (otherFields_.empty()) {
    Held held(share_);
    if (!held.take(fields.size())) return Outcome::tooLarge;
    otherFields_.assign(fields.begin(), fields.end());
    otherFieldsHeld_ = held.handOver(fields.size());
    return Outcome::decoded;
  }
  // The kept fields, then these: decoded together, a field that occurs in
  // both has its later value, as in the whole batch.
  Held joinedHeld(share_);
  if (!joinedHeld.take(otherFields_.size() + fields.size())) return Outcome::tooLarge;
  std::vector<uint8_t> joined;
  joined.reserve(otherFields_.size() + fields.size());
  joined.insert(joined.end(), otherFields_.begin(), otherFields_.end());
  joined.insert(joined.end(), fields.begin(), fields.end());
  Decoded decoded = decodePart(joined);
  if (!decoded.batch) return decoded.outcome;
  Held encoding(share_);
  if (!encoding.take(decoded.held.bytes())) return Outcome::tooLarge;
  std::optional<std::vector<uint8_t>> encoded = decoded.batch->protoBuffer();
  if (!encoded) return Outcome::undecodable;
  share_.giveBack(otherFieldsHeld_);
  otherFields_ = std::move(*encoded);
  otherFieldsHeld_ = encoding.handOver(otherFields_.size());
  return Outcome::decoded;
}
