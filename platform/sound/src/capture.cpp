// The capture device: capture buffers filled on the platform clock from a null, wave-file or
// ALSA source.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "sound_internal.h"
#include "win/clock.h"

namespace vorn::sound {
namespace {

using namespace win;

// Where captured frames come from; each call fills n frames of the requested format.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool open(const WAVEFORMATEX&) { return true; }
  // The base class is the null source. 8-bit samples are unsigned, so their silence is 0x80;
  // 16-bit silence is 0.
  virtual void read(uint8_t* out, size_t frames, const WAVEFORMATEX& f) {
    std::fill(out, out + frames * f.nBlockAlign, f.wBitsPerSample == 8 ? 0x80 : 0);
  }
  virtual bool realTime() const { return false; }
  // Frames a real-time source has ready (clock-driven sources are not asked).
  virtual size_t ready() { return 0; }
};

class WaveSource : public Source {
 public:
  bool load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    bytes_ = s.str();
    return parseWave(bytes_, &fmt_, &at_, &size_) && validPcm(fmt_);
  }
  void read(uint8_t* out, size_t frames, const WAVEFORMATEX& f) override {
    const int ib = fmt_.wBitsPerSample, ob = f.wBitsPerSample;
    for (size_t i = 0; i < frames; ++i) {
      int32_t l = 0, r = 0;
      // Source frame for this output frame (nearest, by rate).
      const uint64_t src = (pos_ * fmt_.nSamplesPerSec) / f.nSamplesPerSec;
      // With a 22050 Hz file and a 44100 Hz buffer, output frames 0, 1, 2, 3 read source frames 0,
      // 0, 1, 1.
      const uint64_t off = src * fmt_.nBlockAlign;
      // Only a whole source frame is read; past the end of the file l and r stay 0, which gives
      // silence.
      if (off + fmt_.nBlockAlign <= size_) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes_.data() + at_ + off);
        l = readSample(p, ib);
        r = fmt_.nChannels == 2 ? readSample(p + ib / 8, ib) : l;
      }
      uint8_t* o = out + i * f.nBlockAlign;
      if (f.nChannels == 2) {
        writeSample(o, ob, l);
        writeSample(o + ob / 8, ob, r);
      } else {
        writeSample(o, ob, fmt_.nChannels == 2 ? (l + r) / 2 : l);
      }
      // Counts output frames and is never reset, so a buffer started again goes on where the file
      // was left.
      ++pos_;
    }
  }

 private:
  std::string bytes_;
  WAVEFORMATEX fmt_{};
  size_t at_ = 0, size_ = 0;
  uint64_t pos_ = 0;
};

class AlsaSource : public Source {
 public:
  ~AlsaSource() override {
    if (pcm_) snd_pcm_close(pcm_);
  }
  bool open(const WAVEFORMATEX& f) override {
    // Non-blocking, because reads happen with the device's mutex held.
    if (snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) != 0) return false;
    return snd_pcm_set_params(pcm_, f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE,
                              SND_PCM_ACCESS_RW_INTERLEAVED, f.nChannels, f.nSamplesPerSec, 1, 200000) == 0;
  }
  size_t ready() override {
    snd_pcm_sframes_t n = snd_pcm_avail_update(pcm_);
    // A negative count is an error such as an overrun. Recovery only prepares the stream, so
    // capture has to be started again; frames come on a later round.
    if (n < 0) {
      snd_pcm_recover(pcm_, static_cast<int>(n), 1);
      snd_pcm_start(pcm_);
      return 0;
    }
    return static_cast<size_t>(n);
  }
  void read(uint8_t* out, size_t frames, const WAVEFORMATEX&) override { snd_pcm_readi(pcm_, out, frames); }
  bool realTime() const override { return true; }
  void start() { snd_pcm_start(pcm_); }

 private:
  snd_pcm_t* pcm_ = nullptr;
};

class CapDevice;

