// The mixer calls over a test mixer or ALSA's mixer of the first card (its capture volume as the
// microphone line of the wave-in destination); changes reach the open mixers' windows as 977.
#include "win/mixer.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::sound {

namespace {

using namespace win;

// Answers the mixer API with a fixed layout: one recording destination, one microphone source
// under it and one volume control on that source. Calls that query or set a line or control take
// gLock, turn the object into a Backend through resolve() and read or write the volume there. The
// Backend wraps either a caller's TestMixer or an ALSA capture element; backend() makes it when
// needed and useTestMixer() drops it. Changes travel the other way: the ALSA watcher thread or
// testMixerChanged() calls notifyAll(), which posts to the windows kept in gOpen. Mixer calls take
// gLock first and the ALSA backend's own mutex second.
constexpr DWORD kDestinationLine = 0xFFFF0000, kMicrophoneLine = 0x00000000, kVolumeControl = 1;

// One device's microphone volume.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool microphone() = 0;
  virtual DWORD channels() = 0;
  virtual void range(DWORD& lo, DWORD& hi) = 0;
  virtual bool get(DWORD& value) = 0;
  virtual bool set(DWORD value) = 0;
};

// Works straight on the caller's TestMixer through a raw pointer, so that object must live as long
// as it is installed. It has no lock of its own; the mixer calls reach it with gLock held.
class TestBackend : public Backend {
 public:
  explicit TestBackend(TestMixer* m) : m_(m) {}
  bool microphone() override { return m_->microphone; }
  DWORD channels() override { return m_->channels; }
  void range(DWORD& lo, DWORD& hi) override { lo = m_->minimum, hi = m_->maximum; }
  bool get(DWORD& v) override {
    if (!m_->microphone) return false;
    v = m_->value;
    return true;
  }
  bool set(DWORD v) override {
    if (!m_->microphone) return false;
    // With a range of 0 to 100, a request for 150 stores 100. The write is counted even when the
    // stored value does not change.
    m_->value = std::clamp(v, m_->minimum, m_->maximum);
    ++m_->writes;
    return true;
  }

 private:
  TestMixer* m_;
};

void notifyAll(DWORD control);

// ALSA: the first capture-volume element of card 0 ("Capture" or "Mic" first); a thread watches
// the mixer and reports changes.
class AlsaBackend : public Backend {
 public:
  static std::unique_ptr<AlsaBackend> Open() {
    snd_mixer_t* h = nullptr;
    if (snd_mixer_open(&h, 0) < 0) return nullptr;
    // Attach, register and load must succeed in this order before elements can be listed; a
    // failure in any of them closes the handle here, as no AlsaBackend owns it yet.
    if (snd_mixer_attach(h, "hw:0") < 0 || snd_mixer_selem_register(h, nullptr, nullptr) < 0 || snd_mixer_load(h) < 0) {
      snd_mixer_close(h);
      return nullptr;
    }
    // The constructor is private, which std::make_unique could not reach. From here on the object
    // owns the handle.
    return std::unique_ptr<AlsaBackend>(new AlsaBackend(h));
  }
  // The watcher uses h_ and m_, so it has to be joined before the mixer is closed. It sees stop_
  // at its next loop test, which the poll timeout brings round.
  ~AlsaBackend() override {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    snd_mixer_close(h_);
  }
  bool microphone() override { return elem_ != nullptr; }
  // Reports 2 only for an element that is not capture-mono; without an element the answer is 1.
  DWORD channels() override {
    std::lock_guard<std::mutex> g(m_);
    return elem_ && !snd_mixer_selem_is_capture_mono(elem_) ? 2 : 1;
  }
  void range(DWORD& lo, DWORD& hi) override {
    std::lock_guard<std::mutex> g(m_);
    long a = 0, b = 0;
    if (elem_) snd_mixer_selem_get_capture_volume_range(elem_, &a, &b);
    // ALSA works in signed longs and the caller gets a DWORD, so a negative bound becomes 0
    // instead of wrapping to a huge number.
    lo = DWORD(std::max(a, 0L));
    hi = DWORD(std::max(b, 0L));
  }
  bool get(DWORD& v) override {
    std::lock_guard<std::mutex> g(m_);
    long x = 0;
    // The front left channel stands for the whole element, matching set(), which gives all
    // channels the same value.
    if (!elem_ || snd_mixer_selem_get_capture_volume(elem_, SND_MIXER_SCHN_FRONT_LEFT, &x) < 0) return false;
    v = DWORD(std::max(x, 0L));
    return true;
  }
  bool set(DWORD v) override {
    std::lock_guard<std::mutex> g(m_);
    return elem_ && snd_mixer_selem_set_capture_volume_all(elem_, long(v)) >= 0;
  }

