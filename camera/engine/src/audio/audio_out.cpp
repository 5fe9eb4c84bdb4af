// Audio output: the engine's buffer table, stream and static buffers, and the play thread.
#include "vorn/engine/audio_out.h"

#include <atomic>
#include <cstring>
#include <new>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/audio_internal.h"
#include "audio/wave_file.h"
#include "base/clock_wait.h"
#include "vorn/engine/sync.h"
#include "win/sound.h"

namespace {

using namespace win;

// Plays sound through DirectSound buffers of two kinds: looping streams that a callback refills
// half by half, and static buffers loaded once from a wave file. Each buffer is registered in the
// engine's fixed slot table, and a single play thread walks that table, refilling the stream half
// the cursor has just left and reporting the end of static sounds. The engine lock guards the
// table and is taken before a buffer's lock, which guards play state and lastPos. Registered
// buffers must be deleted before the engine can be released.
struct Slot {
  AudioOutBuffer* buffer;
  bool inUse;
};

// Lost buffers are restored in at most this many tries, 10 ms apart.
constexpr int kRestoreTries = 100;

// Focus 1 adds no flag, which leaves DirectSound's default of muting the buffer when its window
// loses focus. Only static buffers ask for position notifications; streams are followed by polling
// the cursor.
DWORD flagsFor(int32_t focus, bool isStatic) {
  DWORD f = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY |
            DSBCAPS_LOCSOFTWARE;
  if (isStatic) f |= DSBCAPS_CTRLPOSITIONNOTIFY;
  if (focus == 2) f |= DSBCAPS_STICKYFOCUS;
  if (focus == 3) f |= DSBCAPS_GLOBALFOCUS;
  return f;
}

int32_t mapCreate(HRESULT hr) {
  if (hr == DSERR_BADFORMAT) return AUDIO_E_FORMAT;
  if (hr == E_OUTOFMEMORY) return ENGINE_E_MEMORY;
  if (hr == DSERR_UNINITIALIZED) return AUDIO_E_NOT_INITIALISED;
  return ENGINE_E_PLATFORM;
}

}  // namespace

struct AudioOutEngine {
  SoundDevice* device = nullptr;
  Slot slots[kAudioOutSlots] = {};
  // Kept equal to the number of slots in use; both change together under lock.
  int32_t count = 0;
  std::thread thread;
  SyncHandle stopEvent = nullptr;
  SyncHandle pauseEvent = nullptr;  // never signalled: 10 ms waits on the clock
  CritSec lock = nullptr;
  std::atomic<uint32_t> passTick{0};  // the tick at which the last complete pass began
  std::atomic<bool> stopping{false};  // with stopEvent set: the thread ends; alone, it wakes
};

struct AudioOutBuffer {
  SoundBuffer* sound = nullptr;
  int32_t state = AUDIO_STOPPED;
  int32_t kind = AUDIO_STREAM;
  uint32_t halfSize = 0;
  void* user = nullptr;
  AudioOutEngine* engine = nullptr;
  AudioOutCallback callback = nullptr;
  // Cursor position at the last refill; only the half it lies in matters. Unused by static
  // buffers, whose halfSize stays 0.
  uint32_t lastPos = 0;
  SyncHandle endEvent = nullptr;
  CritSec lock = nullptr;
};

