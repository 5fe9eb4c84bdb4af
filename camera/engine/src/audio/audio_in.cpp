// Audio capture: capture buffers in two halves, the notify thread and the pump.
#include "vorn/engine/audio_in.h"

#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include "audio/wave_file.h"
#include "vorn/engine/sync.h"
#include "win/sound.h"

using namespace win;

// Captures PCM sound into a looping two-half DirectSound buffer and passes it on to a callback or
// into a wave or raw file. A position notification at the end of each half sets notifyEvent, which
// wakes the buffer's own thread to run pump. StartBuffer creates that thread and StopBuffer joins
// it before pumping once more on the caller's thread, so readPos and recorded have one user at a
// time without a lock. A buffer may be started and stopped repeatedly between CreateBuffer and
// DeleteBuffer.
struct AudioInDevice {
  CaptureDevice* device = nullptr;
};

struct AudioInBuffer {
  CaptureBuffer* capture = nullptr;
  uint32_t size = 0;
  uint32_t half = 0;
  uint32_t readPos = 0;
  SyncHandle stopEvent = nullptr;
  SyncHandle notifyEvent = nullptr;
  std::thread notifyThread;
  AudioInCallback callback = nullptr;
  void* user = nullptr;
  vorn::engine::WaveWriter* wave = nullptr;
  std::FILE* raw = nullptr;
  std::string fileName;
  int32_t mode = AUDIO_IN_CALLBACK;
  int32_t fileKind = 0;
  int32_t filePolicy = 0;
  int32_t state = AUDIO_IN_STOPPED;
  uint32_t recorded = 0;
  WAVEFORMATEX format{};
};

namespace {

// Runs on the notify thread while capturing and on the caller's thread for the last pump of a
// stop. A callback must not stop or delete its buffer, because the notify thread would then join
// itself.
void raise(AudioInBuffer* b, int32_t code, const void* p, uint32_t v) {
  if (b->callback) b->callback(b->user, code, p, v);
}

int32_t openFile(AudioInBuffer* b) {
  if (b->fileKind == AUDIO_IN_WAVE) {
    if (!b->wave) b->wave = new (std::nothrow) vorn::engine::WaveWriter;
    if (!b->wave) return ENGINE_E_MEMORY;
    return b->wave->open(b->fileName.c_str(), b->format) == ENGINE_OK ? ENGINE_OK : AUDIO_E_RECORD_FILE;
  }
  b->raw = std::fopen(b->fileName.c_str(), "wb");
  return b->raw ? ENGINE_OK : AUDIO_E_RECORD_FILE;
}

void closeFile(AudioInBuffer* b) {
  if (b->wave) b->wave->close();
  if (b->raw) std::fclose(b->raw);
  b->raw = nullptr;
}

// Delivers every whole half captured since the last pump. False when the capture could not be
// read or a file write failed.
bool pump(AudioInBuffer* b) {
  DWORD capture = 0;
  if (b->capture->GetCurrentPosition(&capture, nullptr) != S_OK) return false;
  // Signed arithmetic lets a wrapped cursor show as negative. With size 44096, readPos 22048 and
  // capture 100, the difference is -21948, and adding size gives 22148 bytes ready. Equal
  // positions count as nothing captured.
  int64_t avail = static_cast<int64_t>(capture) - b->readPos;
  if (avail < 0) avail += b->size;
  if (avail < b->half) return true;
  const DWORD bytes = static_cast<DWORD>(avail / b->half * b->half);
  void* part[2] = {nullptr, nullptr};
  DWORD n[2] = {0, 0};
  if (b->capture->Lock(b->readPos, bytes, &part[0], &n[0], &part[1], &n[1], 0) != S_OK) return false;
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    if (!part[i] || n[i] == 0) continue;
    if (b->mode == AUDIO_IN_RECORD) {
      if (b->fileKind == AUDIO_IN_WAVE && b->wave) {
        if (b->wave->write(part[i], n[i]) != ENGINE_OK) ok = false;
        else b->recorded += n[i];
      } else if (b->raw) {
        b->recorded += static_cast<uint32_t>(std::fwrite(part[i], 1, n[i], b->raw));
      }
    } else {
      raise(b, AUDIO_IN_BLOCK, part[i], n[i]);
    }
    // Advances even when the file write failed, so the same bytes are not offered again on the
    // next pump.
    b->readPos = (b->readPos + n[i]) % b->size;
  }
  if (b->capture->Unlock(part[0], n[0], part[1], n[1]) != S_OK) ok = false;
  raise(b, AUDIO_IN_RECORDED, nullptr, b->mode == AUDIO_IN_RECORD ? b->recorded : 0);
  return ok;
}

