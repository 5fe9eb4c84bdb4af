// The output device: buffers, the mixer on the platform clock and the three outputs.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sound_internal.h"
#include "win/clock.h"

namespace vorn::sound {
namespace {

using namespace win;

// Plays sound buffers by mixing them into one primary format and handing the bytes to an Output: a
// silent one, a wave file or ALSA. Device owns the Output, the list of Buffers and a thread that
// regularly calls catchUpLocked(), which works out from the platform clock how many frames are due
// and asks each playing Buffer to add its share. Buffer calls that depend on the position or
// change the sound also catch up first, so the time already passed is mixed with the old settings.
// The device mutex guards all this state, and functions named Locked or described as mixer side
// expect it to be held.
class Output {
 public:
  virtual ~Output() = default;
  virtual bool setFormat(const WAVEFORMATEX&) { return true; }
  virtual void write(const uint8_t*, size_t, const WAVEFORMATEX&) {}
  // True makes the device write silence while nothing plays and wake less often.
  virtual bool realTime() const { return false; }
};

class WaveOutput : public Output {
 public:
  bool open(const std::string& path) { return sink_.open(path); }
  void write(const uint8_t* d, size_t n, const WAVEFORMATEX& f) override {
    // The file is started late, with the first block, and again whenever the format differs, as a
    // wave file has one format; a restart drops what was written before.
    if (!sink_.started() || std::memcmp(&sink_.format(), &f, sizeof f) != 0) sink_.start(f);
    sink_.write(d, n);
  }

 private:
  WaveSink sink_;
};

class AlsaOutput : public Output {
 public:
  ~AlsaOutput() override {
    if (pcm_) snd_pcm_close(pcm_);
  }
  // Non-blocking, because write() runs with the device mutex held and a full ALSA buffer would
  // stall every caller.
  bool open() { return snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0; }
  bool setFormat(const WAVEFORMATEX& f) override {
    // Lets ALSA resample and asks for 200000 microseconds, or 200 ms, of latency.
    return snd_pcm_set_params(pcm_, f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE,
                              SND_PCM_ACCESS_RW_INTERLEAVED, f.nChannels, f.nSamplesPerSec, 1, 200000) == 0;
  }
  void write(const uint8_t* d, size_t n, const WAVEFORMATEX& f) override {
    snd_pcm_sframes_t r = snd_pcm_writei(pcm_, d, n / f.nBlockAlign);
    // Recovery readies the stream for the next block; the block that failed is not sent again.
    if (r < 0) snd_pcm_recover(pcm_, static_cast<int>(r), 1);
  }
  // A sound card drains its buffer at its own pace and would underrun if silence were left out.
  bool realTime() const override { return true; }

 private:
  snd_pcm_t* pcm_ = nullptr;
};

class Device;

// Belongs to its Device's list from CreateSoundBuffer() until Release(). The flags and the format
// stay fixed after construction, so they are read without the lock; cursor, playing state, gains
// and notes need the device mutex.
class Buffer final : public SoundBuffer {
 public:
  Buffer(Device* dev, const DSBUFFERDESC& d) : dev_(dev), flags_(d.dwFlags), format_(*d.lpwfxFormat) {
    // 8-bit PCM is unsigned with its midpoint at 0x80, so zero bytes would not be silence there.
    data_.assign(d.dwBufferBytes, format_.wBitsPerSample == 8 ? 0x80 : 0);
    frequency_ = format_.nSamplesPerSec;
  }
  HRESULT GetCurrentPosition(DWORD* play, DWORD* write) override;
  HRESULT SetCurrentPosition(DWORD position) override;
  HRESULT Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2, DWORD flags) override;
  HRESULT Unlock(void*, DWORD, void*, DWORD) override;
  HRESULT Play(DWORD, DWORD, DWORD flags) override;
  HRESULT Stop() override;
  HRESULT GetStatus(DWORD* status) override;
  HRESULT Restore() override;
  HRESULT SetVolume(LONG v) override;
  HRESULT GetVolume(LONG* v) override;
  HRESULT SetPan(LONG p) override;
  HRESULT GetPan(LONG* p) override;
  HRESULT SetFrequency(DWORD hz) override;
  HRESULT GetFrequency(DWORD* hz) override;
  HRESULT GetFormat(WAVEFORMATEX* f, DWORD size, DWORD* written) override;
  HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* notes) override;
  void Release() override;

