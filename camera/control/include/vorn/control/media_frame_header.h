// Writing and reading the big-endian media frame header through a MediaFrameInfo record.
//
// Producers clear the record, fill it, call MediaFrame_WriteHeader, MediaFrame_SetFrameSize
// (once per audio frame, in order) and, for video, MediaFrame_WriteMotionWindows, then place the
// payload at headerLength. Every operation returns 0 or -1.
#pragma once
#include <cstdint>

#include "vorn/engine/media_frame.h"

namespace vorn::control {

// Tag of a codec number ("jpeg", "h263", "mp4v", "7221", "729A", "aac "); null for another.
const char* MediaFrame_CodecTag(uint32_t codec);
// Codec number of a 4-byte tag; 0 for an unknown tag.
uint32_t MediaFrame_CodecOfTag(const uint8_t* tag);

// Bytes 4..19 and the fixed part of the extension; sets headerLength. -1 for a codec outside the
// six, and for audio with frameCount 0 or above 255, or with exactly one of sampleRate and
// channels zero.
int32_t MediaFrame_WriteHeader(MediaFrameInfo* info);
// Video: frame type, payloadLength = size, length word. Audio, index 0 first: the sizes table,
// payloadLength accumulated, the length word at the last index. -1 for an index past the frame
// count, an audio size above 65535, or a header not written.
int32_t MediaFrame_SetFrameSize(MediaFrameInfo* info, uint32_t index, uint32_t size);
// The motion-window bits and the trailer flag into the video extension. -1 when the windows
// need more extension words than the header has.
int32_t MediaFrame_WriteMotionWindows(MediaFrameInfo* info);
// Reads the header at info->data back into the record (the data pointer is kept). The buffer
// must hold the 4-byte length word plus the length it gives. -1 for a zero length, an unknown
// tag, a header longer than the length word allows (the payload would be negative), an audio
// size table or format outside the extension, audio sizes adding up to more than the payload,
// or video window bits outside the extension. UTC timestamps are made local with the host's
// standard time-zone bias (localTime becomes 1).
int32_t MediaFrame_ParseHeader(MediaFrameInfo* info);

}  // namespace vorn::control
