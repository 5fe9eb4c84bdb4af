// Drawing into memory device contexts: shapes, pens, brushes, text in two fonts, blits and DIB
// stretches, checked pixel by pixel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "vorn/ui/display.h"
#include "vorn_testing/temp_dir.h"
#include "win/gdi.h"

using namespace win;

namespace {

// A memory context with a white W x H bitmap selected; everything released at the end.
struct Canvas {
  HDC dc = nullptr;
  HBITMAP bmp = nullptr;
  HGDIOBJ oldBmp = nullptr;
  int w, h;
  Canvas(int width, int height) : w(width), h(height) {
    dc = CreateCompatibleDC(nullptr);
    bmp = CreateCompatibleBitmap(dc, w, h);
    oldBmp = SelectObject(dc, bmp);
    RECT all{0, 0, w, h};
    FillRect(dc, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  }
  ~Canvas() {
    SelectObject(dc, oldBmp);
    DeleteObject(bmp);
    DeleteDC(dc);
  }
  COLORREF at(int x, int y) const { return GetPixel(dc, x, y); }
  // Bounding box of the pixels that differ from white inside r; empty rect when none.
  RECT ink(RECT r) const {
    RECT box{r.right, r.bottom, r.left, r.top};
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x)
        if (at(x, y) != 0xFFFFFF) {
          box.left = std::min<LONG>(box.left, x);
          box.top = std::min<LONG>(box.top, y);
          box.right = std::max<LONG>(box.right, x + 1);
          box.bottom = std::max<LONG>(box.bottom, y + 1);
        }
    if (box.right <= box.left) return RECT{0, 0, 0, 0};
    return box;
  }
  void save(const std::string& name) const {
    vorn::ui::Image img;
    img.width = w;
    img.height = h;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        COLORREF c = at(x, y);
        img.pixels.push_back((GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c));
      }
    const char* dir = std::getenv("VORN_UI_PICTURES");
    if (dir) {
      EXPECT_TRUE(vorn::ui::SaveImagePng(img, std::string(dir) + "/" + name));
    }
  }
};

int channelDistance(COLORREF a, COLORREF b) {
  return std::max({std::abs(GetRValue(a) - GetRValue(b)), std::abs(GetGValue(a) - GetGValue(b)),
                   std::abs(GetBValue(a) - GetBValue(b))});
}

}  // namespace

