// Drawing of a player channel on the drawing layer: the picture (24-bit, rows of 704 pixels,
// bottom-up) drawn 1:1 or with a halftone stretch, the borders drawn by the owner's display
// callback through the engine's back buffer, zoom and preview, motion outlines, and the waiting,
// time and background displays. The paint lock guards the back buffer.
#include "player/draw.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "vorn/engine/video_decoder.h"
#include "win/clock.h"
#include "win/gdi.h"
#include "win/message.h"

using namespace win;

// Paints a player channel's window from two sides. The render thread brings frames through
// playerDrawFrame, while channelWindowProc answers paint messages with repaintPicture, drawTime or
// drawBackground. Pictures go straight from the decoder's output to the window in drawPicture, but
// borders and whole-window displays are composed in the back buffer held here, one per engine, and
// then copied. Locks nest as jpegLock, backgroundLock, paintLock. The painting flag, changed under
// engineLock, marks a channel whose current frame is in use, so that a restart does not recycle
// it.
struct PlayerDraw {
  HDC dc = nullptr;  // memory context holding the back buffer
  HBITMAP bitmap = nullptr;
  // The bitmap the memory context came with. It has to be selected again before the context is
  // deleted, so it is kept for playerDrawRelease.
  HGDIOBJ firstBitmap = nullptr;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> compact;  // rows of pictures narrower than 704 pixels
};

namespace {

// A full row is 2112 bytes, already a multiple of 4, so a 704-pixel-wide picture can be handed to
// GDI as it lies in memory.
constexpr int kStride = 704 * 3;
constexpr int kMaxHeight = 576;
// Lower bound of the first bitmap, 100 pixels more than the largest picture in each direction, so
// smaller windows cause no later growth.
constexpr int kMinBackWidth = 804;
constexpr int kMinBackHeight = 676;

HWND hwndOf(void* w) { return static_cast<HWND>(w); }
HBRUSH backgroundBrush() { return reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)); }
// Subtracts in 64 bits because zoom rectangles come from the caller: left -2000000000 and right
// 2000000000 give 4000000000, which is cut to 2147483647 instead of overflowing. Inverted
// rectangles give a negative width.
int widthOf(const RECT& r) { return static_cast<int>(std::clamp<int64_t>(int64_t{r.right} - r.left, INT32_MIN, INT32_MAX)); }
int heightOf(const RECT& r) { return static_cast<int>(std::clamp<int64_t>(int64_t{r.bottom} - r.top, INT32_MIN, INT32_MAX)); }
bool empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// Grows the back buffer to at least w x h (never shrinks). Paint lock held.
PlayerDraw* backBuffer(AVPlayer* e, int w, int h) {
  // Created on first use. If the context could not be made, the object stays and later calls
  // return null without trying again.
  if (!e->draw) {
    e->draw = new PlayerDraw;
    e->draw->dc = CreateCompatibleDC(nullptr);
  }
  PlayerDraw* d = e->draw;
  if (!d->dc) return nullptr;
  // Each side grows on its own and keeps its maximum. A first request for 640 x 480 makes 804 x
  // 676; a later one for 1024 x 600 makes 1024 x 676.
  const int nw = std::max({d->width, w, d->bitmap ? 0 : kMinBackWidth});
  const int nh = std::max({d->height, h, d->bitmap ? 0 : kMinBackHeight});
  if (d->bitmap && nw == d->width && nh == d->height) return d;
  HBITMAP bmp = CreateCompatibleBitmap(d->dc, nw, nh);
  // When growing fails, the old bitmap stays in use, so a caller can receive a buffer smaller than
  // it asked for; null means there is no bitmap at all.
  if (!bmp) return d->bitmap ? d : nullptr;
  // The new bitmap is selected before the old one is deleted, as GDI does not delete a bitmap that
  // is still selected. The old contents are not carried over, so users fill their area before they
  // copy it.
  HGDIOBJ old = SelectObject(d->dc, bmp);
  if (!d->firstBitmap) d->firstBitmap = old;
  else DeleteObject(old);
  d->bitmap = bmp;
  d->width = nw;
  d->height = nh;
  return d;
}

// The rectangle starts as zeros, so a window that yields no client area counts as empty and is
// skipped by the drawing functions.
RECT clientOf(const AVPlayerChannel* c) {
  RECT r{0, 0, 0, 0};
  GetClientRect(hwndOf(c->window), &r);
  return r;
}