void notifyThread(AudioInBuffer* b) {
  for (;;) {
    // A stop request sets both events, so one wait without time-out sees either.
    if (Sync_Wait(b->notifyEvent, -1) != 0) continue;
    // A stop wins over a half that is ready at the same moment; StopBuffer's own pump delivers
    // that half after the join.
    if (Sync_Wait(b->stopEvent, 0) == 0) return;
    if (!pump(b)) raise(b, AUDIO_IN_ERROR, nullptr, 0);
  }
}

// Also frees half-built records, hence the null checks. The notify thread must have been joined,
// since destroying a joinable std::thread ends the process. The capture goes before the events
// because its notifications signal notifyEvent.
void freeRecord(AudioInBuffer* b) {
  if (b->capture) b->capture->Release();
  if (b->stopEvent) Sync_CloseHandle(&b->stopEvent);
  if (b->notifyEvent) Sync_CloseHandle(&b->notifyEvent);
  closeFile(b);
  delete b->wave;
  delete b;
}

}  // namespace

ENGINE_API int32_t AudioIn_Initial(AudioInDevice** device, VersionWord version) {
  if (VersionWord_Check(version, kVersionAudioIn) != ENGINE_OK) return ENGINE_E_VERSION;
  if (!device) return ENGINE_E_HANDLE;
  auto* d = new (std::nothrow) AudioInDevice;
  if (!d) return ENGINE_E_MEMORY;
  if (DirectSoundCaptureCreate(nullptr, &d->device, nullptr) != S_OK) {
    delete d;
    return ENGINE_E_PLATFORM;
  }
  *device = d;
  return ENGINE_OK;
}

ENGINE_API int32_t AudioIn_Release(AudioInDevice** device) {
  if (!device || !*device) return ENGINE_E_HANDLE;
  (*device)->device->Release();
  delete *device;
  *device = nullptr;
  return ENGINE_OK;
}

ENGINE_API int32_t AudioIn_CreateBuffer(AudioInDevice** device, AudioInBuffer** buffer, void* user, int32_t mode,
                                        uint32_t channels, uint32_t samplesPerSecond, uint32_t bitsPerSample,
                                        const char* fileName, int32_t fileKind, int32_t filePolicy,
                                        AudioInCallback callback) {
  if (!device || !*device || !buffer) return ENGINE_E_HANDLE;
  if (mode == AUDIO_IN_RECORD &&
      (!fileName || !*fileName || (fileKind != AUDIO_IN_RAW && fileKind != AUDIO_IN_WAVE) ||
       (filePolicy != AUDIO_IN_PER_START && filePolicy != AUDIO_IN_PER_BUFFER)))
    return ENGINE_E_ARGUMENT;
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = static_cast<WORD>(channels);
  f.nSamplesPerSec = samplesPerSecond;
  f.wBitsPerSample = static_cast<WORD>(bitsPerSample);
  f.nBlockAlign = static_cast<WORD>(channels * bitsPerSample / 8);
  f.nAvgBytesPerSec = samplesPerSecond * f.nBlockAlign;
  // Zero channels, or less than a byte per frame such as one channel of 4 bits, would otherwise
  // divide by zero in the trimming of half below.
  if (f.nBlockAlign == 0) return AUDIO_E_FORMAT;
  // An eighth of a second, or 1024 bytes at low rates, cut down to whole frames. For 44100 Hz,
  // 16-bit stereo, 176400 / 8 = 22050, and 22050 % 4 = 2 leaves 22048.
  uint32_t half = f.nAvgBytesPerSec < 8192 ? 1024 : f.nAvgBytesPerSec / 8;
  half -= half % f.nBlockAlign;
  if (half == 0) return AUDIO_E_FORMAT;
  auto* b = new (std::nothrow) AudioInBuffer;
  if (!b) return ENGINE_E_MEMORY;
  b->half = half;
  b->size = 2 * half;
  b->format = f;
  b->callback = callback;
  b->user = user;
  b->mode = mode;
  if (mode == AUDIO_IN_RECORD) {
    b->fileName = fileName;
    b->fileKind = fileKind;
    b->filePolicy = filePolicy;
  }
  DSCBUFFERDESC d{20, 0, b->size, 0, &f};
  const HRESULT hr = (*device)->device->CreateCaptureBuffer(d, &b->capture);
  if (hr != S_OK) {
    freeRecord(b);
    return hr == DSERR_BADFORMAT ? AUDIO_E_FORMAT
           : hr == E_OUTOFMEMORY ? ENGINE_E_MEMORY
           : hr == DSERR_UNINITIALIZED ? AUDIO_E_NOT_INITIALISED
                                       : ENGINE_E_PLATFORM;
  }
  if (Event_Create(&b->stopEvent, 0) != 0 || Event_Create(&b->notifyEvent, 0) != 0) {
    freeRecord(b);
    return ENGINE_E_MEMORY;
  }
  auto signal = [](void* ev) { Event_Set(static_cast<SyncHandle>(ev)); };
  // The offsets name the last byte of each half, 22047 and 44095 for a half of 22048, so the
  // thread wakes when a half is full.
  const DSBPOSITIONNOTIFY notes[2] = {{half - 1, signal, b->notifyEvent}, {2 * half - 1, signal, b->notifyEvent}};
  if (b->capture->SetNotificationPositions(2, notes) != S_OK) {
    freeRecord(b);
    return ENGINE_E_PLATFORM;
  }
  // Opened last, so that an earlier failure does not truncate an existing raw file. It stays open
  // across starts and stops until freeRecord.
  if (mode == AUDIO_IN_RECORD && filePolicy == AUDIO_IN_PER_BUFFER) {
    const int32_t r = openFile(b);
    if (r != ENGINE_OK) {
      freeRecord(b);
      return r == ENGINE_E_MEMORY ? r : AUDIO_E_RECORD_FILE;
    }
  }
  *buffer = b;
  return ENGINE_OK;
}

