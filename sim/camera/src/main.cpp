// simcamera-server: runs the simulated camera until stdin ends or a signal arrives.
//   simcamera-server [--port N] [--user U] [--password P] [--sid N] [--media-dir D]
//                    [--pictures N] [--mpeg4] [--size WxH] [--qsp]
// With --media-dir it makes a clip (MJPEG, or MPEG-4 with --mpeg4; 176 x 144 or --size) and
// G.729 speech there and, whenever a downstream tunnel opens, streams --pictures pictures
// (default 50) with speech. With --qsp the QSP dialogue serves the control path (the stream
// starts with START_STREAM, a picture every 40 ms) and the web side the CGI paths ("video.jpg"
// the clip's first picture); when it ends it prints what it received: the QSP requests, the
// talk-back frames and the CGI commands. Without --port it takes $VORN_CAMERA_PORT, else an
// ephemeral port; without --password $VORN_CAMERA_PASSWORD. It prints "port N" once it listens.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "simcamera/camera.h"
#include "simcamera/media.h"
#include "simcamera/qsp.h"
#include "simcamera/web.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
int usage() {
  std::fprintf(stderr,
               "usage: simcamera-server [--port N] [--user U] [--password P] [--sid N] [--media-dir D]"
               " [--pictures N] [--mpeg4] [--size WxH] [--qsp]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  vorn::simcamera::CameraOptions opt;
  if (const char* env = std::getenv("VORN_CAMERA_PORT")) opt.port = static_cast<uint16_t>(std::atoi(env));
  if (const char* env = std::getenv("VORN_CAMERA_PASSWORD")) opt.password = env;
  std::string mediaDir;
  int pictures = 50;
  int width = 176, height = 144;
  bool mpeg4 = false, qspSide = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    if (a == "--port" && has) {
      const long p = std::strtol(argv[++i], nullptr, 10);
      if (p < 0 || p > 65535) return usage();
      opt.port = static_cast<uint16_t>(p);
    } else if (a == "--user" && has) {
      opt.user = argv[++i];
    } else if (a == "--password" && has) {
      opt.password = argv[++i];
    } else if (a == "--sid" && has) {
      opt.sid = std::atoi(argv[++i]);
    } else if (a == "--media-dir" && has) {
      mediaDir = argv[++i];
    } else if (a == "--pictures" && has) {
      pictures = std::atoi(argv[++i]);
    } else if (a == "--mpeg4") {
      mpeg4 = true;
    } else if (a == "--qsp") {
      qspSide = true;
    } else if (a == "--size" && has) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 16 || height < 16 || width > 4096 ||
          height > 4096 || width % 16 || height % 16)
        return usage();
    } else {
      return usage();
    }
  }
  vorn::simcamera::QspDialogue qsp;  // outlive the camera
  vorn::simcamera::WebSide web;
  vorn::simcamera::Camera camera(opt);
  if (qspSide) {
    qsp.attach(camera);
    web.attach(camera);
  }
  if (!mediaDir.empty()) {
    auto clip = mpeg4 ? vorn::simcamera::makeMpeg4Clip(mediaDir, 20, width, height)
                      : vorn::simcamera::makeMjpegClip(mediaDir, 20, width, height);
    if (!mpeg4 && !clip.empty()) web.setPicture(clip.front().bytes);
    camera.setVideo(std::move(clip));
    camera.setAudio(vorn::simcamera::encodeG729(vorn::simcamera::makeSpeech(mediaDir, 2.0)));
    qsp.setStream(pictures, pictures / 2, 40);
  }
  if (!camera.start()) {
    std::fprintf(stderr, "simcamera-server: cannot listen\n");
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("port %u\n", camera.port());
  std::fflush(stdout);
  const bool pipeIn = !isatty(0);
  bool tunnelSeen = false;
  while (!g_stop) {
    if (pipeIn) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[256];
        if (::read(0, buf, sizeof buf) <= 0) break;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool open = camera.waitDownstream(0);
    if (open && !tunnelSeen && !mediaDir.empty() && !qspSide) camera.startStreaming(pictures, pictures / 2, 100);
    tunnelSeen = open;
  }
  camera.stop();
  if (qspSide) {
    std::printf("qsp requests:");
    for (const auto& m : qsp.requests()) std::printf(" %s", m.method.c_str());
    size_t valid = 0;
    const auto frames = camera.talkFrames();
    for (const auto& f : frames) valid += f.valid;
    std::printf("\ntalk-back frames: %zu (%zu valid)\ncgi commands:", frames.size(), valid);
    for (const auto& c : web.commands()) std::printf(" %s", c.c_str());
    std::printf("\n");
  }
  return 0;
}