// After a drawing during which the client area shrank within its old bounds: the parent is
// invalidated around this window's rectangle (given in the parent's coordinates), so that the
// strip the window gave up is painted again.
void invalidateParentOutside(HWND hwnd, const RECT& before, const RECT& after) {
  const bool changed = before.left != after.left || before.top != after.top || before.right != after.right ||
                       before.bottom != after.bottom;
  const bool inside = after.left >= before.left && after.top >= before.top && after.right <= before.right &&
                      after.bottom <= before.bottom;
  if (!changed || !inside) return;
  HWND parent = GetParent(hwnd);
  RECT own{0, 0, 0, 0}, all{0, 0, 0, 0};
  if (!parent || !GetWindowRect(hwnd, &own) || !GetClientRect(parent, &all)) return;
  // The bands above and below take the parent's full width, those at the sides only the height of
  // this window, so no corner is invalidated twice. A window flush with an edge gives an empty
  // band, which is skipped.
  const RECT bands[4] = {{all.left, all.top, all.right, own.top},
                         {all.left, own.bottom, all.right, all.bottom},
                         {all.left, own.top, own.left, own.bottom},
                         {own.right, own.top, all.right, own.bottom}};
  for (const RECT& b : bands)
    if (!empty(b)) InvalidateRect(parent, &b, TRUE);
}

// The picture area: the client area, minus the borders unless full-window.
RECT pictureArea(const AVPlayerChannel* c, const RECT& client) {
  // The order of border is left, right, top, bottom. A client area of 800 x 600 with borders 20,
  // 20, 10, 30 leaves (20, 10) to (780, 570). Borders larger than the window give an empty
  // rectangle, which drawPicture tests before it stretches.
  if (c->fullWindow) return client;
  return RECT{client.left + c->border[0], client.top + c->border[2], client.right - c->border[1],
              client.bottom - c->border[3]};
}

// The border rectangles; the number of them.
int borderRects(const AVPlayerChannel* c, const RECT& client, RECT out[4]) {
  if (c->fullWindow) return 0;
  const int cw = widthOf(client), ch = heightOf(client);
  // With a border frame the bars are laid around the picture's own size, not the client area, and
  // the order is left, top, right, bottom. A 352 x 288 picture with 10, 20, 10, 30 gets a top bar
  // of 372 x 20, a bottom bar from row 308 to 338, and side bars from row 20 to 308.
  if (c->borderFrame[0]) {
    const int L = c->borderFrame[1], T = c->borderFrame[2], R = c->borderFrame[3], B = c->borderFrame[4];
    const int W = static_cast<int>(c->width), H = static_cast<int>(c->height);
    out[0] = RECT{0, 0, W + L + R, T};
    out[1] = RECT{0, T + H, W + L + R, T + H + B};
    out[2] = RECT{0, T, L, T + H};
    out[3] = RECT{W + L, T, W + L + R, T + H};
  } else {
    // The top and bottom bars run the full width and the side bars fit between them, so the
    // corners belong to one bar each.
    const int l = c->border[0], r = c->border[1], t = c->border[2], b = c->border[3];
    out[0] = RECT{0, 0, cw, t};
    out[1] = RECT{0, ch - b, cw, ch};
    out[2] = RECT{0, t, l, ch - b};
    out[3] = RECT{cw - r, t, cw, ch - b};
  }
  return 4;
}

// Calls the display callback for region r of dc, clipped to it.
void display(AVPlayerChannel* c, HDC dc, const RECT& r, const std::tm* t, uint32_t flags) {
  if (!c->displayCallback || empty(r)) return;
  HRGN rgn = CreateRectRgn(r.left, r.top, r.right, r.bottom);
  // The clip keeps the callback from painting over neighbouring parts of the shared buffer. It is
  // taken off after the call, or the next fill would be cut to this region.
  SelectClipRgn(dc, rgn);
  // The structure and the time it points to are locals of this call chain, so the callback may use
  // them only until it returns.
  PlayerDisplayInfo info{dc, r.left, r.top, widthOf(r), heightOf(r), t, c->waitingCounter, flags};
  c->displayCallback(c->displayUser, &info);
  SelectClipRgn(dc, nullptr);
  if (rgn) DeleteObject(rgn);
}

// Wall-clock time is converted to local time, stream seconds as UTC, so a stream's time is shown
// without a time zone shift.
std::tm calendar(std::time_t t, bool local) {
  std::tm out{};
  if (local) {
    localtime_r(&t, &out);
  } else {
    gmtime_r(&t, &out);
  }
  return out;
}

