// Test access to the engine's sound buffers.
#pragma once
#include "vorn/engine/audio_out.h"
#include "win/sound.h"

namespace vorn::engine {
win::SoundBuffer* audioOutSoundBuffer(AudioOutBuffer* buffer);
// Waits (real time, up to 5 s) until the play thread has made a whole pass at the clock's
// present tick; false on time-out.
bool audioOutWaitPass(AudioOutEngine* engine);
}  // namespace vorn::engine
