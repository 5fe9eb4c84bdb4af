// Audio output: up to 30 sound buffers per engine on the platform's sound device. Stream buffers
// loop over two halves that the play thread asks the callback to refill (code 4); static buffers
// are filled once from a wave file or wave resource and report their end (code 1).
#pragma once
#include <cstdint>

#include "vorn/engine/result.h"

struct AudioOutEngine;
struct AudioOutBuffer;

// (user data, code, pointer, value): 1 a static buffer played to its end (now stopped);
// 4 fill request for the half not playing (region, bytes); 5 the buffer was lost and restored,
// or locking it failed. Called on the play thread with the engine's and the buffer's locks held:
// it must not create, delete or change buffers of the same engine.
using AudioOutCallback = int32_t (*)(void* user, int32_t code, void* pointer, uint32_t value);

inline constexpr int32_t kAudioOutSlots = 30;
enum AudioOutState : int32_t { AUDIO_STOPPED = 1, AUDIO_PLAYING = 2, AUDIO_PAUSED = 3 };
enum AudioOutKind : int32_t { AUDIO_STATIC = 1, AUDIO_STREAM = 2 };
enum AudioOutCode : int32_t { AUDIO_CODE_END = 1, AUDIO_CODE_FILL = 4, AUDIO_CODE_RESTORED = 5 };
enum AudioOutOptionMask : uint32_t { AUDIO_OPT_VOLUME = 1, AUDIO_OPT_PAN = 2, AUDIO_OPT_FREQUENCY = 4 };

struct AudioOutFormat {
  uint32_t channels;
  uint32_t samplesPerSecond;
  uint32_t bitsPerSample;
};
struct AudioOutOptions {
  int32_t volume;      // hundredths of a decibel, -5000..0
  int32_t pan;         // -5000..5000
  uint32_t frequency;  // Hz
  uint32_t mask;       // AudioOutOptionMask bits
};
struct AudioOutWavInfo {
  const char* name;  // wave file, or a resource of type "WAVE" or "WAV"
  uint32_t channels;
  uint32_t samplesPerSecond;
  uint32_t bitsPerSample;
  uint32_t headerSize;
  uint32_t dataSize;
};

ENGINE_API int32_t AudioOut_GetVersionInfo(uint8_t* major, uint8_t* minor, uint8_t* revision, uint8_t* build);
ENGINE_API int32_t AudioOut_Initial(void* window, AudioOutEngine** engine, VersionWord version);
ENGINE_API int32_t AudioOut_Release(AudioOutEngine** engine);
ENGINE_API int32_t AudioOut_SetOutPutFormat(AudioOutEngine** engine, uint32_t channels, uint32_t samplesPerSecond,
                                            uint32_t bitsPerSample);
ENGINE_API int32_t AudioOut_GetOutPutFormat(AudioOutEngine** engine, AudioOutFormat* format);
ENGINE_API int32_t AudioOut_CreateStreamBuffer(AudioOutEngine* engine, AudioOutBuffer** buffer, uint32_t halfSize,
                                               int32_t focusMode, uint32_t channels, uint32_t samplesPerSecond,
                                               uint32_t bitsPerSample, void* user, AudioOutCallback callback);
ENGINE_API int32_t AudioOut_CreateStaticBuffer(AudioOutEngine* engine, AudioOutBuffer** buffer, const char* name,
                                               int32_t focusMode, void* user, AudioOutCallback callback);
ENGINE_API int32_t AudioOut_DeleteBuffer(AudioOutBuffer** buffer);
ENGINE_API int32_t AudioOut_PlayBuffer(AudioOutBuffer* buffer);
ENGINE_API int32_t AudioOut_StopBuffer(AudioOutBuffer* buffer);
ENGINE_API int32_t AudioOut_PauseBuffer(AudioOutBuffer* buffer);
ENGINE_API int32_t AudioOut_ResetBuffer(AudioOutBuffer* buffer);
ENGINE_API int32_t AudioOut_GetBufferStatus(AudioOutBuffer* buffer, int32_t* state);
ENGINE_API int32_t AudioOut_GetBufferSize(AudioOutBuffer* buffer, uint32_t* size);
ENGINE_API int32_t AudioOut_SetBufferOptions(AudioOutBuffer* buffer, int32_t volume, int32_t pan, uint32_t frequency,
                                             uint32_t mask);
ENGINE_API int32_t AudioOut_GetBufferOptions(AudioOutBuffer* buffer, AudioOutOptions* options);
ENGINE_API int32_t AudioOut_GetWAVInfo(AudioOutWavInfo* info);