 private:
  // Picks the element once, for the life of the object. With active capture elements "Line" and
  // then "Mic", any holds "Line" but the search goes on and elem_ becomes "Mic"; with "Line"
  // alone, elem_ falls back to it.
  explicit AlsaBackend(snd_mixer_t* h) : h_(h) {
    snd_mixer_elem_t* any = nullptr;
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(h); e; e = snd_mixer_elem_next(e)) {
      if (!snd_mixer_selem_is_active(e) || !snd_mixer_selem_has_capture_volume(e)) continue;
      const char* name = snd_mixer_selem_get_name(e);
      if (!any) any = e;
      if (name && (std::strcmp(name, "Capture") == 0 || std::strcmp(name, "Mic") == 0)) {
        elem_ = e;
        break;
      }
    }
    if (!elem_) elem_ = any;
    // Started last, when the members watch() reads are already set. Without an element there is
    // nothing to report, so no thread runs.
    if (elem_) watcher_ = std::thread([this] { watch(); });
  }
  // Each round fetches the poll descriptors under m_, waits without it so that get() and set() are
  // not held up, then handles the events under it again.
  void watch() {
    while (!stop_) {
      std::vector<pollfd> fds;
      {
        std::lock_guard<std::mutex> g(m_);
        int n = snd_mixer_poll_descriptors_count(h_);
        // Without descriptors there is nothing to wait on; the thread ends and later changes are
        // not reported.
        if (n <= 0) return;
        fds.resize(size_t(n));
        snd_mixer_poll_descriptors(h_, fds.data(), unsigned(n));
      }
      // A timeout or an error just goes round again, so stop_ is looked at about every 100 ms on a
      // quiet mixer.
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      {
        std::lock_guard<std::mutex> g(m_);
        snd_mixer_handle_events(h_);
      }
      // Called after m_ is released, because notifyAll() takes gLock while mixer calls take m_
      // with gLock already held; holding m_ here would reverse that order and could deadlock. The
      // event's element is not checked, so a change elsewhere on the card also posts this message.
      notifyAll(kVolumeControl);
    }
  }
  snd_mixer_t* h_;
  snd_mixer_elem_t* elem_ = nullptr;
  std::mutex m_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// An open handle's callback window, or null when it was opened without CALLBACK_WINDOW.
struct Open {
  HWND window;
};

std::mutex gLock;
TestMixer* gTest = nullptr;
std::unique_ptr<Backend> gBackend;  // the current device's, made on first use
std::map<uintptr_t, Open> gOpen;
// Handles count up from here, so they stay distinct from device number 0, which mixerGetDevCaps()
// accepts in the same argument.
uintptr_t gNextHandle = 0x4D00;

// Needs gLock held. A failed ALSA open leaves gBackend null, so the next call tries again.
Backend* backend() {
  if (!gBackend) {
    if (gTest) gBackend = std::make_unique<TestBackend>(gTest);
    else gBackend = AlsaBackend::Open();
  }
  return gBackend.get();
}

void notifyAll(DWORD control) {
  // The targets are copied under gLock and posted to after it is released. A handle closed in
  // between can therefore still get one last message.
  std::vector<std::pair<uintptr_t, HWND>> to;
  {
    std::lock_guard<std::mutex> g(gLock);
    for (auto& [h, o] : gOpen)
      if (o.window) to.emplace_back(h, o.window);
  }
  for (auto& [h, w] : to) PostMessage(w, MM_MIXM_CONTROL_CHANGE, WPARAM(h), LPARAM(control));
}