TEST(Gdi, ShapesPensBrushesAndLines) {
  Canvas c(200, 130);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  HPEN blue = CreatePen(PS_SOLID, 1, RGB(0, 0, 255));
  HGDIOBJ oldBrush = SelectObject(c.dc, red), oldPen = SelectObject(c.dc, blue);
  ASSERT_TRUE(Rectangle(c.dc, 10, 10, 60, 40));
  EXPECT_EQ(c.at(10, 10), RGB(0, 0, 255));   // outline on the first pixels
  EXPECT_EQ(c.at(59, 39), RGB(0, 0, 255));   // ... and the last ones inside
  EXPECT_EQ(c.at(35, 10), RGB(0, 0, 255));
  EXPECT_EQ(c.at(60, 25), RGB(255, 255, 255));  // right edge excluded
  EXPECT_EQ(c.at(35, 40), RGB(255, 255, 255));  // bottom edge excluded
  EXPECT_EQ(c.at(11, 11), RGB(255, 0, 0));   // interior from the brush
  EXPECT_EQ(c.at(58, 38), RGB(255, 0, 0));

  // A 20-pixel green pen with a green brush (the squareness picture's frame), centred on the outline.
  HPEN green = CreatePen(PS_SOLID, 20, RGB(0, 255, 0));
  HBRUSH grey = CreateSolidBrush(RGB(128, 128, 128));
  SelectObject(c.dc, green);
  SelectObject(c.dc, grey);
  Rectangle(c.dc, 100, 30, 180, 100);
  EXPECT_EQ(c.at(140, 65), RGB(128, 128, 128));
  EXPECT_EQ(c.at(91, 65), RGB(0, 255, 0));
  EXPECT_EQ(c.at(108, 65), RGB(0, 255, 0));
  EXPECT_EQ(c.at(88, 65), RGB(255, 255, 255));
  EXPECT_EQ(c.at(112, 65), RGB(128, 128, 128));
  EXPECT_EQ(c.at(140, 21), RGB(0, 255, 0));
  EXPECT_EQ(c.at(140, 18), RGB(255, 255, 255));

  // A hollow rectangle keeps the inside.
  SelectObject(c.dc, GetStockObject(NULL_BRUSH));
  SelectObject(c.dc, blue);
  Rectangle(c.dc, 5, 50, 30, 70);
  EXPECT_EQ(c.at(5, 60), RGB(0, 0, 255));
  EXPECT_EQ(c.at(15, 60), RGB(255, 255, 255));

  // Lines exclude their end point.
  SelectObject(c.dc, GetStockObject(BLACK_PEN));
  POINT prev{};
  MoveToEx(c.dc, 5, 120, &prev);
  LineTo(c.dc, 50, 120);
  LineTo(c.dc, 50, 100);
  EXPECT_EQ(c.at(5, 120), RGB(0, 0, 0));
  EXPECT_EQ(c.at(49, 120), RGB(0, 0, 0));
  EXPECT_EQ(c.at(50, 120), RGB(0, 0, 0));    // start of the second line
  EXPECT_EQ(c.at(50, 101), RGB(0, 0, 0));
  EXPECT_EQ(c.at(50, 100), RGB(255, 255, 255));
  EXPECT_EQ(c.at(4, 120), RGB(255, 255, 255));
  EXPECT_EQ(c.at(30, 121), RGB(255, 255, 255));

  // Objects still selected cannot be deleted; stock objects never.
  SelectObject(c.dc, blue);
  EXPECT_FALSE(DeleteObject(blue));
  EXPECT_FALSE(DeleteObject(GetStockObject(BLACK_PEN)));
  c.save("shapes.png");
  SelectObject(c.dc, oldBrush);
  SelectObject(c.dc, oldPen);
  for (HGDIOBJ o : {ToGdiObj(red), ToGdiObj(blue), ToGdiObj(green), ToGdiObj(grey)}) EXPECT_TRUE(DeleteObject(o));
  EXPECT_FALSE(DeleteObject(red));  // already gone
}

TEST(Gdi, ClippingFillAndFrame) {
  Canvas c(60, 60);
  IntersectClipRect(c.dc, 10, 10, 30, 30);
  RECT clip{};
  EXPECT_EQ(GetClipBox(c.dc, &clip), SIMPLEREGION);
  EXPECT_EQ(clip.left, 10);
  EXPECT_EQ(clip.bottom, 30);
  RECT all{0, 0, 60, 60};
  HBRUSH b = CreateSolidBrush(RGB(0, 0, 0));
  FillRect(c.dc, &all, b);
  EXPECT_EQ(c.at(10, 10), RGB(0, 0, 0));
  EXPECT_EQ(c.at(29, 29), RGB(0, 0, 0));
  EXPECT_EQ(c.at(30, 20), RGB(255, 255, 255));
  EXPECT_EQ(c.at(9, 20), RGB(255, 255, 255));
  SelectClipRgn(c.dc, nullptr);
  RECT f{40, 40, 50, 50};
  FrameRect(c.dc, &f, b);
  EXPECT_EQ(c.at(40, 45), RGB(0, 0, 0));
  EXPECT_EQ(c.at(49, 45), RGB(0, 0, 0));
  EXPECT_EQ(c.at(45, 45), RGB(255, 255, 255));
  DeleteObject(b);
}