  // Mixer side (device lock held): adds n frames at the primary format to mix.
  void mix(int32_t* mix, size_t n, const WAVEFORMATEX& primary);
  bool playing() const { return playing_; }
  std::mutex& deviceMutex();
  // Needs the device lock. A negative restoreCalls keeps the buffer lost for good, while a
  // positive one is the number of Restore() calls that fail first.
  void lose(int restoreCalls) {
    lost_ = true;
    restoreCalls_ = restoreCalls;
    playing_ = false;
  }

 private:
  void advanceOne();
  Device* dev_;
  DWORD flags_;
  WAVEFORMATEX format_;
  std::vector<uint8_t> data_;
  // Byte offset of the frame to be played next.
  DWORD cursor_ = 0;
  // What is left over from the rate conversion. It carries over between mix() calls, so the block
  // size does not affect the pitch.
  uint64_t acc_ = 0;
  bool playing_ = false;
  bool looping_ = false;
  bool lost_ = false;
  int restoreCalls_ = 0;
  LONG volume_ = 0;
  LONG pan_ = 0;
  DWORD frequency_;
  std::vector<DSBPOSITIONNOTIFY> notes_;
  LockedSpans locked_;
};

// Deletes itself in Release() along with the buffers still in its list, so a buffer must not be
// used or released after its device.
class Device final : public SoundDevice {
 public:
  explicit Device(std::unique_ptr<Output> out) : out_(std::move(out)) {
    primary_ = WAVEFORMATEX{WAVE_FORMAT_PCM, 2, 22050, 22050 * 2, 2, 8, 0};
    origin_ = vorn::clock::nowMs();
    // Comes last in the constructor, as run() uses members declared after thread_ too.
    thread_ = std::thread([this] { run(); });
  }
  HRESULT SetCooperativeLevel(void* window, DWORD) override { return window ? S_OK : E_INVALIDARG; }
  HRESULT SetPrimaryFormat(const WAVEFORMATEX& f) override {
    if (!validPcm(f)) return DSERR_BADFORMAT;
    std::lock_guard<std::mutex> g(mutex);
    // Renders the frames still due in the old format before the format and the time origin change.
    catchUpLocked();
    // A refusal by the output leaves primary_ and the frame count as they were.
    if (!out_->setFormat(f)) return DSERR_BADFORMAT;
    primary_ = f;
    // Worked out afresh because validPcm() does not check the caller's figure.
    primary_.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
    primary_.cbSize = 0;
    // Frames are counted from origin_ at the primary rate, so a new rate needs a new origin and a
    // count of zero.
    origin_ = vorn::clock::nowMs();
    done_ = 0;
    return S_OK;
  }
  HRESULT GetPrimaryFormat(WAVEFORMATEX* f) override {
    if (!f) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mutex);
    *f = primary_;
    return S_OK;
  }
  HRESULT CreateSoundBuffer(const DSBUFFERDESC& d, SoundBuffer** out) override {
    if (!out || !d.lpwfxFormat) return E_INVALIDARG;
    if (!validPcm(*d.lpwfxFormat)) return DSERR_BADFORMAT;
    // At least one whole frame and at most 64 MiB.
    if (d.dwBufferBytes < d.lpwfxFormat->nBlockAlign || d.dwBufferBytes > (64u << 20)) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mutex);
    auto* b = new Buffer(this, d);
    buffers_.push_back(b);
    *out = b;
    return S_OK;
  }
  // stop_ is set under the mutex, so the thread cannot miss it between its test and its wait. The
  // mutex must be free again before join(), as run() needs it to finish.
  void Release() override {
    {
      std::lock_guard<std::mutex> g(mutex);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    delete this;
  }
  void remove(Buffer* b) {
    std::lock_guard<std::mutex> g(mutex);
    buffers_.erase(std::remove(buffers_.begin(), buffers_.end(), b), buffers_.end());
  }
  // Mixes up to the clock's present.
  void catchUpLocked() {
    const uint64_t now = vorn::clock::nowMs();
    // An earlier clock reading would wrap the unsigned subtraction into a huge target.
    if (now < origin_) return;
    // Counting from the origin avoids drift from rounding: at 22050 Hz, 10 ms gives 220 frames and
    // 20 ms gives 441, not 440.
    const uint64_t target = (now - origin_) * primary_.nSamplesPerSec / 1000;
    while (done_ < target) {
      // Limits the size of the scratch buffers; 10000 frames due are mixed as 4096, 4096 and 1808.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(target - done_, 4096));
      const bool any = std::any_of(buffers_.begin(), buffers_.end(), [](Buffer* b) { return b->playing(); });
      // With nothing playing, outputs that are not real time get no data at all, so idle time does
      // not appear in a wave file. The frames still count as done.
      if (any || out_->realTime()) {
        mix_.assign(n * primary_.nChannels, 0);
        for (Buffer* b : buffers_)
          if (b->playing()) b->mix(mix_.data(), n, primary_);
        bytes_.resize(n * primary_.nBlockAlign);
        const int step = primary_.wBitsPerSample / 8;
        // The sums are kept in 32 bits so that several loud buffers can exceed the 16-bit range;
        // writeSample() clamps the total only here.
        for (size_t i = 0; i < mix_.size(); ++i) writeSample(&bytes_[i * step], primary_.wBitsPerSample, mix_[i]);
        out_->write(bytes_.data(), bytes_.size(), primary_);
      }
      done_ += n;
    }
  }

  std::mutex mutex;

 private:
  ~Device() override {
    for (Buffer* b : buffers_) delete b;
  }
  // clockPause() gives up the mutex while it waits, which is when the other calls get in.
  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (clockPause(cv_, lock, stop_, out_->realTime() ? 10 : 1)) catchUpLocked();
  }
  friend class Buffer;
  std::unique_ptr<Output> out_;
  WAVEFORMATEX primary_;
  uint64_t origin_;
  uint64_t done_ = 0;
  std::vector<Buffer*> buffers_;
  std::vector<int32_t> mix_;
  std::vector<uint8_t> bytes_;
  std::thread thread_;
  std::condition_variable cv_;
  bool stop_ = false;
};