// The device behind an object: an open handle, or device 0 by number.
Backend* resolve(HMIXEROBJ obj, DWORD flags, MMRESULT& err) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(obj);
  if (flags & MIXER_OBJECTF_HANDLE) {
    if (!gOpen.count(v)) {
      err = MMSYSERR_INVALHANDLE;
      return nullptr;
    }
  } else if (v != 0) {
    err = MMSYSERR_BADDEVICEID;
    return nullptr;
  }
  Backend* b = backend();
  if (!b) err = MMSYSERR_BADDEVICEID;
  return b;
}

void name(char* dst, size_t room, const char* text) { std::snprintf(dst, room, "%s", text); }

}  // namespace

// Resetting the backend makes the next backend() call choose again: a TestMixer if mixer is set,
// ALSA if it is null. Handles in gOpen stay open and then reach the new backend.
void useTestMixer(TestMixer* mixer) {
  std::lock_guard<std::mutex> g(gLock);
  gTest = mixer;
  gBackend.reset();
}

// Plays a change made outside the mixer API: the value is stored as given, without the clamp or
// the write count of TestBackend::set().
void testMixerChanged(win::DWORD value) {
  {
    std::lock_guard<std::mutex> g(gLock);
    if (gTest) gTest->value = value;
  }
  // Outside the block above because notifyAll() locks gLock itself and the mutex is not recursive.
  notifyAll(kVolumeControl);
}

}  // namespace vorn::sound

