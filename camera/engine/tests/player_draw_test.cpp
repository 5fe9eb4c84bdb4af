// Drawing of decoded frames into a channel's window, checked on the headless PNG of the window
// against libjpeg-turbo's decode of the same ffmpeg-made JPEG (drawn by the same stretch).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "jpeg_material.h"
#if VORN_AV_ORACLE
#include "mpeg4_material.h"
#endif
#include "player/draw.h"
#include "player/player_internal.h"
#include "vorn/engine/player.h"
#include "vorn/engine/player_display.h"
#include "vorn/ui/display.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"
#include "win/gdi.h"
#include "win/message.h"
#include "win/sound.h"

#if VORN_JPEG_ORACLE

using namespace win;
using jpegtest::Bytes;

namespace {

struct Events {
  std::mutex m;
  std::vector<int32_t> seen;
  std::vector<PlayerDisplayInfo> displays;
  std::vector<std::tm> times;
  HWND holdWindow = nullptr;  // the first display call waits until this window changes size
  std::atomic<bool> held{false}, holding{false};
  static void event(void* user, int32_t ev, intptr_t, intptr_t) {
    auto* l = static_cast<Events*>(user);
    std::lock_guard<std::mutex> g(l->m);
    l->seen.push_back(ev);
  }
  // Paints its region green, so the borders show where the callback drew.
  static void display(void* user, PlayerDisplayInfo* d) {
    auto* l = static_cast<Events*>(user);
    if (l->holdWindow && !l->held.exchange(true)) {
      // Keeps the drawing going until the test has resized the window.
      RECT before{}, now{};
      GetClientRect(l->holdWindow, &before);
      l->holding = true;
      for (int i = 0; i < 5000; ++i) {
        GetClientRect(l->holdWindow, &now);
        if (now.right != before.right || now.bottom != before.bottom) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    RECT all{-100, -100, 5000, 5000};
    HBRUSH green = CreateSolidBrush(RGB(0, 200, 0));
    FillRect(static_cast<HDC>(d->dc), &all, green);  // the clip keeps it inside the region
    DeleteObject(green);
    std::lock_guard<std::mutex> g(l->m);
    l->displays.push_back(*d);
    l->times.push_back(d->time ? *d->time : std::tm{});
  }
  bool has(int32_t ev) {
    std::lock_guard<std::mutex> g(m);
    return std::find(seen.begin(), seen.end(), ev) != seen.end();
  }
};

struct Frame {
  std::vector<uint8_t> bytes;
  MediaFrameInfo info{};
  Frame(uint32_t seconds, const Bytes& payload, uint32_t codec = MEDIA_CODEC_JPEG, uint32_t ms = 0,
        uint32_t frameType = 0) {
    const uint32_t size = static_cast<uint32_t>(payload.size());
    bytes.assign(20 + size, 0);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 20);
    const uint32_t len = 16 + size;
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    info.data = bytes.data();
    info.headerLength = 20;
    info.payloadLength = size;
    info.codec = codec;
    info.frameType = frameType;
    info.seconds = seconds;
    info.milliseconds = ms;
    MediaFrame_SetCheckByte(&info);
  }
};

// libjpeg-turbo's decode as a bottom-up BGR picture with rows of 4-byte multiples.
struct Oracle {
  int w = 0, h = 0;
  std::vector<uint8_t> bgr;
  explicit Oracle(const Bytes& jpeg) {
    tjhandle tj = tjInitDecompress();
    int sub, cs;
    tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs);
    bgr.resize(size_t((w * 3 + 3) & ~3) * h);
    tjDecompress2(tj, jpeg.data(), jpeg.size(), bgr.data(), w, (w * 3 + 3) & ~3, h, TJPF_BGR,
                  TJFLAG_BOTTOMUP | TJFLAG_ACCURATEDCT | TJFLAG_FASTUPSAMPLE);
    tjDestroy(tj);
  }
  // The picture (or its part sx, sy, sw, sh, y from the top) stretched into a dw x dh image the
  // way the channel draws it.
  vorn::ui::Image draw(int dw, int dh, int sx = 0, int sy = 0, int sw = -1, int sh = -1) const {
    if (sw < 0) sw = w;
    if (sh < 0) sh = h;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateCompatibleBitmap(dc, dw, dh);
    HGDIOBJ old = SelectObject(dc, bmp);
    BITMAPINFO bi{};
    bi.bmiHeader = {40, w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    SetStretchBltMode(dc, dw == sw && dh == sh ? COLORONCOLOR : HALFTONE);
    StretchDIBits(dc, 0, 0, dw, dh, sx, h - sy - sh, sw, sh, bgr.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
    vorn::ui::Image img;
    img.width = dw;
    img.height = dh;
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x) {
        const COLORREF c = GetPixel(dc, x, y);
        img.pixels.push_back(uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c));
      }
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
    return img;
  }
};

int distance(uint32_t a, uint32_t b) {
  int d = 0;
  for (int s = 0; s < 24; s += 8) d = std::max(d, std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
  return d;
}

// The largest channel difference between the window's area at (x, y) and the expected image.
int worst(const vorn::ui::Image& shot, int x, int y, const vorn::ui::Image& want) {
  int d = 0;
  for (int j = 0; j < want.height; ++j)
    for (int i = 0; i < want.width; ++i) d = std::max(d, distance(shot.at(x + i, y + j), want.at(i, j)));
  return d;
}

LRESULT plainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

std::atomic<int> parentPaints{0};
LRESULT parentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_PAINT) {
    PAINTSTRUCT ps{};
    BeginPaint(h, &ps);
    EndPaint(h, &ps);
    ++parentPaints;
    return 0;
  }
  return DefWindowProc(h, m, w, l);
}