std::mutex& Buffer::deviceMutex() { return dev_->mutex; }

// Hundredths of a decibel to an amplitude factor: -2000 is -20 dB and gives 0.1, 0 gives 1. The
// minimum counts as full silence.
double dbGain(LONG hundredths) { return hundredths <= DSBVOLUME_MIN ? 0.0 : std::pow(10.0, hundredths / 2000.0); }

// Moves on by one source frame and signals the notes inside it: with 4-byte frames, leaving offset
// 8 fires notes at 8 to 11. The callback runs under the device mutex, so it must not call buffer
// or device methods that lock it.
void Buffer::advanceOne() {
  const DWORD step = format_.nBlockAlign;
  const DWORD from = cursor_;
  cursor_ += step;
  for (const auto& n : notes_)
    if (n.dwOffset >= from && n.dwOffset < cursor_ && n.signal) n.signal(n.context);
  // At the end the cursor goes back to the start in either case, so a finished buffer played again
  // begins there.
  if (cursor_ >= data_.size()) {
    cursor_ = 0;
    if (!looping_) playing_ = false;
  }
}

void Buffer::mix(int32_t* mix, size_t n, const WAVEFORMATEX& primary) {
  const double g = dbGain(volume_);
  // Pan only weakens the opposite side: 1000 leaves the right alone and scales the left by about
  // 0.316.
  const double gl = g * (pan_ > 0 ? dbGain(-pan_) : 1.0);
  const double gr = g * (pan_ < 0 ? dbGain(pan_) : 1.0);
  const int bits = format_.wBitsPerSample;
  const int bps = bits / 8;
  for (size_t i = 0; i < n && playing_; ++i) {
    const uint8_t* f = &data_[cursor_];
    const bool held = locked_.has(cursor_);  // being written: silence
    int32_t l = held ? 0 : readSample(f, bits);
    int32_t r = held ? 0 : format_.nChannels == 2 ? readSample(f + bps, bits) : l;
    if (gl != 1.0) l = static_cast<int32_t>(std::lround(l * gl));
    if (gr != 1.0) r = static_cast<int32_t>(std::lround(r * gr));
    if (primary.nChannels == 2) {
      mix[2 * i] += l;
      mix[2 * i + 1] += r;
    } else {
      mix[i] += format_.nChannels == 2 ? (l + r) / 2 : l;
    }
    // Converts the rate by repeating or skipping frames, without interpolation. At a primary rate
    // of 22050, an 11025 Hz buffer advances on every second output frame and a 44100 Hz buffer
    // advances two frames each time.
    acc_ += frequency_;
    while (acc_ >= primary.nSamplesPerSec && playing_) {
      acc_ -= primary.nSamplesPerSec;
      advanceOne();
    }
  }
}

