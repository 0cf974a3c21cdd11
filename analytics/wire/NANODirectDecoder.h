// NANODirectDecoder — the wire layer's two decoders of one message, internal
// to the layer (the rest of the library decodes through initWithBuffer).
//
// NANOMessageType::decode first tries the direct decoder and falls back to the
// nanopb decoder when the direct one declines:
//
//   NANODecodeDirect   reads well-formed input straight into a fresh record, in
//                      one walk with no nanopb struct: every value goes into its
//                      slot as it is read (strings into the slot when short,
//                      else into the record's arena); the items of each message's
//                      lists are gathered as they come and put into item arrays
//                      of their exact size once the message ends. It declines
//                      (false, silently, the record partly filled) at anything
//                      it leaves to nanopb: malformed or truncated input, values
//                      out of their field's range, varints in longer than their
//                      shortest form, a wire type other than the field's own
//                      (packed integer lists aside, empty runs excepted), a
//                      singular sub-message that occurs twice, a string or bytes
//                      value over NANOMaxDecodedBytes, nesting beyond the cap.
//   NANODecodeNanopb   the nanopb decoder: one pass, or two for messages with
//                      lists in their tree (the first counts, the second fills),
//                      with every failure printed.
//
// Whatever the direct decoder accepts, the nanopb decoder accepts too, into an
// equal record; the fuzz target checks that on every input.
//
// The arena's refusal. Both decoders take every piece of the record tree from
// the record's arena (and the direct one counts its gathered list items with
// NANOArena::countOutside). When that arena runs under a limit
// (NANOArena::runWithinLimit), an allocation or count past it, or one its
// memory source does not grant, throws the arena's refusal out of whatever
// call made it, through every function between it and the decode's start:
// NANODecodeDirect and NANODecodeNanopb here, NANOMessageType::decode (which
// calls them) and the message functions it runs (NANOMessageType.h), the
// string callbacks of NANO.h (NANODecodeString, NANODecodeRepeatedString),
// which unwind through nanopb's C code, and the record functions that
// allocate (NANOMessageInfo.h). It is caught only by the runWithinLimit
// around the decode, which answers `refused`: NANOMessageBase::decodeIntoArena,
// the one path by which the library decodes a message (initWithBuffer,
// decodeReusingMemory), and tests that run a decoder within a limit of their
// own. Called on an arena without a limit, the decoders never throw it, and
// NANOReadField, NANOIsFreshRecord and NANOResetRecord never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "analytics/wire/NANOMessageInfo.h"
#include "analytics/wire/NANOMessageType.h"

// Reads one field of an encoding at `p`, moving `p` past it: its key (a tag
// above 0, of at most 32 bits) and, for a length-delimited value, its bytes in
// `value`. False when the field cannot be read.
bool NANOReadField(const uint8_t*& p, const uint8_t* end, uint32_t* key, std::span<const uint8_t>* value);

// `info` must be a fresh record of `type` (as initMessageInfo leaves it).
// Under a limit on `info`'s arena, either may throw the arena's refusal (above).
bool NANODecodeDirect(const NANOMessageType& type, const uint8_t* bytes, size_t length, NANOMessageInfo* info);
bool NANODecodeNanopb(const NANOMessageType& type, const uint8_t* bytes, size_t length, NANOMessageInfo* info);

// Whether `info` is a record of `type` as initMessageInfo leaves it.
bool NANOIsFreshRecord(const NANOMessageType& type, const NANOMessageInfo& info);
// Puts every slot of a record of `type` back as initMessageInfo leaves it.
void NANOResetRecord(const NANOMessageType& type, NANOMessageInfo* info);
