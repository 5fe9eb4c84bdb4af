// The control base: a windowed control's standard OLE behaviour (embedding, in-place activation
// in its own window, the control and view interfaces, property-bag persistence by a property
// map, safety options) for a class T on the object toolkit. Needs the dialog and drawing layers.
//
// T derives from Control<T> and its own interfaces, names its interface table in its own order
// (VORN_COM_INTERFACES), and gives:
//   static const win::CLSID& classId();
//   static const vorn::ole::PropertyEntry<T>* propertyMap();   // ended by a null name
//   void onDraw(win::HDC dc, const win::RECT& bounds);
// and may replace (hide) these hooks:
//   void onSetClientSite(win::IOleClientSite* site);  // before the standard handling
//   bool onAccelerator(const win::MSG& msg);           // true: consumed
//   win::HRESULT onVerb(win::LONG verb);               // verbs other than the standard ones
//   void onAmbientChange(win::DISPID id);
#pragma once
#include <cstdio>
#include <cstring>
#include <string>

#include "vorn/comtk.h"
#include "vorn/ole/verbs.h"
#include "win/dialog.h"
#include "win/gdi.h"
#include "win/ole.h"

namespace vorn::ole {

// One persisted property: its bag name, the VARIANT type it is read as, and its get and put.
template <class T>
struct PropertyEntry {
  // UTF-16 key in the property bag. A null name ends the map, so Load and Save stop there.
  const char16_t* name;
  // Load presets the VARIANT with this type before reading and converts to it when the bag returns
  // another, so put can rely on receiving it.
  win::VARTYPE vt;
  // Fills a VARIANT that Save has initialised and will clear, so anything it allocates into the
  // VARIANT passes to Save.
  win::HRESULT (*get)(T& self, win::VARIANT* out);
  // The value is only lent: Load clears it right after the call, so put has to copy a string or
  // add a reference to keep one. A failing result ends the load.
  win::HRESULT (*put)(T& self, const win::VARIANT& value);
};

// HIMETRIC units are 0.01 mm, 2540 to the inch, so 5080 is two inches: 192 pixels at 96 dpi.
inline constexpr win::LONG kInitialExtent = 5080;  // HIMETRIC, both ways
// Only the front part of the registered class name; className() adds an address so that different
// T do not share a window procedure.
inline constexpr char kControlWindowClass[] = "VornOleControl";

// State moves in steps: a client site is set, activate() makes the control in-place active
// (inPlace_, with inPlaceSite_ and a window), and may then make it UI active (uiActive_).
// UIDeactivate and InPlaceDeactivate undo these in reverse. Hooks are called through self(), so a
// method of the same name in T hides the default here without being virtual.
template <class T>
class Control : public win::IOleObject,
                public win::IOleInPlaceObjectWindowless,
                public win::IOleInPlaceActiveObject,
                public win::IOleControl,
                public win::IViewObjectEx,
                public win::IPersistPropertyBag,
                public win::IObjectSafety,
                public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  explicit Control(vorn::com::Module* m) : ObjectRoot(m) {}
  // The T part is already destroyed here, so no hook may run any more. destroyWindow() unhooks the
  // window from this object before destroying it, which keeps a late paint from reaching onDraw.
  // The remaining references are then dropped; release() accepts null ones.
  ~Control() override {
    destroyWindow();
    release(inPlaceSite_);
    release(frame_);
    release(uiWindow_);
    release(site_);
    release(viewSink_);
  }

  // The extent entries "_cx" and "_cy" a property map starts with.
  static win::HRESULT getCx(T& t, win::VARIANT* v) { return putUi4(v, t.extent_.cx); }
  // The signed extent travels as VT_UI4 and putCy casts it back, so a stored 5080 returns as 5080.
  static win::HRESULT getCy(T& t, win::VARIANT* v) { return putUi4(v, t.extent_.cy); }
  // Reads ulVal without looking at the type, so the map entry must name VT_UI4; Load then converts
  // other types, such as a string "5080", before calling this.
  static win::HRESULT putCx(T& t, const win::VARIANT& v) { return t.extent_.cx = static_cast<win::LONG>(v.ulVal), win::S_OK; }
  static win::HRESULT putCy(T& t, const win::VARIANT& v) { return t.extent_.cy = static_cast<win::LONG>(v.ulVal), win::S_OK; }