namespace {

// Restores a lost buffer in a bounded number of tries. 0 not lost; 1 was lost, restored;
// -1 status unreadable or still lost.
int restoreIfLost(AudioOutBuffer* b) {
  DWORD status = 0;
  if (b->sound->GetStatus(&status) != S_OK) return -1;
  if (!(status & DSBSTATUS_BUFFERLOST)) return 0;
  for (int i = 0; i < kRestoreTries; ++i) {
    if (b->sound->Restore() == S_OK) return 1;
    // The tries add up to about one second. When called from the play thread, both the engine lock
    // and the buffer lock are held all that time.
    Sync_Wait(b->engine->pauseEvent, 10);
  }
  return -1;
}

void raise(AudioOutBuffer* b, int32_t code, void* p, uint32_t v) {
  if (b->callback) b->callback(b->user, code, p, v);
}

// AUDIO_CODE_RESTORED is raised after a successful restore and also when restoring, locking or
// unlocking fails, so a client cannot take it as proof that the sound plays again. After a restore
// the half is still filled in the same call.
void fillHalf(AudioOutBuffer* b, uint32_t offset) {
  const int restored = restoreIfLost(b);
  if (restored != 0) raise(b, AUDIO_CODE_RESTORED, nullptr, 0);
  if (restored < 0) return;
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  if (b->sound->Lock(offset, b->halfSize, &p1, &n1, &p2, &n2, 0) != S_OK) {
    raise(b, AUDIO_CODE_RESTORED, nullptr, 0);
    return;
  }
  // The offset is 0 or halfSize in a buffer of twice halfSize, so the locked range does not wrap
  // and the first part holds all of it. The callback runs with the engine and buffer locks held,
  // so a slow one delays every other buffer.
  raise(b, AUDIO_CODE_FILL, p1, n1);
  if (b->sound->Unlock(p1, n1, p2, n2) != S_OK) raise(b, AUDIO_CODE_RESTORED, nullptr, 0);
}

void playThread(AudioOutEngine* e) {
  for (;;) {
    bool idle = true;
    const uint64_t beganMs = vorn::clock::nowMs();
    uint32_t began;
    // Read before the walk, so the value stored in passTick names a moment from which all slots
    // were visited.
    Tick_Get(&began);
    for (int i = 0; i < kAudioOutSlots; ++i) {
      // Taken for each slot, not for the whole pass, so other threads can register or delete in
      // between. Holding it also keeps the slot's buffer alive, because AudioOut_DeleteBuffer
      // needs it to clear the slot.
      CritSec_Enter(e->lock);
      if (e->slots[i].inUse) {
        AudioOutBuffer* b = e->slots[i].buffer;
        if (b->kind == AUDIO_STREAM) {
          CritSec_Enter(b->lock);
          DWORD p = 0;
          if (b->state == AUDIO_PLAYING && b->sound->GetCurrentPosition(&p, nullptr) == S_OK) {
            // A refill happens once per crossing. With halfSize 4096 and lastPos 10, a cursor at
            // 5000 has left the first half, so offset 0 is filled and lastPos becomes 5000; a
            // later cursor at 6000 changes nothing.
            const bool inFirst = p < b->halfSize;
            const bool lastSecond = b->lastPos >= b->halfSize;  // includes the initial half + 1
            if (inFirst && lastSecond) {
              fillHalf(b, b->halfSize);
              b->lastPos = p;
              // After a refill the next pass starts without a pause, as the wait below then gets a
              // deadline of 0.
              idle = false;
            } else if (!inFirst && !lastSecond) {
              fillHalf(b, 0);
              b->lastPos = p;
              idle = false;
            }
          }
          CritSec_Leave(b->lock);
        } else if (DWORD status = 0; b->endEvent && b->sound->GetStatus(&status) == S_OK &&
                                      Sync_Wait(b->endEvent, 0) == 0) {
          // (reading the status brings the device's cursor and notifications up to the clock)
          raise(b, AUDIO_CODE_END, nullptr, 0);
          // The end callback above ran without the buffer lock, so it can query the buffer, but it
          // still sees the state from before the end. The change to AUDIO_STOPPED comes only
          // afterwards.
          CritSec_Enter(b->lock);
          b->state = AUDIO_STOPPED;
          CritSec_Leave(b->lock);
        }
      }
      CritSec_Leave(e->lock);
    }
    e->passTick = began;
    // An idle pass repeats 1 ms after it began (not after now: a clock step taken meanwhile must
    // not be slept through).
    vorn::engine::syncWaitUntil(e->stopEvent, idle ? beganMs + 1 : 0);
    // Checked after the wait because stopEvent alone is only a wake-up, as when
    // AudioOut_PlayBuffer sets it.
    if (e->stopping) return;
  }
}

// Once the slot is written the play thread may use the buffer at once, so it must be completely
// set up before this call.
int32_t registerBuffer(AudioOutEngine* e, AudioOutBuffer* b) {
  CritSec_Enter(e->lock);
  for (auto& s : e->slots) {
    if (!s.inUse) {
      s = Slot{b, true};
      ++e->count;
      CritSec_Leave(e->lock);
      return ENGINE_OK;
    }
  }
  CritSec_Leave(e->lock);
  return AUDIO_E_TABLE_FULL;
}

// An early refusal that saves building a buffer in vain. Another thread may take the last slot
// afterwards, so registerBuffer has the final say.
bool tableFull(AudioOutEngine* e) {
  CritSec_Enter(e->lock);
  const bool full = e->count >= kAudioOutSlots;
  CritSec_Leave(e->lock);
  return full;
}

// Accepts a partly built buffer, but one that is in the slot table must be taken out first. The
// sound is released before endEvent because its notification signals that event.
void freeBuffer(AudioOutBuffer* b) {
  if (b->sound) b->sound->Release();
  if (b->endEvent) Sync_CloseHandle(&b->endEvent);
  if (b->lock) CritSec_Delete(&b->lock);
  delete b;
}

WAVEFORMATEX pcm(uint32_t ch, uint32_t rate, uint32_t bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = static_cast<WORD>(ch);
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = static_cast<WORD>(bits);
  f.nBlockAlign = static_cast<WORD>(ch * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

}  // namespace

ENGINE_API int32_t AudioOut_GetVersionInfo(uint8_t* major, uint8_t* minor, uint8_t* revision, uint8_t* build) {
  if (major) *major = 1;
  if (minor) *minor = 0;
  if (revision) *revision = 0;
  if (build) *build = 1;
  return ENGINE_OK;
}

ENGINE_API int32_t AudioOut_Initial(void* window, AudioOutEngine** engine, VersionWord version) {
  if (VersionWord_Check(version, kVersionAudioOut) != ENGINE_OK) return ENGINE_E_VERSION;
  if (!window || !engine) return ENGINE_E_HANDLE;
  SoundDevice* dev = nullptr;
  if (DirectSoundCreate(nullptr, &dev, nullptr) != S_OK) return ENGINE_E_PLATFORM;
  // DirectSound lets the primary format be set only at priority level or above, so this must come
  // before SetPrimaryFormat.
  if (dev->SetCooperativeLevel(window, DSSCL_PRIORITY) != S_OK) {
    dev->Release();
    return ENGINE_E_PLATFORM;
  }
  const HRESULT hr = dev->SetPrimaryFormat(pcm(2, 44100, 16));
  if (hr != S_OK) {
    dev->Release();
    return hr;
  }
  auto* e = new (std::nothrow) AudioOutEngine;
  if (!e) {
    dev->Release();
    return ENGINE_E_MEMORY;
  }
  e->device = dev;
  // The handles start null and are created in this order, so the cleanup can tell what exists.
  // pauseEvent comes last: if the chain fails, there is none to close.
  if (CritSec_Create(&e->lock) != 0 || Event_Create(&e->stopEvent, 0) != 0 || Event_Create(&e->pauseEvent, 0) != 0) {
    if (e->lock) CritSec_Delete(&e->lock);
    if (e->stopEvent) Sync_CloseHandle(&e->stopEvent);
    dev->Release();
    delete e;
    return ENGINE_E_MEMORY;
  }
  try {
    // Started last, since the thread uses the lock and the events straight away.
    e->thread = std::thread(playThread, e);
  } catch (...) {
    CritSec_Delete(&e->lock);
    Sync_CloseHandle(&e->stopEvent);
    Sync_CloseHandle(&e->pauseEvent);
    dev->Release();
    delete e;
    return ENGINE_E_PLATFORM;
  }
  *engine = e;
  return ENGINE_OK;
}

ENGINE_API int32_t AudioOut_Release(AudioOutEngine** engine) {
  if (!engine || !*engine) return ENGINE_E_HANDLE;
  AudioOutEngine* e = *engine;
  // Refused while buffers are registered; the engine stays whole and releasable.
  CritSec_Enter(e->lock);
  const bool busy = e->count > 0;
  CritSec_Leave(e->lock);
  if (busy) return AUDIO_E_BUFFERS_LEFT;
  if (e->thread.joinable()) {
    // Must precede Event_Set; a thread woken with the flag still false would go back to waiting
    // and the join might not return.
    e->stopping = true;
    Event_Set(e->stopEvent);
    e->thread.join();
  }
  Sync_CloseHandle(&e->stopEvent);
  Sync_CloseHandle(&e->pauseEvent);
  CritSec_Delete(&e->lock);
  e->device->Release();
  delete e;
  *engine = nullptr;
  return ENGINE_OK;
}

ENGINE_API int32_t AudioOut_SetOutPutFormat(AudioOutEngine** engine, uint32_t channels, uint32_t samplesPerSecond,
                                            uint32_t bitsPerSample) {
  if (!engine || !*engine) return ENGINE_E_HANDLE;
  const HRESULT hr = (*engine)->device->SetPrimaryFormat(pcm(channels, samplesPerSecond, bitsPerSample));
  if (hr == S_OK) return ENGINE_OK;
  return hr == DSERR_BADFORMAT ? AUDIO_E_FORMAT : ENGINE_E_PLATFORM;
}

ENGINE_API int32_t AudioOut_GetOutPutFormat(AudioOutEngine** engine, AudioOutFormat* format) {
  if (!engine || !*engine || !format) return ENGINE_E_HANDLE;
  WAVEFORMATEX f{};
  if ((*engine)->device->GetPrimaryFormat(&f) != S_OK) return ENGINE_E_PLATFORM;
  *format = AudioOutFormat{f.nChannels, f.nSamplesPerSec, f.wBitsPerSample};
  return ENGINE_OK;
}

namespace {

// A sound buffer of `d` and its record with its lock; on failure nothing is left.
int32_t newBuffer(AudioOutEngine* engine, const DSBUFFERDESC& d, int32_t kind, void* user, AudioOutCallback callback,
                  AudioOutBuffer** out) {
  SoundBuffer* sb = nullptr;
  const HRESULT hr = engine->device->CreateSoundBuffer(d, &sb);
  if (hr != S_OK) return mapCreate(hr);
  auto* b = new (std::nothrow) AudioOutBuffer;
  if (!b) {
    sb->Release();
    return ENGINE_E_MEMORY;
  }
  // From here the record owns the sound, so freeBuffer alone undoes a later failure.
  b->sound = sb;
  b->kind = kind;
  b->user = user;
  b->engine = engine;
  b->callback = callback;
  if (CritSec_Create(&b->lock) != 0) {
    freeBuffer(b);
    return ENGINE_E_MEMORY;
  }
  *out = b;
  return ENGINE_OK;
}

// Hands a made buffer out once the engine's table holds it; else frees it.
int32_t registerOrFree(AudioOutEngine* engine, AudioOutBuffer* b, AudioOutBuffer** buffer) {
  const int32_t r = registerBuffer(engine, b);
  if (r != ENGINE_OK) {
    freeBuffer(b);
    return r;
  }
  *buffer = b;
  return ENGINE_OK;
}

}  // namespace

ENGINE_API int32_t AudioOut_CreateStreamBuffer(AudioOutEngine* engine, AudioOutBuffer** buffer, uint32_t halfSize,
                                               int32_t focusMode, uint32_t channels, uint32_t samplesPerSecond,
                                               uint32_t bitsPerSample, void* user, AudioOutCallback callback) {
  if (!engine || !buffer) return ENGINE_E_HANDLE;
  if (focusMode < 1 || focusMode > 3) return ENGINE_E_ARGUMENT;
  if (tableFull(engine)) return AUDIO_E_TABLE_FULL;
  // The 32 MiB limit keeps the doubled size, at most 64 MiB, well within 32 bits.
  if (halfSize == 0 || halfSize > (32u << 20)) return ENGINE_E_ARGUMENT;
  const WAVEFORMATEX f = pcm(channels, samplesPerSecond, bitsPerSample);
  DSBUFFERDESC d{36, flagsFor(focusMode, false), 2 * halfSize, 0, &f};
  AudioOutBuffer* b = nullptr;
  const int32_t made = newBuffer(engine, d, AUDIO_STREAM, user, callback, &b);
  if (made != ENGINE_OK) return made;
  SoundBuffer* sb = b->sound;
  b->halfSize = halfSize;
  // Counts as a position in the second half, so the first pass with the cursor in the first half
  // fills the second. With halfSize 4096, lastPos is 4097 and a cursor near 0 fills from offset
  // 4096, while the silence written below plays.
  b->lastPos = halfSize + 1;
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  if (restoreIfLost(b) < 0 || sb->Lock(0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER) != S_OK) {
    freeBuffer(b);
    return ENGINE_E_PLATFORM;
  }
  // 8-bit PCM is unsigned with its midpoint at 0x80; wider samples are signed, so their silence is
  // 0.
  std::memset(p1, bitsPerSample == 8 ? 0x80 : 0, n1);
  sb->Unlock(p1, n1, p2, n2);
  return registerOrFree(engine, b, buffer);
}

ENGINE_API int32_t AudioOut_CreateStaticBuffer(AudioOutEngine* engine, AudioOutBuffer** buffer, const char* name,
                                               int32_t focusMode, void* user, AudioOutCallback callback) {
  if (!engine || !buffer) return ENGINE_E_HANDLE;
  if (!name) return ENGINE_E_ARGUMENT;
  if (focusMode < 1 || focusMode > 3) return ENGINE_E_ARGUMENT;
  if (tableFull(engine)) return AUDIO_E_TABLE_FULL;
  vorn::engine::WaveReader reader;
  const int32_t opened = reader.open(name);
  if (opened != ENGINE_OK) return opened == ENGINE_E_MEMORY ? opened : AUDIO_E_WAVE_FILE;
  // An empty file must stop here: dataSize() - 1 below would wrap round to the largest 32-bit
  // value.
  if (reader.dataSize() == 0) return AUDIO_E_WAVE_EMPTY;
  const WAVEFORMATEX f = reader.format();
  DSBUFFERDESC d{36, flagsFor(focusMode, true), reader.dataSize(), 0, &f};
  AudioOutBuffer* b = nullptr;
  const int32_t made = newBuffer(engine, d, AUDIO_STATIC, user, callback, &b);
  if (made != ENGINE_OK) return made;
  SoundBuffer* sb = b->sound;
  if (Event_Create(&b->endEvent, 0) != 0) {
    freeBuffer(b);
    return ENGINE_E_MEMORY;
  }
  // The last byte of the data signals endEvent, which the play thread polls to raise
  // AUDIO_CODE_END.
  DSBPOSITIONNOTIFY note{reader.dataSize() - 1, [](void* ev) { Event_Set(static_cast<SyncHandle>(ev)); },
                         b->endEvent};
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  if (sb->SetNotificationPositions(1, &note) != S_OK ||
      sb->Lock(0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER) != S_OK) {
    freeBuffer(b);
    return ENGINE_E_PLATFORM;
  }
  reader.rewind();
  const uint32_t got = reader.read(p1, n1);
  // Pads a short read with silence: if 960 of 1000 bytes arrive, the last 40 are filled.
  std::memset(static_cast<uint8_t*>(p1) + got, f.wBitsPerSample == 8 ? 128 : 0, n1 - got);
  sb->Unlock(p1, n1, p2, n2);
  return registerOrFree(engine, b, buffer);
}

// Must not be called from the buffer's own callback, because the play thread goes on using the
// buffer after the callback returns. Once the slot is cleared under the engine lock, that thread
// no longer reaches it and it can be freed.
ENGINE_API int32_t AudioOut_DeleteBuffer(AudioOutBuffer** buffer) {
  if (!buffer || !*buffer) return ENGINE_E_HANDLE;
  AudioOutBuffer* b = *buffer;
  AudioOutEngine* e = b->engine;
  for (auto& s : e->slots) {
    CritSec_Enter(e->lock);
    if (s.inUse && s.buffer == b) {
      s = Slot{nullptr, false};
      if (b->state != AUDIO_STOPPED) b->sound->Stop();
      --e->count;
    }
    CritSec_Leave(e->lock);
  }
  freeBuffer(b);
  *buffer = nullptr;
  return ENGINE_OK;
}

ENGINE_API int32_t AudioOut_PlayBuffer(AudioOutBuffer* b) {
  if (!b) return ENGINE_E_HANDLE;
  CritSec_Enter(b->lock);
  int32_t r = ENGINE_OK;
  if (b->state == AUDIO_PLAYING) {
    r = AUDIO_W_PLAYING;
  } else if (restoreIfLost(b) < 0) {
    r = ENGINE_E_PLATFORM;
  } else if (b->sound->Play(0, 0, b->kind == AUDIO_STREAM ? DSBPLAY_LOOPING : 0) != S_OK) {
    r = ENGINE_E_PLATFORM;
  } else {
    b->state = AUDIO_PLAYING;
  }
  CritSec_Leave(b->lock);
  if (r == ENGINE_OK) Event_Set(b->engine->stopEvent);  // the play thread looks at once
  return r;
}

ENGINE_API int32_t AudioOut_StopBuffer(AudioOutBuffer* b) {
  if (!b) return ENGINE_E_HANDLE;
  CritSec_Enter(b->lock);
  int32_t r = ENGINE_OK;
  if (b->state == AUDIO_STOPPED) {
    r = AUDIO_W_STOPPED;
  } else {
    const bool ok = b->sound->Stop() == S_OK;
    // Set even if the device failed to stop, so the play thread ceases to refill. The contents and
    // lastPos are kept; AudioOut_ResetBuffer is the call that clears them.
    b->state = AUDIO_STOPPED;
    if (!ok || b->sound->SetCurrentPosition(0) != S_OK) r = ENGINE_E_PLATFORM;
  }
  CritSec_Leave(b->lock);
  return r;
}

ENGINE_API int32_t AudioOut_PauseBuffer(AudioOutBuffer* b) {
  if (!b) return ENGINE_E_HANDLE;
  CritSec_Enter(b->lock);
  int32_t r = ENGINE_OK;
  if (b->state == AUDIO_PAUSED) {
    r = AUDIO_W_PAUSED;
  } else {
    if (b->sound->Stop() != S_OK) r = ENGINE_E_PLATFORM;
    // The cursor stays in place, unlike in AudioOut_StopBuffer. A stopped buffer is accepted too
    // and becomes paused.
    b->state = AUDIO_PAUSED;
  }
  CritSec_Leave(b->lock);
  return r;
}

ENGINE_API int32_t AudioOut_ResetBuffer(AudioOutBuffer* b) {
  if (!b) return ENGINE_E_HANDLE;
  CritSec_Enter(b->lock);
  // Stays a failure until every step below has succeeded. The play state is left alone, so a
  // playing buffer keeps playing, now from the start.
  int32_t r = ENGINE_E_PLATFORM;
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  WAVEFORMATEX f{};
  if (restoreIfLost(b) >= 0 && b->sound->GetFormat(&f, sizeof f, nullptr) == S_OK &&
      b->sound->Lock(0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER) == S_OK) {
    std::memset(p1, f.wBitsPerSample == 8 ? 0x80 : 0, n1);
    if (b->sound->Unlock(p1, n1, p2, n2) == S_OK && b->sound->SetCurrentPosition(0) == S_OK) {
      b->lastPos = b->halfSize + 1;
      r = ENGINE_OK;
    }
  }
  CritSec_Leave(b->lock);
  return r;
}

ENGINE_API int32_t AudioOut_GetBufferStatus(AudioOutBuffer* b, int32_t* state) {
  if (!b || !state) return ENGINE_E_HANDLE;
  CritSec_Enter(b->lock);
  *state = b->state;
  CritSec_Leave(b->lock);
  return ENGINE_OK;
}

ENGINE_API int32_t AudioOut_GetBufferSize(AudioOutBuffer* b, uint32_t* size) {
  if (!b || !size) return ENGINE_E_HANDLE;
  DWORD n = 0;
  if (b->sound->GetFormat(nullptr, 0, &n) != S_OK) return ENGINE_E_PLATFORM;
  *size = n;
  return ENGINE_OK;
}

ENGINE_API int32_t AudioOut_SetBufferOptions(AudioOutBuffer* b, int32_t volume, int32_t pan, uint32_t frequency,
                                             uint32_t mask) {
  if (!b) return ENGINE_E_HANDLE;
  // Options are applied in turn, so a refused pan or frequency leaves a volume already set in
  // force.
  if (mask & AUDIO_OPT_VOLUME) {
    if (volume < -5000 || volume > 0) return AUDIO_E_VOLUME;
    // Values are hundredths of a decibel, so -600 is -6 dB. The lowest one, -5000, stands for
    // silence and is sent as DSBVOLUME_MIN.
    if (b->sound->SetVolume(volume == -5000 ? DSBVOLUME_MIN : volume) != S_OK) return ENGINE_E_PLATFORM;
  }
  if (mask & AUDIO_OPT_PAN) {
    if (pan < -5000 || pan > 5000) return AUDIO_E_PAN;
    const LONG p = pan == -5000 ? DSBPAN_LEFT : pan == 5000 ? DSBPAN_RIGHT : pan;
    if (b->sound->SetPan(p) != S_OK) return ENGINE_E_PLATFORM;
  }
  if (mask & AUDIO_OPT_FREQUENCY) {
    if (frequency < 100 || frequency > 100000) return AUDIO_E_FREQUENCY;
    if (b->sound->SetFrequency(frequency) != S_OK) return ENGINE_E_PLATFORM;
  }
  return ENGINE_OK;
}

ENGINE_API int32_t AudioOut_GetBufferOptions(AudioOutBuffer* b, AudioOutOptions* o) {
  if (!b || !o) return ENGINE_E_HANDLE;
  // The caller sets mask beforehand; fields whose bit is clear are not written.
  if (o->mask & AUDIO_OPT_VOLUME) {
    LONG v = 0;
    if (b->sound->GetVolume(&v) != S_OK) return ENGINE_E_PLATFORM;
    // Reverses the mapping of AudioOut_SetBufferOptions: DSBVOLUME_MIN, which is -10000, reads
    // back as -5000.
    o->volume = v < -4999 ? -5000 : v;
  }
  if (o->mask & AUDIO_OPT_PAN) {
    LONG p = 0;
    if (b->sound->GetPan(&p) != S_OK) return ENGINE_E_PLATFORM;
    o->pan = p < -5000 ? -5000 : p > 5000 ? 5000 : p;
  }
  if (o->mask & AUDIO_OPT_FREQUENCY) {
    DWORD hz = 0;
    if (b->sound->GetFrequency(&hz) != S_OK) return ENGINE_E_PLATFORM;
    o->frequency = hz;
  }
  return ENGINE_OK;
}

ENGINE_API int32_t AudioOut_GetWAVInfo(AudioOutWavInfo* info) {
  if (!info) return ENGINE_E_HANDLE;
  vorn::engine::WaveReader reader;
  const int32_t r = reader.open(info->name);
  // Running out of memory keeps its own code; all other open failures become ENGINE_E_PLATFORM.
  if (r == ENGINE_E_MEMORY) return r;
  if (r != ENGINE_OK) return ENGINE_E_PLATFORM;
  info->channels = reader.format().nChannels;
  info->samplesPerSecond = reader.format().nSamplesPerSec;
  info->bitsPerSample = reader.format().wBitsPerSample;
  info->headerSize = 44;
  info->dataSize = reader.dataSize();
  return ENGINE_OK;
}

namespace vorn::engine {
win::SoundBuffer* audioOutSoundBuffer(AudioOutBuffer* buffer) { return buffer ? buffer->sound : nullptr; }

bool audioOutWaitPass(AudioOutEngine* engine) {
  uint32_t now;
  Tick_Get(&now);
  // Up to a minute of real time: a loaded host may hold the play thread back long.
  for (int i = 0; i < 600000; ++i) {
    // Only a finished pass that began in the very tick read above matches; one that began earlier
    // or later does not.
    if (engine->passTick.load() == now) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}
}  // namespace vorn::engine
