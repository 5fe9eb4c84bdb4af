// The part of a video decoder that JPEG and MPEG-4 share: memory block, bit reader, controls.
//
// The cycle of one decoder module:
//   QuerySize: videoQuerySize(desc, own bytes)  -- state + buffers + bit reader, with alignment
//   Open:      VideoBlock b = videoTakeBlock(desc, size); place the state at b.base; lay out the
//              buffers; videoOpenCommon(common, desc, b, reader memory)
//   Control:   videoControl(common, control)    -- codes 1, 2, 3, 4, 5, 8, 9; others do nothing
//   Decode:    the decoder's own; output through videoWriteOutput (pixel_writer.h)
//   Close:     videoCloseCommon(common)          -- reader closed, own block freed
#pragma once
#include <cstdint>

#include "base/records.h"
#include "vorn/engine/bit_reader.h"
#include "vorn/engine/video_decoder.h"

namespace vorn::engine {

// Where and how decoded pictures are written.
struct VideoOutput {
  uint32_t stride;     // pixels per output line
  uint32_t rows;       // lines of the output area
  uint32_t format;     // VideoPixelFormat
  uint8_t* planes[3];  // luma or packed plane, Cb, Cr
};

struct VideoDecoderCommon {
  BitReader* reader;
  void* ownBlock;      // null when the caller gave the memory
  uint32_t maxWidth;
  uint32_t maxHeight;
  bool deblocking;
  VideoOutput output;
  uint8_t* userData;
  uint32_t userDataCapacity;
  uint32_t userDataUsed;
};

struct VideoBlock {
  uint8_t* base;   // 8-byte aligned start of the decoder's state
  void* own;       // the allocation to free, or null for caller memory
  uint32_t size;   // bytes zero-filled or allocated
};

// The bit reader descriptor that a video decoder builds from its own (version 4).
BitReaderDesc videoReaderDesc(const VideoDecoderDesc& desc, void* memory);
// Total bytes for `ownBytes` of state and buffers plus the bit reader; 0 when above 2^31.
uint32_t videoQuerySize(const VideoDecoderDesc& desc, uint64_t ownBytes);
// The caller's block zero-filled over `size` bytes, or a zero-filled own block; base null when
// out of memory.
VideoBlock videoTakeBlock(const VideoDecoderDesc& desc, uint32_t size);
void videoReleaseBlock(const VideoBlock& block);
// Opens the bit reader (in readerMemory when the caller gave the block) and copies the output
// settings; -1 when the reader refuses.
int32_t videoOpenCommon(VideoDecoderCommon& common, const VideoDecoderDesc& desc, const VideoBlock& block,
                        void* readerMemory);
// The shared control codes.
int32_t videoControl(VideoDecoderCommon& common, const VideoDecoderControl& control);
// Closes the reader and frees an own block (after which the state is gone); -1 when the reader
// cannot be closed.
int32_t videoCloseCommon(VideoDecoderCommon& common);

}  // namespace vorn::engine
