// The bit reader: big-endian bit fields from caller memory or from a ring that a producer feeds.
//
// The reader keeps a 32-bit cache of the next four (unstuffed) bytes and a bit offset 0..7 into
// its first byte; "consumed" counts the raw bytes before the cache, from the last
// BitReader_Discard. Each reader holds a table of access functions chosen by its kind at open,
// so the operations below never test the kind.
//
// Memory kinds (1, 3) read the attached bytes; bytes past the end read as zero (never touched),
// and an operation fails when it would move the cache start past the end. Ring kinds (2, 4)
// need every cached byte fed: an operation short of bytes calls the wait callback (with the
// wait user data) up to the retries of the descriptor, and fails with -1, changing nothing,
// when the callback gives up or the retries run out. A producer may feed a ring from another
// thread: the fed count and the write position change between the lock and unlock callbacks
// (with the lock user data), which the reader also takes to read them. Everything else belongs
// to the reading thread.
//
// Stuffing kinds (1, 2) drop the 0x00 that follows an 0xFF, also while loading; they offer no
// Read and no ShowFilled, and their Show gives the next 16 bits right-aligned.
// Results are 0 or -1 unless said otherwise; a null reader gives -1.
#pragma once
#include <cstdint>

#include "vorn/engine/bitstream_desc.h"
#include "vorn/engine/result.h"

struct BitReader;

// Size of the reader's record with room for its alignment, plus the ring size for kinds 2, 4, 6.
ENGINE_API uint32_t BitReader_QuerySize(const BitReaderDesc* desc);
// -1 when (version & 0x00FF00FF) is not 4, the ring size is not a power of two (0 passes),
// the kind is not 1..4, or memory cannot be allocated. Uses the caller's memory (cleared) or
// allocates the queried size; resets the reader and stores the handle.
ENGINE_API int32_t BitReader_Open(BitReader** handle, const BitReaderDesc* desc);
// Frees own memory (never the caller's) and sets the variable to null; ENGINE_E_HANDLE for a
// null pointer or handle.
ENGINE_API int32_t BitReader_Close(BitReader** handle);
// Counts, positions, offset and cache to 0, retries restored, a load needed.
ENGINE_API int32_t BitReader_Reset(BitReader* reader);
// Under the lock: the fed count drops by the consumed count (a load is needed again when they
// were equal), consumed becomes 0. Bytes fed beyond stay for the next unit.
ENGINE_API int32_t BitReader_Discard(BitReader* reader);
// Raw bytes before the cache since the last discard (stuffing bytes included); 0 for null.
ENGINE_API uint32_t BitReader_GetConsumed(BitReader* reader);
// Retries to 0 (no more waiting) or back to the descriptor's value.
ENGINE_API int32_t BitReader_StopFetching(BitReader* reader);
ENGINE_API int32_t BitReader_ResumeFetching(BitReader* reader);
// Memory kinds: reads length bytes at data from now on (everything else reset, a load needed).
// Ring kinds: -1.
ENGINE_API int32_t BitReader_Attach(BitReader* reader, const uint8_t* data, uint32_t length);
// When a load is needed: fills the cache with the next four bytes (rings wait for them).
ENGINE_API int32_t BitReader_Load(BitReader* reader);
// Drops the rest of the current byte when the bit offset is not 0.
ENGINE_API int32_t BitReader_Align(BitReader* reader);
// Skips n bits (any n; decoders skip at most 24 at a time).
ENGINE_API int32_t BitReader_Skip(BitReader* reader, uint32_t n);
// Byte-aligned only: skips n raw bytes counted from the cache's first byte and reloads.
ENGINE_API int32_t BitReader_SkipBytes(BitReader* reader, uint32_t n);
// Kinds 3, 4: *out = the next 32 bits left-aligned (at least 25 valid), then skips n bits.
ENGINE_API int32_t BitReader_Read(BitReader* reader, uint32_t n, uint32_t* out);
// Kinds 3, 4: the cache shifted left by the bit offset; kinds 1, 2: the next 16 bits. 0 for null.
ENGINE_API uint32_t BitReader_Show(BitReader* reader);
// Kinds 3, 4: the cache when the bit offset is 0 and the cache is at most 0x7EFFFFFF, else the
// cache shifted left by 8; kinds 1, 2: the first two bytes of the cache. 0 for null.
ENGINE_API uint32_t BitReader_ShowAligned(BitReader* reader);
// Byte-aligned only: copies length raw bytes from the cache's first byte and reloads after them.
ENGINE_API int32_t BitReader_CopyOut(BitReader* reader, uint8_t* destination, uint32_t length);
// Ring kinds: copies the bytes at the write position (wrapping), then under the lock advances the
// write position and the fed count. Refused (-1, nothing fed) when length exceeds the free space
// (ring size minus the bytes fed and not consumed). Memory kinds: -1.
ENGINE_API int32_t BitReader_Feed(BitReader* reader, const uint8_t* bytes, uint32_t length);
// Kinds 3, 4: (0x7FFFFFFF >> (7 - offset)) | (cache << offset): the rest of the current byte
// left-aligned with ones below. Kinds 1, 2: 0xFFFFFFFF. 0 for null.
ENGINE_API uint32_t BitReader_ShowFilled(BitReader* reader);

// The same operations under the names the stream client and the re-packer use.
ENGINE_API int32_t BitReader_Prime(BitReader* reader);                                   // Load
ENGINE_API int32_t BitReader_AlignByte(BitReader* reader);                               // Align
ENGINE_API int32_t BitReader_SkipBits(BitReader* reader, uint32_t n);                    // Skip
ENGINE_API int32_t BitReader_ReadBits(BitReader* reader, uint32_t n, uint32_t* out);     // Read
ENGINE_API uint32_t BitReader_Show32(BitReader* reader);                                 // Show
ENGINE_API int32_t BitReader_Rebase(BitReader* reader);                                  // Discard
