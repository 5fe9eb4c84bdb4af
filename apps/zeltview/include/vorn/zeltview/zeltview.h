// The viewer host: its options (camera address, credentials from a settings file or the
// environment, pictures to render) and the host of ZeltCtrl in a host window whose client site
// names the camera's page by its container moniker.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorn/cli/cli.h"
#include "win/message.h"

namespace qstream {
struct IZeltCtrl;
}

namespace vorn::zeltview {

struct Options {
  std::string host;            // the camera's address
  uint16_t port = 80;          // its HTTP port
  std::string user, password;  // never from the command line
  std::string outDir = ".";    // where the pictures go
  std::vector<uint32_t> atMs;  // picture times, ms after Connect, ascending
  uint32_t endMs = 0;          // how long to stay connected (default: the last picture)
  int width = 362, height = 358;  // the control's window: a 352 x 288 picture with its bars and pane
  bool show = false;
};

// The usage of zeltview (for vorn::cli::checkArguments).
vorn::cli::Program usage();

// Reads the operands and options after checkArguments passed them; env gives the environment
// ($VORN_CAMERA_USER, $VORN_CAMERA_PASSWORD). The settings file (--settings, "[Camera]" User and
// Password) takes precedence over the environment. Empty: done; else the reason.
std::string parseOptions(const std::vector<std::string>& args, const std::function<const char*(const char*)>& env,
                         Options& out);

// The page address the client site's moniker gives: "http://user:password@host:port/" (no user
// information without a user).
std::string pageAddress(const Options& o);

// ZeltCtrl in a host window ("AtlAxWinLic71") inside a frame of its own; COM must be initialised
// and the class registered ("Qstream.ZeltCtrl.1").
class Viewer {
 public:
  Viewer() = default;
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Creates the frame (shown), the host window with the control, and gives the
  // control the page site; sets Url to the camera. The reason when it fails, else empty.
  std::string open(const Options& o);
  qstream::IZeltCtrl* control() const { return control_; }
  win::HWND controlWindow() const { return controlWindow_; }
  win::HWND frameWindow() const { return frame_; }
  // Connect's plRet.
  long connect();
  void disconnect();
  // Delivers the window messages until the clock reaches tickMs (GetTickCount64) or the frame
  // is closed; on the virtual clock it moves the clock in steps of stepMs, a real millisecond
  // apart. False when the frame was closed.
  bool runUntil(uint64_t tickMs, uint32_t stepMs = 10);
  // Until the frame is closed.
  void runShown();
  bool savePng(const std::string& path) const;
  // Sends a message to the control's window (the talk buttons' messages).
  long send(uint32_t msg, uintptr_t wp, intptr_t lp) const;
  void close();

 private:
  win::HWND frame_ = nullptr;
  win::HWND host_ = nullptr;
  win::HWND controlWindow_ = nullptr;
  qstream::IZeltCtrl* control_ = nullptr;
};

}  // namespace vorn::zeltview
