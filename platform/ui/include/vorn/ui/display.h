// What the display shows: every dialog (and every top-level window placed with MoveWindow) has
// a backing image that its painting and its controls' looks are drawn into; the headless driver
// keeps only the image, the X11 backend also shows it in a real window.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/ui/backend.h"

namespace vorn::ui {

// A copy of a window's pixels (0x00RRGGBB, row by row).
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// Brings the window's backing image up to date (a pending WM_PAINT is sent, changed controls
// are drawn again). A control or child window gives its part of its dialog's image.
bool RenderWindow(win::HWND hwnd, Image& out);
// Writes RenderWindow's image as a PNG file (written beside, then renamed over the target).
bool SaveWindowPng(win::HWND hwnd, const std::string& path);
bool SaveImagePng(const Image& img, const std::string& path);
bool LoadImagePng(const std::string& path, Image& out);

// Control ids of the layer's own file dialog (shown on a display).
namespace filedlg {
constexpr int kPath = 1102, kFolders = 1103, kFiles = 1104, kName = 1106, kType = 1108;
}

// The X11 display backend. It opens `display` (null: $DISPLAY) and fails when it cannot.
class X11Backend : public Backend {
 public:
  static std::unique_ptr<X11Backend> Open(const char* display = nullptr);
  ~X11Backend() override;
  // The X window that shows a dialog (0 when none); for tests and screenshots.
  virtual unsigned long xWindowOf(win::HWND dlg) const = 0;
  // Handles every waiting X event now (the loop does this when it is idle).
  virtual void pump() = 0;
  // The HWND that stands for another X client's window `xid` (one per window, made on the
  // backend's thread; null when xid is no window). Asked on another thread, the request is
  // answered by the backend thread's message loop and waits for it (null once that thread has
  // ended). It follows the X window's size. A window of
  // ours made its child (WS_CHILD, any thread) is shown as a real X child of xid with its own
  // image, mapped while visible, shaped to the box of its window region; `pump` keeps them.
  virtual win::HWND foreignWindow(unsigned long xid) = 0;

 protected:
  X11Backend() = default;
};

}  // namespace vorn::ui
