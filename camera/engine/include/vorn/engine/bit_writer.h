// The bit writer: variable-length codes packed most significant bit first into a caller's linear
// buffer or into an internal ring from which a consumer takes the bytes.
//
// Each writer holds a table of access functions chosen by its kind at open. The stuffing kinds
// (1, 2) follow every 0xFF that BitWriter_PutBits emits with a 0x00 (ITU-T T.81); whole bytes
// put with BitWriter_PutBytes or BitWriter_PutArray are never stuffed. A put needs free space
// (limit minus written; the stuffed put-bits reserves two bytes per byte): linear kinds fail at
// once, ring kinds check up to the retries of the descriptor and call the wait callback (wait
// user data) after each failed check. One producer puts; a consumer may take from a ring on
// another thread. Take and rebase change the counts between the lock and unlock callbacks.
// A failed BitWriter_PutBits leaves its new bit position and partial byte in place although
// nothing was stored: a failure ends the unit being written.
// Results are 0 or -1 unless said otherwise; a null writer gives -1.
#pragma once
#include <cstdint>

#include "vorn/engine/bitstream_desc.h"
#include "vorn/engine/result.h"

struct BitWriter;

// Size of the writer's record with room for its alignment, plus the ring size for kinds 2, 4, 6.
ENGINE_API uint32_t BitWriter_QuerySize(const BitWriterDesc* desc);
// -1 when (version & 0x00FF00FF) is not 4, the ring size is not a power of two (0 passes), the
// kind is not 1..4 or memory cannot be allocated.
ENGINE_API int32_t BitWriter_Open(BitWriter** handle, const BitWriterDesc* desc);
// Frees own memory (never the caller's) and sets the variable to null; ENGINE_E_HANDLE for a
// null pointer or handle.
ENGINE_API int32_t BitWriter_Close(BitWriter** handle);
// Linear kinds: writes into buffer from now on (limit = capacity, counts and bits cleared).
// Ring kinds: -1.
ENGINE_API int32_t BitWriter_SetBuffer(BitWriter* writer, uint8_t* buffer, uint32_t capacity);
// Writes the low n bits of value, first bit first (n 0..24, no bits of value above the low n).
ENGINE_API int32_t BitWriter_PutBits(BitWriter* writer, uint32_t n, uint32_t value);
// Completes the partial byte with zero bits and stores it; 0 without effect when aligned.
ENGINE_API int32_t BitWriter_AlignZero(BitWriter* writer);
// Byte-aligned only: writes the low n bytes of value (n 1..4), most significant first.
ENGINE_API int32_t BitWriter_PutBytes(BitWriter* writer, uint32_t n, uint32_t value);
// Byte-aligned only: copies length bytes.
ENGINE_API int32_t BitWriter_PutArray(BitWriter* writer, const uint8_t* bytes, uint32_t length);
// Kinds 3, 4: the stuffing of ISO/IEC 14496-2 next_start_code(): one 0 bit, then 1 bits up to the
// byte boundary (an aligned writer stores 0x7F). Kinds 1, 2: -1.
ENGINE_API int32_t BitWriter_AlignOnes(BitWriter* writer);
// Ring kinds: copies length bytes from the read position (wrapping), then under the lock
// advances it and raises the limit by length. Refused (-1, nothing taken) when length exceeds
// the bytes written and not yet taken. Linear kinds: -1.
ENGINE_API int32_t BitWriter_Take(BitWriter* writer, uint8_t* destination, uint32_t length);
// Bytes written since the last SetBuffer or Rebase (stuffing bytes included); 0 for null.
ENGINE_API uint32_t BitWriter_GetCount(BitWriter* writer);
// Under the lock: limit drops by the count, the count becomes 0 (the free space stays).
ENGINE_API int32_t BitWriter_Rebase(BitWriter* writer);
