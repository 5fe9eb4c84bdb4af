// IPicture over a handle: type and handle only; an owned handle goes to the drawing layer's hook.
#include <atomic>

#include "com_internal.h"
#include "unknown_impl.h"
#include "win/olectl.h"

namespace vorn::com {
using namespace win;

namespace {

// One hook for the whole process, atomic because pictures may be destroyed on one thread while
// another sets it.
std::atomic<PictureHandleDeleter> deleter{nullptr};

// Holds a handle and its type and reports them back. Sizes, drawing and saving answer E_NOTIMPL,
// as nothing here looks inside the handle.
class Picture final : public UnknownImpl<Picture, IPicture, IID_IPicture> {
 public:
  Picture(int16_t type, void* handle, void* pal, bool own) : type_(type), handle_(handle), pal_(pal), own_(own) {}
  ~Picture() {
    // Loaded once, so the pointer that is tested is the one that is called even if the hook
    // changes meanwhile. With no hook set, an owned handle is left alone.
    PictureHandleDeleter d = deleter.load();
    if (own_ && handle_ && d) d(type_, handle_);
  }
  // OLE_HANDLE is 32 bits: the handle's low word on a 64-bit ABI, as handles are given out there.
  HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* h) override {
    if (!h) return E_POINTER;
    *h = static_cast<OLE_HANDLE>(reinterpret_cast<uintptr_t>(handle_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* h) override {
    if (!h) return E_POINTER;
    *h = static_cast<OLE_HANDLE>(reinterpret_cast<uintptr_t>(pal_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Type(int16_t* t) override {
    if (!t) return E_POINTER;
    *t = type_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Render(HDC, LONG, LONG, LONG, LONG, OLE_XPOS_HIMETRIC, OLE_YPOS_HIMETRIC,
                                   OLE_XSIZE_HIMETRIC, OLE_YSIZE_HIMETRIC, const RECT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE set_hPal(OLE_HANDLE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurDC(HDC* dc) override {
    // The output is cleared although the call fails, so a caller that ignores the result does not
    // read a stale device context.
    if (dc) *dc = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SelectPicture(HDC, HDC*, OLE_HANDLE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_KeepOriginalFormat(BOOL* keep) override {
    if (!keep) return E_POINTER;
    *keep = keep_;
    return S_OK;
  }
  // The flag is only stored for get_KeepOriginalFormat; no other method here reads it.
  HRESULT STDMETHODCALLTYPE put_KeepOriginalFormat(BOOL keep) override {
    keep_ = keep;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PictureChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SaveAsFile(IStream*, BOOL, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Attributes(DWORD* a) override {
    if (!a) return E_POINTER;
    *a = 0;
    return S_OK;
  }

 private:
  int16_t type_;
  void* handle_;
  void* pal_;
  bool own_;
  BOOL keep_ = FALSE;
};

}  // namespace

void setPictureHandleDeleter(PictureHandleDeleter d) { deleter.store(d); }

}  // namespace vorn::com

namespace win {

// Builds a picture from the description and returns the requested interface of it. The output is
// cleared first, so the early error returns leave null. Without a description the result is an
// uninitialized picture with no handle. The error returns inside the description check come before
// any picture exists, so the handle then stays with the caller even if own is set.
HRESULT OleCreatePictureIndirect(PICTDESC* desc, REFIID riid, BOOL own, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  int16_t type = PICTYPE_UNINITIALIZED;
  void* handle = nullptr;
  void* pal = nullptr;
  if (desc) {
    if (desc->cbSizeofstruct != sizeof(PICTDESC)) return E_INVALIDARG;
    // The narrowing lets the signed constants match: 0xFFFFFFFF becomes -1, which is
    // PICTYPE_UNINITIALIZED.
    type = static_cast<int16_t>(desc->picType);
    // The type tells which member of the description's union is valid, so only that one may be
    // read. A bitmap is the only kind that brings a palette.
    switch (type) {
      case PICTYPE_UNINITIALIZED: case PICTYPE_NONE: break;
      case PICTYPE_BITMAP: handle = desc->bmp.hbitmap; pal = desc->bmp.hpal; break;
      case PICTYPE_METAFILE: handle = desc->wmf.hmeta; break;
      case PICTYPE_ICON: handle = desc->icon.hicon; break;
      case PICTYPE_ENHMETAFILE: handle = desc->emf.hemf; break;
      default: return E_INVALIDARG;
    }
  }
  auto* p = new vorn::com::Picture(type, handle, pal, own != FALSE);
  // The interface handed out holds its own reference, so the one from creation is dropped in
  // either case. If the interface is not supported, that Release gives up the last one.
  HRESULT hr = p->QueryInterface(riid, ppv);
  p->Release();
  return hr;
}

}  // namespace win
