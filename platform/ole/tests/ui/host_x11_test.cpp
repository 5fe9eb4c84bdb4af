// The control host window on a real X display (Xvfb of the test's own, -displayfd): the hosted
// control's stripes in the window's picture (XGetImage), and an XTest key of the control's
// accelerator taken by WM_FORWARDMSG before it reaches any window.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "comsrv_ctl.h"
#include "support/xvfb.h"
#include "vorn/ole/host.h"
#include "win/gdi.h"

using namespace win;

namespace {

std::string logTake() {
  void* h = dlopen(COMSRV_RAWCTL, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return {};
  auto take = reinterpret_cast<comsrv::RawLogTakeFn>(dlsym(h, "comsrv_rawctl_log_take"));
  char* s = take ? take() : nullptr;
  std::string r = s ? s : "";
  free(s);
  dlclose(h);
  return r;
}

uint32_t expected(int x, int width) {
  COLORREF c = comsrv::kCtlStripes[x * 4 / width];
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

int wrongPixels(const vorn::ui::Image& img, int w, int h) {
  if (img.width < w || img.height < h) return w * h;
  int wrong = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) wrong += (img.at(x, y) & 0xFFFFFF) != expected(x, w);
  return wrong;
}

TEST(HostWindowX11, StripesOnTheScreenAndTheAcceleratorKeyConsumed) {
  std::string xvfb = vorn::uitest::findOnPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the display test needs it (package xvfb)";
  char tmpl[] = "/tmp/ole-hostx-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  setenv("VORN_WINDIR", dir.c_str(), 1);
  setenv("COMSRV_LICENSED", "1", 1);
  std::string cmd;
  cmd.reserve(1024);
  // In the i386 tree under an emulator, the tool runs under it too.
  if (std::string(COMSRV_EMULATOR).size()) cmd.append("'").append(COMSRV_EMULATOR).append("' ");
  cmd.append("'").append(COMSRV_REGISTER).append("' '").append(COMSRV_RAWCTL).append("' 2>/dev/null");
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  vorn::uitest::Xvfb server;
  std::string why;
  ASSERT_TRUE(server.start(xvfb, why)) << why;
  auto x11 = vorn::ui::X11Backend::Open(server.display().c_str());
  ASSERT_NE(x11, nullptr) << "cannot open " << server.display();
  vorn::uitest::Observer obs;
  obs.dpy = XOpenDisplay(server.display().c_str());
  ASSERT_NE(obs.dpy, nullptr);
  int ev, err, maj, min;
  ASSERT_TRUE(XTestQueryExtension(obs.dpy, &ev, &err, &maj, &min));
  vorn::ui::Backend* previous = vorn::ui::SetBackend(x11.get());
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  ASSERT_TRUE(vorn::ole::registerHostWindowClass());

  // The container: a top-level window on the display with the host window in it.
  WNDCLASS wc{};
  wc.lpfnWndProc = &DefWindowProc;
  wc.lpszClassName = "OleHostX11Frame";
  RegisterClass(&wc);
  HWND frame = CreateWindowEx(0, "OleHostX11Frame", "host", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(frame, nullptr);
  MoveWindow(frame, 40, 40, 160, 60, FALSE);
  ShowWindow(frame, SW_SHOW);
  HWND host = CreateWindowEx(0, vorn::ole::kHostWindowClass, comsrv::kRawCtlProgId, WS_CHILD | WS_VISIBLE, 0, 0, 120,
                             40, frame, nullptr, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  x11->dialogShown(frame);
  Window xw = x11->xWindowOf(frame);
  ASSERT_NE(xw, 0u);
  logTake();

  // The loop of a host thread: keys go to the host window first; what it does not take is dispatched.
  std::vector<LRESULT> answers;
  auto pumpFor = [&](auto done) {
    for (int round = 0; round < 400 && !done(); ++round) {
      x11->pump();
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_KEYDOWN) {
          LRESULT r = SendMessage(host, WM_FORWARDMSG, 0, reinterpret_cast<LPARAM>(&m));
          answers.push_back(r);
          if (r) continue;
        }
        DispatchMessage(&m);
      }
      usleep(10000);
    }
  };

  vorn::ui::Image shot;
  pumpFor([&] {
    if (!obs.viewable(xw)) return false;
    shot = obs.shot(xw);
    return wrongPixels(shot, 120, 40) == 0;
  });
  if (const char* keep = std::getenv("VORN_UI_PICTURES")) vorn::ui::SaveImagePng(shot, std::string(keep) + "/host_x11.png");
  EXPECT_EQ(wrongPixels(shot, 120, 40), 0);

  obs.key(xw, XK_Home);
  std::string log;
  pumpFor([&] { return (log += logTake()).find("accelerator") != std::string::npos; });
  obs.key(xw, XK_Delete);
  pumpFor([&] { return answers.size() >= 2; });
  log += logTake();
  EXPECT_EQ(answers, (std::vector<LRESULT>{1, 0}));
  EXPECT_EQ(log, "accelerator\n");  // neither key reached the control's window

  DestroyWindow(frame);
  CoUninitialize();
  vorn::ui::SetBackend(previous);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