class PlayerDrawing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WNDCLASS wc{};
    wc.lpfnWndProc = plainProc;
    wc.lpszClassName = "PlayerDrawTest";
    RegisterClass(&wc);
    wc.lpfnWndProc = parentProc;
    wc.lpszClassName = "PlayerDrawParent";
    RegisterClass(&wc);
  }
  void SetUp() override {
    ASSERT_FALSE(jpegtest::findTool("ffmpeg").empty()) << jpegtest::missingTool("ffmpeg");
    vorn::sound::setDevice("null");
  }
  void TearDown() override {
    if (ch_) {
      EXPECT_EQ(AVPlayer_DeleteChannel(engine_, &ch_), ENGINE_OK);
    }
    if (engine_) {
      EXPECT_EQ(AVPlayer_Release(&engine_), ENGINE_OK);
    }
    if (window_) DestroyWindow(window_);
    vorn::sound::setDevice("");
  }
  Bytes jpeg(int w, int h, uint32_t seed = 3) {
    const std::string ppm = jpegtest::writePpm(dir_.path().string(), "p" + std::to_string(seed), w, h, seed);
    return jpegtest::ffmpegJpeg(dir_.path().string(), ppm, "yuvj420p", 3, "j" + std::to_string(seed));
  }
  // A window of w x h, an engine and a started video channel drawing into it.
  void open(int w, int h, PlayerChannelParams p = {}, HWND parent = nullptr) {
    window_ = CreateWindowEx(0, "PlayerDrawTest", "", parent ? WS_CHILD : WS_POPUP, 0, 0, 0, 0, parent, nullptr, nullptr,
                             nullptr);
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(MoveWindow(window_, 0, 0, w, h, FALSE));
    ShowWindow(window_, SW_SHOW);
    ASSERT_EQ(AVPlayer_Initial(&engine_, Events::event, nullptr, window_, 1, 0, 4, p.frameEnable ? 0x80 : 0), ENGINE_OK);
    p.flags |= 0x4;
    p.eventUser = &events_;
    p.window = window_;
    if (p.flags & 0x2) {
      p.displayCallback = Events::display;
      p.displayUser = &events_;
      p.flags |= 0x8;
    }
    ASSERT_EQ(AVPlayer_CreateChannel(engine_, &ch_, p), ENGINE_OK);
    ASSERT_EQ(AVPlayer_SetChannelOptions(ch_, PLAYER_OPT_MEDIA_KIND, 0, 0, 0, 0, 0, 0, 0, PLAYER_KIND_VIDEO, nullptr),
              ENGINE_OK);
    ASSERT_EQ(AVPlayer_StartChannel(ch_, 1), ENGINE_OK);
  }
  // Hands the frame over and lets the render thread take it.
  void show(Frame& f) {
    ASSERT_EQ(AVPlayer_InputFrame(ch_, &f.info), ENGINE_OK);
    settle();
  }
  // Three whole render rounds, each at a new millisecond.
  void settle() {
    for (int step = 0; step < 3; ++step) {
      vorn::clock::advance(1);
      uint32_t now;
      Tick_Get(&now);
      for (int i = 0; i < 20000 && engine_->roundTick.load() != now; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  vorn::ui::Image shot(const std::string& name) {
    const std::string path = dir_.file(name + ".png");
    EXPECT_TRUE(vorn::ui::SaveWindowPng(window_, path));
    vorn::ui::Image img;
    EXPECT_TRUE(vorn::ui::LoadImagePng(path, img));
    return img;
  }
  vorn::testing::TempDir dir_{false};
  vorn::clock::VirtualClock clock_;
  Events events_;
  HWND window_ = nullptr;
  AVPlayer* engine_ = nullptr;
  AVPlayerChannel* ch_ = nullptr;
};

}  // namespace

// 1:1 when the picture area has the picture's size, else a halftone stretch.
TEST_F(PlayerDrawing, PictureEqualsTheReferenceDecodeOneToOneOrStretched) {
  struct Case {
    int pw, ph, ww, wh;
  };
  for (Case k : {Case{352, 288, 352, 288}, Case{352, 288, 704, 576}, Case{704, 576, 704, 576}}) {
    SCOPED_TRACE(std::to_string(k.pw) + " in " + std::to_string(k.ww));
    const Bytes j = jpeg(k.pw, k.ph, uint32_t(k.pw + k.ww));
    ASSERT_FALSE(j.empty());
    open(k.ww, k.wh);
    Frame f(100, j);
    show(f);
    const auto img = shot("case");
    ASSERT_EQ(img.width, k.ww);
    EXPECT_LE(worst(img, 0, 0, Oracle(j).draw(k.ww, k.wh)), 3);
    TearDown();
    ch_ = nullptr;
    engine_ = nullptr;
    window_ = nullptr;
    SetUp();
  }
}

TEST_F(PlayerDrawing, HalfSizeFillsTheCentreQuarter) {
  const Bytes j = jpeg(352, 288);
  open(704, 576);
  ASSERT_EQ(AVPlayer_SetChannelParam(ch_, 3, 0, 0), ENGINE_OK);
  Frame f(100, j);
  show(f);
  const auto img = shot("half");
  EXPECT_LE(worst(img, 176, 144, Oracle(j).draw(352, 288)), 3);
  for (auto [x, y] : {std::pair{0, 0}, {175, 300}, {600, 100}, {400, 500}}) EXPECT_EQ(img.at(x, y), 0u);
}

TEST_F(PlayerDrawing, BordersAreDrawnByTheDisplayCallback) {
  PlayerChannelParams p{};
  p.flags = 0x2 | 0x20 | 0x40 | 0x80 | 0x100;
  p.borderLeft = 10;
  p.borderRight = 14;
  p.borderTop = 30;
  p.borderBottom = 20;
  const Bytes j = jpeg(352, 288);
  open(376, 338, p);
  Frame f(1767225600 + 3661, j);  // 2026-01-01 01:01:01 UTC
  show(f);
  const auto img = shot("borders");
  EXPECT_LE(worst(img, 10, 30, Oracle(j).draw(352, 288)), 3);
  for (auto [x, y] : {std::pair{0, 0}, {375, 337}, {5, 100}, {370, 100}, {200, 15}, {200, 330}})
    EXPECT_EQ(img.at(x, y), 0x00C800u) << x << "," << y;
  std::lock_guard<std::mutex> g(events_.m);
  bool sawFrameTime = false;
  for (size_t i = 0; i < events_.displays.size(); ++i) {
    const auto& d = events_.displays[i];
    if (d.flags != 0) continue;
    sawFrameTime = true;
    EXPECT_EQ(events_.times[i].tm_hour, 1);
    EXPECT_EQ(events_.times[i].tm_sec, 1);
  }
  EXPECT_TRUE(sawFrameTime);
}

TEST_F(PlayerDrawing, AlertedMotionWindowIsOutlinedRed) {
  PlayerChannelParams p{};
  p.flags = 0x400 | 0x800;
  p.motionDrawing = 1;
  p.normalColour = -1;
  const Bytes j = jpeg(352, 288);
  open(352, 288, p);
  Frame f(100, j);
  f.info.windowEnabled[0] = 1;
  f.info.windowTriggered[0] = 1;
  const uint16_t alerted[4] = {40, 50, 140, 120};  // corners
  std::copy(alerted, alerted + 4, f.info.windowCoords[0]);
  f.info.windowEnabled[1] = 1;
  const uint16_t quiet[4] = {200, 150, 300, 250};
  std::copy(quiet, quiet + 4, f.info.windowCoords[1]);
  show(f);
  const auto img = shot("motion");
  for (auto [x, y] : {std::pair{40, 50}, {41, 51}, {139, 119}, {138, 118}, {90, 50}, {40, 80}, {139, 80}, {90, 119}})
    EXPECT_EQ(img.at(x, y), 0xFF0000u) << x << "," << y;
  const auto want = Oracle(j).draw(352, 288);
  for (auto [x, y] : {std::pair{90, 80}, {42, 80}, {200, 150}, {299, 249}, {250, 150}})
    EXPECT_LE(distance(img.at(x, y), want.at(x, y)), 3) << x << "," << y;
}

TEST_F(PlayerDrawing, ZoomFrameOnTheLeftHalfShowsTheLeftHalf) {
  const Bytes j = jpeg(352, 288);
  open(352, 288);
  PlayerZoomBlock z{};
  z.previewRect[2] = 200;
  z.previewRect[3] = 100;
  z.frameRect[2] = 100;
  z.frameRect[3] = 100;
  z.zoomEnable = 1;
  EXPECT_EQ(AVPlayer_SetChannelParam(ch_, 11, reinterpret_cast<intptr_t>(&z), PLAYER_ZOOM_FRAME), ENGINE_OK);
  PlayerZoomBlock bad{};
  EXPECT_EQ(AVPlayer_SetChannelParam(ch_, 11, reinterpret_cast<intptr_t>(&bad), PLAYER_ZOOM_PREVIEW_AREA),
            ENGINE_E_ARGUMENT);
  bad.previewUseWindow = 1;
  EXPECT_EQ(AVPlayer_SetChannelParam(ch_, 11, reinterpret_cast<intptr_t>(&bad), PLAYER_ZOOM_PREVIEW_AREA),
            ENGINE_E_ARGUMENT);
  EXPECT_EQ(AVPlayer_SetChannelParam(ch_, 11, reinterpret_cast<intptr_t>(&z),
                                     PLAYER_ZOOM_PREVIEW_AREA | PLAYER_ZOOM_ENABLE),
            ENGINE_OK);
  Frame f(100, j);
  show(f);
  const auto img = shot("zoom");
  EXPECT_LE(worst(img, 0, 0, Oracle(j).draw(352, 288, 0, 0, 176, 288)), 3);
}

TEST_F(PlayerDrawing, BackBufferGrowsAndNeverShrinks) {
  open(352, 288);
  int w = 0, h = 0;
  vorn::engine::playerBackBufferSize(engine_, &w, &h);
  EXPECT_EQ(w, 804);
  EXPECT_EQ(h, 676);
  ASSERT_TRUE(MoveWindow(window_, 0, 0, 1024, 768, TRUE));
  vorn::engine::playerBackBufferSize(engine_, &w, &h);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 768);
  ASSERT_TRUE(MoveWindow(window_, 0, 0, 320, 240, TRUE));
  vorn::engine::playerBackBufferSize(engine_, &w, &h);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 768);
}

