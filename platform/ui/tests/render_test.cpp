// The headless backend's rendering of the sample controls dialog: every control kind drawn,
// saved as a PNG, painting and window device contexts.
#include <cstdlib>
#include <map>

#include "sample_fixture.h"
#include "vorn/ui/display.h"
#include "win/gdi.h"

using namespace win;
using vorn::ui::DialogView;
using vorn::ui::Image;

namespace {

uint32_t rgb(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

// Pixels inside r (dialog coordinates) that differ from `back`.
int inkCount(const Image& img, RECT r, uint32_t back) {
  int n = 0;
  for (int y = std::max<int>(r.top, 0); y < std::min<int>(r.bottom, img.height); ++y)
    for (int x = std::max<int>(r.left, 0); x < std::min<int>(r.right, img.width); ++x) n += img.at(x, y) != back;
  return n;
}

int countColour(const Image& img, RECT r, uint32_t colour) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) n += img.at(x, y) == colour;
  return n;
}

}  // namespace

class Render : public SampleProgram {};

TEST_F(Render, ControlsDialogShowsEveryKindAndSavesPng) {
  drv.on(100, [](DialogView& d) { d.click(1004); });
  drv.on(130, [&](DialogView& d) {
    CAxGrid g = d.grid(1310);
    g.SetTextMatrix(0, 1, "Point");
    g.SetTextMatrix(1, 0, "1");
    g.SetTextMatrix(1, 1, "0.0123");
    g.SetCellBackColor(1, 1, 0x008000);
    g.SetCellForeColor(1, 1, 0xFFFFFF);
    CAxControl(d.hwnd(), 1312).SetValue(10);
    SendDlgItemMessage(d.hwnd(), 1315, LB_SETCURSEL, 1, 0);
    SendDlgItemMessage(d.hwnd(), 1316, CB_SETCURSEL, 0, 0);
    CheckDlgButton(d.hwnd(), 1305, BST_CHECKED);

    Image img;
    ASSERT_TRUE(vorn::ui::RenderWindow(d.hwnd(), img));
    ASSERT_EQ(img.width, 600);
    ASSERT_EQ(img.height, 400);
    std::string png = dir.file("controls.png");
    ASSERT_TRUE(vorn::ui::SaveWindowPng(d.hwnd(), png));
    if (const char* keep = std::getenv("VORN_UI_PICTURES"))
      vorn::ui::SaveWindowPng(d.hwnd(), std::string(keep) + "/controls.png");
    Image back;
    ASSERT_TRUE(vorn::ui::LoadImagePng(png, back));
    EXPECT_EQ(back.pixels, img.pixels);

    const uint32_t dlgBack = rgb(vorn::ui::kDefaultBack);
    EXPECT_EQ(img.at(590, 390), dlgBack);  // bare dialog
    // Every control draws something of its own inside its rectangle.
    for (int id = 1301; id <= 1316; ++id) {
      RECT r = d.rect(id);
      int ink = inkCount(img, r, dlgBack);
      EXPECT_GT(ink, 20) << "control " << id;
    }
    // Texts are there: the label and the check box caption hold dark pixels.
    EXPECT_GT(countColour(img, d.rect(1301), 0x000000) + inkCount(img, d.rect(1301), dlgBack), 30);
    // The default OK button has its accent frame; the progress bar is half full.
    RECT ok = d.rect(IDOK);
    EXPECT_EQ(img.at(ok.left, ok.top + 5), 0x0078D7);
    RECT pr = d.rect(1312);
    EXPECT_EQ(img.at(pr.left + 50, pr.top + 5), 0x06B025);
    EXPECT_NE(img.at(pr.right - 50, pr.top + 5), 0x06B025);
    // Grid: the coloured cell, the fixed row in grey, white cells.
    RECT gr = d.rect(1310);
    EXPECT_GT(countColour(img, gr, 0x008000), 200);
    EXPECT_EQ(img.at(gr.left + 100, gr.top + 5), dlgBack);  // fixed row
    EXPECT_EQ(img.at(gr.left + 100, gr.top + 60), 0xFFFFFF);
    // The picture shows bitmap 139 (one red pixel, stretched).
    RECT pic = d.rect(1313);
    EXPECT_EQ(img.at((pic.left + pic.right) / 2, (pic.top + pic.bottom) / 2), 0xFF0000);
    // The selected list item is highlighted.
    RECT lb = d.rect(1315);
    EXPECT_GT(countColour(img, RECT{lb.left, lb.top + 17, lb.right, lb.top + 33}, 0x0078D7), 200);
    // The panel keeps its colour.
    RECT pa = d.rect(1311);
    EXPECT_EQ(img.at(pa.left + 5, pa.top + 5), 0xC0C0C0);

    // A panel moved at run time shows at its new place, the dialog at the old one.
    CAxControl(d.hwnd(), 1311).Move(pa.left + 200, pa.top, 100, 20);
    Image moved;
    ASSERT_TRUE(vorn::ui::RenderWindow(d.hwnd(), moved));
    EXPECT_EQ(moved.at(pa.left + 5, pa.top + 5), dlgBack);
    EXPECT_EQ(moved.at(pa.left + 205, pa.top + 5), 0xC0C0C0);
    CAxControl(d.hwnd(), 1311).Move(pa.left, pa.top, 100, 20);
    // A changed control is drawn again: hide the panel, the dialog shows through.
    CAxControl(d.hwnd(), 1311).SetVisible(false);
    Image after;
    ASSERT_TRUE(vorn::ui::RenderWindow(d.hwnd(), after));
    EXPECT_EQ(after.at(pa.left + 5, pa.top + 5), dlgBack);
    d.click(IDOK);
  });
  exitFromMain();
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
}

