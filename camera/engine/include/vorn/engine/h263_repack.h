// The H.263 re-packer: turns the cameras' H.263 pictures (own picture header, own size codes)
// into baseline H.263 pictures of a standard source format, copying every GOB header and
// macroblock code for code and appending padding rows. And a read-only bit cursor over bytes.
//
// Per picture: H263Repack_Feed with the picture's bytes (then 8 bytes of 0xFF), H263Repack_Picture,
// H263Repack_Take of exactly the output byte count. All functions return 0 or -1.
#pragma once
#include <cstdint>

#include "vorn/engine/bitstream_desc.h"
#include "vorn/engine/result.h"

// Fields in this order; the 32-bit fields stay 32 bits, pointers have their full width.
struct H263RepackDesc {
  uint32_t version;   // low byte 2, third byte 0
  uint32_t ringSize;  // of both the reader and the writer (a power of two)
  uint32_t retries;
  void* lockUserData;
  void* readerWaitUserData;
  void* writerWaitUserData;
  uint32_t kind;  // reader source and writer sink kind
  int32_t (*readerWait)(void*);
  int32_t (*writerWait)(void*);
  void (*lock)(void*);
  void (*unlock)(void*);
  void* memory;  // caller memory of H263Repack_QuerySize bytes, or null
};

// Six 32-bit values in this order.
struct H263RepackResult {
  uint32_t consumed;  // input bytes of this picture, bytes skipped before its start code included
  uint32_t produced;  // output bytes
  uint32_t width;
  uint32_t shownHeight;
  uint32_t codedWidth;
  uint32_t codedHeight;
};

struct H263Repacker;

ENGINE_API uint32_t H263Repack_QuerySize(const H263RepackDesc* desc);
ENGINE_API int32_t H263Repack_Open(H263Repacker** handle, const H263RepackDesc* desc);
// Closes the writer, then the reader; a null handle is accepted.
ENGINE_API int32_t H263Repack_Close(H263Repacker** handle);
// The reader's feed: refused (-1, nothing fed) beyond the ring's free space.
ENGINE_API int32_t H263Repack_Feed(H263Repacker* repacker, const uint8_t* bytes, uint32_t length);
ENGINE_API int32_t H263Repack_Picture(H263Repacker* repacker, H263RepackResult* result);
ENGINE_API int32_t H263Repack_Take(H263Repacker* repacker, uint8_t* destination, uint32_t length);
// Geometry of a camera size code (1, 2, 3, 4, 7 with variant 0 or 2); -1 for any other.
ENGINE_API int32_t H263Repack_SetPictureSize(H263Repacker* repacker, uint32_t sizeCode, uint32_t variant);

// A big-endian bit cursor over bytes [start, end) of an array; bytes at or beyond the end read as
// zero (they are never touched).
struct BitPeek {
  const uint8_t* data;
  uint32_t next;  // next byte to shift into the cache
  uint32_t end;
  uint32_t offset;  // bits of the cache already passed (0..7)
  uint32_t cache;
};
ENGINE_API int32_t BitPeek_Init(BitPeek* cursor, const uint8_t* data, uint32_t start, uint32_t end);
// n at most 24; -1 (cursor unchanged) when the cursor would reach the end position.
ENGINE_API int32_t BitPeek_Skip(BitPeek* cursor, uint32_t n);
ENGINE_API uint32_t BitPeek_Show32(const BitPeek* cursor);