TEST(Gdi, TextInTwoFontsWithAlignmentAndColours) {
  Canvas c(320, 140);
  HFONT arial = CreatePointFont(120, "Arial", c.dc);  // 12-point "Arial"
  HFONT courier = CreateFont(-30, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "Courier New");
  LOGFONT lf{};
  ASSERT_EQ(GetObject(arial, sizeof lf, &lf), int(sizeof lf));
  EXPECT_EQ(lf.lfHeight, -16);
  EXPECT_STREQ(lf.lfFaceName, "Arial");

  HGDIOBJ oldFont = SelectObject(c.dc, arial);
  SetBkMode(c.dc, TRANSPARENT);
  SetTextColor(c.dc, 0x800000);
  SIZE a{}, ai{}, am{};
  ASSERT_TRUE(GetTextExtentPoint32(c.dc, "Squareness 1.5", 14, &a));
  GetTextExtentPoint32(c.dc, "iiii", 4, &ai);
  GetTextExtentPoint32(c.dc, "MMMM", 4, &am);
  EXPECT_GE(a.cy, 16);
  EXPECT_LE(a.cy, 22);
  EXPECT_LT(ai.cx * 2, am.cx);  // proportional face
  ASSERT_TRUE(TextOut(c.dc, 10, 10, "Squareness 1.5", 14));
  RECT ink = c.ink(RECT{0, 0, 320, 40});
  EXPECT_GE(ink.left, 10);
  EXPECT_LE(ink.left, 13);
  EXPECT_GE(ink.top, 10);
  EXPECT_LE(ink.right, 10 + a.cx + 1);
  EXPECT_GE(ink.right, 10 + a.cx - 4);
  // The strongest pixels carry the text colour.
  bool dark = false;
  for (int y = ink.top; y < ink.bottom && !dark; ++y)
    for (int x = ink.left; x < ink.right && !dark; ++x) dark = channelDistance(c.at(x, y), 0x800000) < 40;
  EXPECT_TRUE(dark);

  // A right-aligned text ends at its reference point.
  SetTextAlign(c.dc, TA_RIGHT | TA_TOP);
  TextOut(c.dc, 310, 10, "59", 2);
  RECT right = c.ink(RECT{200, 0, 320, 40});
  EXPECT_LE(right.right, 310);
  EXPECT_GE(right.right, 306);
  SetTextAlign(c.dc, TA_LEFT | TA_TOP);

  // The second font: larger, monospace, opaque background.
  SelectObject(c.dc, courier);
  SIZE ci{}, cm{};
  GetTextExtentPoint32(c.dc, "iiii", 4, &ci);
  GetTextExtentPoint32(c.dc, "MMMM", 4, &cm);
  EXPECT_EQ(ci.cx, cm.cx);
  EXPECT_GE(ci.cy, 30);
  SetBkMode(c.dc, OPAQUE);
  SetBkColor(c.dc, RGB(255, 255, 0));
  SetTextColor(c.dc, RGB(0, 0, 0));
  TextOut(c.dc, 10, 50, "iiii", 4);
  EXPECT_EQ(c.at(11, 51), RGB(255, 255, 0));  // background box of the text
  EXPECT_EQ(c.at(10 + cm.cx - 1, 50 + cm.cy - 1), RGB(255, 255, 0));
  EXPECT_EQ(c.at(10 + cm.cx + 1, 52), RGB(255, 255, 255));

  // DrawText centres in its rectangle.
  SetBkMode(c.dc, TRANSPARENT);
  SelectObject(c.dc, arial);
  RECT box{100, 95, 300, 135};
  DrawText(c.dc, "(meters)", -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  RECT t = c.ink(box);
  ASSERT_GT(t.right, t.left);
  EXPECT_NEAR((t.left + t.right) / 2.0, 200, 3);
  EXPECT_NEAR((t.top + t.bottom) / 2.0, 115, 4);
  RECT calc{0, 0, 0, 0};
  DrawText(c.dc, "(meters)", -1, &calc, DT_CALCRECT | DT_SINGLELINE);
  EXPECT_NEAR(calc.right, t.right - t.left, 3);
  c.save("text.png");

  SelectObject(c.dc, oldFont);
  EXPECT_TRUE(DeleteObject(arial));
  EXPECT_TRUE(DeleteObject(courier));
}

TEST(Gdi, BitBltAndStretchModes) {
  Canvas src(4, 4), dst(40, 20);
  const COLORREF colours[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(0, 0, 0)};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) SetPixel(src.dc, x, y, colours[(y / 2) * 2 + x / 2]);
  ASSERT_TRUE(BitBlt(dst.dc, 5, 5, 4, 4, src.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(dst.at(5, 5), RGB(255, 0, 0));
  EXPECT_EQ(dst.at(8, 5), RGB(0, 255, 0));
  EXPECT_EQ(dst.at(5, 8), RGB(0, 0, 255));
  EXPECT_EQ(dst.at(8, 8), RGB(0, 0, 0));
  EXPECT_EQ(dst.at(9, 9), RGB(255, 255, 255));
  // Part of the source.
  BitBlt(dst.dc, 12, 5, 2, 2, src.dc, 2, 2, SRCCOPY);
  EXPECT_EQ(dst.at(12, 5), RGB(0, 0, 0));
  EXPECT_EQ(dst.at(14, 5), RGB(255, 255, 255));
  // Halftone 4x4 -> 2x2: each 2x2 block is one colour and stays exactly that.
  SetStretchBltMode(dst.dc, HALFTONE);
  ASSERT_TRUE(StretchBlt(dst.dc, 20, 5, 2, 2, src.dc, 0, 0, 4, 4, SRCCOPY));
  EXPECT_EQ(dst.at(20, 5), RGB(255, 0, 0));
  EXPECT_EQ(dst.at(21, 6), RGB(0, 0, 0));
  // 4x4 -> 1x1 averages all four colours.
  StretchBlt(dst.dc, 25, 5, 1, 1, src.dc, 0, 0, 4, 4, SRCCOPY);
  EXPECT_LE(channelDistance(dst.at(25, 5), RGB(64, 64, 64)), 1);
  // Colour-on-colour picks a source pixel instead.
  SetStretchBltMode(dst.dc, COLORONCOLOR);
  StretchBlt(dst.dc, 27, 5, 1, 1, src.dc, 0, 0, 4, 4, SRCCOPY);
  COLORREF p = dst.at(27, 5);
  EXPECT_TRUE(p == colours[0] || p == colours[1] || p == colours[2] || p == colours[3]);
  // Enlarging 2x.
  StretchBlt(dst.dc, 30, 5, 8, 8, src.dc, 0, 0, 4, 4, SRCCOPY);
  EXPECT_EQ(dst.at(30, 5), RGB(255, 0, 0));
  EXPECT_EQ(dst.at(33, 8), RGB(255, 0, 0));
  EXPECT_EQ(dst.at(34, 8), RGB(0, 255, 0));
  EXPECT_EQ(dst.at(37, 12), RGB(0, 0, 0));
  // A bitmap selected into one context cannot go into another.
  HDC other = CreateCompatibleDC(nullptr);
  EXPECT_EQ(SelectObject(other, src.bmp), nullptr);
  DeleteDC(other);
  BITMAP bm{};
  ASSERT_EQ(GetObject(src.bmp, sizeof bm, &bm), int(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 4);
  EXPECT_EQ(bm.bmHeight, 4);
}

TEST(Gdi, DeviceIndependentBitsBottomUpAndHalftone) {
  // A 4 x 2 picture, 24-bit BGR, bottom-up: the first row in memory is the bottom row.
  const int W = 4, H = 2, stride = 12;
  std::vector<uint8_t> bits(size_t(stride * H));
  auto put = [&](int x, int rowInMemory, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &bits[size_t(rowInMemory * stride + x * 3)];
    p[0] = b;
    p[1] = g;
    p[2] = r;
  };
  for (int x = 0; x < W; ++x) {
    put(x, 0, 0, 0, 200);                            // bottom row blue
    put(x, 1, x % 2 ? 255 : 0, x % 2 ? 255 : 0, x % 2 ? 255 : 0);  // top row black/white
  }
  BITMAPINFO bi{};
  bi.bmiHeader = BITMAPINFOHEADER{40, W, H, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  Canvas c(40, 20);
  // 1:1.
  ASSERT_EQ(StretchDIBits(c.dc, 0, 0, W, H, 0, 0, W, H, bits.data(), &bi, DIB_RGB_COLORS, SRCCOPY), H);
  EXPECT_EQ(c.at(0, 0), RGB(0, 0, 0));
  EXPECT_EQ(c.at(1, 0), RGB(255, 255, 255));
  EXPECT_EQ(c.at(2, 1), RGB(0, 0, 200));
  // The source rectangle's y counts from the bottom: ySrc 0, height 1 is the blue row.
  StretchDIBits(c.dc, 10, 0, W, 1, 0, 0, W, 1, bits.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
  EXPECT_EQ(c.at(10, 0), RGB(0, 0, 200));
  // Halftone to half width: black and white average to grey; the blue row stays blue.
  SetStretchBltMode(c.dc, HALFTONE);
  StretchDIBits(c.dc, 20, 0, 2, 2, 0, 0, W, H, bits.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
  EXPECT_LE(channelDistance(c.at(20, 0), RGB(128, 128, 128)), 1);
  EXPECT_LE(channelDistance(c.at(21, 0), RGB(128, 128, 128)), 1);
  EXPECT_EQ(c.at(20, 1), RGB(0, 0, 200));
  // Halftone to a quarter (1 x 1 from 4 x 2): mean of everything.
  StretchDIBits(c.dc, 25, 0, 1, 1, 0, 0, W, H, bits.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
  EXPECT_LE(channelDistance(c.at(25, 0), RGB(64, 64, 164)), 1);
  // 32-bit BGRX, top-down.
  std::vector<uint8_t> x32 = {10, 20, 30, 0, 40, 50, 60, 0};
  BITMAPINFO b32{};
  b32.bmiHeader = BITMAPINFOHEADER{40, 2, -1, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  ASSERT_EQ(SetDIBitsToDevice(c.dc, 30, 5, 2, 1, 0, 0, 0, 1, x32.data(), &b32, DIB_RGB_COLORS), 1);
  EXPECT_EQ(c.at(30, 5), RGB(30, 20, 10));
  EXPECT_EQ(c.at(31, 5), RGB(60, 50, 40));
  // Unsupported layouts are refused.
  BITMAPINFO bad = bi;
  bad.bmiHeader.biBitCount = 16;
  EXPECT_EQ(StretchDIBits(c.dc, 0, 0, W, H, 0, 0, W, H, bits.data(), &bad, DIB_RGB_COLORS, SRCCOPY), 0);
}

TEST(Gdi, BadHandlesFail) {
  auto bogus = reinterpret_cast<HDC>(uintptr_t(0x1234560));
  EXPECT_EQ(GetPixel(bogus, 0, 0), CLR_INVALID);
  EXPECT_FALSE(Rectangle(bogus, 0, 0, 1, 1));
  EXPECT_FALSE(DeleteDC(bogus));
  HDC dc = CreateCompatibleDC(nullptr);
  EXPECT_EQ(SelectObject(dc, reinterpret_cast<HGDIOBJ>(uintptr_t(0x7654320))), nullptr);
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 0, 0));  // the 1 x 1 bitmap of a new memory context
  EXPECT_EQ(GetPixel(dc, 1, 0), CLR_INVALID);
  EXPECT_EQ(CreateCompatibleBitmap(dc, 0, 10), nullptr);
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_EQ(GetPixel(dc, 0, 0), CLR_INVALID);
}