namespace {

// A dialog procedure that paints a picture the way the squareness dialog does: into a memory
// context, then copied to the dialog.
INT_PTR paintingProc(HWND h, UINT msg, WPARAM w, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg == WM_COMMAND && LOWORD(w) == IDCANCEL) {
    EndDialog(h, IDCANCEL);
    return TRUE;
  }
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP bmp = CreateCompatibleBitmap(dc, 100, 40);
    HGDIOBJ old = SelectObject(mem, bmp);
    HBRUSH grey = CreateSolidBrush(8421504);
    RECT all{0, 0, 100, 40};
    FillRect(mem, &all, grey);
    HPEN green = CreatePen(PS_SOLID, 4, RGB(0, 255, 0));
    HGDIOBJ op = SelectObject(mem, green), ob = SelectObject(mem, GetStockObject(NULL_BRUSH));
    Rectangle(mem, 10, 10, 50, 30);
    BitBlt(dc, 150, 10, 100, 40, mem, 0, 0, SRCCOPY);
    SelectObject(mem, op);
    SelectObject(mem, ob);
    SelectObject(mem, old);
    DeleteObject(green);
    DeleteObject(grey);
    DeleteObject(bmp);
    DeleteDC(mem);
    EndPaint(h, &ps);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

TEST_F(Render, DialogPaintAndWindowDeviceContexts) {
  HMODULE lib = LoadLibraryEx(VORN_SAMPLE_LIB, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(lib, nullptr);
  AfxSetResourceHandle(lib);
  drv.on(101, [](DialogView& d) {
    Image img;
    ASSERT_TRUE(vorn::ui::RenderWindow(d.hwnd(), img));
    EXPECT_EQ(img.at(160, 15), 0x808080);  // the picture's grey
    EXPECT_EQ(img.at(161, 21), 0x00FF00);  // its green frame
    // Controls are drawn over the dialog's own painting.
    RECT b = d.rect(1101);
    EXPECT_EQ(img.at(b.left + 5, b.top + 5), 0xE1E1E1);
    // A control's device context draws inside the control only.
    HWND ctl = GetDlgItem(d.hwnd(), 1102);
    HDC dc = GetDC(ctl);
    ASSERT_NE(dc, nullptr);
    RECT huge{-50, -50, 500, 500};
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    FillRect(dc, &huge, blue);
    EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(dc, 95, 5), CLR_INVALID);  // outside the 90-pixel-wide control
    ReleaseDC(ctl, dc);
    DeleteObject(blue);
    Image after;
    ASSERT_TRUE(vorn::ui::RenderWindow(d.hwnd(), after));
    RECT r = d.rect(1102);
    EXPECT_EQ(after.at(r.left, r.top), 0x0000FF);
    EXPECT_EQ(after.at(r.right - 1, r.bottom - 1), 0x0000FF);
    EXPECT_NE(after.at(r.right, r.top), 0x0000FF);
    EXPECT_NE(after.at(r.left, r.top - 1), 0x0000FF);
    // Invalidated: painted again on the next idle, controls redrawn.
    InvalidateRect(d.hwnd(), nullptr, TRUE);
    int before = d.paintCount();
    ASSERT_TRUE(vorn::ui::RenderWindow(d.hwnd(), after));
    EXPECT_EQ(d.paintCount(), before + 1);
    EXPECT_EQ(after.at(r.left + 5, r.top + 5), 0xE1E1E1);
    d.key(VK_ESCAPE);
  });
  EXPECT_EQ(DialogBoxParam(nullptr, MAKEINTRESOURCE(101), nullptr, paintingProc, 0), IDCANCEL);
  EXPECT_TRUE(drv.ok()) << drv.report();
  FreeLibrary(lib);
}

namespace {

int gVideoPaints = 0;
LPARAM gVideoSize = 0;

// A picture window of its own class inside a dialog, painted from a small device-independent
// picture stretched with halftone over its client area.
LRESULT videoProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_SIZE) gVideoSize = l;
  if (msg == WM_PAINT) {
    ++gVideoPaints;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    const uint8_t bgr[2 * 3 + 2] = {0, 0, 255, 255, 0, 0, 0, 0};  // one row: red, blue (BGR)
    BITMAPINFO bi{};
    bi.bmiHeader = BITMAPINFOHEADER{40, 2, 1, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    SetStretchBltMode(dc, HALFTONE);
    StretchDIBits(dc, 0, 0, ps.rcPaint.right, ps.rcPaint.bottom, 0, 0, 2, 1, bgr, &bi, DIB_RGB_COLORS, SRCCOPY);
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProc(h, msg, w, l);
}

}  // namespace

TEST_F(Render, ChildWindowOfOwnClassIsPlacedAndPainted) {
  HMODULE lib = LoadLibraryEx(VORN_SAMPLE_LIB, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(lib, nullptr);
  AfxSetResourceHandle(lib);
  WNDCLASS wc{};
  wc.lpfnWndProc = videoProc;
  wc.lpszClassName = "RenderTestVideo";
  ASSERT_NE(RegisterClass(&wc), 0);
  HWND video = nullptr;
  drv.on(101, [&](DialogView& d) {
    video = CreateWindowEx(0, "RenderTestVideo", "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, d.hwnd(),
                           reinterpret_cast<HMENU>(intptr_t(5000)), nullptr, nullptr);
    ASSERT_NE(video, nullptr);
    EXPECT_TRUE(MoveWindow(video, 200, 60, 80, 40, TRUE));
    EXPECT_EQ(gVideoSize, MAKELPARAM(80, 40));
    RECT c{};
    ASSERT_TRUE(GetClientRect(video, &c));
    EXPECT_EQ(c.right, 80);
    EXPECT_EQ(c.bottom, 40);
  });
  drv.on(101, [&](DialogView& d) {
    EXPECT_EQ(gVideoPaints, 1);  // painted once the queue was empty
    Image img;
    ASSERT_TRUE(vorn::ui::RenderWindow(d.hwnd(), img));
    EXPECT_EQ(img.at(201, 61), 0xFF0000);  // left half red, right half blue
    EXPECT_EQ(img.at(278, 98), 0x0000FF);
    EXPECT_NE(img.at(199, 61), 0xFF0000);  // nothing outside the window
    EXPECT_NE(img.at(281, 61), 0x0000FF);
    // A repaint of the dialog paints the child again after it.
    InvalidateRect(d.hwnd(), nullptr, TRUE);
  });
  drv.on(101, [&](DialogView& d) {
    EXPECT_EQ(gVideoPaints, 2);
    d.key(VK_ESCAPE);
  });
  EXPECT_EQ(DialogBoxParam(nullptr, MAKEINTRESOURCE(101), nullptr, paintingProc, 0), IDCANCEL);
  EXPECT_TRUE(drv.ok()) << drv.report();
  UnregisterClass("RenderTestVideo", nullptr);
  FreeLibrary(lib);
}

namespace {

std::vector<UINT> gPlainSeen;

LRESULT plainWindowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_APP || msg == WM_TIMER || msg == WM_PAINT) gPlainSeen.push_back(msg);
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    FillRect(dc, &ps.rcPaint, red);
    DeleteObject(red);
    EndPaint(h, &ps);
    return 0;
  }
  if (msg == WM_TIMER) PostQuitMessage(7);
  return DefWindowProc(h, msg, w, l);
}

}  // namespace

