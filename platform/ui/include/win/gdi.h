// Drawing: device contexts for windows and in memory, bitmaps, pens, brushes, fonts, text and
// blits, over Cairo and Pango. Pixels are 32-bit xRGB; colours are COLORREF 0x00BBGGRR.
//
// Window device contexts (GetDC, BeginPaint) draw into the backing image of the window's
// top-level dialog (controls and child windows at their offset, clipped to their rectangle);
// the display backend shows that image (vorn/ui/display.h). Objects are checked handles: an
// unknown or deleted handle fails the call, it is never dereferenced.
//
// Fonts take a face name and a height in pixels (negative: character height, positive: cell
// height) like CreateFont, or tenths of a point at 96 dpi (CreatePointFont). Windows face names
// are mapped to installed faces: "Arial" and the sans-serif dialog faces to a metric-compatible
// sans face, "Times New Roman" to a serif face, "Courier New" to a monospace face.
#pragma once
#include <cstdint>

#include "win/controls.h"
#include "win/dialog.h"

namespace win {

struct HPEN__;
using HPEN = HPEN__*;
struct HFONT__;
using HFONT = HFONT__*;
struct HRGN__;
using HRGN = HRGN__*;
struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
template <class T>
inline HGDIOBJ ToGdiObj(T h) { return reinterpret_cast<HGDIOBJ>(h); }

struct SIZE {
  LONG cx;
  LONG cy;
};

#pragma pack(push, 1)
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // > 0: bottom-up rows, < 0: top-down
  WORD biPlanes;
  WORD biBitCount;  // 24 (BGR) or 32 (BGRX)
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPINFOHEADER) == 40);
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};
struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  void* bmBits;
};

constexpr int LF_FACESIZE = 32;
struct LOGFONT {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  char lfFaceName[LF_FACESIZE];
};

constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr int GDI_ERROR = -1;
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

// Raster operations (BitBlt, StretchBlt, StretchDIBits).
constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr DWORD PATCOPY = 0x00F00021;
constexpr DWORD BLACKNESS = 0x00000042;
constexpr DWORD WHITENESS = 0x00FF0062;

// Stretch modes.
constexpr int BLACKONWHITE = 1;
constexpr int WHITEONBLACK = 2;
constexpr int COLORONCOLOR = 3;  // nearest source pixel
constexpr int HALFTONE = 4;      // area average of the source pixels

// Background modes.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

// Pen styles.
constexpr int PS_SOLID = 0;
constexpr int PS_DASH = 1;
constexpr int PS_DOT = 2;
constexpr int PS_NULL = 5;
constexpr int PS_INSIDEFRAME = 6;

// Stock objects.
constexpr int WHITE_BRUSH = 0;
constexpr int LTGRAY_BRUSH = 1;
constexpr int GRAY_BRUSH = 2;
constexpr int DKGRAY_BRUSH = 3;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
constexpr int HOLLOW_BRUSH = NULL_BRUSH;
constexpr int WHITE_PEN = 6;
constexpr int BLACK_PEN = 7;
constexpr int NULL_PEN = 8;
constexpr int SYSTEM_FONT = 13;
constexpr int DEFAULT_GUI_FONT = 17;

// Text alignment (SetTextAlign).
constexpr UINT TA_TOP = 0;
constexpr UINT TA_LEFT = 0;
constexpr UINT TA_RIGHT = 2;
constexpr UINT TA_CENTER = 6;
constexpr UINT TA_BOTTOM = 8;
constexpr UINT TA_BASELINE = 24;

// DrawText formats.
constexpr UINT DT_TOP = 0x0000;
constexpr UINT DT_LEFT = 0x0000;
constexpr UINT DT_CENTER = 0x0001;
constexpr UINT DT_RIGHT = 0x0002;
constexpr UINT DT_VCENTER = 0x0004;
constexpr UINT DT_BOTTOM = 0x0008;
constexpr UINT DT_WORDBREAK = 0x0010;
constexpr UINT DT_SINGLELINE = 0x0020;
constexpr UINT DT_NOCLIP = 0x0100;
constexpr UINT DT_CALCRECT = 0x0400;
constexpr UINT DT_NOPREFIX = 0x0800;
constexpr UINT DT_END_ELLIPSIS = 0x8000;    // a text too wide for the rectangle ends in "..."
constexpr UINT DT_WORD_ELLIPSIS = 0x40000;

// Font weights.
constexpr LONG FW_NORMAL = 400;
constexpr LONG FW_BOLD = 700;

// Region results.
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;
constexpr int COMPLEXREGION = 3;
constexpr int ERROR = 0;
constexpr int RGN_DIFF = 4;
constexpr int RGN_COPY = 5;

// Device contexts. CreateCompatibleDC gives a memory context holding a 1 x 1 bitmap until one
// is selected; `hdc` may be null.
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
// Context of a window's client area (a dialog, a control, or a window placed with MoveWindow).
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
// GetDeviceCaps indices used.
constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
int GetDeviceCaps(HDC hdc, int index);

