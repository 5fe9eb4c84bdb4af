// Display tests' helpers: an Xvfb server of the test's own (a display number it picks itself with
// -displayfd, so parallel tests never meet), the test's X connection that clicks and types with
// XTest and takes pictures, and `xwininfo -tree -root` as an outside view of the windows.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorn/ui/display.h"
#include "win/dialog.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace vorn::uitest {

// The path of a program on $PATH, "" when missing.
inline std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t s = 0;
  while (s <= p.size()) {
    size_t e = p.find(':', s);
    if (e == std::string::npos) e = p.size();
    std::string cand = p.substr(s, e - s) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    s = e + 1;
  }
  return {};
}

class Xvfb {
 public:
  bool start(const std::string& exe, std::string& why) {
    int fds[2];
    if (::pipe(fds) != 0) return why = "pipe", false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {exe, "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = 0;
      return why = "cannot start Xvfb", false;
    }
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 15000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      num += c;
    }
    ::close(fds[0]);
    if (num.empty()) return why = "Xvfb did not report its display", false;
    display_ = ":" + num;
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// The test's own connection to the server.
struct Observer {
  Display* dpy = nullptr;
  ~Observer() {
    if (dpy) XCloseDisplay(dpy);
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return w && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
  }
  void pointTo(Window w, int x, int y) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), rx, ry, CurrentTime);
  }
  // A click (or a double click) at the centre of r in window w.
  void click(Window w, const win::RECT& r, bool twice = false) {
    pointTo(w, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    for (int i = 0; i < (twice ? 2 : 1); ++i) {
      XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
      XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    }
    XFlush(dpy);
  }
  // A key, with Alt held when asked; the pointer rests on w (focus may follow it).
  void key(Window w, KeySym sym, bool alt = false) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy, w, &a)) pointTo(w, a.width / 2, 4);
    KeyCode altCode = XKeysymToKeycode(dpy, XK_Alt_L);
    KeyCode code = XKeysymToKeycode(dpy, sym);
    if (alt) XTestFakeKeyEvent(dpy, altCode, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (alt) XTestFakeKeyEvent(dpy, altCode, False, CurrentTime);
    XFlush(dpy);
  }
  void type(Window w, const std::string& text) {
    for (char c : text) key(w, KeySym(static_cast<unsigned char>(c)));
  }
  vorn::ui::Image shot(Window w) {
    vorn::ui::Image img;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a)) return img;
    XImage* x = XGetImage(dpy, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!x) return img;
    img.width = a.width;
    img.height = a.height;
    for (int y = 0; y < a.height; ++y)
      for (int xx = 0; xx < a.width; ++xx) img.pixels.push_back(uint32_t(XGetPixel(x, xx, y)) & 0xFFFFFF);
    XDestroyImage(x);
    return img;
  }
};

// The top-level window `xwininfo -tree -root` lists with this name (0 when none).
inline unsigned long xwininfoFind(const std::string& display, const std::string& name) {
  std::string cmd = "xwininfo -display " + display + " -root -tree 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  const std::string quoted = "\"" + name + "\"";
  size_t at = out.find(quoted);
  if (at == std::string::npos) return 0;
  size_t lineStart = out.rfind('\n', at);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  return std::strtoul(out.c_str() + lineStart, nullptr, 16);
}

}  // namespace vorn::uitest
