// Conventions shared by every engine of the camera media engine: export macro, version words, result codes.
#pragma once
#include <cstdint>

// Every engine function is a plain C function named module_verb, visible outside the library.
#define ENGINE_API extern "C" __attribute__((visibility("default")))

// Version word a caller passes to a create or open function: byte 0 major, byte 1 minor,
// byte 2 revision, byte 3 the caller's own tag (never tested). A module accepts the word when
// (word & 0x00FF00FF) equals its major plus its revision << 16 and the minor lies in its range.
using VersionWord = uint32_t;

// Results: 0 success; errors 0x80000000 + module prefix + number; small positive values of the
// form 0x0004xxxx (audio) and 0x0006xxxx (player) are warnings (the call did what it could).
// The lock, queue and tick wrappers return small status numbers of their own (see sync.h).
enum EngineResult : int32_t {
  ENGINE_OK = 0,
  // Common codes.
  ENGINE_E_HANDLE = static_cast<int32_t>(0x80000001),   // null handle or null required pointer
  ENGINE_E_MEMORY = static_cast<int32_t>(0x80000002),   // out of memory
  ENGINE_E_ARGUMENT = static_cast<int32_t>(0x80000003), // value out of range, unsupported kind, missing window
  ENGINE_E_VERSION = static_cast<int32_t>(0x80000005),  // version word refused
  ENGINE_E_PLATFORM = -1,                               // platform call failed
  // Audio output and capture.
  AUDIO_E_FORMAT = static_cast<int32_t>(0x80040000),        // wave format refused by the sound device
  AUDIO_E_NOT_INITIALISED = static_cast<int32_t>(0x80040001),
  AUDIO_E_RECORD_FILE = static_cast<int32_t>(0x80040002),   // record file could not be created
  AUDIO_E_WAVE_FILE = static_cast<int32_t>(0x80040080),     // wave file missing or not a valid wave file
  AUDIO_E_WAVE_EMPTY = static_cast<int32_t>(0x80040081),    // wave file holds no sound data
  AUDIO_E_BUFFERS_LEFT = static_cast<int32_t>(0x80040082),  // released while buffers are still registered
  AUDIO_E_TABLE_FULL = static_cast<int32_t>(0x80040083),    // buffer table full (30 buffers)
  AUDIO_E_VOLUME = static_cast<int32_t>(0x80040084),
  AUDIO_E_PAN = static_cast<int32_t>(0x80040085),
  AUDIO_E_FREQUENCY = static_cast<int32_t>(0x80040086),
  AUDIO_W_CAPTURE_RUNNING = 0x00040000,
  AUDIO_W_CAPTURE_STOPPED = 0x00040001,
  AUDIO_W_PLAYING = 0x00040080,
  AUDIO_W_PAUSED = 0x00040081,
  AUDIO_W_STOPPED = 0x00040082,
  // Player.
  PLAYER_E_THREAD = static_cast<int32_t>(0x80060101),       // render thread could not be started
  PLAYER_E_STOP_EVENT = static_cast<int32_t>(0x80060102),   // stop event failed, or decoder control refused
  PLAYER_E_NO_SIZE = static_cast<int32_t>(0x80060103),      // the video decoder gave no picture size
  PLAYER_E_NO_BUFFER = static_cast<int32_t>(0x80060104),    // no frame buffer for the decoded picture
  PLAYER_E_MEDIA_CLASS = static_cast<int32_t>(0x80060107),  // frame of an unknown media class
  PLAYER_E_SLOTS_FULL = static_cast<int32_t>(0x80060108),   // all 16 channel slots are taken
  PLAYER_E_NO_CHANNEL = static_cast<int32_t>(0x80060109),   // channel not in the engine's table
  PLAYER_E_FRAME_REFUSED = static_cast<int32_t>(0x8006010A),// wrong media for the channel, or check byte wrong
  PLAYER_E_QUEUE_FULL = static_cast<int32_t>(0x8006010C),   // video queue full, frame dropped
  PLAYER_E_NO_MEDIA_KIND = static_cast<int32_t>(0x80060112),
  PLAYER_E_KIND_LOCKED = static_cast<int32_t>(0x80060113),  // media kind cannot change after input
  PLAYER_E_NOT_RUNNING = static_cast<int32_t>(0x8006011B),
  PLAYER_W_NO_AUDIO = 0x00060101,                           // created without audio output
};

// Version rule of one module: the word passes when major and revision match and the minor lies
// in [minorLow, minorHigh].
struct VersionRule {
  uint8_t major;
  uint8_t revision;
  uint8_t minorLow;
  uint8_t minorHigh;
};

inline constexpr VersionRule kVersionAudioOut{1, 0, 0, 0};
inline constexpr VersionRule kVersionAudioIn{1, 0, 0, 0};
inline constexpr VersionRule kVersionPlayer{4, 0, 0, 1};
inline constexpr VersionRule kVersionBitStream{4, 0, 0, 255};  // bit reader and bit writer: any minor

// ENGINE_OK when the word passes the rule, ENGINE_E_VERSION otherwise.
ENGINE_API int32_t VersionWord_Check(VersionWord word, VersionRule rule);