HRESULT Buffer::GetCurrentPosition(DWORD* play, DWORD* write) {
  std::lock_guard<std::mutex> g(dev_->mutex);
  dev_->catchUpLocked();
  if (play) *play = cursor_;
  if (write) {
    // The write position runs about 10 ms ahead while playing: 16-bit stereo at 22050 Hz gives 220
    // frames, or 880 bytes, wrapped at the buffer's end.
    const DWORD ahead = format_.nSamplesPerSec / 100 * format_.nBlockAlign;
    *write = static_cast<DWORD>((cursor_ + (playing_ ? ahead : 0)) % data_.size());
  }
  return S_OK;
}

HRESULT Buffer::SetCurrentPosition(DWORD position) {
  std::lock_guard<std::mutex> g(dev_->mutex);
  dev_->catchUpLocked();
  if (position >= data_.size()) return E_INVALIDARG;
  // Rounds down to a frame start: with 4-byte frames, 10 becomes 8.
  cursor_ = position - position % format_.nBlockAlign;
  return S_OK;
}

HRESULT Buffer::Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2, DWORD flags) {
  std::lock_guard<std::mutex> g(dev_->mutex);
  dev_->catchUpLocked();
  if (lost_) return DSERR_BUFFERLOST;
  const DWORD size = static_cast<DWORD>(data_.size());
  if (flags & DSBLOCK_ENTIREBUFFER) {
    offset = 0;
    bytes = size;
  }
  if (!p1 || !n1 || offset >= size || bytes == 0 || bytes > size) return E_INVALIDARG;
  // A range past the end is split: 300 bytes at offset 900 of 1000 become 100 at 900 and 200 at
  // the start.
  const DWORD first = std::min(bytes, size - offset);
  *p1 = &data_[offset];
  *n1 = first;
  if (p2) *p2 = first < bytes ? data_.data() : nullptr;
  if (n2) *n2 = bytes - first;
  if (first < bytes && (!p2 || !n2)) return E_INVALIDARG;
  // mix() takes these spans as silence until Unlock(), though the cursor keeps moving through
  // them.
  locked_.set(offset, first, bytes - first);
  return S_OK;
}

HRESULT Buffer::Unlock(void*, DWORD, void*, DWORD) {
  std::lock_guard<std::mutex> g(dev_->mutex);
  // Catching up before the spans are cleared keeps frames that fell due during the lock silent.
  dev_->catchUpLocked();
  locked_.clear();
  return S_OK;
}

// Carries on from the current cursor; it does not rewind.
HRESULT Buffer::Play(DWORD, DWORD, DWORD flags) {
  std::lock_guard<std::mutex> g(dev_->mutex);
  dev_->catchUpLocked();
  if (lost_) return DSERR_BUFFERLOST;
  looping_ = (flags & DSBPLAY_LOOPING) != 0;
  playing_ = true;
  return S_OK;
}

HRESULT Buffer::Stop() {
  std::lock_guard<std::mutex> g(dev_->mutex);
  dev_->catchUpLocked();
  playing_ = false;
  return S_OK;
}

HRESULT Buffer::GetStatus(DWORD* status) {
  if (!status) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(dev_->mutex);
  dev_->catchUpLocked();
  *status = (playing_ ? DSBSTATUS_PLAYING : 0) | (playing_ && looping_ ? DSBSTATUS_LOOPING : 0) |
            (lost_ ? DSBSTATUS_BUFFERLOST : 0);
  return S_OK;
}

// With restoreCalls_ at 2, two calls fail and the third succeeds. The buffer stays stopped
// afterwards until Play() is called.
HRESULT Buffer::Restore() {
  std::lock_guard<std::mutex> g(dev_->mutex);
  if (!lost_) return S_OK;
  if (restoreCalls_ < 0) return DSERR_BUFFERLOST;
  if (restoreCalls_ > 0) {
    --restoreCalls_;
    return DSERR_BUFFERLOST;
  }
  lost_ = false;
  return S_OK;
}

