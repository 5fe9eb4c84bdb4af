// camera-demo: the simulated camera (QSP dialogue, web side, talk-back sink) and the viewer host
// in one process on the virtual clock: connect, render, talk, pan, and what the camera received.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qstream_lib.h"
#include "simcamera/camera.h"
#include "simcamera/media.h"
#include "simcamera/qsp.h"
#include "simcamera/web.h"
#include "vorn/ui/backend.h"
#include "vorn/zeltview/zeltview.h"
#include "win/clock.h"
#include "win/com.h"
#include "win/dialog.h"

namespace sc = vorn::simcamera;

namespace {

// 2024-03-05 09:05:03 UTC: the overlay's clock under TZ=UTC.
constexpr int64_t kEpochMs = 1709629503000LL;
constexpr unsigned kMsgTalk = 4226;  // the talk button to the control: wParam 1 start, 0 stop

void stage(const char* s) {
  std::printf("camera-demo: %s\n", s);
  std::fflush(stdout);
}

// The centre of the picture area in the control's window: the video window's when there is one,
// else the nominal 352 x 240 picture at (5, 25).
win::POINT pictureCentre(win::HWND control) {
  win::HWND video = nullptr;
  win::EnumChildWindows(
      control,
      [](win::HWND h, win::LPARAM out) -> win::BOOL {
        char cls[32] = {};
        win::GetClassName(h, cls, sizeof cls);
        if (std::string(cls) != "ZeltCtrlVideo") return TRUE;
        *reinterpret_cast<win::HWND*>(out) = h;
        return FALSE;
      },
      reinterpret_cast<win::LPARAM>(&video));
  win::RECT r{5, 25, 5 + 352, 25 + 240};
  if (video) win::GetWindowRect(video, &r);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

int usage() {
  std::fprintf(stderr, "usage: camera-demo --media-dir DIR --out DIR [--mpeg4]\n"
                       "  the camera's password comes from $VORN_CAMERA_PASSWORD (user admin)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mediaDir, outDir;
  bool mpeg4 = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--media-dir" && i + 1 < argc) mediaDir = argv[++i];
    else if (a == "--out" && i + 1 < argc) outDir = argv[++i];
    else if (a == "--mpeg4") mpeg4 = true;
    else return usage();
  }
  if (mediaDir.empty() || outDir.empty()) return usage();
  std::error_code ec;
  std::filesystem::create_directories(mediaDir, ec);
  std::filesystem::create_directories(outDir, ec);
  const char* pw = std::getenv("VORN_CAMERA_PASSWORD");

  stage("making the camera's media (352 x 288 pictures, G.729 speech)");
  sc::CameraOptions co;
  co.user = "admin";
  co.password = pw ? pw : "";
  sc::QspDialogue qsp;  // outlive the camera
  sc::WebSide web;
  sc::Camera cam(co);
  qsp.attach(cam);
  web.attach(cam);
  auto video = mpeg4 ? sc::makeMpeg4Clip(mediaDir, 20, 352, 288) : sc::makeMjpegClip(mediaDir, 20, 352, 288);
  if (video.empty()) {
    std::fprintf(stderr, "camera-demo: cannot make the pictures (ffmpeg)\n");
    return 1;
  }
  if (!mpeg4) web.setPicture(video.front().bytes);
  cam.setVideo(std::move(video));
  cam.setAudio(sc::encodeG729(sc::makeSpeech(mediaDir, 2.0)));
  cam.setTimestamp(static_cast<uint32_t>(kEpochMs / 1000), false);
  qsp.setStream(400, 200, 40);
  if (!cam.start()) {
    std::fprintf(stderr, "camera-demo: the camera cannot listen\n");
    return 1;
  }
  std::printf("camera on 127.0.0.1:%u\n", cam.port());

  vorn::clock::useVirtual(kEpochMs);
  vorn::ui::SetBackend(nullptr);
  win::CoInitialize(nullptr);
  int rc = 0;
  bool connected = false;
  {
    vorn::zeltview::Options o;
    o.host = "127.0.0.1";
    o.port = cam.port();
    o.user = co.user;
    o.password = co.password;
    o.outDir = outDir;
    vorn::zeltview::Viewer viewer;
    stage("hosting Qstream.ZeltCtrl.1 (client site naming the camera's page)");
    if (const std::string e = viewer.open(o); !e.empty()) {
      std::fprintf(stderr, "camera-demo: %s\n", e.c_str());
      rc = 1;
    } else {
      viewer.runUntil(win::GetTickCount64() + 100);
      const std::string idle = outDir + "/control.png";
      if (viewer.savePng(idle)) std::printf("picture %s\n", idle.c_str());
      else rc = 1;
      stage("connecting");
      const long ret = viewer.connect();
      std::printf("Connect: plRet %ld\n", ret);
      uint64_t t = win::GetTickCount64();
      if (ret != 0) {
        std::printf("camera-demo: Connect does not work yet (plRet %ld): no video, no talk-back\n", ret);
        rc = 4;
      } else {
        connected = true;
        for (int i = 0; i < 100 && cam.framesSent(2).size() < 10; ++i) viewer.runUntil(t += 100);
        viewer.runUntil(t += 500);
        std::printf("pictures sent: %zu\n", cam.framesSent(2).size());
        stage("rendering");
        const std::string png = outDir + "/connected.png";
        if (viewer.savePng(png)) std::printf("picture %s\n", png.c_str());
        else rc = 1;
        stage("talking from the capture source ($VORN_SOUND_CAPTURE)");
        viewer.send(kMsgTalk, 1, 0);
        for (int i = 0; i < 100 && cam.talkFrames().size() < 10; ++i) viewer.runUntil(t += 100);
        const std::string talkPng = outDir + "/talking.png";
        if (viewer.savePng(talkPng)) std::printf("picture %s\n", talkPng.c_str());
        viewer.send(kMsgTalk, 0, 0);
        viewer.runUntil(t += 500);
      }
      stage("panning: left, up, pan speed 9, a click at the picture's centre");
      win::LONG r = 0;
      for (const char16_t* cmd : {u"left", u"up"}) {
        win::BSTR b = win::SysAllocString(cmd);
        viewer.control()->SendCameraCommand(b, 0, &r);
        win::SysFreeString(b);
        std::printf("SendCameraCommand: plRet %ld\n", static_cast<long>(r));
      }
      viewer.control()->SendCameraCommandSpeed(qstream::ePanSpeed, 9, &r);
      std::printf("SendCameraCommandSpeed: plRet %ld\n", static_cast<long>(r));
      const win::POINT centre = pictureCentre(viewer.controlWindow());
      viewer.send(win::WM_LBUTTONDOWN, 0, static_cast<intptr_t>((centre.y << 16) | (centre.x & 0xFFFF)));
      web.waitRequests(4);
      viewer.runUntil(win::GetTickCount64() + 500);
      if (connected) {
        stage("disconnecting");
        viewer.disconnect();
        viewer.runUntil(win::GetTickCount64() + 500);
      }
    }
    viewer.close();
  }
  win::CoUninitialize();

  stage("what the camera received");
  std::vector<std::string> methods;
  for (const auto& m : qsp.requests()) methods.push_back(m.method);
  std::printf("QSP requests:");
  for (const auto& m : methods) std::printf(" %s", m.c_str());
  std::printf("\n");
  size_t valid = 0, samples = 0;
  for (const auto& f : cam.talkFrames()) valid += f.valid, samples += f.pcm.size();
  std::printf("talk-back frames: %zu (%zu valid, %zu samples decoded)\n", cam.talkFrames().size(), valid, samples);
  std::printf("CGI commands:");
  std::vector<std::string> cmds = web.commands();
  for (const auto& c : cmds) std::printf(" %s", c.c_str());
  std::printf("\n");
  cam.stop();

  auto has = [&](const std::string& c) {
    for (const auto& x : cmds)
      if (x == c) return true;
    return false;
  };
  bool clicked = false;
  for (const auto& x : cmds) clicked |= x.rfind("x=", 0) == 0;
  if (!has("move=left") || !has("move=up") || !clicked) {
    std::printf("camera-demo: the pan commands did not all reach the camera\n");
    if (rc == 0) rc = 3;
  }
  if (connected) {
    bool setup = false;
    for (const auto& m : methods) setup |= m == "SETUP";
    if (!setup || valid < 2) {
      std::printf("camera-demo: no SETUP or fewer than two talk-back frames\n");
      if (rc == 0) rc = 3;
    }
  }
  std::printf(rc == 0 ? "camera-demo: passed\n" : "camera-demo: FAILED (exit code %d)\n", rc);
  return rc;
}