namespace win {

using namespace vorn::sound;

UINT mixerGetNumDevs() {
  std::lock_guard<std::mutex> g(gLock);
  return backend() ? 1 : 0;
}

MMRESULT mixerOpen(HMIXER* mixer, UINT device, uintptr_t callback, uintptr_t, DWORD flags) {
  if (!mixer) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> g(gLock);
  // The device number is tested first, so a wrong one does not open ALSA.
  if (device != 0 || !backend()) return MMSYSERR_BADDEVICEID;
  uintptr_t h = gNextHandle++;
  gOpen[h] = Open{(flags & CALLBACK_WINDOW) ? reinterpret_cast<HWND>(callback) : nullptr};
  *mixer = reinterpret_cast<HMIXER>(h);
  return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER mixer) {
  std::lock_guard<std::mutex> g(gLock);
  return gOpen.erase(reinterpret_cast<uintptr_t>(mixer)) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT mixerGetDevCaps(uintptr_t device, MIXERCAPS* caps, UINT size) {
  if (!caps || size < sizeof(MIXERCAPS)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> g(gLock);
  // The argument may be an open handle or device number 0; no flag tells them apart here.
  if (!gOpen.count(device) && device != 0) return MMSYSERR_BADDEVICEID;
  if (!backend()) return MMSYSERR_BADDEVICEID;
  *caps = MIXERCAPS{};
  name(caps->szPname, sizeof caps->szPname, gTest ? "Test mixer" : "ALSA mixer");
  caps->cDestinations = 1;
  return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfo(HMIXEROBJ obj, MIXERLINE* line, DWORD flags) {
  if (!line) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> g(gLock);
  MMRESULT err = MMSYSERR_NOERROR;
  Backend* b = resolve(obj, flags, err);
  if (!b) return err;
  // The low four bits choose the query. The handle flag is resolve()'s business.
  const DWORD how = flags & 0xF;
  const bool mic = b->microphone();
  // Shared by both destination queries. It reports no controls because the volume belongs to the
  // source line, and one connection only if there is a microphone to ask for next.
  auto destination = [&] {
    line->dwDestination = 0;
    line->dwLineID = kDestinationLine;
    line->dwComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    line->cChannels = 2;
    line->cConnections = mic ? 1 : 0;
    line->cControls = 0;
    name(line->szShortName, sizeof line->szShortName, "Recording");
    name(line->szName, sizeof line->szName, "Recording");
  };
  if (how == MIXER_GETLINEINFOF_DESTINATION) {
    if (line->dwDestination != 0) return MIXERR_INVALLINE;
    destination();
  } else if (how == MIXER_GETLINEINFOF_COMPONENTTYPE) {
    if (line->dwComponentType != MIXERLINE_COMPONENTTYPE_DST_WAVEIN) return MIXERR_INVALLINE;
    destination();
  } else if (how == MIXER_GETLINEINFOF_SOURCE) {
    // Destination 0 and source 0 are inputs here, and the only pair that exists.
    if (line->dwDestination != 0 || line->dwSource != 0 || !mic) return MIXERR_INVALLINE;
    line->dwLineID = kMicrophoneLine;
    line->dwComponentType = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    line->cChannels = b->channels();
    line->cConnections = 0;
    line->cControls = 1;
    name(line->szShortName, sizeof line->szShortName, "Mic");
    name(line->szName, sizeof line->szName, "Microphone");
  } else {
    return MMSYSERR_INVALFLAG;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineControls(HMIXEROBJ obj, MIXERLINECONTROLS* c, DWORD flags) {
  // One MIXERCONTROL is written, so the buffer must hold at least one.
  if (!c || !c->pamxctrl || c->cbmxctrl < sizeof(MIXERCONTROL)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> g(gLock);
  MMRESULT err = MMSYSERR_NOERROR;
  Backend* b = resolve(obj, flags, err);
  if (!b) return err;
  if ((flags & 0xF) != MIXER_GETLINECONTROLSF_ONEBYTYPE) return MMSYSERR_INVALFLAG;
  if (c->dwLineID != kMicrophoneLine || !b->microphone()) return MIXERR_INVALLINE;
  if (c->dwControlType != MIXERCONTROL_CONTROLTYPE_VOLUME) return MIXERR_INVALCONTROL;
  MIXERCONTROL& m = *c->pamxctrl;
  m = MIXERCONTROL{};
  m.cbStruct = sizeof m;
  m.dwControlID = kVolumeControl;
  m.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
  name(m.szShortName, sizeof m.szShortName, "Volume");
  name(m.szName, sizeof m.szName, "Microphone Volume");
  b->range(m.Bounds.dwMinimum, m.Bounds.dwMaximum);
  // A range of 0 to 31 gives 31 steps.
  m.Metrics.cSteps = m.Bounds.dwMaximum - m.Bounds.dwMinimum;
  return MMSYSERR_NOERROR;
}

MMRESULT mixerGetControlDetails(HMIXEROBJ obj, MIXERCONTROLDETAILS* d, DWORD flags) {
  if (!d || !d->paDetails || d->cbDetails < sizeof(MIXERCONTROLDETAILS_UNSIGNED) || d->cChannels == 0)
    return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> g(gLock);
  MMRESULT err = MMSYSERR_NOERROR;
  Backend* b = resolve(obj, flags, err);
  if (!b) return err;
  DWORD v = 0;
  if (d->dwControlID != kVolumeControl || !b->get(v)) return MIXERR_INVALCONTROL;
  auto* out = static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(d->paDetails);
  // There is one volume, so each requested channel gets the same value; paDetails must have room
  // for cChannels entries.
  for (DWORD i = 0; i < d->cChannels; ++i) out[i].dwValue = v;
  return MMSYSERR_NOERROR;
}

MMRESULT mixerSetControlDetails(HMIXEROBJ obj, MIXERCONTROLDETAILS* d, DWORD flags) {
  if (!d || !d->paDetails || d->cbDetails < sizeof(MIXERCONTROLDETAILS_UNSIGNED) || d->cChannels == 0)
    return MMSYSERR_INVALPARAM;
  // ALSA's own change event tells the open mixers; the writer already knows its value.
  MMRESULT err = MMSYSERR_NOERROR;
  std::lock_guard<std::mutex> g(gLock);
  Backend* b = resolve(obj, flags, err);
  if (!b) return err;
  // Only the first entry is used, whatever cChannels says. With a test mixer this call posts no
  // message.
  if (d->dwControlID != kVolumeControl ||
      !b->set(static_cast<const MIXERCONTROLDETAILS_UNSIGNED*>(d->paDetails)[0].dwValue))
    return MIXERR_INVALCONTROL;
  return MMSYSERR_NOERROR;
}

}  // namespace win
