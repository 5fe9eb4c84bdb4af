// The records shared by the video decoders: descriptor, control, frame result and pixel formats.
//
// Every video decoder is a handle-based module: Query the size of its memory, Open it from a
// VideoDecoderDesc into a caller-owned handle slot, give it input and output through Control,
// decode one picture per DecodeFrame, Close it once.
//
// Memory: when the descriptor carries a caller block, the decoder zero-fills exactly the queried
// number of bytes, places its state (8-byte aligned), its buffers and its bit reader inside it,
// and never frees it; without one it allocates one zero-filled block and frees it at Close.
//
// Decoders have no lock: one thread at a time uses one decoder. They return 0 or -1; a failed
// picture leaves the decoder usable for the next one.
#pragma once
#include <cstdint>

#include "vorn/engine/result.h"

// Version rules of the video descriptors (major, revision, minor range).
inline constexpr VersionRule kVersionJpegDecoder{1, 0, 2, 255};   // the player passes 0x1000201
inline constexpr VersionRule kVersionMpeg4Decoder{1, 0, 3, 255};  // the player passes 0x301
// Version of the bit reader descriptor that the video decoders build.
inline constexpr uint32_t kVideoBitReaderVersion = 4;

// Output pixel formats. Any other code (0, 3, above 8) writes nothing and the decode succeeds.
enum VideoPixelFormat : uint32_t {
  VIDEO_PIXEL_NONE = 0,
  VIDEO_PIXEL_YUV420 = 1,      // planar: luma at plane 0 (output stride), Cb, Cr at planes 1, 2 (half stride, half lines)
  VIDEO_PIXEL_YUY2 = 2,        // packed Y0 Cb Y1 Cr, two bytes a pixel
  VIDEO_PIXEL_RGB555 = 4,      // 16-bit: blue 0-4, green 5-9, red 10-14
  VIDEO_PIXEL_RGB565 = 5,      // 16-bit: blue 0-4, green 5-10, red 11-15
  VIDEO_PIXEL_BGR24 = 6,       // bytes blue, green, red; lines top-down
  VIDEO_PIXEL_BGR24_UP = 7,    // as 6, lines bottom-up: the first line lands on the picture's last output line
  VIDEO_PIXEL_BGRX32 = 8,      // bytes blue, green, red, zero
};

// Control codes; any other code is accepted and does nothing.
enum VideoControlCode : uint32_t {
  VIDEO_CONTROL_RESUME_FETCHING = 1,  // BitReader_ResumeFetching
  VIDEO_CONTROL_SET_OUTPUT = 2,       // value[0..2]: luma or packed plane, Cb plane, Cr plane
  VIDEO_CONTROL_SET_INPUT = 3,        // value[0] data, value[1] length: BitReader_Attach (result not checked)
  VIDEO_CONTROL_RESET_READER = 4,     // BitReader_Reset; -1 when it fails
  VIDEO_CONTROL_SET_USER_DATA = 5,    // value[0]: the user-data buffer
  VIDEO_CONTROL_SET_FORMAT = 8,       // value[0]: VideoPixelFormat
  VIDEO_CONTROL_SET_DEBLOCKING = 9,   // value[0] == 1: on, anything else: off
};

// One descriptor for both video decoders; fields in this order. The 32-bit fields stay 32 bits,
// pointers have their full width.
struct VideoDecoderDesc {
  uint32_t version;
  uint32_t maxWidth;           // pixels
  uint32_t maxHeight;          // lines
  uint32_t outputStride;       // pixels from one output line to the next (planar: of luma)
  uint32_t outputRows;         // height of the caller's output area
  uint32_t userDataCapacity;   // bytes
  uint32_t readerRingSize;     // bit reader: ring size (ring kinds only)
  uint32_t readerRetries;      // bit reader: fetch attempts
  void* readerUserValue;       // bit reader: lock user data
  void* readerUserData;        // bit reader: wait user data
  uint32_t deblocking;         // 1 on, else off
  uint32_t pixelFormat;        // VideoPixelFormat
  uint32_t readerKind;         // BitStreamKind
  int32_t (*readerFetch)(void* userData);   // bit reader wait callback, or null
  void (*readerLock)(void* userValue);      // or null
  void (*readerUnlock)(void* userValue);    // or null
  void* memory;                // caller block of the queried size, or null
  uint8_t* output[3];          // initial output planes: luma or packed, Cb, Cr
  uint8_t* userData;           // user-data buffer, or null
};

// Code and three values (pointers or numbers, by code).
struct VideoDecoderControl {
  uint32_t code;
  uintptr_t value[3];
};

// What a decode call reports; fields in this order.
struct VideoFrameInfo {
  uint32_t width;
  uint32_t height;
  uint32_t userDataBytes;      // copied into the user-data buffer by this call
  uint32_t consumedOrRate;     // JPEG: bytes consumed; MPEG-4: time-base resolution
  uint32_t seconds;            // MPEG-4
  uint32_t ticks;              // MPEG-4
  uint32_t codingType;         // MPEG-4: 0 intra, 1 predicted
  uint32_t consumed;           // MPEG-4: bytes consumed
  uint32_t produced;           // MPEG-4: 1 when a picture was produced
};