// A ring of captured bytes. Its state is guarded by the device's mutex, since the device's thread
// fills every buffer under that one lock.
class CapBuffer final : public CaptureBuffer {
 public:
  CapBuffer(CapDevice* dev, const DSCBUFFERDESC& d, std::unique_ptr<Source> src)
      : dev_(dev), format_(*d.lpwfxFormat), src_(std::move(src)) {
    data_.assign(d.dwBufferBytes, format_.wBitsPerSample == 8 ? 0x80 : 0);
  }
  HRESULT Start(DWORD flags) override;
  HRESULT Stop() override;
  HRESULT GetCurrentPosition(DWORD* capture, DWORD* read) override;
  HRESULT Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2, DWORD flags) override;
  HRESULT Unlock(void*, DWORD, void*, DWORD) override;
  HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* notes) override;
  void Release() override;
  void catchUpLocked();

 private:
  CapDevice* dev_;
  WAVEFORMATEX format_;
  std::unique_ptr<Source> src_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> frames_;
  DWORD cursor_ = 0;
  bool running_ = false;
  bool looping_ = false;
  // Clock time of Start in milliseconds; done_ counts the frames due since then, for clock-driven
  // sources only.
  uint64_t origin_ = 0;
  uint64_t done_ = 0;
  std::vector<DSBPOSITIONNOTIFY> notes_;
  LockedSpans locked_;
};

class CapDevice final : public CaptureDevice {
 public:
  // The thread starts in the constructor body, after all members are initialized, including cv_
  // and stop_, which are declared after thread_.
  explicit CapDevice(std::string spec) : spec_(std::move(spec)) { thread_ = std::thread([this] { run(); }); }
  HRESULT CreateCaptureBuffer(const DSCBUFFERDESC& d, CaptureBuffer** out) override {
    if (!out || !d.lpwfxFormat) return E_INVALIDARG;
    if (!validPcm(*d.lpwfxFormat)) return DSERR_BADFORMAT;
    if (d.dwBufferBytes < d.lpwfxFormat->nBlockAlign || d.dwBufferBytes > (64u << 20)) return E_INVALIDARG;
    std::unique_ptr<Source> src;
    if (spec_ == "null") {
      src = std::make_unique<Source>();
    } else if (spec_.rfind("wav:", 0) == 0) {
      auto w = std::make_unique<WaveSource>();
      if (!w->load(spec_.substr(4))) return DSERR_NODRIVER;
      src = std::move(w);
    } else {
      auto a = std::make_unique<AlsaSource>();
      if (!a->open(*d.lpwfxFormat)) return DSERR_NODRIVER;
      src = std::move(a);
    }
    std::lock_guard<std::mutex> g(mutex);
    auto* b = new CapBuffer(this, d, std::move(src));
    buffers_.push_back(b);
    *out = b;
    return S_OK;
  }
  // The mutex is free again before join, as the thread needs it to finish. Buffers still in the
  // list are deleted after that, so a buffer must not be used once its device is released.
  void Release() override {
    {
      std::lock_guard<std::mutex> g(mutex);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Plain delete instead of Release, which would change buffers_ through remove during the loop.
    for (CapBuffer* b : buffers_) delete b;
    delete this;
  }
  void remove(CapBuffer* b) {
    std::lock_guard<std::mutex> g(mutex);
    buffers_.erase(std::remove(buffers_.begin(), buffers_.end(), b), buffers_.end());
  }
  std::mutex mutex;

 private:
  ~CapDevice() override = default;
  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (clockPause(cv_, lock, stop_, 1))
      for (CapBuffer* b : buffers_) b->catchUpLocked();
  }
  std::string spec_;
  std::vector<CapBuffer*> buffers_;
  std::thread thread_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// The caller holds the device's mutex. Works out how many frames are due, then copies them one by
// one so that locks, notifications and the end of the buffer are handled at the exact frame.
void CapBuffer::catchUpLocked() {
  if (!running_) return;
  size_t n;
  if (src_->realTime()) {
    n = std::min<size_t>(src_->ready(), data_.size() / format_.nBlockAlign);
  } else {
    const uint64_t now = vorn::clock::nowMs();
    // The total since Start is computed each time and done_ subtracted, so rounding does not add
    // up: at 44100 Hz, 1 ms gives 44 frames and 10 ms gives 441, not 440.
    const uint64_t target = now > origin_ ? (now - origin_) * format_.nSamplesPerSec / 1000 : 0;
    n = static_cast<size_t>(target - done_);
    done_ = target;
  }
  while (n > 0 && running_) {
    const size_t frames = std::min<size_t>(n, 4096);
    frames_.resize(frames * format_.nBlockAlign);
    src_->read(frames_.data(), frames, format_);
    for (size_t i = 0; i < frames && running_; ++i) {
      const DWORD from = cursor_;
      // A locked frame is dropped but the cursor still moves, so capture keeps pace with time.
      if (!locked_.has(cursor_)) std::copy_n(&frames_[i * format_.nBlockAlign], format_.nBlockAlign, &data_[cursor_]);
      cursor_ += format_.nBlockAlign;
      // The range is half open, so an offset fires once per pass: moving from 96 to 100 signals
      // offsets 96 to 99. The signal runs with the mutex held, which is not recursive, so it must
      // not call back into the buffer.
      for (const auto& note : notes_)
        if (note.dwOffset >= from && note.dwOffset < cursor_ && note.signal) note.signal(note.context);
      // A one-shot buffer stops here with the cursor back at 0, and the loop conditions discard
      // the frames left.
      if (cursor_ >= data_.size()) {
        cursor_ = 0;
        if (!looping_) running_ = false;
      }
    }
    n -= frames;
  }
}

HRESULT CapBuffer::Start(DWORD flags) {
  std::lock_guard<std::mutex> g(dev_->mutex);
  // Starting a running buffer changes only the looping flag. A stopped one gets a new clock origin
  // but keeps its cursor.
  if (!running_) {
    origin_ = vorn::clock::nowMs();
    done_ = 0;
    if (auto* a = dynamic_cast<AlsaSource*>(src_.get())) a->start();
  }
  looping_ = (flags & DSCBSTART_LOOPING) != 0;
  running_ = true;
  return S_OK;
}

HRESULT CapBuffer::Stop() {
  std::lock_guard<std::mutex> g(dev_->mutex);
  // Takes in the frames due up to this moment, because nothing is caught up once running_ is
  // false.
  catchUpLocked();
  running_ = false;
  return S_OK;
}

HRESULT CapBuffer::GetCurrentPosition(DWORD* capture, DWORD* read) {
  std::lock_guard<std::mutex> g(dev_->mutex);
  catchUpLocked();
  if (capture) *capture = cursor_;
  if (read) *read = cursor_;
  return S_OK;
}

HRESULT CapBuffer::Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2, DWORD) {
  std::lock_guard<std::mutex> g(dev_->mutex);
  const DWORD size = static_cast<DWORD>(data_.size());
  if (!p1 || !n1 || offset >= size || bytes == 0 || bytes > size) return E_INVALIDARG;
  // For a 1000-byte buffer, offset 900 and 200 bytes give 100 bytes at the end and 100 at the
  // start.
  const DWORD first = std::min(bytes, size - offset);
  if (first < bytes && (!p2 || !n2)) return E_INVALIDARG;
  *p1 = &data_[offset];
  *n1 = first;
  if (p2) *p2 = first < bytes ? data_.data() : nullptr;
  if (n2) *n2 = bytes - first;
  locked_.set(offset, first, bytes - first);
  return S_OK;
}

