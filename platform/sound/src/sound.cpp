// Sound devices and buffers on the platform clock: the mixer, the null, wave-file and ALSA
// outputs, capture sources, and the wave resource registry.
#include "win/sound.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sound_internal.h"
#include "win/clock.h"

namespace vorn::sound {

namespace {
// Holds what the sound code shares: the choice of output and capture source, PCM checks and sample
// conversion, a wait on the platform clock, reading and writing of wave data, and a registry of
// in-memory wave resources. The settings and the registry each have their own mutex. Samples pass
// between the helpers as signed values on a 16-bit scale, whatever the width of the stored data. A
// WaveSink must be opened before it is started, and started before data is written to it.
std::mutex gSettingMutex;
std::string gDevice;
std::string gCapture;

// The value set in code wins, then the environment variable, then "alsa"; an empty string counts
// as not set at either step. Callers hold gSettingMutex, as chosen refers to a guarded global.
std::string settingOr(const std::string& chosen, const char* env) {
  if (!chosen.empty()) return chosen;
  const char* v = std::getenv(env);
  return v && *v ? std::string(v) : std::string("alsa");
}
}  // namespace

void setDevice(const std::string& spec) {
  std::lock_guard<std::mutex> g(gSettingMutex);
  gDevice = spec;
}
void setCaptureSource(const std::string& spec) {
  std::lock_guard<std::mutex> g(gSettingMutex);
  gCapture = spec;
}
std::string deviceSpec() {
  std::lock_guard<std::mutex> g(gSettingMutex);
  return settingOr(gDevice, "VORN_SOUND_DEVICE");
}
std::string captureSpec() {
  std::lock_guard<std::mutex> g(gSettingMutex);
  return settingOr(gCapture, "VORN_SOUND_CAPTURE");
}

// nBlockAlign must agree with the other fields, for example 4 for 16-bit stereo, because mixing
// steps through memory by it. nAvgBytesPerSec is not looked at.
bool validPcm(const win::WAVEFORMATEX& f) {
  return f.wFormatTag == win::WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2) &&
         (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) && f.nSamplesPerSec >= 100 &&
         f.nSamplesPerSec <= 200000 && f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8;
}

int32_t readSample(const uint8_t* p, int bits) {
  // Byte 128 becomes 0, 0 becomes -32768 and 255 becomes 32512.
  if (bits == 8) return (static_cast<int32_t>(p[0]) - 128) << 8;
  // Little-endian; the cast to int16_t brings back the sign, so FF FF reads as -1.
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

void writeSample(uint8_t* p, int bits, int32_t v) {
  // Mixed sums can leave the 16-bit range; clamping keeps 40000 at 32767 instead of wrapping to a
  // negative value.
  v = std::clamp(v, -32768, 32767);
  if (bits == 8) {
    p[0] = static_cast<uint8_t>((v >> 8) + 128);
  } else {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  }
}

// Waits until stop is set or about `ms` of the platform clock has passed, never moving the clock.
bool clockPause(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const bool& stop, uint32_t ms) {
  const uint64_t deadline = vorn::clock::nowMs() + ms;
  while (!stop) {
    const uint64_t now = vorn::clock::nowMs();
    if (now >= deadline) return true;
    // A virtual clock does not follow real time, so it is polled every real millisecond. An early
    // wake only repeats the tests.
    cv.wait_for(lock, vorn::clock::isVirtual() ? std::chrono::milliseconds(1)
                                               : std::chrono::milliseconds(deadline - now));
  }
  return false;
}

// ---------------------------------------------------------------- wave file helpers

bool parseWave(const std::string& bytes, win::WAVEFORMATEX* fmt, size_t* dataOffset, size_t* dataSize) {
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
  };
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return false;
  bool haveFmt = false;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (bytes.compare(at, 4, "fmt ") == 0) {
      if (size < 16 || body + 16 > bytes.size()) return false;
      fmt->wFormatTag = u16(body);
      fmt->nChannels = u16(body + 2);
      fmt->nSamplesPerSec = u32(body + 4);
      fmt->nAvgBytesPerSec = u32(body + 8);
      fmt->nBlockAlign = u16(body + 12);
      fmt->wBitsPerSample = u16(body + 14);
      fmt->cbSize = 0;
      haveFmt = true;
    } else if (bytes.compare(at, 4, "data") == 0) {
      if (!haveFmt) return false;
      *dataOffset = body;
      *dataSize = std::min<size_t>(size, bytes.size() - body);
      return true;
    }
    // The loop condition keeps body within the input, so this subtraction cannot wrap.
    if (size > bytes.size() - body) return false;
    // Chunks are padded to an even length: a size of 5 moves on by 6.
    at = body + size + (size & 1);
  }
  return false;
}

WaveSink::~WaveSink() { close(); }

bool WaveSink::open(const std::string& path) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "wb");
  return file_ != nullptr;
}

void WaveSink::start(const win::WAVEFORMATEX& f) {
  if (!file_) return;
  format_ = f;
  bytes_ = 0;
  // Reopening for writing empties the file, so a restart leaves nothing of the previous format.
  file_ = std::freopen(path_.c_str(), "wb", file_);
  writeHeader();
}

void WaveSink::writeHeader() {
  if (!file_) return;
  uint8_t h[44];
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](int at, uint16_t v) {
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, so 1000 data bytes give 1036.
  put32(4, 36 + bytes_);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, format_.nChannels);
  put32(24, format_.nSamplesPerSec);
  put32(28, format_.nSamplesPerSec * format_.nBlockAlign);
  put16(32, format_.nBlockAlign);
  put16(34, format_.wBitsPerSample);
  std::memcpy(h + 36, "data", 4);
  put32(40, bytes_);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, file_);
  // Back to the end, or the next write() would overwrite the samples after the header.
  std::fseek(file_, 0, SEEK_END);
}

void WaveSink::write(const uint8_t* data, size_t n) {
  if (!file_) return;
  std::fwrite(data, 1, n, file_);
  bytes_ += static_cast<uint32_t>(n);
  // Bringing the sizes up to date after each block keeps the file readable even if close() is
  // never reached.
  writeHeader();
  std::fflush(file_);
}

void WaveSink::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace vorn::sound

// ---------------------------------------------------------------- wave resources

namespace win {

namespace {
std::mutex gResMutex;
// A function-local static is built on first use, so resources can be registered while other
// globals are still being set up.
std::map<std::string, std::string>& resources() {
  static std::map<std::string, std::string> r;
  return r;
}
// Upper case makes lookups ignore case. The newline keeps type "AB" with name "C" apart from type
// "A" with name "BC".
std::string resKey(const char* name, const char* type) {
  std::string k = std::string(type ? type : "") + "\n" + (name ? name : "");
  // The cast matters because toupper() is undefined for negative char values.
  for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}
}  // namespace

void RegisterWaveResource(const char* name, const char* type, const void* data, size_t size) {
  std::lock_guard<std::mutex> g(gResMutex);
  // The bytes are copied, so the caller's memory may go away; registering the same key again
  // replaces the old data.
  resources()[resKey(name, type)] = std::string(static_cast<const char*>(data), size);
}

void UnregisterWaveResource(const char* name, const char* type) {
  std::lock_guard<std::mutex> g(gResMutex);
  resources().erase(resKey(name, type));
}

bool FindWaveResource(const char* name, const char* type, std::string* data) {
  if (!name || !type) return false;
  std::lock_guard<std::mutex> g(gResMutex);
  auto it = resources().find(resKey(name, type));
  if (it == resources().end()) return false;
  // A null data pointer asks only whether the resource exists.
  if (data) *data = it->second;
  return true;
}

}  // namespace win