TEST_F(PlayerDrawing, FailingJpegKeepsTheLastPictureAndRaisesEvent1) {
  const Bytes j = jpeg(352, 288);
  open(352, 288);
  Frame good(100, j);
  show(good);
  const auto before = shot("before");
  EXPECT_LE(worst(before, 0, 0, Oracle(j).draw(352, 288)), 3);
  Bytes broken(j.begin(), j.begin() + 200);  // headers only: the scan is missing
  Frame bad(101, broken);
  show(bad);
  EXPECT_TRUE(events_.has(1));
  const auto after = shot("after");
  EXPECT_EQ(after.pixels, before.pixels);
}


// Waiting for the first frame: every 250 ms the callback draws over the whole window with the
// waiting flag and a rising counter.
TEST_F(PlayerDrawing, WaitingDisplayIsDrawnByTheCallback) {
  PlayerChannelParams p{};
  p.flags = 0x2;
  open(352, 288, p);
  for (int step = 0; step < 520; ++step) {
    vorn::clock::advance(1);
    uint32_t now;
    Tick_Get(&now);
    for (int i = 0; i < 20000 && engine_->roundTick.load() != now; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  {
    std::lock_guard<std::mutex> g(events_.m);
    std::vector<uint32_t> counters;
    for (const auto& d : events_.displays)
      if (d.flags == PLAYER_DISPLAY_WAITING) {
        counters.push_back(d.waitingCounter);
        EXPECT_EQ(d.width, 352);
        EXPECT_EQ(d.height, 288);
      }
    EXPECT_EQ(counters, (std::vector<uint32_t>{1, 2}));
  }
  const auto img = shot("waiting");
  EXPECT_EQ(img.at(0, 0), 0x00C800u);
  EXPECT_EQ(img.at(351, 287), 0x00C800u);
}

// Full-window: the picture covers the borders and the callback is not called for them.
TEST_F(PlayerDrawing, FullWindowCoversTheBorders) {
  PlayerChannelParams p{};
  p.flags = 0x2 | 0x20 | 0x80;
  p.borderLeft = 20;
  p.borderTop = 20;
  const Bytes j = jpeg(352, 288);
  open(352, 288, p);
  ASSERT_EQ(AVPlayer_SetChannelOptions(ch_, PLAYER_OPT_FULL_WINDOW, 0, 0, 0, 1, 0, 0, 0, 0, nullptr), ENGINE_OK);
  Frame f(100, j);
  show(f);
  EXPECT_LE(worst(shot("full"), 0, 0, Oracle(j).draw(352, 288)), 3);
  std::lock_guard<std::mutex> g(events_.m);
  for (const auto& d : events_.displays) EXPECT_NE(d.flags, 0u);
}

// A paint message while frames arrive draws the current picture again.
TEST_F(PlayerDrawing, PaintMessageRepaintsThePicture) {
  const Bytes j = jpeg(352, 288);
  open(352, 288);
  Frame f(100, j);
  show(f);
  const auto before = shot("shown");
  InvalidateRect(window_, nullptr, TRUE);
  UpdateWindow(window_);
  EXPECT_EQ(shot("repainted").pixels, before.pixels);
  // Without a waiting state the paint gives the background.
  ASSERT_EQ(AVPlayer_SetChannelOptions(ch_, PLAYER_OPT_END_WAITING, 0, 0, 0, 0, 0, 0, 0, 0, nullptr), ENGINE_OK);
  InvalidateRect(window_, nullptr, TRUE);
  UpdateWindow(window_);
  EXPECT_EQ(shot("background").at(100, 100), 0u);
}


// Every channel decodes JPEG into one shared picture: a paint message decodes its own frame again.
TEST_F(PlayerDrawing, PaintDecodesItsJpegAgainAfterAnotherChannel) {
  const Bytes a = jpeg(352, 288, 11), b = jpeg(352, 288, 12);
  open(352, 288);
  HWND second = CreateWindowEx(0, "PlayerDrawTest", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(MoveWindow(second, 0, 0, 352, 288, FALSE));
  ShowWindow(second, SW_SHOW);
  PlayerChannelParams p{};
  p.flags = 0x4;
  p.eventUser = &events_;
  p.window = second;
  AVPlayerChannel* other = nullptr;
  ASSERT_EQ(AVPlayer_CreateChannel(engine_, &other, p), ENGINE_OK);
  ASSERT_EQ(AVPlayer_SetChannelOptions(other, PLAYER_OPT_MEDIA_KIND, 0, 0, 0, 0, 0, 0, 0, PLAYER_KIND_VIDEO, nullptr),
            ENGINE_OK);
  ASSERT_EQ(AVPlayer_StartChannel(other, 1), ENGINE_OK);
  Frame fa(100, a), fb(100, b);
  show(fa);
  ASSERT_EQ(AVPlayer_InputFrame(other, &fb.info), ENGINE_OK);
  settle();
  InvalidateRect(window_, nullptr, TRUE);
  UpdateWindow(window_);
  EXPECT_LE(worst(shot("first"), 0, 0, Oracle(a).draw(352, 288)), 3);
  vorn::ui::Image img;
  ASSERT_TRUE(vorn::ui::RenderWindow(second, img));
  EXPECT_LE(worst(img, 0, 0, Oracle(b).draw(352, 288)), 3);
  EXPECT_EQ(AVPlayer_DeleteChannel(engine_, &other), ENGINE_OK);
  DestroyWindow(second);
}


// An audio-only channel shows the time: the callback draws over the whole window, without picture.
TEST_F(PlayerDrawing, AudioOnlyChannelShowsTheTime) {
  PlayerChannelParams p{};
  p.flags = 0x2;
  open(352, 288, p);
  ASSERT_EQ(AVPlayer_StopChannel(ch_), ENGINE_OK);
  ASSERT_EQ(AVPlayer_SetChannelOptions(ch_, PLAYER_OPT_MEDIA_KIND, 0, 0, 0, 0, 0, 0, 0, PLAYER_KIND_AUDIO, nullptr),
            ENGINE_OK);
  ASSERT_EQ(AVPlayer_StartChannel(ch_, 0), ENGINE_OK);
  settle();
  {
    std::lock_guard<std::mutex> g(events_.m);
    ASSERT_FALSE(events_.displays.empty());
    EXPECT_EQ(events_.displays.back().flags, PLAYER_DISPLAY_NO_PICTURE);
    EXPECT_EQ(events_.displays.back().width, 352);
  }
  EXPECT_EQ(shot("time").at(200, 200), 0x00C800u);
}


// The preview window gets the whole picture stretched; parameter 12 draws it again.
TEST_F(PlayerDrawing, PreviewShowsTheWholePictureAndRedrawsOnRequest) {
  const Bytes j = jpeg(352, 288);
  open(352, 288);
  HWND preview = CreateWindowEx(0, "PlayerDrawTest", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(MoveWindow(preview, 400, 0, 188, 154, FALSE));
  ShowWindow(preview, SW_SHOW);
  PlayerZoomBlock z{};
  z.previewUseWindow = 1;
  z.previewWindow = preview;
  z.previewMargins[0] = 6;
  z.previewMargins[1] = 5;
  z.previewMargins[2] = 6;
  z.previewMargins[3] = 5;
  z.previewEnable = 1;
  ASSERT_EQ(AVPlayer_SetChannelParam(ch_, 11, reinterpret_cast<intptr_t>(&z),
                                     PLAYER_ZOOM_PREVIEW_AREA | PLAYER_ZOOM_PREVIEW_MARGINS | PLAYER_ZOOM_PREVIEW_ENABLE),
            ENGINE_OK);
  Frame f(100, j);
  show(f);
  const auto want = Oracle(j).draw(176, 144);
  vorn::ui::Image img;
  ASSERT_TRUE(vorn::ui::RenderWindow(preview, img));
  EXPECT_LE(worst(img, 6, 5, want), 3);
  HDC dc = GetDC(preview);
  RECT all{0, 0, 188, 154};
  FillRect(dc, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  ReleaseDC(preview, dc);
  EXPECT_EQ(AVPlayer_SetChannelParam(ch_, 12, 0, 0), ENGINE_OK);
  ASSERT_TRUE(vorn::ui::RenderWindow(preview, img));
  EXPECT_LE(worst(img, 6, 5, want), 3);
  EXPECT_EQ(img.at(2, 2), 0xFFFFFFu);  // the margins are left alone
  DestroyWindow(preview);
}


// With a border frame the borders lie around the picture's own size and say so in their flags.
TEST_F(PlayerDrawing, BorderFrameSurroundsThePicture) {
  PlayerChannelParams p{};
  p.flags = 0x2 | 0x20 | 0x40 | 0x80 | 0x100;
  p.borderLeft = p.frameLeft = 8;
  p.borderRight = p.frameRight = 8;
  p.borderTop = p.frameTop = 20;
  p.borderBottom = p.frameBottom = 16;
  p.frameEnable = 1;
  const Bytes j = jpeg(352, 288);
  open(368 + 40, 324 + 30, p);  // the window is larger than the frame
  Frame f(100, j);
  show(f);
  const auto img = shot("frame");
  for (auto [x, y] : {std::pair{0, 0}, {367, 323}, {4, 100}, {363, 100}}) EXPECT_EQ(img.at(x, y), 0x00C800u);
  EXPECT_EQ(img.at(400, 340), 0u);  // outside the frame: the background
  std::lock_guard<std::mutex> g(events_.m);
  ASSERT_FALSE(events_.displays.empty());
  EXPECT_EQ(events_.displays.back().flags, PLAYER_DISPLAY_BORDER_FRAME);
  EXPECT_EQ(events_.displays[0].width, 368);
}


// The channel subclasses its window while hooked and gives the procedure back.
TEST_F(PlayerDrawing, WindowProcedureIsSubclassedAndGivenBack) {
  open(352, 288);
  const auto plain = reinterpret_cast<LONG_PTR>(&plainProc);
  EXPECT_NE(GetWindowLongPtr(window_, GWLP_WNDPROC), plain);
  EXPECT_EQ(GetWindowLongPtr(window_, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(ch_));
  ASSERT_EQ(AVPlayer_SetChannelOptions(ch_, PLAYER_OPT_UNHOOK_WINDOW, 0, 0, 0, 0, 0, 0, 0, 0, nullptr), ENGINE_OK);
  EXPECT_EQ(GetWindowLongPtr(window_, GWLP_WNDPROC), plain);
  EXPECT_EQ(GetWindowLongPtr(window_, GWLP_USERDATA), 0);
  ASSERT_EQ(AVPlayer_SetChannelOptions(ch_, PLAYER_OPT_HOOK_WINDOW, 0, 0, 0, 0, 0, 0, 0, 0, window_), ENGINE_OK);
  EXPECT_NE(GetWindowLongPtr(window_, GWLP_WNDPROC), plain);
  ASSERT_EQ(AVPlayer_DeleteChannel(engine_, &ch_), ENGINE_OK);
  EXPECT_EQ(GetWindowLongPtr(window_, GWLP_WNDPROC), plain);
  EXPECT_EQ(GetWindowLongPtr(window_, GWLP_USERDATA), 0);
}


// The background bitmap is stretched over the window when the channel is created.
TEST_F(PlayerDrawing, BackgroundBitmapCoversTheWindow) {
  HDC mdc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateCompatibleBitmap(mdc, 20, 10);
  HGDIOBJ old = SelectObject(mdc, bmp);
  RECT all{0, 0, 20, 10};
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  FillRect(mdc, &all, blue);
  DeleteObject(blue);
  SelectObject(mdc, old);
  DeleteDC(mdc);
  PlayerChannelParams p{};
  p.flags = 0x200;
  p.background = bmp;
  open(352, 288, p);
  const auto img = shot("background");
  for (auto [x, y] : {std::pair{0, 0}, {351, 287}, {176, 144}}) EXPECT_EQ(img.at(x, y), 0x0000FFu);
  ASSERT_EQ(AVPlayer_DeleteChannel(engine_, &ch_), ENGINE_OK);
  DeleteObject(bmp);
}

// A window that shrinks while its picture is drawn (here: during the border display) has its
// parent invalidated around it afterwards; one that grows does not.
TEST_F(PlayerDrawing, ShrinkingDuringDrawingInvalidatesTheParent) {
  const Bytes j = jpeg(352, 288);
  for (bool shrink : {true, false}) {
    SCOPED_TRACE(shrink ? "shrink" : "grow");
    HWND parent = CreateWindowEx(0, "PlayerDrawParent", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent, nullptr);
    ASSERT_TRUE(MoveWindow(parent, 0, 0, 600, 500, FALSE));
    ShowWindow(parent, SW_SHOW);
    PlayerChannelParams p{};
    p.flags = 0x2 | 0x20 | 0x40 | 0x80 | 0x100;
    p.borderLeft = 10;
    p.borderRight = 14;
    p.borderTop = 30;
    p.borderBottom = 20;
    open(376, 338, p, parent);
    UpdateWindow(parent);
    parentPaints = 0;
    events_.held = false;
    events_.holding = false;
    events_.holdWindow = window_;
    Frame f(100, j);
    ASSERT_EQ(AVPlayer_InputFrame(ch_, &f.info), ENGINE_OK);
    vorn::clock::advance(1);
    for (int i = 0; i < 20000 && !events_.holding; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(events_.holding);
    // The size message waits for the drawing to end.
    ASSERT_TRUE(MoveWindow(window_, 0, 0, shrink ? 300 : 400, shrink ? 250 : 360, FALSE));
    settle();
    UpdateWindow(parent);
    EXPECT_EQ(parentPaints.load() > 0, shrink);
    events_.holdWindow = nullptr;
    TearDown();
    DestroyWindow(parent);
    ch_ = nullptr;
    engine_ = nullptr;
    window_ = nullptr;
    SetUp();
  }
}

#if VORN_AV_ORACLE
// An ffmpeg-made 704 x 576 MPEG-4 stream (an I picture, then P pictures, 40 ms apart) drawn 1:1:
// the window shows libavcodec's decode of the same pictures, turned into RGB by the studio-range
// conversion with each chroma sample serving 2 x 2 pixels. The two decoders' samples differ by up
// to 2 (inverse transform rounding), up to 5 after the studio-range scaling. The size is reported
// by the intra picture only; the predicted ones keep it.
TEST_F(PlayerDrawing, Mpeg4PictureEqualsLibavcodecsDecode) {
  const std::vector<std::string> options = {"-c:v", "mpeg4", "-bf", "0", "-g", "12", "-q:v", "4"};
  const Bytes stream = mp4test::ffmpegStream(dir_.path().string(), "s.m4v", "704x576", 4, options, "m4v");
  ASSERT_FALSE(stream.empty()) << "ffmpeg failed";
  const std::vector<Bytes> chunks = mp4test::splitM4v(stream);
  ASSERT_EQ(chunks.size(), 4u);
  const mp4test::AvResult av = mp4test::avDecode(AV_CODEC_ID_MPEG4, chunks);
  ASSERT_EQ(av.errors, 0);
  ASSERT_EQ(av.pictures.size(), 4u);
  auto rgb = [](const mp4test::Picture& p) {
    vorn::ui::Image img;
    img.width = int(p.width);
    img.height = int(p.height);
    auto px = [](double v) { return uint32_t(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); };
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t x = 0; x < p.width; ++x) {
        const double l = (p.plane[0][y * p.width + x] - 16.0) * 255.0 / 219.0;
        const size_t c = size_t(y / 2) * (p.width / 2) + x / 2;
        const double cb = (p.plane[1][c] - 128.0) * 255.0 / 224.0, cr = (p.plane[2][c] - 128.0) * 255.0 / 224.0;
        img.pixels.push_back(px(l + 1.402 * cr) << 16 | px(l - 0.344136 * cb - 0.714136 * cr) << 8 |
                             px(l + 1.772 * cb));
      }
    return img;
  };
  open(704, 576);
  // A picture is drawn when the frame after it falls due: each shot shows the frame before the
  // one just given.
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    Frame f(100, chunks[i], MEDIA_CODEC_MPEG4, i * 40, i == 0 ? 0 : 1);
    ASSERT_EQ(AVPlayer_InputFrame(ch_, &f.info), ENGINE_OK);
    vorn::clock::advance(39);
    settle();
    if (i == 0) continue;
    const auto img = shot("mpeg4_" + std::to_string(i));
    ASSERT_EQ(img.width, 704);
    EXPECT_LE(worst(img, 0, 0, rgb(av.pictures[i - 1])), 5);
  }
  EXPECT_FALSE(events_.has(1));
}
#endif  // VORN_AV_ORACLE

#endif  // VORN_JPEG_ORACLE