HRESULT CapBuffer::Unlock(void*, DWORD, void*, DWORD) {
  std::lock_guard<std::mutex> g(dev_->mutex);
  // Catching up first lets frames due during the lock still skip the locked spans; the reverse
  // order would write them there.
  catchUpLocked();
  locked_.clear();
  return S_OK;
}

HRESULT CapBuffer::SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* notes) {
  if (count && !notes) return DSERR_INVALIDCALL;
  std::lock_guard<std::mutex> g(dev_->mutex);
  if (running_) return DSERR_INVALIDCALL;
  // A count of 0 clears the list, and notes may then be null.
  notes_.assign(notes, notes + count);
  return S_OK;
}

void CapBuffer::Release() {
  // Taking the buffer off the list waits for the mutex, so the device's thread is no longer in it
  // when it is deleted.
  dev_->remove(this);
  delete this;
}

}  // namespace
}  // namespace vorn::sound

namespace win {

HRESULT DirectSoundCaptureCreate(const void* guid, CaptureDevice** device, void* outer) {
  if (!device || guid || outer) return E_INVALIDARG;
  *device = nullptr;
  const std::string spec = vorn::sound::captureSpec();
  if (spec == "alsa") {
    // A capture device exists when ALSA opens one.
    snd_pcm_t* pcm = nullptr;
    // Opened only as a probe, so a missing card is reported here; each AlsaSource opens its own
    // handle later.
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) != 0) return DSERR_NODRIVER;
    snd_pcm_close(pcm);
  } else if (spec != "null" && spec.rfind("wav:", 0) != 0) {
    return DSERR_NODRIVER;
  }
  *device = new vorn::sound::CapDevice(spec);
  return S_OK;
}

}  // namespace win