// Fills the borders in the back buffer, lets the callback draw into them and copies them to the
// window. Paint lock held. force: draw even when neither second changed.
void drawBorders(AVPlayer* e, AVPlayerChannel* c, const RECT& client, int64_t seconds, bool local, bool force) {
  RECT rects[4];
  const int n = borderRects(c, client, rects);
  if (n == 0) return;
  const int64_t wall = static_cast<int64_t>(win::time());
  // Frames arrive many times a second but the borders show whole seconds, so they are redrawn only
  // when the stream's or the wall clock's second has moved. A paint message forces them, since the
  // window may have lost them.
  if (!force && seconds == c->borderSecond && wall == c->borderWallSecond) return;
  c->borderSecond = seconds;
  c->borderWallSecond = wall;
  PlayerDraw* d = backBuffer(e, widthOf(client), heightOf(client));
  HDC wdc = GetDC(hwndOf(c->window));
  if (!d || !wdc) {
    if (wdc) ReleaseDC(hwndOf(c->window), wdc);
    return;
  }
  const std::tm t = calendar(static_cast<std::time_t>(local ? wall : seconds), local);
  uint32_t flags = local ? uint32_t{PLAYER_DISPLAY_LOCAL_TIME} : 0u;
  if (c->borderFrame[0]) flags |= PLAYER_DISPLAY_BORDER_FRAME;
  for (int i = 0; i < n; ++i) {
    if (empty(rects[i])) continue;
    // Each bar is filled, drawn into and then copied in one step, so the window never shows it
    // half finished. The fill also removes what another channel left in the shared buffer.
    FillRect(d->dc, &rects[i], backgroundBrush());
    display(c, d->dc, rects[i], &t, flags);
    BitBlt(wdc, rects[i].left, rects[i].top, widthOf(rects[i]), heightOf(rects[i]), d->dc, rects[i].left,
           rects[i].top, SRCCOPY);
  }
  ReleaseDC(hwndOf(c->window), wdc);
}

// Fills the back buffer's client-sized area, lets the callback draw over it and copies it to the
// window. Paint lock held.
void drawWhole(AVPlayer* e, AVPlayerChannel* c, const std::tm* t, uint32_t flags) {
  const RECT client = clientOf(c);
  if (empty(client)) return;
  PlayerDraw* d = backBuffer(e, widthOf(client), heightOf(client));
  // The window context is fetched even when there is no back buffer, which is why it is released
  // separately from the drawing test.
  HDC wdc = GetDC(hwndOf(c->window));
  if (d && wdc) {
    FillRect(d->dc, &client, backgroundBrush());
    display(c, d->dc, client, t, flags);
    BitBlt(wdc, 0, 0, widthOf(client), heightOf(client), d->dc, 0, 0, SRCCOPY);
  }
  if (wdc) ReleaseDC(hwndOf(c->window), wdc);
}

// A window's rectangle (use-window) or an explicit one; false when it has no positive size.
bool zoomRect(int32_t useWindow, void* window, const int32_t* explicitRect, RECT* out) {
  // The explicit form is left, top, right, bottom. Requiring a positive size lets drawPicture
  // divide by the preview's width and height.
  if (useWindow) {
    if (!window || !GetWindowRect(hwndOf(window), out)) return false;
  } else {
    *out = RECT{explicitRect[0], explicitRect[1], explicitRect[2], explicitRect[3]};
  }
  return !empty(*out);
}

// JPEG pictures of all channels share one engine-wide buffer, the other codecs use the channel's
// own. This is why repaintPicture decodes a JPEG frame again before it draws.
uint8_t* outputOf(AVPlayer* e, AVPlayerChannel* c) {
  return c->videoCodec == MEDIA_CODEC_JPEG ? e->jpegPicture : c->mpeg4Picture;
}

// The colour of an outline as blue, green, red.
void colourOf(int32_t index, uint8_t bgr[3]) {
  // Indexes 0, 1 and 2 are red, green and blue, and larger ones stay grey. A negative value
  // carries the colour itself, red in the lowest byte: -16776961 is 0xFF0000FF and gives pure red.
  uint8_t r = 128, g = 128, b = 128;
  if (index < 0) {
    r = static_cast<uint8_t>(index & 0xFF);
    g = static_cast<uint8_t>((index >> 8) & 0xFF);
    b = static_cast<uint8_t>((index >> 16) & 0xFF);
  } else if (index == 0) {
    r = 255, g = 0, b = 0;
  } else if (index == 1) {
    r = 0, g = 255, b = 0;
  } else if (index == 2) {
    r = 0, g = 0, b = 255;
  }
  // Stored in the byte order of a 24-bit bitmap, so outline can copy the three bytes as they are.
  bgr[0] = b;
  bgr[1] = g;
  bgr[2] = r;
}

