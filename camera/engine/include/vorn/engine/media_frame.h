// The media frame record shared by the stream client and the player, and the viewer control's callbacks.
//
// A media frame is one buffer: the big-endian header (20 bytes plus 4 per extension word, the
// count of extension words in byte 19) followed by the payload. Audio extensions start with a
// flag byte (bit 7: all frame sizes equal), the frame count, and the 16-bit sizes.
#pragma once
#include <cstdint>

#include "vorn/engine/result.h"

// Codec numbers (bits): video 1, 2, 4; audio 256, 512, 1024.
enum MediaCodec : uint32_t {
  MEDIA_CODEC_JPEG = 1,
  MEDIA_CODEC_H263 = 2,
  MEDIA_CODEC_MPEG4 = 4,
  MEDIA_CODEC_G7221 = 256,
  MEDIA_CODEC_G729 = 512,
  MEDIA_CODEC_AAC = 1024,
};
inline constexpr uint32_t kMediaVideoMask = 0x7;
inline constexpr uint32_t kMediaAudioMask = 0x700;
inline constexpr uint32_t kMediaMaxAudioFrames = 255;

// Descriptor of one frame, cleared to zero before use.
struct MediaFrameInfo {
  uint8_t* data;             // the frame buffer; the header starts at its first byte
  uint32_t headerLength;     // 20 + 4 x extension words; the payload's offset
  uint32_t payloadLength;
  uint32_t codec;            // MediaCodec
  uint32_t frameCount;       // audio frames in the payload; 1 for video
  uint32_t frameType;        // high nibble of byte 8 (0: decodes by itself)
  uint32_t seconds;
  uint32_t milliseconds;
  uint32_t equalSizes;       // 1: every audio frame has the first frame's size
  uint32_t sampleRate;       // 0: no format in the header
  uint8_t channels;          // 0: no format in the header
  uint32_t inputState;       // low nibble of byte 8
  uint32_t outputState;      // bits 7-6 of byte 10
  uint32_t windowEnabled[3];
  uint32_t windowTriggered[3];
  uint8_t windowLevel[3];
  uint16_t windowCoords[3][4];
  uint32_t localTime;        // bit 5 of byte 10
  uint32_t reservedFlag;     // bit 4 of byte 10
  uint32_t trailerFlag;      // last bit of the video extension
};

// Fills sizes[0 .. count-1] (count = byte 21, at most 255 entries) from an audio header: every
// entry the 16-bit size at bytes 22-23 when bit 7 of byte 20 is set, else one size per frame from
// byte 22 on. Reads nothing beyond the header's extension words: returns -1 (sizes untouched)
// when the extension is too short for the flag, the count or the sizes it announces; else 0.
ENGINE_API int32_t MediaFrame_GetAudioSizes(const uint8_t* header, uint32_t* sizes);

// The viewer control's callbacks.
// Player events: (user data, event 1..6, value 1, value 2), on the thread that raises the event;
// event 6 passes pointers in its values.
using PlayerEventCallback = void (*)(void* user, int32_t event, intptr_t value1, intptr_t value2);
// Drawing of a channel's borders or waiting picture: (user data, display record).
struct PlayerDisplayInfo;
using PlayerDisplayCallback = void (*)(void* user, PlayerDisplayInfo* display);
// Capture: (user data, code, data, length): 7 a captured block (copy it before returning),
// 8 bytes recorded after every delivery, 9 capture error; on the capture notify thread.
using AudioInCallback = void (*)(void* user, int32_t code, const void* data, uint32_t length);
inline constexpr int32_t AUDIO_IN_BLOCK = 7;
inline constexpr int32_t AUDIO_IN_RECORDED = 8;
inline constexpr int32_t AUDIO_IN_ERROR = 9;