ENGINE_API int32_t AudioIn_StartBuffer(AudioInBuffer* b) {
  if (!b) return ENGINE_E_HANDLE;
  if (b->state == AUDIO_IN_RUNNING) return AUDIO_W_CAPTURE_RUNNING;
  if (b->mode == AUDIO_IN_RECORD && b->filePolicy == AUDIO_IN_PER_START) {
    const int32_t r = openFile(b);
    if (r != ENGINE_OK) return r;
  }
  b->recorded = 0;
  // Uses up signals left from an earlier run; a leftover stopEvent would end the new thread at its
  // first wake-up.
  while (Sync_Wait(b->stopEvent, 0) == 0 || Sync_Wait(b->notifyEvent, 0) == 0) {
  }
  try {
    b->notifyThread = std::thread(notifyThread, b);
  } catch (...) {
    if (b->filePolicy == AUDIO_IN_PER_START) closeFile(b);
    return ENGINE_E_PLATFORM;
  }
  if (b->capture->Start(DSCBSTART_LOOPING) != S_OK) {
    // A failed start ends the thread as StopBuffer does, because assigning a new std::thread over
    // a joinable one terminates the process.
    Event_Set(b->stopEvent);
    Event_Set(b->notifyEvent);
    b->notifyThread.join();
    if (b->mode == AUDIO_IN_RECORD && b->filePolicy == AUDIO_IN_PER_START) closeFile(b);
    return ENGINE_E_PLATFORM;
  }
  b->state = AUDIO_IN_RUNNING;
  return ENGINE_OK;
}

ENGINE_API int32_t AudioIn_StopBuffer(AudioInBuffer* b) {
  if (!b) return ENGINE_E_HANDLE;
  if (b->state == AUDIO_IN_STOPPED) return AUDIO_W_CAPTURE_STOPPED;
  int32_t r = ENGINE_OK;
  if (b->capture->Stop() != S_OK) r = ENGINE_E_PLATFORM;
  b->state = AUDIO_IN_STOPPED;
  // stopEvent must be set first. In the other order the thread could wake, see no stop, pump and
  // wait again with no signal left, and the join would hang.
  Event_Set(b->stopEvent);
  Event_Set(b->notifyEvent);
  if (b->notifyThread.joinable()) b->notifyThread.join();
  // Takes a half that the thread left behind. With 30000 bytes waiting and a half of 22048, the
  // other 7952 are not delivered here.
  if (!pump(b)) raise(b, AUDIO_IN_ERROR, nullptr, 0);
  if (b->mode == AUDIO_IN_RECORD && b->filePolicy == AUDIO_IN_PER_START) closeFile(b);
  return r;
}

ENGINE_API int32_t AudioIn_DeleteBuffer(AudioInBuffer** buffer) {
  if (!buffer || !*buffer) return ENGINE_E_HANDLE;
  AudioInBuffer* b = *buffer;
  if (b->state == AUDIO_IN_RUNNING) AudioIn_StopBuffer(b);
  freeRecord(b);
  *buffer = nullptr;
  return ENGINE_OK;
}
