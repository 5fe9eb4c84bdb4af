// simcamera-server: runs the simulated camera until stdin ends or a signal arrives.
//   simcamera-server [--port N] [--user U] [--password P] [--sid N] [--media-dir D]
//                    [--pictures N] [--mpeg4]
// With --media-dir it makes a clip (MJPEG, or MPEG-4 with --mpeg4) and G.729 speech there and,
// whenever a downstream tunnel opens, streams --pictures pictures (default 50) with speech.
// Without --port it takes $VORN_CAMERA_PORT, else an ephemeral port. It prints "port N" once it
// listens.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "simcamera/camera.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
int usage() {
  std::fprintf(stderr,
               "usage: simcamera-server [--port N] [--user U] [--password P] [--sid N] [--media-dir D]"
               " [--pictures N] [--mpeg4]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  vorn::simcamera::CameraOptions opt;
  if (const char* env = std::getenv("VORN_CAMERA_PORT")) opt.port = static_cast<uint16_t>(std::atoi(env));
  std::string mediaDir;
  int pictures = 50;
  bool mpeg4 = false;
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
    } else {
      return usage();
    }
  }
  vorn::simcamera::Camera camera(opt);
  if (!mediaDir.empty()) {
    camera.setVideo(mpeg4 ? vorn::simcamera::makeMpeg4Clip(mediaDir, 20) : vorn::simcamera::makeMjpegClip(mediaDir, 20));
    camera.setAudio(vorn::simcamera::encodeG729(vorn::simcamera::makeSpeech(mediaDir, 2.0)));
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
    if (open && !tunnelSeen && !mediaDir.empty()) camera.startStreaming(pictures, pictures / 2, 100);
    tunnelSeen = open;
  }
  camera.stop();
  return 0;
}
