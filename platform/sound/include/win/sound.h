// Sound output and capture: a device with a primary format, looping and one-shot sound buffers
// with a play cursor, locked regions, volume, pan and frequency, position notifications, and
// capture buffers with a read cursor. The cursors move with the platform clock (win/clock.h):
// on the virtual clock only when a test moves it.
//
// Devices: "null" (the mix is dropped), "wav:<path>" (the mix is written to a wave file at the
// primary format, finished when the device is released), "alsa" (the default ALSA output).
// Capture sources: "null" (silence), "wav:<path>" (samples read from a wave file, then
// silence), "alsa". The setting VORN_SOUND_DEVICE / VORN_SOUND_CAPTURE (environment) or
// vorn::sound::setDevice / setCaptureSource picks them; the default is "alsa". Without a sound
// card creating an ALSA device fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "win/hresult.h"
#include "win/types.h"

namespace win {

inline constexpr HRESULT DSERR_BADFORMAT = static_cast<HRESULT>(0x88780064);
inline constexpr HRESULT DSERR_BUFFERLOST = static_cast<HRESULT>(0x88780096);
inline constexpr HRESULT DSERR_INVALIDCALL = static_cast<HRESULT>(0x88780032);
inline constexpr HRESULT DSERR_UNINITIALIZED = static_cast<HRESULT>(0x887800AA);
inline constexpr HRESULT DSERR_NODRIVER = static_cast<HRESULT>(0x88780078);

inline constexpr WORD WAVE_FORMAT_PCM = 1;
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};

// Buffer capabilities.
inline constexpr DWORD DSBCAPS_PRIMARYBUFFER = 0x1;
inline constexpr DWORD DSBCAPS_STATIC = 0x2;
inline constexpr DWORD DSBCAPS_LOCSOFTWARE = 0x8;
inline constexpr DWORD DSBCAPS_CTRLFREQUENCY = 0x20;
inline constexpr DWORD DSBCAPS_CTRLPAN = 0x40;
inline constexpr DWORD DSBCAPS_CTRLVOLUME = 0x80;
inline constexpr DWORD DSBCAPS_CTRLPOSITIONNOTIFY = 0x100;
inline constexpr DWORD DSBCAPS_STICKYFOCUS = 0x4000;
inline constexpr DWORD DSBCAPS_GLOBALFOCUS = 0x8000;
inline constexpr DWORD DSBCAPS_GETCURRENTPOSITION2 = 0x10000;

inline constexpr DWORD DSBPLAY_LOOPING = 0x1;
inline constexpr DWORD DSBSTATUS_PLAYING = 0x1;
inline constexpr DWORD DSBSTATUS_BUFFERLOST = 0x2;
inline constexpr DWORD DSBSTATUS_LOOPING = 0x4;
inline constexpr DWORD DSBLOCK_ENTIREBUFFER = 0x2;
inline constexpr DWORD DSCBSTART_LOOPING = 0x1;
inline constexpr DWORD DSSCL_PRIORITY = 2;

inline constexpr LONG DSBVOLUME_MIN = -10000;
inline constexpr LONG DSBVOLUME_MAX = 0;
inline constexpr LONG DSBPAN_LEFT = -10000;
inline constexpr LONG DSBPAN_RIGHT = 10000;
inline constexpr DWORD DSBFREQUENCY_MIN = 100;
inline constexpr DWORD DSBFREQUENCY_MAX = 100000;

struct DSBUFFERDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwBufferBytes;
  DWORD dwReserved;
  const WAVEFORMATEX* lpwfxFormat;
};
struct DSCBUFFERDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwBufferBytes;
  DWORD dwReserved;
  const WAVEFORMATEX* lpwfxFormat;
};

// A position notification: when the cursor passes dwOffset, signal(context) is called on the
// device's thread (or the thread that moved the cursor).
struct DSBPOSITIONNOTIFY {
  DWORD dwOffset;
  void (*signal)(void* context);
  void* context;
};

class SoundBuffer {
 public:
  virtual HRESULT GetCurrentPosition(DWORD* play, DWORD* write) = 0;
  virtual HRESULT SetCurrentPosition(DWORD position) = 0;
  // Up to two regions (the second when the range wraps); DSBLOCK_ENTIREBUFFER locks it all.
  virtual HRESULT Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2, DWORD* bytes2,
                       DWORD flags) = 0;
  virtual HRESULT Unlock(void* part1, DWORD bytes1, void* part2, DWORD bytes2) = 0;
  virtual HRESULT Play(DWORD reserved1, DWORD priority, DWORD flags) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT GetStatus(DWORD* status) = 0;
  virtual HRESULT Restore() = 0;
  virtual HRESULT SetVolume(LONG hundredthsDb) = 0;
  virtual HRESULT GetVolume(LONG* hundredthsDb) = 0;
  virtual HRESULT SetPan(LONG pan) = 0;
  virtual HRESULT GetPan(LONG* pan) = 0;
  virtual HRESULT SetFrequency(DWORD hz) = 0;
  virtual HRESULT GetFrequency(DWORD* hz) = 0;
  // With format null, *written gets the size the format needs.
  virtual HRESULT GetFormat(WAVEFORMATEX* format, DWORD size, DWORD* written) = 0;
  virtual HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* notes) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~SoundBuffer() = default;
};

class SoundDevice {
 public:
  virtual HRESULT SetCooperativeLevel(void* window, DWORD level) = 0;
  virtual HRESULT SetPrimaryFormat(const WAVEFORMATEX& format) = 0;
  virtual HRESULT GetPrimaryFormat(WAVEFORMATEX* format) = 0;
  virtual HRESULT CreateSoundBuffer(const DSBUFFERDESC& desc, SoundBuffer** buffer) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~SoundDevice() = default;
};

class CaptureBuffer {
 public:
  virtual HRESULT Start(DWORD flags) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT GetCurrentPosition(DWORD* capture, DWORD* read) = 0;
  virtual HRESULT Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2, DWORD* bytes2,
                       DWORD flags) = 0;
  virtual HRESULT Unlock(void* part1, DWORD bytes1, void* part2, DWORD bytes2) = 0;
  virtual HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* notes) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~CaptureBuffer() = default;
};

class CaptureDevice {
 public:
  virtual HRESULT CreateCaptureBuffer(const DSCBUFFERDESC& desc, CaptureBuffer** buffer) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~CaptureDevice() = default;
};

// The output device the setting picks (guid must be null). DSERR_NODRIVER without one.
HRESULT DirectSoundCreate(const void* guid, SoundDevice** device, void* outer);
HRESULT DirectSoundCaptureCreate(const void* guid, CaptureDevice** device, void* outer);

// Wave resources: data registered by name and type ("WAVE", "WAV"), case-insensitive. The
// registry keeps its own copy.
void RegisterWaveResource(const char* name, const char* type, const void* data, size_t size);
void UnregisterWaveResource(const char* name, const char* type);
// Copies the resource's bytes; false when there is none.
bool FindWaveResource(const char* name, const char* type, std::string* data);

}  // namespace win

namespace vorn::sound {

// Picks the output device and the capture source ("" returns to the setting / default).
void setDevice(const std::string& spec);
void setCaptureSource(const std::string& spec);
std::string deviceSpec();
std::string captureSpec();

// Test switch: the buffer reports itself lost (DSBSTATUS_BUFFERLOST, DSERR_BUFFERLOST on Lock
// and Play) until Restore has been called restoreCalls times (0: the next Restore succeeds;
// negative: Restore never succeeds).
void loseBuffer(win::SoundBuffer* buffer, int restoreCalls);

}  // namespace vorn::sound
