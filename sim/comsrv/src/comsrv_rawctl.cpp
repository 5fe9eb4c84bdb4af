// comsrv_rawctl: a windowed control written by hand, without the control base: IOleObject,
// IOleInPlaceObject, IOleInPlaceActiveObject, IOleControl and IPersistPropertyBag; four colour
// stripes in its own window, the Home accelerator, the ambient user mode; every call logged.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "comsrv_ctl.h"
#include "vorn/comtk.h"
#include "win/dialog.h"
#include "win/gdi.h"
#include "win/ole.h"

using namespace win;
using vorn::com::entry;

namespace {

// Runs a windowed control from activation to teardown. DoVerb obtains the in-place site, announces
// activation, takes the frame and creates the child window; InPlaceDeactivate undoes this, and
// both Close and the destructor go through it. The window procedure and several control methods
// append lines to one shared text, which comsrv_rawctl_log_take hands over and empties. One class
// template serves two class ids, which are registered with different progids and status values.
vorn::com::Module module;

// Guards logText; both the writer and comsrv_rawctl_log_take hold it while they touch the text.
std::mutex logLock;
std::string logText;
void log(const std::string& line) {
  std::lock_guard<std::mutex> g(logLock);
  logText += line + "\n";
}
std::string num(long v) {
  // Wide enough for a 64-bit long: -9223372036854775808 takes 20 characters plus the terminator.
  char b[24];
  std::snprintf(b, sizeof b, "%ld", v);
  return b;
}

constexpr char kWindowClass[] = "ComsrvRawCtl";

LRESULT windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // There is no return here, so the key still goes on to DefWindowProc after it is logged.
  if (msg == WM_KEYDOWN) log("window keydown " + num(static_cast<long>(wp)));
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    // BeginPaint validates the update region; without it WM_PAINT would keep coming. EndPaint must
    // follow on the same window.
    HDC dc = BeginPaint(hwnd, &ps);
    RECT r{};
    GetClientRect(hwnd, &r);
    LONG w = r.right - r.left;
    for (int i = 0; i < 4; ++i) {
      // Multiplying before dividing makes neighbouring stripes share an edge and the last one end
      // at the right border: a width of 10 gives edges 0, 2, 5, 7 and 10.
      RECT s{r.left + w * i / 4, r.top, r.left + w * (i + 1) / 4, r.bottom};
      HBRUSH b = CreateSolidBrush(comsrv::kCtlStripes[i]);
      FillRect(dc, &s, b);
      // A brush is made for each stripe on each paint, so each has to be deleted or GDI handles
      // would pile up.
      DeleteObject(b);
    }
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

// The class id is a template argument, so GetClassID and the registry-backed methods answer for
// the right class without a stored copy.
template <const CLSID* Clsid>
class RawCtl final : public IOleObject,
                     public IOleInPlaceObject,
                     public IOleInPlaceActiveObject,
                     public IOleControl,
                     public IPersistPropertyBag,
                     public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  using ObjectRoot::outerAddRef;
  using ObjectRoot::outerQueryInterface;
  using ObjectRoot::outerRelease;
  explicit RawCtl(vorn::com::Module* m) : ObjectRoot(m) {}
  ~RawCtl() override {
    // Does nothing if the control is already inactive; otherwise the window and the in-place
    // references go before the client site is released.
    InPlaceDeactivate();
    if (site_) site_->Release();
  }
  // IOleWindow is reached through two bases, so its row names one of them, IOleInPlaceObject.
  // IPersist is likewise answered by the IPersistPropertyBag base.
  VORN_COM_INTERFACES(RawCtl, entry<IOleObject>(this, IID_IOleObject), entry<IOleInPlaceObject>(this, IID_IOleInPlaceObject),
                      entry<IOleInPlaceObject>(this, IID_IOleWindow),
                      entry<IOleInPlaceActiveObject>(this, IID_IOleInPlaceActiveObject),
                      entry<IOleControl>(this, IID_IOleControl),
                      entry<IPersistPropertyBag>(this, IID_IPersistPropertyBag),
                      entry<IPersistPropertyBag>(this, IID_IPersist))
  static bool machineLicensed() {
    const char* v = std::getenv("COMSRV_LICENSED");
    return v && std::strcmp(v, "1") == 0;
  }
  static const OLECHAR* licenseKey() { return comsrv::kCtlLicenseKey; }