// A two-pixel-wide outline of (x, y, w, h) (y counted in buffer rows) into the picture.
void outline(uint8_t* pic, int x, int y, int w, int h, const uint8_t bgr[3]) {
  // There is no bounds check here; the caller must have cut the rectangle to the picture, as
  // motionOutlines does.
  auto put = [&](int px, int py) { std::memcpy(pic + static_cast<size_t>(py) * kStride + px * 3, bgr, 3); };
  // The limit of 2 keeps a one-row rectangle inside its height. There the top and bottom lines
  // fall on the same row.
  for (int i = 0; i < std::min(2, h); ++i)
    for (int px = x; px < x + w; ++px) {
      put(px, y + i);
      put(px, y + h - 1 - i);
    }
  for (int i = 0; i < std::min(2, w); ++i)
    for (int py = y; py < y + h; ++py) {
      put(x + i, py);
      put(x + w - 1 - i, py);
    }
}

void motionOutlines(AVPlayer* e, AVPlayerChannel* c, const PlayerFrame* f) {
  uint8_t* pic = outputOf(e, c);
  const int W = static_cast<int>(std::min<uint32_t>(c->width, 704));
  const int H = static_cast<int>(std::min<uint32_t>(c->height, kMaxHeight));
  if (!pic || W <= 0 || H <= 0) return;
  uint8_t alerts[3] = {}, levels[3] = {};
  for (int w = 0; w < 3; ++w) {
    if (!f->windowEnabled[w]) continue;
    // The corner is limited first and the size against what remains, so x + ww never passes the
    // picture: with W 352, x 300 and width 100, ww becomes 52.
    const int x = std::min<int>(f->window[w][0], W);
    const int y0 = std::min<int>(f->window[w][1], H);
    const int ww = std::max(0, std::min<int>(f->window[w][2], W - x));
    const int hh = std::max(0, std::min<int>(f->window[w][3], H - y0));
    // Windows count rows from the top, the buffer from the bottom. With H 288, y0 40 and hh 60, y
    // is 188, and the outline covers buffer rows 188 to 247.
    const int y = H - hh - y0;
    alerts[w] = f->windowAlert[w] ? 1 : 0;
    levels[w] = f->windowLevel[w];
    uint8_t bgr[3];
    // An alerted window is always outlined; one without an alert only when normalColour is not -1.
    // For alertColour, -1 is an ordinary colour, namely white.
    if (alerts[w] && ww > 0 && hh > 0) {
      colourOf(c->alertColour, bgr);
      outline(pic, x, y, ww, hh, bgr);
    } else if (!alerts[w] && c->normalColour != -1 && ww > 0 && hh > 0) {
      colourOf(c->normalColour, bgr);
      outline(pic, x, y, ww, hh, bgr);
    }
  }
  // The owner gets pointers to two local arrays of three bytes, valid during the call only.
  // Disabled windows report 0 in both. Neither backgroundLock nor paintLock has been taken by this
  // path yet.
  if (c->motionCallback && c->eventCallback)
    c->eventCallback(c->eventUser, 6, reinterpret_cast<intptr_t>(alerts), reinterpret_cast<intptr_t>(levels));
}