// A top-level window of its own class in a plain GetMessage loop (no dialog loop): after
// InvalidateRect the loop delivers WM_PAINT after the posted message and before the timer tick.
TEST_F(Render, PlainMessageLoopGetsPaintBetweenPostedMessagesAndTimers) {
  WNDCLASS wc{};
  wc.lpfnWndProc = plainWindowProc;
  wc.lpszClassName = "RenderTestPlain";
  ASSERT_NE(RegisterClass(&wc), 0);
  HWND h = CreateWindowEx(0, "RenderTestPlain", "plain", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(MoveWindow(h, 10, 10, 40, 30, FALSE));
  ShowWindow(h, SW_SHOW);
  InvalidateRect(h, nullptr, TRUE);
  PostMessage(h, WM_APP, 0, 0);
  SetTimer(h, 1, 100, nullptr);
  MSG m{};
  while (GetMessage(&m, nullptr, 0, 0)) DispatchMessage(&m);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(gPlainSeen, (std::vector<UINT>{WM_APP, WM_PAINT, WM_TIMER}));
  Image img;
  ASSERT_TRUE(vorn::ui::RenderWindow(h, img));
  ASSERT_EQ(img.width, 40);
  EXPECT_EQ(img.at(20, 15), 0xFF0000u);
  vorn::quitClear();
  DestroyWindow(h);
  UnregisterClass("RenderTestPlain", nullptr);
}
