// Internals shared by the drawing layer, the window painting and the X11 backend.
#pragma once
#include <cairo.h>

#include <memory>
#include <mutex>

#include "win/gdi.h"

namespace vorn::ui::gdi {

// An xRGB image (Cairo RGB24).
struct Surface {
  cairo_surface_t* s = nullptr;
  int w = 0, h = 0;
  Surface(int width, int height);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  bool ok() const { return s && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
  uint32_t* row(int y) {
    return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) + size_t(y) * size_t(cairo_image_surface_get_stride(s)));
  }
  void fill(uint32_t rgb);
};

// Where a window's device context draws: the backing image of its top-level window, the
// window's origin in it and its visible rectangle (image coordinates). Defined by the painting.
struct WindowTarget {
  std::shared_ptr<Surface> surface;
  int ox = 0, oy = 0;
  win::RECT clip{};
};
bool windowTarget(win::HWND hwnd, WindowTarget& out);
// A window's device context was released: what it drew counts as a change of the image (shown
// by the display even when it was looked at between GetDC and the drawing).
void windowDrawn(win::HWND hwnd);

// Decodes an uncompressed BMP file (1, 4, 8, 24 or 32 bits); null when it is not one.
std::shared_ptr<Surface> decodeBmp(const unsigned char* data, size_t size);

inline uint32_t toRgb(win::COLORREF c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }
inline win::COLORREF toColorref(uint32_t rgb) { return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16); }

// Held by every drawing call; readers of a backing image (the display, RenderWindow) hold it
// too, since other threads may draw into a window.
std::mutex& drawLock();

// The font used by dialog controls.
win::HFONT dialogFont();

}  // namespace vorn::ui::gdi