// Draws the current picture. fromWindow: a paint message (the area is filled first);
// previewOnly: only the preview (redraw on request).
int32_t drawPicture(AVPlayer* e, AVPlayerChannel* c, int64_t seconds, bool fromWindow, bool previewOnly) {
  uint8_t* out = outputOf(e, c);
  const int W = static_cast<int>(std::min<uint32_t>(c->width, 704));
  const int H = static_cast<int>(std::min<uint32_t>(c->height, kMaxHeight));
  if (!out || W <= 0 || H <= 0) return PLAYER_E_NO_BUFFER;
  CritSec_Enter(e->paintLock);
  const RECT client = clientOf(c);
  // Grown before the window is drawn on, and needed here also for its compact storage, so without
  // it nothing is drawn.
  PlayerDraw* d = backBuffer(e, widthOf(client), heightOf(client));
  if (!d) {
    CritSec_Leave(e->paintLock);
    return ENGINE_E_MEMORY;
  }
  const uint8_t* bits = out;
  // Rows are rounded up to 4 bytes, as GDI expects: 350 pixels take 1050 bytes and are stored as
  // 1052.
  const int rowBytes = (W * 3 + 3) & ~3;
  // GDI works out the row length from the picture's width, so a narrower picture, whose rows still
  // lie 2112 bytes apart, must be packed first.
  if (W < 704) {
    d->compact.resize(static_cast<size_t>(rowBytes) * H);
    for (int row = 0; row < H; ++row)
      std::memcpy(d->compact.data() + static_cast<size_t>(row) * rowBytes, out + static_cast<size_t>(row) * kStride,
                  static_cast<size_t>(W) * 3);
    bits = d->compact.data();
  }
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = 40;
  bi.bmiHeader.biWidth = W;
  // A positive height declares the rows as bottom-up, which is how the picture is stored.
  bi.bmiHeader.biHeight = H;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  if (!previewOnly && !empty(client)) {
    HDC wdc = GetDC(hwndOf(c->window));
    if (wdc) {
      RECT dst = pictureArea(c, client);
      // On a paint message the whole area is cleared, because a half-size picture covers only its
      // middle.
      if (fromWindow) FillRect(wdc, &dst, backgroundBrush());
      if (!c->fullSize) {
        const int w = widthOf(dst), h = heightOf(dst);
        // Half size, centred: an area of 640 x 480 at the origin becomes (160, 120) to (480, 360).
        dst = RECT{dst.left + w / 4, dst.top + h / 4, dst.left + w / 4 + w / 2, dst.top + h / 4 + h / 2};
      }
      int sx = 0, sy = 0, sw = W, sh = H;
      RECT p, fr;
      // Zoom needs both rectangles: the frame's position within the preview selects the part of
      // the picture to show. If either has no positive size, the whole picture is drawn.
      if (c->zoom.zoomEnable && zoomRect(c->zoom.previewUseWindow, c->zoom.previewWindow, c->zoom.previewRect, &p) &&
          zoomRect(c->zoom.frameUseWindow, c->zoom.frameWindow, c->zoom.frameRect, &fr)) {
        // 64-bit: the rectangles come from the caller.
        auto scale = [](int n, int64_t a, int64_t b) { return static_cast<int64_t>(n) * a / b; };
        // With W 704, a preview 352 wide and a frame 176 wide starting 88 inside it, sx is 176 and
        // sw is 352. The limits keep at least one pixel and never let sx + sw pass W, so a frame
        // dragged outside the preview still reads inside the picture.
        sx = static_cast<int>(std::clamp<int64_t>(scale(W, int64_t{fr.left} - p.left, widthOf(p)), 0, W - 1));
        sy = static_cast<int>(std::clamp<int64_t>(scale(H, int64_t{fr.top} - p.top, heightOf(p)), 0, H - 1));
        sw = static_cast<int>(std::clamp<int64_t>(scale(W, int64_t{fr.right} - fr.left, widthOf(p)), 1, W - sx));
        sh = static_cast<int>(std::clamp<int64_t>(scale(H, int64_t{fr.bottom} - fr.top, heightOf(p)), 1, H - sy));
      }
      if (!empty(dst)) {
        const bool same = widthOf(dst) == sw && heightOf(dst) == sh;
        SetStretchBltMode(wdc, same ? COLORONCOLOR : HALFTONE);
        // The source row is counted from the bottom of the bitmap: for the upper half of 288 rows,
        // sy 0 and sh 144 give 144.
        StretchDIBits(wdc, dst.left, dst.top, widthOf(dst), heightOf(dst), sx, H - sy - sh, sw, sh, bits, &bi,
                      DIB_RGB_COLORS, SRCCOPY);
      }
      ReleaseDC(hwndOf(c->window), wdc);
      // The borders follow the picture and take a window context of their own, so the one used
      // above is released first.
      drawBorders(e, c, client, seconds, false, fromWindow);
      invalidateParentOutside(hwndOf(c->window), client, clientOf(c));
    }
  }
  // The preview shows the whole picture regardless of the zoom, and only in a preview window; a
  // preview given as a rectangle serves the zoom calculation alone.
  if (c->zoom.previewEnable && c->zoom.previewUseWindow && c->zoom.previewWindow) {
    HWND pw = hwndOf(c->zoom.previewWindow);
    RECT pr{0, 0, 0, 0};
    GetClientRect(pw, &pr);
    const int32_t* m = c->zoom.previewMargins;
    // Margins are applied in 64 bits and limited to the coordinate range, so extreme caller values
    // cannot wrap. A 200-pixel-wide window with side margins of 5 keeps 5 to 195.
    auto inset = [](LONG v, int64_t by) { return static_cast<LONG>(std::clamp<int64_t>(v + by, INT32_MIN, INT32_MAX)); };
    pr = RECT{inset(pr.left, m[0]), inset(pr.top, m[1]), inset(pr.right, -int64_t{m[2]}), inset(pr.bottom, -int64_t{m[3]})};
    HDC pdc = empty(pr) ? nullptr : GetDC(pw);
    if (pdc) {
      SetStretchBltMode(pdc, HALFTONE);
      StretchDIBits(pdc, pr.left, pr.top, widthOf(pr), heightOf(pr), 0, 0, W, H, bits, &bi, DIB_RGB_COLORS, SRCCOPY);
      ReleaseDC(pw, pdc);
    }
  }
  CritSec_Leave(e->paintLock);
  return ENGINE_OK;
}