  win::HWND window() const { return hwnd_; }
  bool userMode() const { return userMode_; }
  // Lends the pointer without adding a reference; a caller that keeps it must AddRef it itself.
  win::IOleClientSite* clientSite() const { return site_; }

  // Default hooks.
  void onSetClientSite(win::IOleClientSite*) {}
  bool onAccelerator(const win::MSG&) { return false; }
  win::HRESULT onVerb(win::LONG) { return win::OLEOBJ_S_INVALIDVERB; }
  void onAmbientChange(win::DISPID) {}

  // IOleObject
  win::HRESULT STDMETHODCALLTYPE SetClientSite(win::IOleClientSite* site) override {
    // The hook runs while site_ still holds the old site, so clientSite() inside it gives the
    // previous one and the argument the new one.
    self().onSetClientSite(site);
    // AddRef comes before the release of the old site: if the same site is set again, releasing
    // first could drop its last reference.
    if (site) site->AddRef();
    release(site_);
    site_ = site;
    // With a null site the last known user mode stays as it was.
    if (site_) readUserMode();
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetClientSite(win::IOleClientSite** site) override {
    if (!site) return win::E_POINTER;
    *site = site_;
    // The caller owns this reference. Without a site the result is still S_OK, with a null
    // pointer.
    if (site_) site_->AddRef();
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE SetHostNames(win::LPCOLESTR, win::LPCOLESTR) override { return win::S_OK; }
  win::HRESULT STDMETHODCALLTYPE Close(win::DWORD) override {
    // The save option is ignored and the client site is kept, so the control can be activated
    // again after Close.
    InPlaceDeactivate();
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE SetMoniker(win::DWORD, win::IMoniker*) override { return win::E_NOTIMPL; }
  win::HRESULT STDMETHODCALLTYPE GetMoniker(win::DWORD, win::DWORD, win::IMoniker** mk) override {
    if (mk) *mk = nullptr;
    return win::E_NOTIMPL;
  }
  win::HRESULT STDMETHODCALLTYPE InitFromData(win::IDataObject*, win::BOOL, win::DWORD) override { return win::E_NOTIMPL; }
  win::HRESULT STDMETHODCALLTYPE GetClipboardData(win::DWORD, win::IDataObject** d) override {
    if (d) *d = nullptr;
    return win::E_NOTIMPL;
  }
  win::HRESULT STDMETHODCALLTYPE DoVerb(win::LONG verb, win::MSG*, win::IOleClientSite* active, win::LONG,
                                        win::HWND parent, win::LPCRECT pos) override {
    // Show, primary and UI activate all take the focus and the UI-active state, while in-place
    // activate only creates and shows the window. Other verbs, including registered custom ones,
    // go to the hook, which by default answers OLEOBJ_S_INVALIDVERB.
    switch (verb) {
      case win::OLEIVERB_PRIMARY:
      case win::OLEIVERB_SHOW:
      case win::OLEIVERB_UIACTIVATE:
        return activate(active, parent, pos, true);
      case win::OLEIVERB_INPLACEACTIVATE:
        return activate(active, parent, pos, false);
      case win::OLEIVERB_HIDE:
        // Hiding gives up the UI-active state but stays in-place active: the window still exists,
        // and a later show verb makes it visible again through activate().
        UIDeactivate();
        if (hwnd_) win::ShowWindow(hwnd_, win::SW_HIDE);
        return win::S_OK;
      case win::OLEIVERB_DISCARDUNDOSTATE:
        return win::S_OK;
      default:
        return self().onVerb(verb);
    }
  }
  win::HRESULT STDMETHODCALLTYPE EnumVerbs(win::IEnumOLEVERB** e) override {
    if (!e) return win::E_POINTER;
    return createVerbEnum(registeredVerbs(T::classId()), e);  // empty when none is registered
  }
  win::HRESULT STDMETHODCALLTYPE Update() override { return win::S_OK; }
  win::HRESULT STDMETHODCALLTYPE IsUpToDate() override { return win::S_OK; }
  win::HRESULT STDMETHODCALLTYPE GetUserClassID(win::CLSID* c) override { return GetClassID(c); }
  win::HRESULT STDMETHODCALLTYPE GetUserType(win::DWORD, win::LPOLESTR* t) override {
    if (t) *t = nullptr;
    // Tells the caller to take the user type name from the registry.
    return win::OLE_S_USEREG;
  }
  win::HRESULT STDMETHODCALLTYPE SetExtent(win::DWORD aspect, win::SIZEL* size) override {
    if (aspect != win::DVASPECT_CONTENT) return win::DV_E_DVASPECT;
    if (!size) return win::E_POINTER;
    // Only the HIMETRIC size is stored. The window is sized in pixels by SetObjectRects, so this
    // does not move or repaint it.
    extent_ = *size;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetExtent(win::DWORD aspect, win::SIZEL* size) override {
    if (aspect != win::DVASPECT_CONTENT) return win::DV_E_DVASPECT;
    if (!size) return win::E_POINTER;
    *size = extent_;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE Advise(win::IAdviseSink*, win::DWORD* c) override {
    if (c) *c = 0;
    return win::OLE_E_ADVISENOTSUPPORTED;
  }
  win::HRESULT STDMETHODCALLTYPE Unadvise(win::DWORD) override { return win::OLE_E_NOCONNECTION; }
  win::HRESULT STDMETHODCALLTYPE EnumAdvise(win::IEnumSTATDATA** e) override {
    if (e) *e = nullptr;
    return win::E_NOTIMPL;
  }
  win::HRESULT STDMETHODCALLTYPE GetMiscStatus(win::DWORD aspect, win::DWORD* status) override {
    if (!status) return win::E_POINTER;
    return win::OleRegGetMiscStatus(T::classId(), aspect, status);
  }
  win::HRESULT STDMETHODCALLTYPE SetColorScheme(win::LOGPALETTE*) override { return win::E_NOTIMPL; }

  // IOleWindow (through both in-place interfaces)
  win::HRESULT STDMETHODCALLTYPE GetWindow(win::HWND* hwnd) override {
    if (!hwnd) return win::E_POINTER;
    *hwnd = hwnd_;
    // There is a window only between a successful activation and the deactivation; outside that
    // the handle is null and the call fails.
    return hwnd_ ? win::S_OK : win::E_FAIL;
  }
  win::HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(win::BOOL) override { return win::E_NOTIMPL; }

  // IOleInPlaceObject(Windowless)
  win::HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override {
    if (!inPlace_) return win::S_OK;
    // Must come first: it still needs the frame, the UI window and the in-place site, all of which
    // are dropped below.
    UIDeactivate();
    // Cleared before the window goes and the site is told, so a nested call returns at the check
    // above.
    inPlace_ = false;
    destroyWindow();
    // UIDeactivate returns early when the control was never UI active, so these two may still be
    // held here.
    release(frame_);
    release(uiWindow_);
    // The member is emptied before calling out, so code the site runs in response finds no
    // in-place site. The local keeps the reference until the notification has returned.
    win::IOleInPlaceSite* s = inPlaceSite_;
    inPlaceSite_ = nullptr;
    if (s) {
      s->OnInPlaceDeactivate();
      s->Release();
    }
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE UIDeactivate() override {
    if (!uiActive_) return win::S_OK;
    // Cleared before the calls to the container, so that a nested UIDeactivate does nothing.
    uiActive_ = false;
    if (uiWindow_) uiWindow_->SetActiveObject(nullptr, nullptr);
    if (frame_) frame_->SetActiveObject(nullptr, nullptr);
    release(uiWindow_);
    release(frame_);
    if (inPlaceSite_) inPlaceSite_->OnUIDeactivate(FALSE);
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE SetObjectRects(win::LPCRECT pos, win::LPCRECT) override {
    if (!pos) return win::E_POINTER;
    // Remembered even without a window, since Draw falls back on it. The clipping rectangle is not
    // used.
    pos_ = *pos;
    // MoveWindow takes a width and height, not a far corner: {10, 20, 110, 70} gives 100 by 50 at
    // (10, 20).
    if (hwnd_) win::MoveWindow(hwnd_, pos->left, pos->top, pos->right - pos->left, pos->bottom - pos->top, TRUE);
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override { return win::E_NOTIMPL; }
  win::HRESULT STDMETHODCALLTYPE OnWindowMessage(win::UINT, win::WPARAM, win::LPARAM, win::LRESULT*) override {
    return win::S_FALSE;  // a windowed control takes its messages in its window
  }
  win::HRESULT STDMETHODCALLTYPE GetDropTarget(win::IDropTarget** t) override {
    if (t) *t = nullptr;
    return win::E_NOTIMPL;
  }

  // IOleInPlaceActiveObject
  win::HRESULT STDMETHODCALLTYPE TranslateAccelerator(win::MSG* msg) override {
    if (!msg) return win::E_POINTER;
    // S_FALSE hands the key back to the container for its own handling.
    return self().onAccelerator(*msg) ? win::S_OK : win::S_FALSE;
  }
  win::HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(win::BOOL) override { return win::S_OK; }
  win::HRESULT STDMETHODCALLTYPE OnDocWindowActivate(win::BOOL) override { return win::S_OK; }
  win::HRESULT STDMETHODCALLTYPE ResizeBorder(win::LPCRECT, win::IOleInPlaceUIWindow*, win::BOOL) override {
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE EnableModeless(win::BOOL) override { return win::S_OK; }

  // IOleControl
  win::HRESULT STDMETHODCALLTYPE GetControlInfo(win::CONTROLINFO* ci) override {
    if (!ci) return win::E_POINTER;
    ci->hAccel = nullptr;
    ci->cAccel = 0;
    ci->dwFlags = 0;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE OnMnemonic(win::MSG*) override { return win::E_NOTIMPL; }
  win::HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(win::DISPID id) override {
    // DISPID_UNKNOWN means that several ambient properties may have changed, so the mode is read
    // again then too. This happens before the hook, which therefore sees the new userMode().
    if (id == win::DISPID_AMBIENT_USERMODE || id == win::DISPID_UNKNOWN) readUserMode();
    self().onAmbientChange(id);
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE FreezeEvents(win::BOOL) override { return win::S_OK; }

  // IViewObject, IViewObject2, IViewObjectEx
  win::HRESULT STDMETHODCALLTYPE Draw(win::DWORD aspect, win::LONG, void*, win::DVTARGETDEVICE*, win::HDC,
                                      win::HDC dc, win::LPCRECTL bounds, win::LPCRECTL,
                                      win::BOOL(STDMETHODCALLTYPE*)(win::ULONG_PTR), win::ULONG_PTR) override {
    if (aspect != win::DVASPECT_CONTENT) return win::DV_E_DVASPECT;
    if (!dc) return win::E_INVALIDARG;
    // Without bounds the in-place rectangle is used, which has a meaning only while in-place
    // active; an inactive control must be given bounds.
    win::RECT r = pos_;
    if (bounds) r = {bounds->left, bounds->top, bounds->right, bounds->bottom};
    else if (!inPlace_) return win::E_INVALIDARG;
    self().onDraw(dc, r);
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetColorSet(win::DWORD, win::LONG, void*, win::DVTARGETDEVICE*, win::HDC,
                                             win::LOGPALETTE** set) override {
    if (set) *set = nullptr;
    return win::E_NOTIMPL;
  }
  win::HRESULT STDMETHODCALLTYPE Freeze(win::DWORD, win::LONG, void*, win::DWORD*) override { return win::E_NOTIMPL; }
  win::HRESULT STDMETHODCALLTYPE Unfreeze(win::DWORD) override { return win::E_NOTIMPL; }
  win::HRESULT STDMETHODCALLTYPE SetAdvise(win::DWORD aspects, win::DWORD advf, win::IAdviseSink* sink) override {
    viewAspects_ = aspects;
    viewAdvf_ = advf;
    // Taken before the old sink is released, so setting the same sink twice cannot free it in
    // between. A null sink ends the connection.
    if (sink) reinterpret_cast<win::IUnknown*>(sink)->AddRef();
    release(viewSink_);
    viewSink_ = sink;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetAdvise(win::DWORD* aspects, win::DWORD* advf, win::IAdviseSink** sink) override {
    if (aspects) *aspects = viewAspects_;
    if (advf) *advf = viewAdvf_;
    if (sink) {
      *sink = viewSink_;
      if (viewSink_) reinterpret_cast<win::IUnknown*>(viewSink_)->AddRef();
    }
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetExtent(win::DWORD aspect, win::LONG, win::DVTARGETDEVICE*, win::SIZEL* size) override {
    return GetExtent(aspect, size);
  }
  win::HRESULT STDMETHODCALLTYPE GetRect(win::DWORD, win::LPRECTL) override { return win::E_NOTIMPL; }
  win::HRESULT STDMETHODCALLTYPE GetViewStatus(win::DWORD* status) override {
    if (!status) return win::E_POINTER;
    *status = win::VIEWSTATUS_OPAQUE | win::VIEWSTATUS_SOLIDBKGND;
    // The flags promise an opaque picture on a solid background, so a container may skip painting
    // behind the control; onDraw has to fill its whole rectangle.
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE QueryHitPoint(win::DWORD aspect, win::LPCRECT bounds, win::POINT pt, win::LONG,
                                               win::DWORD* hit) override {
    if (aspect != win::DVASPECT_CONTENT) return win::DV_E_DVASPECT;
    if (!bounds || !hit) return win::E_POINTER;
    // Right and bottom edges are outside: with bounds from 0 to 100, x = 99 hits and x = 100 does
    // not.
    bool in = pt.x >= bounds->left && pt.x < bounds->right && pt.y >= bounds->top && pt.y < bounds->bottom;
    *hit = in ? win::HITRESULT_HIT : win::HITRESULT_OUTSIDE;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE QueryHitRect(win::DWORD aspect, win::LPCRECT bounds, win::LPCRECT loc, win::LONG,
                                              win::DWORD* hit) override {
    if (aspect != win::DVASPECT_CONTENT) return win::DV_E_DVASPECT;
    if (!bounds || !loc || !hit) return win::E_POINTER;
    // Rectangles that merely touch do not meet: with bounds ending at 100, a location starting at
    // 100 fails 100 < 100 and is outside.
    bool meet = loc->left < bounds->right && loc->right > bounds->left && loc->top < bounds->bottom &&
                loc->bottom > bounds->top;
    *hit = meet ? win::HITRESULT_HIT : win::HITRESULT_OUTSIDE;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetNaturalExtent(win::DWORD, win::LONG, win::DVTARGETDEVICE*, win::HDC,
                                                  win::DVEXTENTINFO*, win::SIZEL*) override {
    return win::E_NOTIMPL;
  }

  // IPersist, IPersistPropertyBag: the property map in its order.
  win::HRESULT STDMETHODCALLTYPE GetClassID(win::CLSID* c) override {
    if (!c) return win::E_POINTER;
    *c = T::classId();
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE InitNew() override { return win::S_OK; }
  // A property missing from the bag keeps its value; one that does not convert to its type
  // fails the load, told to the error log.
  win::HRESULT STDMETHODCALLTYPE Load(win::IPropertyBag* bag, win::IErrorLog* log) override {
    if (!bag) return win::E_POINTER;
    // Properties are applied one by one in map order, so when a later one fails, those before it
    // keep their new values.
    for (const PropertyEntry<T>* e = T::propertyMap(); e && e->name; ++e) {
      win::VARIANT v;
      win::VariantInit(&v);
      // The preset type tells the bag which type is wanted; the bag may still return another,
      // which is handled below.
      v.vt = e->vt;
      win::HRESULT hr = bag->Read(e->name, &v, log);
      if (win::FAILED(hr)) {
        win::VariantClear(&v);
        continue;
      }
      if (v.vt != e->vt) {
        win::VARIANT c;
        win::VariantInit(&c);
        hr = win::VariantChangeType(&c, &v, 0, e->vt);
        win::VariantClear(&v);
        if (win::FAILED(hr)) {
          tellLog(log, e->name, hr);
          return hr;
        }
        // A plain copy that moves ownership: c is not cleared, and the one VariantClear after put
        // frees the contents.
        v = c;
      }
      hr = e->put(self(), v);
      win::VariantClear(&v);
      if (win::FAILED(hr)) {
        tellLog(log, e->name, hr);
        return hr;
      }
    }
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE Save(win::IPropertyBag* bag, win::BOOL, win::BOOL) override {
    if (!bag) return win::E_POINTER;
    // Every property is written whatever the two flags say. The first failure stops the loop, and
    // the entries written before it stay in the bag.
    for (const PropertyEntry<T>* e = T::propertyMap(); e && e->name; ++e) {
      win::VARIANT v;
      win::VariantInit(&v);
      win::HRESULT hr = e->get(self(), &v);
      if (win::SUCCEEDED(hr)) hr = bag->Write(e->name, &v);
      win::VariantClear(&v);
      if (win::FAILED(hr)) return hr;
    }
    return win::S_OK;
  }

  // IObjectSafety: safe for untrusted callers and data on every interface the object has.
  win::HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(win::REFIID riid, win::DWORD* supported,
                                                           win::DWORD* enabled) override {
    if (!supported || !enabled) return win::E_POINTER;
    *supported = *enabled = 0;
    if (!has(riid)) return win::E_NOINTERFACE;
    *supported = kSafety;
    *enabled = safety_;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(win::REFIID riid, win::DWORD mask, win::DWORD on) override {
    if (!has(riid)) return win::E_NOINTERFACE;
    if (mask & ~kSafety) return win::E_FAIL;
    // Only bits in the mask change, and one value serves all interfaces. With safety_ 1, mask 2
    // and on 2, the result is (1 & ~2) | (2 & 2) = 3.
    safety_ = (safety_ & ~mask) | (on & mask);
    return win::S_OK;
  }

 protected:
  win::SIZEL extent_{kInitialExtent, kInitialExtent};

 private:
  static constexpr win::DWORD kSafety = win::INTERFACESAFE_FOR_UNTRUSTED_CALLER | win::INTERFACESAFE_FOR_UNTRUSTED_DATA;

  // Valid because T derives from Control<T>; this is how the base reaches the hooks and the
  // property functions of T.
  T& self() { return static_cast<T&>(*this); }
  template <class I>
  static void release(I*& p) {
    // Nulls the caller's pointer as well, so releasing the same member twice does nothing the
    // second time.
    if (p) reinterpret_cast<win::IUnknown*>(p)->Release();
    p = nullptr;
  }
  static win::HRESULT putUi4(win::VARIANT* v, win::LONG n) {
    v->vt = win::VT_UI4;
    v->ulVal = static_cast<win::ULONG>(n);
    return win::S_OK;
  }
  bool has(win::REFIID riid) {
    win::IUnknown* u = nullptr;
    // Asks the object's own interface table, so the answer follows what T lists. The reference
    // gained by the query is given back at once.
    if (win::FAILED(internalQueryInterface(riid, reinterpret_cast<void**>(&u))) || !u) return false;
    u->Release();
    return true;
  }
  static void tellLog(win::IErrorLog* log, const char16_t* name, win::HRESULT hr) {
    if (!log) return;
    win::EXCEPINFO info{};
    info.scode = hr;
    log->AddError(name, &info);
  }
  // Ambient user mode through the site's IDispatch (true when the site gives none).
  void readUserMode() {
    // Set first, so each early return below, and an answer that is not VT_BOOL, leaves the control
    // in user mode.
    userMode_ = true;
    win::IDispatch* d = nullptr;
    if (!site_ || win::FAILED(site_->QueryInterface(win::IID_IDispatch, reinterpret_cast<void**>(&d))) || !d) return;
    win::VARIANT r;
    win::VariantInit(&r);
    win::DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (win::SUCCEEDED(d->Invoke(win::DISPID_AMBIENT_USERMODE, win::GUID_NULL, 0, win::DISPATCH_PROPERTYGET, &none, &r,
                            nullptr, nullptr)) &&
        r.vt == win::VT_BOOL)
      userMode_ = r.boolVal != win::VARIANT_FALSE;
    win::VariantClear(&r);
    d->Release();
  }

  win::HRESULT activate(win::IOleClientSite* active, win::HWND parent, win::LPCRECT pos, bool ui) {
    // The site passed with the verb wins over the stored one and is not stored as the client site.
    win::IOleClientSite* site = active ? active : site_;
    if (!site) return win::E_UNEXPECTED;
    // The block runs once per in-place activation. Repeated verbs skip it and only show the window
    // or add the UI-active state.
    if (!inPlace_) {
      win::IOleInPlaceSite* ips = nullptr;
      if (win::FAILED(site->QueryInterface(win::IID_IOleInPlaceSite, reinterpret_cast<void**>(&ips))) || !ips)
        return win::E_NOINTERFACE;
      // Compared with S_OK rather than tested for success, because S_FALSE is a success code that
      // means no.
      if (ips->CanInPlaceActivate() != win::S_OK) {
        ips->Release();
        return win::E_FAIL;
      }
      ips->OnInPlaceActivate();
      // The reference from QueryInterface passes to the member and is released in
      // InPlaceDeactivate.
      inPlaceSite_ = ips;
      // Set before the window is created, so that InPlaceDeactivate does its full work, including
      // telling the site, if createWindow fails.
      inPlace_ = true;
      win::RECT clip{};
      win::OLEINPLACEFRAMEINFO info{};
      info.cb = sizeof info;
      win::RECT where{};
      release(frame_);
      release(uiWindow_);
      ips->GetWindowContext(&frame_, &uiWindow_, &where, &clip, &info);
      // The rectangle passed with the verb overrides the one the site reported. createWindow reads
      // pos_, so it must be set before that call.
      if (pos) where = *pos;
      pos_ = where;
      win::HWND host = parent;
      if (!host) ips->GetWindow(&host);
      if (!createWindow(host)) {
        InPlaceDeactivate();
        return win::E_FAIL;
      }
    }
    win::ShowWindow(hwnd_, win::SW_SHOW);
    if (ui && !uiActive_) {
      // Set before the site is called, so a nested UI activation does not repeat these steps.
      uiActive_ = true;
      inPlaceSite_->OnUIActivate();
      // Several bases lead to IOleWindow and IUnknown; naming this interface picks the pointer the
      // container calls for accelerators.
      win::IOleInPlaceActiveObject* me = this;
      if (frame_) frame_->SetActiveObject(me, nullptr);
      if (uiWindow_) uiWindow_->SetActiveObject(me, nullptr);
      win::SetFocus(hwnd_);
    }
    return win::S_OK;
  }

  static win::LRESULT windowProc(win::HWND hwnd, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
    // Null while CreateWindowEx is still running and once destroyWindow has begun; messages then
    // get the default handling. The stored value is a Control pointer, so the cast back must use
    // the same type.
    auto* me = reinterpret_cast<Control*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
    if (msg == win::WM_PAINT && me) {
      win::PAINTSTRUCT ps;
      win::HDC dc = win::BeginPaint(hwnd, &ps);
      win::RECT r{};
      win::GetClientRect(hwnd, &r);
      // Draws in client coordinates, starting at (0, 0), unlike Draw, which may pass pos_ or the
      // container's bounds. BeginPaint and EndPaint must enclose it, or the area stays invalid and
      // WM_PAINT keeps coming.
      me->self().onDraw(dc, r);
      win::EndPaint(hwnd, &ps);
      return 0;
    }
    return win::DefWindowProc(hwnd, msg, wp, lp);
  }
  bool createWindow(win::HWND parent) {
    win::WNDCLASS wc{};
    wc.lpfnWndProc = &windowProc;
    className(cls_);
    wc.lpszClassName = cls_;
    // The result is not checked, since registration fails when another control of this T has
    // already registered the class; CreateWindowEx shows whether the class is usable.
    win::RegisterClass(&wc);  // once per control class while its windows exist
    hwnd_ = win::CreateWindowEx(0, cls_, "", win::WS_CHILD | win::WS_CLIPSIBLINGS, pos_.left, pos_.top,
                                pos_.right - pos_.left, pos_.bottom - pos_.top, parent, nullptr, nullptr, nullptr);
    if (!hwnd_) return false;
    // From here on the procedure can find the object; paints are drawn by onDraw only after this.
    win::SetWindowLongPtr(hwnd_, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(this));
    // Placed, so the drawing layer knows its geometry; painted when the loop is idle.
    win::MoveWindow(hwnd_, pos_.left, pos_.top, pos_.right - pos_.left, pos_.bottom - pos_.top, FALSE);
    win::InvalidateRect(hwnd_, nullptr, TRUE);
    return true;
  }
  void destroyWindow() {
    if (!hwnd_) return;
    // Cuts the link first, because DestroyWindow sends messages to the procedure while it runs.
    win::SetWindowLongPtr(hwnd_, win::GWLP_USERDATA, 0);
    win::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    win::UnregisterClass(cls_, nullptr);  // fails while other windows of it exist; none outlives the module
  }
  // The window class of T: the layer's name and the address of its procedure.
  static void className(char (&out)[64]) {
    // Each T has its own windowProc, so its address tells the classes apart. snprintf cuts off at
    // the 64 bytes of the buffer and always ends the string.
    std::snprintf(out, sizeof out, "%s%p", kControlWindowClass, reinterpret_cast<void*>(&windowProc));
  }

  // An owned reference, replaced by SetClientSite and dropped in the destructor; deactivation
  // leaves it alone.
  win::IOleClientSite* site_ = nullptr;
  // Owned, and set whenever inPlace_ is true; activate() relies on this when it calls
  // OnUIActivate.
  win::IOleInPlaceSite* inPlaceSite_ = nullptr;
  // This and uiWindow_ are owned references from GetWindowContext and may be null, so each use
  // checks them.
  win::IOleInPlaceFrame* frame_ = nullptr;
  win::IOleInPlaceUIWindow* uiWindow_ = nullptr;
  win::IAdviseSink* viewSink_ = nullptr;
  // Kept with the sink so that GetAdvise can return what SetAdvise was given.
  win::DWORD viewAspects_ = 0, viewAdvf_ = 0;
  win::HWND hwnd_ = nullptr;
  // Filled by createWindow and needed again by destroyWindow to unregister the same class.
  char cls_[64] = {};
  // In pixels, relative to the host window; extent_ holds the separate HIMETRIC size, and neither
  // is derived from the other.
  win::RECT pos_{0, 0, 0, 0};
  bool inPlace_ = false;
  // True only while inPlace_ is true as well: activate() sets it last and InPlaceDeactivate clears
  // it first.
  bool uiActive_ = false;
  bool userMode_ = true;
  // The options currently enabled, limited to the bits of kSafety; none are on at the start.
  win::DWORD safety_ = 0;
};

}  // namespace vorn::ole
