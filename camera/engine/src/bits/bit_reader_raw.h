// Raw access to a stuffed memory reader (kind 1) for decoders that take bits in bulk.
#pragma once
#include <cstdint>

#include "vorn/engine/bit_reader.h"

namespace vorn::engine {

// The attached bytes and the reading position: the raw offset of the byte holding the next bit
// and the bits of it already read (0..7).
struct RawBitView {
  const uint8_t* data;
  uint32_t length;
  uint32_t position;
  uint32_t offset;
};

// True for a loaded kind-1 reader, with its view.
bool bitReaderRawView(BitReader* reader, RawBitView& view);

// Moves a kind-1 reader to bit `offset` of the data byte at raw `position` (not the 0x00 of a
// stuffed pair, at most the attached length): the state that skipping there bit by bit gives.
void bitReaderRawSeek(BitReader* reader, uint32_t position, uint32_t offset);

// The same for a loaded kind-3 reader (memory without stuffing).
bool bitReaderPlainView(BitReader* reader, RawBitView& view);
void bitReaderPlainSeek(BitReader* reader, uint32_t position, uint32_t offset);

}  // namespace vorn::engine