// Objects.
HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height);
HPEN CreatePen(int style, int width, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                 DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                 DWORD quality, DWORD pitchAndFamily, LPCSTR faceName);
HFONT CreateFontIndirect(const LOGFONT* lf);
HFONT CreatePointFont(int pointSizeTenths, LPCSTR faceName, HDC hdc);
HRGN CreateRectRgn(int left, int top, int right, int bottom);
// Regions are a rectangle with rectangles cut out: RGN_COPY, and RGN_DIFF of a plain rectangle
// (ERROR otherwise). A clip region clips to its outer rectangle.
int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode);
BOOL PtInRegion(HRGN rgn, int x, int y);
int GetRgnBox(HRGN rgn, RECT* box);
HGDIOBJ GetStockObject(int index);
// Selects a pen, brush, font or bitmap (a compatible bitmap or one from LoadBitmap) and returns
// the one it replaces; null on failure (a bitmap selected into another context, a bad handle).
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj);
inline HGDIOBJ SelectObject(HDC hdc, HPEN o) { return SelectObject(hdc, ToGdiObj(o)); }
inline HGDIOBJ SelectObject(HDC hdc, HBRUSH o) { return SelectObject(hdc, ToGdiObj(o)); }
inline HGDIOBJ SelectObject(HDC hdc, HFONT o) { return SelectObject(hdc, ToGdiObj(o)); }
inline HGDIOBJ SelectObject(HDC hdc, HBITMAP o) { return SelectObject(hdc, ToGdiObj(o)); }
// Deletes a pen, brush, font, region or compatible bitmap; FALSE while it is selected, for a
// stock object, or for an unknown handle. Bitmaps from LoadBitmap belong to their module.
BOOL DeleteObject(HGDIOBJ obj);
inline BOOL DeleteObject(HPEN o) { return DeleteObject(ToGdiObj(o)); }
inline BOOL DeleteObject(HBRUSH o) { return DeleteObject(ToGdiObj(o)); }
inline BOOL DeleteObject(HFONT o) { return DeleteObject(ToGdiObj(o)); }
inline BOOL DeleteObject(HBITMAP o) { return DeleteObject(ToGdiObj(o)); }
inline BOOL DeleteObject(HRGN o) { return DeleteObject(ToGdiObj(o)); }
// GetObject for a bitmap (BITMAP) or a font (LOGFONT); the number of bytes written, 0 on failure.
int GetObject(HGDIOBJ obj, int size, void* out);
inline int GetObject(HBITMAP o, int size, void* out) { return GetObject(ToGdiObj(o), size, out); }
inline int GetObject(HFONT o, int size, void* out) { return GetObject(ToGdiObj(o), size, out); }

// Attributes.
COLORREF SetTextColor(HDC hdc, COLORREF color);  // previous, CLR_INVALID on failure
COLORREF SetBkColor(HDC hdc, COLORREF color);
int SetBkMode(HDC hdc, int mode);                // previous, 0 on failure
UINT SetTextAlign(HDC hdc, UINT align);          // previous, GDI_ERROR on failure
int SetStretchBltMode(HDC hdc, int mode);        // previous, 0 on failure
int GetStretchBltMode(HDC hdc);
// Clipping: the region's rectangle (null: no clip); IntersectClipRect narrows the clip.
int SelectClipRgn(HDC hdc, HRGN rgn);
int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom);
int GetClipBox(HDC hdc, RECT* rect);

// Drawing. Rectangles exclude their right and bottom edge; Rectangle fills with the brush and
// outlines with the pen; lines exclude their end point.
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush);
int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush);
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom);
BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous);
BOOL LineTo(HDC hdc, int x, int y);
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);
COLORREF GetPixel(HDC hdc, int x, int y);  // CLR_INVALID outside the bitmap or the window
BOOL TextOut(HDC hdc, int x, int y, LPCSTR text, int length);
// Returns the text height; with DT_CALCRECT sets the rectangle's size and draws nothing.
int DrawText(HDC hdc, LPCSTR text, int length, RECT* rect, UINT format);
BOOL GetTextExtentPoint32(HDC hdc, LPCSTR text, int length, SIZE* size);
BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, DWORD rop);
BOOL StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, int srcWidth,
                int srcHeight, DWORD rop);
// Device-independent bits (24-bit BGR rows padded to 4 bytes, or 32-bit BGRX). For a bottom-up
// picture ySrc counts from the bottom row. Returns the number of lines drawn, 0 on failure.
int StretchDIBits(HDC hdc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                  int srcWidth, int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage,
                  DWORD rop);
int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD width, DWORD height, int xSrc, int ySrc,
                      UINT startScan, UINT lines, const void* bits, const BITMAPINFO* info, UINT usage);

inline constexpr BYTE GetRValue(COLORREF c) { return BYTE(c & 0xFF); }
inline constexpr BYTE GetGValue(COLORREF c) { return BYTE((c >> 8) & 0xFF); }
inline constexpr BYTE GetBValue(COLORREF c) { return BYTE((c >> 16) & 0xFF); }

}  // namespace win