int64_t frameSeconds(AVPlayerChannel* c, const PlayerFrame* f) {
  // An audio channel takes its time from the audio clock, which is read under clockMutex. Other
  // kinds use the frame's own second, or 0 without a frame.
  if (c->mediaKind == PLAYER_KIND_AUDIO) {
    std::lock_guard<std::mutex> g(c->clockMutex);
    return c->audioSeconds;
  }
  return f ? f->seconds : 0;
}

// The time display of an audio-only channel.
void drawTime(AVPlayer* e, AVPlayerChannel* c) {
  CritSec_Enter(e->backgroundLock);
  CritSec_Enter(e->paintLock);
  const int64_t audio = frameSeconds(c, nullptr);
  // An audio clock at 0 counts as not yet known, and the local wall time is shown instead.
  const bool local = audio == 0;
  const std::tm t = calendar(static_cast<std::time_t>(local ? win::time() : audio), local);
  drawWhole(e, c, &t, PLAYER_DISPLAY_NO_PICTURE | (c->fullWindow ? uint32_t{PLAYER_DISPLAY_FULL_WINDOW} : 0u));
  CritSec_Leave(e->paintLock);
  CritSec_Leave(e->backgroundLock);
}

// The background display: the bitmap stretched over the client area, else the background colour
// (with the borders and the local time when the border time is on).
void drawBackground(AVPlayer* e, AVPlayerChannel* c) {
  CritSec_Enter(e->backgroundLock);
  CritSec_Enter(e->paintLock);
  const RECT client = clientOf(c);
  HDC wdc = empty(client) ? nullptr : GetDC(hwndOf(c->window));
  if (wdc) {
    bool drawn = false;
    if (c->background) {
      HBITMAP bmp = static_cast<HBITMAP>(c->background);
      BITMAP info{};
      HDC mdc = CreateCompatibleDC(nullptr);
      if (mdc && GetObject(bmp, sizeof info, &info) > 0) {
        // Selection can fail, for instance when the bitmap is selected into another context. Then
        // drawn stays false and the plain background is painted.
        HGDIOBJ old = SelectObject(mdc, bmp);
        if (old) {
          SetStretchBltMode(wdc, HALFTONE);
          drawn = StretchBlt(wdc, 0, 0, widthOf(client), heightOf(client), mdc, 0, 0, info.bmWidth, info.bmHeight,
                             SRCCOPY);
          // The bitmap belongs to the owner, so it is taken out of the context before that is
          // deleted.
          SelectObject(mdc, old);
        }
      }
      if (mdc) DeleteDC(mdc);
    }
    if (!drawn) {
      // With the border time on, only the picture area is filled here; the bars are left to
      // drawBorders below.
      if (!c->drawTime || c->fullWindow) {
        FillRect(wdc, &client, backgroundBrush());
      } else {
        const RECT area = pictureArea(c, client);
        FillRect(wdc, &area, backgroundBrush());
      }
    }
    ReleaseDC(hwndOf(c->window), wdc);
    // The 0 is not displayed, as local selects the wall clock. It is remembered as the border
    // second, so the next picture with another second draws its borders anew.
    if (!drawn && c->drawTime && !c->fullWindow) drawBorders(e, c, client, 0, true, true);
  }
  CritSec_Leave(e->paintLock);
  CritSec_Leave(e->backgroundLock);
}

