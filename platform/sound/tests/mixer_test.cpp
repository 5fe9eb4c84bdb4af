// The mixer calls over the test mixer: the wave-in destination and its microphone line, the
// volume control's range and value, and the change notice to the callback window.
#include "win/mixer.h"

#include <gtest/gtest.h>

#include <vector>

using namespace win;

namespace {

// Drives the mixer calls against a TestMixer that the fixture installs, and catches change notices
// in a window whose procedure copies them into gSeen. The first test walks a chain in which each
// call needs an id from the one before: handle, wave-in destination, microphone source, volume
// control, value. The second takes the microphone line away and expects the walk to stop at the
// source. gSeen outlives a single test, so SetUp empties it.
std::vector<MSG> gSeen;
LRESULT recordProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == MM_MIXM_CONTROL_CHANGE) gSeen.push_back(MSG{h, m, w, l, 0, {0, 0}});
  return DefWindowProc(h, m, w, l);
}

struct Mixer : ::testing::Test {
  void SetUp() override {
    // The fixture owns the test mixer, so TearDown has to uninstall it before the member is
    // destroyed.
    vorn::sound::useTestMixer(&test);
    WNDCLASS wc{};
    wc.lpfnWndProc = recordProc;
    wc.lpszClassName = "MixerTestWindow";
    RegisterClass(&wc);
    window = CreateWindowEx(0, "MixerTestWindow", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    gSeen.clear();
  }
  void TearDown() override {
    // The window goes first, since a class cannot be unregistered while a window of it exists.
    DestroyWindow(window);
    UnregisterClass("MixerTestWindow", nullptr);
    vorn::sound::useTestMixer(nullptr);
  }
  vorn::sound::TestMixer test;
  HWND window = nullptr;
};

TEST_F(Mixer, MicrophoneVolumeReadWrittenAndChangesReported) {
  test.maximum = 1000;
  test.value = 250;
  ASSERT_EQ(mixerGetNumDevs(), 1u);
  HMIXER h = nullptr;
  ASSERT_EQ(mixerOpen(&h, 0, reinterpret_cast<uintptr_t>(window), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  // With one device only id 0 is valid. The steps below go on using h, so this failed open must
  // leave the first handle in it.
  EXPECT_EQ(mixerOpen(&h, 1, 0, 0, 0), MMSYSERR_BADDEVICEID);
  auto obj = reinterpret_cast<HMIXEROBJ>(h);
  MIXERLINE dst{};
  dst.cbStruct = sizeof dst;
  dst.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
  ASSERT_EQ(mixerGetLineInfo(obj, &dst, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE), MMSYSERR_NOERROR);
  ASSERT_EQ(dst.cConnections, 1u);
  MIXERLINE src{};
  src.cbStruct = sizeof src;
  // dwSource stays 0 from the initialisation and so names the first, here the only, connection of
  // the destination.
  src.dwDestination = dst.dwDestination;
  ASSERT_EQ(mixerGetLineInfo(obj, &src, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE), MMSYSERR_NOERROR);
  EXPECT_EQ(src.dwComponentType, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE);
  EXPECT_EQ(src.cChannels, 2u);
  MIXERCONTROL c{};
  MIXERLINECONTROLS lc{};
  lc.cbStruct = sizeof lc;
  lc.dwLineID = src.dwLineID;
  lc.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
  lc.cControls = 1;
  // cbmxctrl is the size of one array element, not of the whole array.
  lc.cbmxctrl = sizeof c;
  lc.pamxctrl = &c;
  ASSERT_EQ(mixerGetLineControls(obj, &lc, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE), MMSYSERR_NOERROR);
  EXPECT_EQ(c.Bounds.dwMaximum, 1000u);
  MIXERCONTROLDETAILS_UNSIGNED v{};
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = c.dwControlID;
  // One channel means a single value for the whole line, so one element is enough although the
  // line has two channels.
  d.cChannels = 1;
  d.cbDetails = sizeof v;
  d.paDetails = &v;
  ASSERT_EQ(mixerGetControlDetails(obj, &d, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
  EXPECT_EQ(v.dwValue, 250u);
  v.dwValue = 2000;  // past the maximum: clamped
  ASSERT_EQ(mixerSetControlDetails(obj, &d, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
  EXPECT_EQ(test.value, 1000u);
  EXPECT_EQ(test.writes, 1);
  // Both the set call above and this change come before the message loop, yet exactly one notice
  // is expected in gSeen.
  vorn::sound::testMixerChanged(10);
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].wParam, reinterpret_cast<WPARAM>(h));
  EXPECT_EQ(DWORD(gSeen[0].lParam), c.dwControlID);
  EXPECT_EQ(mixerClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(mixerClose(h), MMSYSERR_INVALHANDLE);
  // obj is the same handle value under another type, so it goes stale with h.
  EXPECT_EQ(mixerGetLineInfo(obj, &dst, MIXER_OBJECTF_HMIXER), MMSYSERR_INVALHANDLE);
}

TEST_F(Mixer, WithoutAMicrophoneLineNothingIsFound) {
  test.microphone = false;
  HMIXER h = nullptr;
  ASSERT_EQ(mixerOpen(&h, 0, 0, 0, 0), MMSYSERR_NOERROR);
  MIXERLINE dst{};
  dst.cbStruct = sizeof dst;
  dst.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
  // The destination is still found without a microphone; only its connection count drops to 0.
  ASSERT_EQ(mixerGetLineInfo(reinterpret_cast<HMIXEROBJ>(h), &dst, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE),
            MMSYSERR_NOERROR);
  EXPECT_EQ(dst.cConnections, 0u);
  MIXERLINE src{};
  src.cbStruct = sizeof src;
  EXPECT_EQ(mixerGetLineInfo(reinterpret_cast<HMIXEROBJ>(h), &src, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE),
            MIXERR_INVALLINE);
  mixerClose(h);
}

}  // namespace
