// BatchDecoder — an upload's batch decoded part by part (BatchParts.h) within
// the upload's share of the decode budget (DecodeBudget.h): each part is
// decoded, added to the batch's summary (the line the service prints for it)
// and to its encoding (what it records), and freed before the next, so that
// the decode holds at once the records of one part only.
//
// Memory. A part's records take at most the wire layer's bound for its length
// (64 bytes per byte and 64 KiB), drawn from the share as the decode takes
// them; a part that needs more is refused there (the batch is undecodable),
// and so is one whose share has no more to give (tooLarge: the share could
// not reserve what its longest part may take). A part's encoding takes at most
// what its records took (each record's slot of 16 bytes is written as at most
// a key and a value of 15 bytes, a string or a sub-message as its key, its
// length and what its record holds), so a part needs at most twice the bound
// for its length (partNeed): the share reserves that for the batch's longest
// part, once, beside the batch itself. A part whose bytes are already as the
// encoder writes them (NANOIsCanonicalEncoding, as the library's batches are)
// is its own encoding and is not encoded again.
//
// Encoding. The batch's encoding is its bundles' encodings one after another,
// then its other fields (a singular field the last time it occurs), since the
// encoder writes a message's fields in ascending tag order and the bundles
// have the lowest. Each part gives the encodings of its own bundles, handed to
// `write` at once, and its other fields, merged with those of the parts
// before it and handed on after the last part: the pieces together are byte
// for byte the encoding of the whole batch decoded at once.
//
// Threads: a BatchDecoder is used by one thread, as its share is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tools/collection_service/DecodeBudget.h"

class GWLPBMeasurementBatch;

// The most memory the decode of a part of `bytes` bytes may take with its
// encoding.
size_t partNeed(size_t bytes);

class BatchDecoder {
 public:
  enum class Outcome {
    decoded,
    undecodable,  // a part is not a batch, or its records need more than the wire layer's bound
    tooLarge,     // a part needs more memory than the share could give it
  };
  // What the line printed for a batch says of it: its bundles, its events and
  // the first event names.
  struct Summary {
    size_t bundles = 0;
    size_t events = 0;
    std::string names;  // the first kPrintedEventNames names, each after a space, made printable
    void add(const GWLPBMeasurementBatch& part);
    // "batch-000001.pb: 1 bundle, 5 events: _f _s _vs developer_tapped _e"
    std::string line(const std::string& fileName) const;
  };
  using Writer = std::function<void(std::span<const uint8_t>)>;

  // `write` is handed each piece of the batch's encoding, in order.
  BatchDecoder(DecodeBudget::Share& share, Writer write) : share_(share), write_(std::move(write)) {}
  ~BatchDecoder();
  BatchDecoder(const BatchDecoder&) = delete;
  BatchDecoder& operator=(const BatchDecoder&) = delete;

  // Decodes `parts`, the batch's parts in order, adding each to the summary
  // and to the encoding.
  Outcome decode(const std::vector<std::span<const uint8_t>>& parts);
  // Only whether `part` decodes within its bound, its records freed at once:
  // how an upload judges the start of its batch before the rest is at hand.
  Outcome judge(std::span<const uint8_t> part);

  const Summary& summary() const { return summary_; }

 private:
  // Memory taken from the share and given back when it goes.
  class Held;
  struct Decoded;
  Decoded decodePart(std::span<const uint8_t> part);
  // Hands on the bundles of `bytes` (a part's encoding) and keeps its other fields.
  Outcome passOn(std::span<const uint8_t> bytes);
  // Merges `fields` (a run of the batch's other fields) into those kept.
  Outcome keep(std::span<const uint8_t> fields);

  DecodeBudget::Share& share_;
  Writer write_;
  Summary summary_;
  std::vector<uint8_t> otherFields_;  // the batch's other fields so far, as the encoder writes them
  size_t otherFieldsHeld_ = 0;        // what they hold of the share
};
