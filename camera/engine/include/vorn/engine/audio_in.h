// Audio capture: PCM from the platform's capture device, handed to a callback block by block or
// written to a raw or wave file.
#pragma once
#include <cstdint>

#include "vorn/engine/media_frame.h"
#include "vorn/engine/result.h"

struct AudioInDevice;
struct AudioInBuffer;

// The callback (AudioInCallback, media_frame.h) gets AUDIO_IN_BLOCK with the captured bytes
// (callback mode), AUDIO_IN_RECORDED after every delivery with the bytes written to the file so
// far (0 in callback mode), AUDIO_IN_ERROR when the capture could not be read. It is called on
// the buffer's notify thread (or in AudioIn_StopBuffer) and must copy the data before it returns.

enum AudioInMode : int32_t { AUDIO_IN_RECORD = 1, AUDIO_IN_CALLBACK = 2 };
enum AudioInFileKind : int32_t { AUDIO_IN_RAW = 3, AUDIO_IN_WAVE = 4 };
enum AudioInPolicy : int32_t { AUDIO_IN_PER_START = 5, AUDIO_IN_PER_BUFFER = 6 };
enum AudioInState : int32_t { AUDIO_IN_RUNNING = 9, AUDIO_IN_STOPPED = 10 };

ENGINE_API int32_t AudioIn_Initial(AudioInDevice** device, VersionWord version);
ENGINE_API int32_t AudioIn_Release(AudioInDevice** device);
ENGINE_API int32_t AudioIn_CreateBuffer(AudioInDevice** device, AudioInBuffer** buffer, void* user, int32_t mode,
                                        uint32_t channels, uint32_t samplesPerSecond, uint32_t bitsPerSample,
                                        const char* fileName, int32_t fileKind, int32_t filePolicy,
                                        AudioInCallback callback);
ENGINE_API int32_t AudioIn_StartBuffer(AudioInBuffer* buffer);
ENGINE_API int32_t AudioIn_StopBuffer(AudioInBuffer* buffer);
ENGINE_API int32_t AudioIn_DeleteBuffer(AudioInBuffer** buffer);
