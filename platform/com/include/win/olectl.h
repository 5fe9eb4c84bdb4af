// Pictures: PICTDESC, IPicture (type and handle) and OleCreatePictureIndirect; an owned handle
// goes at the final release to the hook the drawing layer installs.
#pragma once
#include "win/oleauto.h"

struct HBITMAP__;
struct HPALETTE__;
struct HICON__;
struct HMETAFILE__;
struct HENHMETAFILE__;
struct HDC__;

namespace win {

using HBITMAP = HBITMAP__*;
using HPALETTE = HPALETTE__*;
using HICON = HICON__*;
using HMETAFILE = HMETAFILE__*;
using HENHMETAFILE = HENHMETAFILE__*;
using HDC = HDC__*;
using OLE_HANDLE = UINT;
using OLE_XSIZE_HIMETRIC = LONG;
using OLE_YSIZE_HIMETRIC = LONG;
using OLE_XPOS_HIMETRIC = LONG;
using OLE_YPOS_HIMETRIC = LONG;
struct RECT;

inline constexpr int16_t PICTYPE_UNINITIALIZED = -1, PICTYPE_NONE = 0, PICTYPE_BITMAP = 1, PICTYPE_METAFILE = 2,
                         PICTYPE_ICON = 3, PICTYPE_ENHMETAFILE = 4;

struct PICTDESC {
  UINT cbSizeofstruct;
  UINT picType;
  union {
    struct {
      HBITMAP hbitmap;
      HPALETTE hpal;
    } bmp;
    struct {
      HMETAFILE hmeta;
      int xExt;
      int yExt;
    } wmf;
    struct {
      HICON hicon;
    } icon;
    struct {
      HENHMETAFILE hemf;
    } emf;
  };
};
#if defined(__i386__)
static_assert(sizeof(PICTDESC) == 20 && offsetof(PICTDESC, bmp) == 8);
#endif

inline constexpr IID IID_IPicture = {0x7BF80980, 0xBF32, 0x101A, {0x8B, 0xBB, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};

struct IStream;
struct IPicture : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* handle) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* pal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Type(int16_t* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC* width) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC* height) = 0;
  virtual HRESULT STDMETHODCALLTYPE Render(HDC dc, LONG x, LONG y, LONG cx, LONG cy, OLE_XPOS_HIMETRIC xSrc,
                                           OLE_YPOS_HIMETRIC ySrc, OLE_XSIZE_HIMETRIC cxSrc,
                                           OLE_YSIZE_HIMETRIC cySrc, const RECT* bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE set_hPal(OLE_HANDLE pal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurDC(HDC* dc) = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectPicture(HDC in, HDC* out, OLE_HANDLE* bitmap) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_KeepOriginalFormat(BOOL* keep) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_KeepOriginalFormat(BOOL keep) = 0;
  virtual HRESULT STDMETHODCALLTYPE PictureChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveAsFile(IStream* stream, BOOL saveMemCopy, LONG* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Attributes(DWORD* attributes) = 0;
};

// A picture of a bitmap, metafile, icon or none; with own, its handle is the picture's.
HRESULT OleCreatePictureIndirect(PICTDESC* desc, REFIID riid, BOOL own, void** ppv);

}  // namespace win

namespace vorn::com {
// Deletes an owned handle of picture type picType at the picture's final release (installed by
// the drawing layer; without one an owned handle is left alone).
using PictureHandleDeleter = void (*)(int16_t picType, void* handle);
void setPictureHandleDeleter(PictureHandleDeleter deleter);
}  // namespace vorn::com