HRESULT Buffer::SetVolume(LONG v) {
  if (!(flags_ & DSBCAPS_CTRLVOLUME)) return DSERR_INVALIDCALL;
  if (v < DSBVOLUME_MIN || v > DSBVOLUME_MAX) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(dev_->mutex);
  dev_->catchUpLocked();
  volume_ = v;
  return S_OK;
}
HRESULT Buffer::GetVolume(LONG* v) {
  if (!v || !(flags_ & DSBCAPS_CTRLVOLUME)) return DSERR_INVALIDCALL;
  std::lock_guard<std::mutex> g(dev_->mutex);
  *v = volume_;
  return S_OK;
}
HRESULT Buffer::SetPan(LONG p) {
  if (!(flags_ & DSBCAPS_CTRLPAN)) return DSERR_INVALIDCALL;
  if (p < DSBPAN_LEFT || p > DSBPAN_RIGHT) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(dev_->mutex);
  dev_->catchUpLocked();
  pan_ = p;
  return S_OK;
}
HRESULT Buffer::GetPan(LONG* p) {
  if (!p || !(flags_ & DSBCAPS_CTRLPAN)) return DSERR_INVALIDCALL;
  std::lock_guard<std::mutex> g(dev_->mutex);
  *p = pan_;
  return S_OK;
}
HRESULT Buffer::SetFrequency(DWORD hz) {
  if (!(flags_ & DSBCAPS_CTRLFREQUENCY)) return DSERR_INVALIDCALL;
  if (hz != 0 && (hz < DSBFREQUENCY_MIN || hz > DSBFREQUENCY_MAX)) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(dev_->mutex);
  dev_->catchUpLocked();
  // Zero means the rate of the buffer's own format.
  frequency_ = hz == 0 ? format_.nSamplesPerSec : hz;
  return S_OK;
}
HRESULT Buffer::GetFrequency(DWORD* hz) {
  if (!hz || !(flags_ & DSBCAPS_CTRLFREQUENCY)) return DSERR_INVALIDCALL;
  std::lock_guard<std::mutex> g(dev_->mutex);
  *hz = frequency_;
  return S_OK;
}
HRESULT Buffer::GetFormat(WAVEFORMATEX* f, DWORD size, DWORD* written) {
  // Without a destination the call only reports the size needed.
  if (!f) {
    if (!written) return E_INVALIDARG;
    *written = sizeof(WAVEFORMATEX);
    return S_OK;
  }
  if (size < sizeof(WAVEFORMATEX)) return E_INVALIDARG;
  *f = format_;
  if (written) *written = sizeof(WAVEFORMATEX);
  return S_OK;
}
HRESULT Buffer::SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* notes) {
  if (!(flags_ & DSBCAPS_CTRLPOSITIONNOTIFY) || (count && !notes)) return DSERR_INVALIDCALL;
  std::lock_guard<std::mutex> g(dev_->mutex);
  // Notes can be replaced only while stopped; a count of 0 removes them.
  if (playing_) return DSERR_INVALIDCALL;
  notes_.assign(notes, notes + count);
  return S_OK;
}
void Buffer::Release() {
  // Leaves the list under the mutex first, so the mixing thread can no longer reach the object
  // being deleted.
  dev_->remove(this);
  delete this;
}

}  // namespace

// The buffer must be one made by CreateSoundBuffer(), as the cast is not checked.
void loseBuffer(win::SoundBuffer* buffer, int restoreCalls) {
  auto* b = static_cast<Buffer*>(buffer);
  std::lock_guard<std::mutex> g(b->deviceMutex());
  b->lose(restoreCalls);
}

}  // namespace vorn::sound

namespace win {

HRESULT DirectSoundCreate(const void* guid, SoundDevice** device, void* outer) {
  using namespace vorn::sound;
  // Only the default device without an outer object is supported.
  if (!device || guid || outer) return E_INVALIDARG;
  *device = nullptr;
  // Read once here, so a later setDevice() affects only devices created after it.
  const std::string spec = deviceSpec();
  std::unique_ptr<Output> out;
  if (spec == "null") {
    out = std::make_unique<Output>();
  } else if (spec.rfind("wav:", 0) == 0) {
    auto w = std::make_unique<WaveOutput>();
    if (!w->open(spec.substr(4))) return DSERR_NODRIVER;
    out = std::move(w);
  } else if (spec == "alsa") {
    auto a = std::make_unique<AlsaOutput>();
    if (!a->open()) return DSERR_NODRIVER;
    out = std::move(a);
  } else {
    return DSERR_NODRIVER;
  }
  *device = new Device(std::move(out));
  return S_OK;
}

}  // namespace win