// Paint message in a waiting state: the current picture again, else the background.
void repaintPicture(AVPlayer* e, AVPlayerChannel* c) {
  for (;;) {
    CritSec_Enter(e->engineLock);
    // The loop is left with engineLock still held, so painting is set before the render thread can
    // begin a new visit.
    if (!c->busyRender) break;
    CritSec_Leave(e->engineLock);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  c->painting = true;
  // Read under the lock. AVPlayer_StartChannel waits for painting to end before it gives this
  // record back, so f stays valid while it is drawn.
  PlayerFrame* f = c->current;
  const bool ready = c->decodedReady && f;
  CritSec_Leave(e->engineLock);
  if (c->mediaKind == PLAYER_KIND_AUDIO) {
    drawTime(e, c);
  } else if (ready) {
    // Other channels may have overwritten the shared JPEG picture since.
    const bool jpeg = f->codec == MEDIA_CODEC_JPEG;
    // Held over both decoding and drawing, because the shared JPEG picture must still contain this
    // frame when it is copied to the window.
    if (jpeg) CritSec_Enter(e->jpegLock);
    bool drawn = !jpeg || playerDecodeAgain(e, c, f) == ENGINE_OK;
    if (drawn) {
      CritSec_Enter(e->backgroundLock);
      drawn = drawPicture(e, c, frameSeconds(c, f), true, false) == ENGINE_OK;
      CritSec_Leave(e->backgroundLock);
    }
    if (jpeg) CritSec_Leave(e->jpegLock);
    // backgroundLock was left above, and drawBackground enters it by itself.
    if (!drawn) drawBackground(e, c);
  } else {
    drawBackground(e, c);
  }
  CritSec_Enter(e->engineLock);
  c->painting = false;
  CritSec_Leave(e->engineLock);
}

LRESULT channelWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* c = reinterpret_cast<AVPlayerChannel*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  if (!c || !c->engine) return 0;
  AVPlayer* e = c->engine;
  switch (msg) {
    case WM_SIZE: {
      CritSec_Enter(e->paintLock);
      // The message carries the client width in the low word and the height in the high word:
      // 0x03000400 is 1024 x 768. Growing the buffer here spares the next drawing that work.
      backBuffer(e, LOWORD(static_cast<uintptr_t>(lParam)), HIWORD(static_cast<uintptr_t>(lParam)));
      CritSec_Leave(e->paintLock);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      // The pair only marks the window as valid, without which paint messages would keep coming.
      // The drawing below uses its own contexts and so covers the whole area, not just the damaged
      // part.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      if (IsWindowVisible(hwnd)) {
        c->paintingFromWindow = true;
        CritSec_Enter(e->engineLock);  // the input and render threads change it
        const int32_t waiting = c->waiting;
        CritSec_Leave(e->engineLock);
        // State 1 is set when a channel starts with the waiting display, and 2 once input has
        // passed the key frame test.
        if (waiting == 1 || waiting == 2) {
          repaintPicture(e, c);
        } else if (c->mediaKind == PLAYER_KIND_AUDIO && c->running) {
          drawTime(e, c);
        } else {
          drawBackground(e, c);
        }
        c->paintingFromWindow = false;
      }
      return 0;
    }
    default:
      break;
  }
  auto saved = reinterpret_cast<WNDPROC>(c->savedProc);
  // Other messages go on to the window's former procedure. The comparison prevents endless
  // recursion when that procedure is this one.
  if (saved && saved != channelWindowProc) return CallWindowProc(saved, hwnd, msg, wParam, lParam);
  return 0;
}

}  // namespace

void playerDrawAttach(AVPlayerChannel* c) {
  HWND hwnd = hwndOf(c->window);
  if (!IsWindow(hwnd)) return;
  c->savedUser = GetWindowLongPtr(hwnd, GWLP_USERDATA);
  // The channel is stored before the procedure is replaced, so the first message already finds it.
  SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(c));
  c->savedProc = SetWindowLongPtr(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&channelWindowProc));
  c->subclassed = true;
  const RECT client = clientOf(c);
  CritSec_Enter(c->engine->paintLock);
  backBuffer(c->engine, widthOf(client), heightOf(client));
  CritSec_Leave(c->engine->paintLock);
  drawBackground(c->engine, c);
}

void playerDrawDetach(AVPlayerChannel* c) {
  if (!c->subclassed) return;
  HWND hwnd = hwndOf(c->window);
  // A window that no longer exists gets nothing back; only the flag is cleared. The procedure is
  // restored before the user data, so channelWindowProc never takes the owner's value for a
  // channel.
  if (IsWindow(hwnd)) {
    SetWindowLongPtr(hwnd, GWLP_WNDPROC, c->savedProc);
    SetWindowLongPtr(hwnd, GWLP_USERDATA, c->savedUser);
  }
  c->subclassed = false;
}

void playerDrawRelease(AVPlayer* e) {
  PlayerDraw* d = e->draw;
  if (!d) return;
  if (d->dc) {
    // The original bitmap goes back in first. After that the context can be deleted, and then the
    // bitmap, which is no longer selected anywhere.
    if (d->firstBitmap) SelectObject(d->dc, d->firstBitmap);
    DeleteDC(d->dc);
  }
  if (d->bitmap) DeleteObject(d->bitmap);
  delete d;
  e->draw = nullptr;
}

void playerDrawFrame(AVPlayer* e, AVPlayerChannel* c, const PlayerFrame* f) {
  CritSec_Enter(e->engineLock);
  c->painting = true;
  CritSec_Leave(e->engineLock);
  // Outlines are written into the picture itself, before drawing, so the preview shows them too.
  if (c->motionDrawing) motionOutlines(e, c, f);
  CritSec_Enter(e->backgroundLock);
  drawPicture(e, c, frameSeconds(c, f), false, false);
  CritSec_Leave(e->backgroundLock);
  CritSec_Enter(e->engineLock);
  c->painting = false;
  CritSec_Leave(e->engineLock);
}