  // IOleObject
  HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) override {
    log(site ? "SetClientSite" : "SetClientSite(null)");
    // AddRef comes before Release so that setting the same site again cannot drop its last
    // reference in between.
    if (site) site->AddRef();
    if (site_) site_->Release();
    site_ = site;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** s) override {
    if (!s) return E_POINTER;
    *s = site_;
    // The caller receives its own reference; with no site set the result is S_OK and a null
    // pointer.
    if (site_) site_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close(DWORD) override {
    log("Close");
    return InPlaceDeactivate();
  }
  HRESULT STDMETHODCALLTYPE SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** m) override {
    if (m) *m = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject** d) override {
    if (d) *d = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, MSG*, IOleClientSite* active, LONG, HWND parent, LPCRECT pos) override {
    log("DoVerb " + num(verb));
    // These four verbs share one activation path. Any other gets a success code, so a caller
    // testing only SUCCEEDED will not notice the refusal.
    if (verb != OLEIVERB_INPLACEACTIVATE && verb != OLEIVERB_SHOW && verb != OLEIVERB_UIACTIVATE &&
        verb != OLEIVERB_PRIMARY)
      return OLEOBJ_S_INVALIDVERB;
    // An existing window means already active: the verb succeeds and pos is ignored.
    // SetObjectRects is the way to move it.
    if (hwnd_) return S_OK;
    // A site passed with the verb wins over the stored one for this call and does not replace
    // site_.
    IOleClientSite* site = active ? active : site_;
    if (!site || !pos) return E_UNEXPECTED;
    if (FAILED(site->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&ipsite_))) || !ipsite_)
      return E_NOINTERFACE;
    // Compared with S_OK because a refusing site answers S_FALSE, which SUCCEEDED would accept.
    if (ipsite_->CanInPlaceActivate() != S_OK) return E_FAIL;
    ipsite_->OnInPlaceActivate();
    IOleInPlaceUIWindow* doc = nullptr;
    RECT where{}, clip{};
    OLEINPLACEFRAMEINFO info{};
    // The caller has to fill in cb before GetWindowContext. The rectangles it returns are not
    // used; the window is placed from pos.
    info.cb = sizeof info;
    // The frame reference is kept for InPlaceDeactivate. Making this the active object is what
    // lets the host offer keys to TranslateAccelerator.
    if (SUCCEEDED(ipsite_->GetWindowContext(&frame_, &doc, &where, &clip, &info)) && frame_)
      frame_->SetActiveObject(this, nullptr);
    if (doc) doc->Release();
    WNDCLASS wc{};
    wc.lpfnWndProc = &windowProc;
    wc.lpszClassName = kWindowClass;
    // The result is ignored because the class may already be registered by another control in the
    // process; a real failure shows up as a null window below.
    RegisterClass(&wc);
    hwnd_ = CreateWindowEx(0, kWindowClass, "", WS_CHILD | WS_VISIBLE, pos->left, pos->top, pos->right - pos->left,
                           pos->bottom - pos->top, parent, nullptr, nullptr, nullptr);
    if (!hwnd_) return E_FAIL;
    MoveWindow(hwnd_, pos->left, pos->top, pos->right - pos->left, pos->bottom - pos->top, FALSE);
    InvalidateRect(hwnd_, nullptr, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB** e) override { return OleRegEnumVerbs(*Clsid, e); }
  HRESULT STDMETHODCALLTYPE Update() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE IsUpToDate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* c) override { return GetClassID(c); }
  HRESULT STDMETHODCALLTYPE GetUserType(DWORD, LPOLESTR* t) override {
    if (t) *t = nullptr;
    // Tells the caller to look the user type name up in the registry.
    return OLE_S_USEREG;
  }
  HRESULT STDMETHODCALLTYPE SetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Advise(IAdviseSink*, DWORD* c) override {
    if (c) *c = 0;
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return OLE_E_NOCONNECTION; }
  HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA** e) override {
    if (e) *e = nullptr;
    return E_NOTIMPL;
  }
  // Reads the MiscStatus values that registration() writes; aspect 1, DVASPECT_CONTENT, matches
  // the MiscStatus\1 key.
  HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD aspect, DWORD* s) override { return OleRegGetMiscStatus(*Clsid, aspect, s); }
  HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

  // IOleWindow, IOleInPlaceObject
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* h) override {
    if (!h) return E_POINTER;
    *h = hwnd_;
    return hwnd_ ? S_OK : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override {
    // Makes repeated calls harmless, such as Close followed by the destructor.
    if (!hwnd_ && !ipsite_) return S_OK;
    if (frame_) {
      // The frame must forget this object before its reference is released, or it would go on
      // offering keys to an inactive control.
      frame_->SetActiveObject(nullptr, nullptr);
      frame_->Release();
      frame_ = nullptr;
    }
    if (hwnd_) {
      // The window goes first, since a window class cannot be unregistered while a window of it
      // exists. With several controls active, the call for the last one removes it.
      DestroyWindow(hwnd_);
      hwnd_ = nullptr;
      UnregisterClass(kWindowClass, nullptr);
    }
    if (ipsite_) {
      // The site hears of the deactivation once the window is gone, and its reference is dropped
      // only after that call.
      ipsite_->OnInPlaceDeactivate();
      ipsite_->Release();
      ipsite_ = nullptr;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UIDeactivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT pos, LPCRECT) override {
    // Before activation there is nothing to move and the call still succeeds. The clip rectangle
    // is ignored.
    if (hwnd_ && pos) MoveWindow(hwnd_, pos->left, pos->top, pos->right - pos->left, pos->bottom - pos->top, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override { return E_NOTIMPL; }

  // IOleInPlaceActiveObject
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG* m) override {
    // S_FALSE leaves the message to the caller for normal dispatch; S_OK below claims it as
    // handled.
    if (!m || m->message != WM_KEYDOWN || m->wParam != comsrv::kCtlAcceleratorKey) return S_FALSE;
    log("accelerator");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }

  // IOleControl: the user mode read back through the site's IDispatch.
  HRESULT STDMETHODCALLTYPE GetControlInfo(CONTROLINFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnMnemonic(MSG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(DISPID id) override {
    // -1 stays when the mode cannot be read: no site, no IDispatch on it, a failed Invoke or a
    // result that is not VT_BOOL.
    long user = -1;
    IDispatch* d = nullptr;
    if (site_ && SUCCEEDED(site_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))) && d) {
      VARIANT r;
      VariantInit(&r);
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      // The user mode is asked for whichever property changed; id only goes into the log, as in
      // "ambient -709 user mode 1".
      if (SUCCEEDED(d->Invoke(DISPID_AMBIENT_USERMODE, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr)) &&
          r.vt == VT_BOOL)
        user = r.boolVal != VARIANT_FALSE ? 1 : 0;
      // Also runs after a failed Invoke, which VariantInit above makes harmless.
      VariantClear(&r);
      d->Release();
    }
    log("ambient " + num(id) + " user mode " + num(user));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FreezeEvents(BOOL) override { return S_OK; }

  // IPersist, IPersistPropertyBag
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* c) override {
    if (!c) return E_POINTER;
    *c = *Clsid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InitNew() override {
    log("InitNew");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Load(IPropertyBag*, IErrorLog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Save(IPropertyBag*, BOOL, BOOL) override { return S_OK; }

 private:
  // Owned reference, replaced by SetClientSite and released at the latest in the destructor.
  IOleClientSite* site_ = nullptr;
  // This and frame_ are owned references that DoVerb obtains and InPlaceDeactivate releases and
  // nulls.
  IOleInPlaceSite* ipsite_ = nullptr;
  IOleInPlaceFrame* frame_ = nullptr;
  // Non-null exactly while the control has its window; DoVerb, GetWindow and SetObjectRects decide
  // by it.
  HWND hwnd_ = nullptr;
};

// misc is the status as decimal text. It is stored for aspect 1 only, while the general MiscStatus
// value stays 0.
vorn::com::ClassRegistration registration(const CLSID& clsid, const char* progid, const char* misc) {
  vorn::com::ClassRegistration r;
  r.clsid = clsid;
  r.description = "Comsrv raw control";
  r.progid = progid;
  r.threadingModel = "Apartment";
  r.keys = {"Control"};
  r.values = {{"MiscStatus", "", "0"}, {"MiscStatus\\1", "", misc}};
  return r;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                                   void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Each class id has its own instantiation, so an object made by one factory reports that same id
  // from GetClassID.
  if (clsid == comsrv::CLSID_RawCtl)
    return vorn::com::createInstance<vorn::com::LicensedClassFactory<RawCtl<&comsrv::CLSID_RawCtl>>>(nullptr, riid, ppv,
                                                                                                   &module);
  if (clsid == comsrv::CLSID_RawCtlLate)
    return vorn::com::createInstance<vorn::com::LicensedClassFactory<RawCtl<&comsrv::CLSID_RawCtlLate>>>(nullptr, riid,
                                                                                                       ppv, &module);
  return CLASS_E_CLASSNOTAVAILABLE;
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return module.canUnloadNow(); }

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  std::string path = vorn::com::modulePathOf(reinterpret_cast<void*>(&DllRegisterServer));
  HRESULT hr = vorn::com::registerClass(registration(comsrv::CLSID_RawCtl, comsrv::kRawCtlProgId, "131473"), path);
  // The second class is registered only if the first succeeded, so hr carries the first failure.
  if (SUCCEEDED(hr))
    hr = vorn::com::registerClass(registration(comsrv::CLSID_RawCtlLate, comsrv::kRawCtlLateProgId, "0"), path);
  return hr;
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  // Both results are ignored, so a failure on the first class does not keep the second registered.
  vorn::com::unregisterClass(registration(comsrv::CLSID_RawCtl, comsrv::kRawCtlProgId, "131473"));
  vorn::com::unregisterClass(registration(comsrv::CLSID_RawCtlLate, comsrv::kRawCtlLateProgId, "0"));
  return S_OK;
}

// Returns a malloc'd copy that the caller has to free, and empties the log, so a line is handed
// out once at most. An empty log gives "", not null.
__attribute__((visibility("default"))) char* comsrv_rawctl_log_take() {
  std::lock_guard<std::mutex> g(logLock);
  // The extra byte is for the terminator: "Close" and its newline make 6 characters, so 7 bytes
  // are copied.
  char* r = static_cast<char*>(std::malloc(logText.size() + 1));
  if (r) std::memcpy(r, logText.c_str(), logText.size() + 1);
  logText.clear();
  return r;
}

}  // extern "C"