int32_t playerDrawWaiting(AVPlayer* e, AVPlayerChannel* c) {
  // Without a callback there is nothing to show while waiting, and the window is left as it is.
  if (!c->displayCallback) return -1;
  CritSec_Enter(e->paintLock);
  const std::tm t = calendar(win::time(), true);
  drawWhole(e, c, &t, PLAYER_DISPLAY_WAITING);
  CritSec_Leave(e->paintLock);
  return ENGINE_OK;
}

void playerDrawAudioTime(AVPlayer* e, AVPlayerChannel* c) {
  CritSec_Enter(e->backgroundLock);
  const int64_t audio = frameSeconds(c, nullptr);
  const int64_t wall = static_cast<int64_t>(win::time());
  const bool changed = audio != c->borderSecond || wall != c->borderWallSecond;
  c->borderSecond = audio;
  c->borderWallSecond = wall;
  // drawTime enters backgroundLock again while it is held here, so the lock must admit the same
  // thread twice.
  if (changed) drawTime(e, c);
  CritSec_Leave(e->backgroundLock);
}

int32_t playerDrawParam(AVPlayerChannel* c, int32_t number, intptr_t value, intptr_t extra) {
  AVPlayer* e = c->engine;
  if (number == 12) {
    for (;;) {
      CritSec_Enter(e->engineLock);
      // Waits for both the render thread's visit and a running paint, then leaves the loop with
      // engineLock held, so painting is claimed without a gap.
      if (!c->busyRender && !c->painting) break;
      CritSec_Leave(e->engineLock);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c->painting = true;
    const PlayerFrame* f = c->decodedReady ? c->current : nullptr;
    CritSec_Leave(e->engineLock);
    int32_t r = PLAYER_E_NO_BUFFER;
    if (f) {
      if (c->motionDrawing) motionOutlines(e, c, f);
      CritSec_Enter(e->backgroundLock);
      r = drawPicture(e, c, frameSeconds(c, f), false, true);
      CritSec_Leave(e->backgroundLock);
    }
    CritSec_Enter(e->engineLock);
    c->painting = false;
    CritSec_Leave(e->engineLock);
    return r;
  }
  // For the zoom block, value points to the caller's structure and extra is the mask of the parts
  // to take from it.
  const auto* z = reinterpret_cast<const PlayerZoomBlock*>(value);
  if (!z) return ENGINE_E_ARGUMENT;
  auto checkArea = [](int32_t useWindow, void* window, const int32_t* r) {
    if (useWindow) return window != nullptr;
    return r[0] != 0 || r[1] != 0 || r[2] != 0 || r[3] != 0;
  };
  const uint32_t parts = static_cast<uint32_t>(extra);
  // Both areas are tested before anything is stored, so a refused call leaves the old zoom
  // settings whole. An explicit rectangle of four zeros counts as missing.
  if ((parts & PLAYER_ZOOM_PREVIEW_AREA) && !checkArea(z->previewUseWindow, z->previewWindow, z->previewRect))
    return ENGINE_E_ARGUMENT;
  if ((parts & PLAYER_ZOOM_FRAME) && !checkArea(z->frameUseWindow, z->frameWindow, z->frameRect))
    return ENGINE_E_ARGUMENT;
  // drawPicture reads the zoom settings under the same lock, so a picture never mixes old and new
  // parts.
  CritSec_Enter(e->paintLock);
  PlayerZoomBlock& s = c->zoom;
  if (parts & PLAYER_ZOOM_PREVIEW_AREA) {
    s.previewUseWindow = z->previewUseWindow;
    s.previewWindow = z->previewWindow;
    std::memcpy(s.previewRect, z->previewRect, sizeof s.previewRect);
  }
  if (parts & PLAYER_ZOOM_PREVIEW_MARGINS) std::memcpy(s.previewMargins, z->previewMargins, sizeof s.previewMargins);
  if (parts & PLAYER_ZOOM_FRAME) {
    s.frameUseWindow = z->frameUseWindow;
    s.frameWindow = z->frameWindow;
    std::memcpy(s.frameRect, z->frameRect, sizeof s.frameRect);
  }
  if (parts & PLAYER_ZOOM_FURTHER) std::memcpy(s.further, z->further, sizeof s.further);
  if (parts & PLAYER_ZOOM_ENABLE) s.zoomEnable = z->zoomEnable;
  if (parts & PLAYER_ZOOM_PREVIEW_ENABLE) s.previewEnable = z->previewEnable;
  CritSec_Leave(e->paintLock);
  return ENGINE_OK;
}

namespace vorn::engine {
void playerBackBufferSize(AVPlayer* e, int* width, int* height) {
  CritSec_Enter(e->paintLock);
  *width = e->draw ? e->draw->width : 0;
  *height = e->draw ? e->draw->height : 0;
  CritSec_Leave(e->paintLock);
}
}  // namespace vorn::engine
