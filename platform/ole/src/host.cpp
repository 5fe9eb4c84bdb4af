// The control host window "AtlAxWinLic71": its host object (client site, in-place site and
// frame, licence-aware creation, ambient properties) and its window procedure.
#include <map>
#include <mutex>
#include <string>

#include "ole_internal.h"
#include "vorn/comtk.h"
#include "vorn/ole/host.h"
#include "win/dialog.h"
#include "win/gdi.h"

namespace vorn::ole {
using namespace win;
using vorn::com::entry;

namespace {

// Gives a window the ability to hold one COM control. Creating the window makes a Host, enters it
// in a map keyed by HWND and, if the window has a title, creates the control that the title names.
// The window procedure then passes size changes and forwarded messages to the Host, while the
// control calls back into the same object for its site, its frame and its ambient properties. The
// map holds one reference to the Host until WM_NCDESTROY removes the entry. The map is guarded by
// hostLock; the fields of a Host have no lock.
class Host;

// Guards the map alone. It is not recursive, so the window procedure lets go of it before it calls
// into a control.
std::mutex& hostLock() {
  static std::mutex m;
  return m;
}
// Allocated once and not destroyed, so the map remains usable while other statics are torn down at
// exit.
std::map<HWND, Host*>& hosts() {
  static auto* m = new std::map<HWND, Host*>;
  return *m;
}

class Host final : public IOleClientSite,
                   public IOleInPlaceSite,
                   public IOleInPlaceFrame,
                   public IAxWinHostWindowLic,
                   public IAxWinAmbientDispatch,
                   public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  // The null outer object matches kAggregatable: a Host is not created as part of another object.
  Host(vorn::com::Module*, HWND hwnd) : ObjectRoot(nullptr), hwnd_(hwnd) {}
  ~Host() override { releaseControl(); }
  // IOleWindow is a base of both the in-place site and the frame, so the entry has to name one of
  // them; the site answers. IDispatch likewise goes to the ambient dispatch, which is where a
  // control looks for its ambient properties.
  VORN_COM_INTERFACES(Host, entry<IOleClientSite>(this, IID_IOleClientSite),
                      entry<IOleInPlaceSite>(this, IID_IOleInPlaceSite),
                      entry<IOleInPlaceSite>(this, IID_IOleWindow),
                      entry<IOleInPlaceFrame>(this, IID_IOleInPlaceFrame),
                      entry<IOleInPlaceFrame>(this, IID_IOleInPlaceUIWindow),
                      entry<IAxWinHostWindowLic>(this, IID_IAxWinHostWindowLic),
                      entry<IAxWinAmbientDispatch>(this, IID_IAxWinAmbientDispatch),
                      entry<IAxWinAmbientDispatch>(this, IID_IDispatch))

  IUnknown* control() const { return control_; }

  // Takes the control apart: out of place, closed, without its site.
  void releaseControl() {
    // Does nothing without a control, so it can run on WM_NCDESTROY and again from the destructor.
    if (!control_) return;
    IUnknown* c = control_;
    // Cleared before the control is called: callbacks during the shutdown then find no control,
    // and a nested releaseControl returns at once. The local c keeps the reference until the end.
    control_ = nullptr;
    IOleInPlaceObject* ip = nullptr;
    if (SUCCEEDED(c->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&ip))) && ip) {
      ip->InPlaceDeactivate();
      ip->Release();
    }
    IOleObject* obj = nullptr;
    if (SUCCEEDED(c->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&obj))) && obj) {
      obj->Close(OLECLOSE_NOSAVE);
      // The control may hold a reference to this site while the host holds one to the control.
      // Taking the site away breaks that cycle; otherwise neither count could reach zero.
      obj->SetClientSite(nullptr);
      obj->Release();
    }
    // The control may already have cleared this through SetActiveObject while it was deactivated;
    // if not, the reference is dropped here.
    if (active_) active_->Release();
    active_ = nullptr;
    c->Release();
  }

  // WM_FORWARDMSG: the control's TranslateAccelerator; 1 when it took the message.
  LRESULT forward(MSG* msg) {
    if (!msg || !control_) return 0;
    IOleInPlaceActiveObject* a = active_;
    // The extra reference keeps the object alive during the call, since handling a key can make
    // the control call SetActiveObject, which releases active_. The query in the other branch
    // returns a reference too, so one Release fits both.
    if (a) a->AddRef();
    else control_->QueryInterface(IID_IOleInPlaceActiveObject, reinterpret_cast<void**>(&a));
    if (!a) return 0;
    HRESULT hr = a->TranslateAccelerator(msg);
    a->Release();
    return hr == S_OK ? 1 : 0;
  }

  // Gives the control the whole client area as both position and clip rectangle. Before a control
  // exists this does nothing, which covers a WM_SIZE that arrives while WM_CREATE is still placing
  // the window.
  void resize() {
    if (!control_) return;
    RECT r{};
    GetClientRect(hwnd_, &r);
    IOleInPlaceObject* ip = nullptr;
    if (SUCCEEDED(control_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&ip))) && ip) {
      ip->SetObjectRects(&r, &r);
      ip->Release();
    }
  }

  // IAxWinHostWindow(Lic)
  HRESULT STDMETHODCALLTYPE CreateControl(LPCOLESTR name, HWND hwnd, IStream* stream) override {
    // With no output pointer there is no interface to ask for, hence GUID_NULL. The create methods
    // all end in CreateControlLicEx, so a change to creation belongs there.
    return CreateControlLicEx(name, hwnd, stream, nullptr, GUID_NULL, nullptr, nullptr);
  }
  HRESULT STDMETHODCALLTYPE CreateControlEx(LPCOLESTR name, HWND hwnd, IStream* stream, IUnknown** unk, REFIID riid,
                                            IUnknown* sink) override {
    return CreateControlLicEx(name, hwnd, stream, unk, riid, sink, nullptr);
  }
  HRESULT STDMETHODCALLTYPE AttachControl(IUnknown* control, HWND hwnd) override {
    if (!control) return E_INVALIDARG;
    // The host serves its own window and no other; a null hwnd stands for that window.
    if (hwnd && hwnd != hwnd_) return E_INVALIDARG;
    releaseControl();
    // activate takes over a reference, so one is added here and the caller keeps its own.
    control->AddRef();
    return activate(control);
  }
  HRESULT STDMETHODCALLTYPE QueryControl(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An empty host answers as if the interface were missing, with the output already null.
    if (!control_) return E_NOINTERFACE;
    return control_->QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE SetExternalDispatch(IDispatch*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetExternalUIHandler(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateControlLic(LPCOLESTR name, HWND hwnd, IStream* stream, BSTR lic) override {
    return CreateControlLicEx(name, hwnd, stream, nullptr, GUID_NULL, nullptr, lic);
  }
  // The class from a ProgID or class id string; with a non-empty key through IClassFactory2.
  HRESULT STDMETHODCALLTYPE CreateControlLicEx(LPCOLESTR name, HWND hwnd, IStream*, IUnknown** unk, REFIID,
                                               IUnknown*, BSTR lic) override {
    // Cleared first so that each error return below leaves the caller a null pointer.
    if (unk) *unk = nullptr;
    if (!name || !name[0]) return E_INVALIDARG;
    if (hwnd && hwnd != hwnd_) return E_INVALIDARG;
    CLSID clsid{};
    HRESULT hr = CLSIDFromString(name, &clsid);
    if (FAILED(hr)) return hr;
    IUnknown* control = nullptr;
    // A null or zero-length key takes the ordinary CoCreateInstance path.
    if (lic && SysStringLen(lic) > 0) {
      IClassFactory2* cf = nullptr;
      hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory2, reinterpret_cast<void**>(&cf));
      if (FAILED(hr)) return hr;
      hr = cf->CreateInstanceLic(nullptr, nullptr, IID_IUnknown, lic, reinterpret_cast<void**>(&control));
      cf->Release();
    } else {
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&control));
    }
    if (FAILED(hr)) return hr;
    // The old control goes only after the new one exists: an unknown name or a refused licence
    // leaves the current control in place. A failure in activate comes later and leaves the host
    // empty.
    releaseControl();
    hr = activate(control);
    if (SUCCEEDED(hr) && unk) {
      *unk = control_;
      // The caller gets a reference of its own, separate from the one the host keeps in control_.
      control_->AddRef();
    }
    return hr;
  }

  // IOleClientSite
  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** mk) override {
    if (mk) *mk = nullptr;
    return E_NOTIMPL;
  }
  // There is no container object around the host, so a control cannot list its siblings through
  // the site.
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** c) override {
    if (c) *c = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow, IOleInPlaceSite
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* hwnd) override {
    if (!hwnd) return E_POINTER;
    *hwnd = hwnd_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return inPlace_ = true, S_OK; }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return uiActive_ = true, S_OK; }
  // Tells the control where it lives during in-place activation. This object is the frame as well
  // as the site, and the null document window says that frame and document are the same window.
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos,
                                             LPRECT clip, OLEINPLACEFRAMEINFO* info) override {
    if (!frame || !doc || !pos || !clip) return E_POINTER;
    *frame = this;
    // The frame pointer goes out as a counted reference, which the control releases.
    AddRef();
    *doc = nullptr;
    // The control fills the client area, and clipping to the same rectangle cuts nothing off.
    // resize keeps to this when the window changes size.
    GetClientRect(hwnd_, pos);
    *clip = *pos;
    if (info) {
      info->fMDIApp = FALSE;
      info->hwndFrame = hwnd_;
      // No accelerator table: the frame has no shortcut keys of its own for the control to
      // respect.
      info->haccel = nullptr;
      info->cAccelEntries = 0;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return uiActive_ = false, S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return inPlace_ = false, S_OK; }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

  // IOleInPlaceUIWindow, IOleInPlaceFrame
  HRESULT STDMETHODCALLTYPE GetBorder(LPRECT r) override {
    if (!r) return E_POINTER;
    GetClientRect(hwnd_, r);
    return S_OK;
  }
  // Toolbar space is refused, so the client area that GetBorder reports stays with the control.
  HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
  HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject* a, LPCOLESTR) override {
    // Add before release: if the control passes the object that is already active, its count
    // cannot fall to zero in between. Null is valid and clears the active object.
    if (a) a->AddRef();
    if (active_) active_->Release();
    active_ = a;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, OLEMENUGROUPWIDTHS*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
  // S_FALSE says the frame did not use the key, so the control can go on handling it.
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*, WORD) override { return S_FALSE; }

  // IAxWinAmbientDispatch: a changed property is told to the control.
  HRESULT STDMETHODCALLTYPE put_AllowWindowlessActivation(VARIANT_BOOL b) override { return windowless_ = b, S_OK; }
  HRESULT STDMETHODCALLTYPE get_AllowWindowlessActivation(VARIANT_BOOL* b) override { return give(b, windowless_); }
  HRESULT STDMETHODCALLTYPE put_BackColor(OLE_COLOR c) override { return change(backColor_, c, DISPID_AMBIENT_BACKCOLOR); }
  HRESULT STDMETHODCALLTYPE get_BackColor(OLE_COLOR* c) override { return give(c, backColor_); }
  HRESULT STDMETHODCALLTYPE put_ForeColor(OLE_COLOR c) override { return change(foreColor_, c, DISPID_AMBIENT_FORECOLOR); }
  HRESULT STDMETHODCALLTYPE get_ForeColor(OLE_COLOR* c) override { return give(c, foreColor_); }
  HRESULT STDMETHODCALLTYPE put_LocaleID(LCID l) override { return change(locale_, l, DISPID_AMBIENT_LOCALEID); }
  HRESULT STDMETHODCALLTYPE get_LocaleID(LCID* l) override { return give(l, locale_); }
  HRESULT STDMETHODCALLTYPE put_UserMode(VARIANT_BOOL b) override {
    // Truth values are brought to VARIANT_TRUE or VARIANT_FALSE before the comparison in change.
    // Without that, 1 would differ from the stored -1 and the control would be told of a change
    // that did not happen.
    return change(userMode_, b ? VARIANT_TRUE : VARIANT_FALSE, DISPID_AMBIENT_USERMODE);
  }
  HRESULT STDMETHODCALLTYPE get_UserMode(VARIANT_BOOL* b) override { return give(b, userMode_); }
  HRESULT STDMETHODCALLTYPE put_DisplayAsDefault(VARIANT_BOOL b) override {
    return change(displayAsDefault_, b ? VARIANT_TRUE : VARIANT_FALSE, DISPID_AMBIENT_DISPLAYASDEFAULT);
  }
  HRESULT STDMETHODCALLTYPE get_DisplayAsDefault(VARIANT_BOOL* b) override { return give(b, displayAsDefault_); }
  HRESULT STDMETHODCALLTYPE put_Font(IDispatch*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Font(IDispatch** f) override {
    if (f) *f = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_MessageReflect(VARIANT_BOOL b) override {
    return change(messageReflect_, b ? VARIANT_TRUE : VARIANT_FALSE, DISPID_AMBIENT_MESSAGEREFLECT);
  }
  HRESULT STDMETHODCALLTYPE get_MessageReflect(VARIANT_BOOL* b) override { return give(b, messageReflect_); }
  HRESULT STDMETHODCALLTYPE get_ShowGrabHandles(VARIANT_BOOL* b) override { return give(b, VARIANT_BOOL(VARIANT_FALSE)); }
  HRESULT STDMETHODCALLTYPE get_ShowHatching(VARIANT_BOOL* b) override { return give(b, VARIANT_BOOL(VARIANT_FALSE)); }
  HRESULT STDMETHODCALLTYPE put_DocHostFlags(DWORD f) override { return docFlags_ = f, S_OK; }
  HRESULT STDMETHODCALLTYPE get_DocHostFlags(DWORD* f) override { return give(f, docFlags_); }
  HRESULT STDMETHODCALLTYPE put_DocHostDoubleClickFlags(DWORD f) override { return docDblFlags_ = f, S_OK; }
  HRESULT STDMETHODCALLTYPE get_DocHostDoubleClickFlags(DWORD* f) override { return give(f, docDblFlags_); }
  HRESULT STDMETHODCALLTYPE put_AllowContextMenu(VARIANT_BOOL b) override { return contextMenu_ = b, S_OK; }
  HRESULT STDMETHODCALLTYPE get_AllowContextMenu(VARIANT_BOOL* b) override { return give(b, contextMenu_); }
  HRESULT STDMETHODCALLTYPE put_AllowShowUI(VARIANT_BOOL b) override { return showUi_ = b, S_OK; }
  HRESULT STDMETHODCALLTYPE get_AllowShowUI(VARIANT_BOOL* b) override { return give(b, showUi_); }
  HRESULT STDMETHODCALLTYPE put_OptionKeyPath(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_OptionKeyPath(BSTR* p) override {
    if (p) *p = nullptr;
    return E_NOTIMPL;
  }

  // IDispatch: the ambient properties by DISPID (what the control reads through its site).
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** t) override {
    if (t) *t = nullptr;
    return DISP_E_BADINDEX;
  }
  // Names are not resolved, and each id is set to DISPID_UNKNOWN. The properties are reached
  // through Invoke by their fixed DISPIDs.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT n, LCID, DISPID* ids) override {
    for (UINT i = 0; ids && i < n; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  // Serves the same fields as the put_ and get_ methods. A put flag is examined first, so a call
  // with both put and get flags is a put.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      VARIANT v;
      VariantInit(&v);
      // The argument is coerced to the type of the field, so a control may pass a VT_I4 colour or
      // a number for a flag. An id that is not listed is converted as a boolean and then refused
      // by the switch.
      VARTYPE vt = (id == DISPID_AMBIENT_BACKCOLOR || id == DISPID_AMBIENT_FORECOLOR || id == DISPID_AMBIENT_LOCALEID)
                       ? VT_UI4 : VT_BOOL;
      // Both target types are plain values, so v owns nothing and the returns below need no
      // VariantClear.
      HRESULT hr = VariantChangeType(&v, &params->rgvarg[0], 0, vt);
      if (FAILED(hr)) return hr;
      switch (id) {
        // Going through the put_ methods keeps the normalising and the change notice the same for
        // both ways in.
        case DISPID_AMBIENT_USERMODE: return put_UserMode(v.boolVal);
        case DISPID_AMBIENT_BACKCOLOR: return put_BackColor(v.ulVal);
        case DISPID_AMBIENT_FORECOLOR: return put_ForeColor(v.ulVal);
        case DISPID_AMBIENT_LOCALEID: return put_LocaleID(v.ulVal);
        case DISPID_AMBIENT_DISPLAYASDEFAULT: return put_DisplayAsDefault(v.boolVal);
        case DISPID_AMBIENT_MESSAGEREFLECT: return put_MessageReflect(v.boolVal);
        default: return DISP_E_MEMBERNOTFOUND;
      }
    }
    // A call with neither a put nor a get flag, such as a plain method call, has no member to
    // reach.
    if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    VARIANT r;
    VariantInit(&r);
    switch (id) {
      case DISPID_AMBIENT_USERMODE: r.vt = VT_BOOL, r.boolVal = userMode_; break;
      case DISPID_AMBIENT_DISPLAYASDEFAULT: r.vt = VT_BOOL, r.boolVal = displayAsDefault_; break;
      case DISPID_AMBIENT_MESSAGEREFLECT: r.vt = VT_BOOL, r.boolVal = messageReflect_; break;
      case DISPID_AMBIENT_SHOWGRABHANDLES:
      case DISPID_AMBIENT_SHOWHATCHING: r.vt = VT_BOOL, r.boolVal = VARIANT_FALSE; break;
      case DISPID_AMBIENT_BACKCOLOR: r.vt = VT_UI4, r.ulVal = backColor_; break;
      case DISPID_AMBIENT_FORECOLOR: r.vt = VT_UI4, r.ulVal = foreColor_; break;
      case DISPID_AMBIENT_LOCALEID: r.vt = VT_UI4, r.ulVal = locale_; break;
      default: return DISP_E_MEMBERNOTFOUND;
    }
    // The result is optional; a known id succeeds even when the caller does not want the value.
    if (result) *result = r;
    return S_OK;
  }

 private:
  // Shared body of the getters: a null output is E_POINTER, otherwise the value is cast to the
  // caller's type.
  template <class T, class V>
  static HRESULT give(T* out, V v) {
    if (!out) return E_POINTER;
    *out = static_cast<T>(v);
    return S_OK;
  }
  template <class T>
  HRESULT change(T& field, T value, DISPID id) {
    bool changed = field != value;
    // Stored before the notice, because the control usually answers OnAmbientPropertyChange by
    // reading the property back through Invoke. Setting an equal value sends no notice, and
    // without a control the value simply waits for one.
    field = value;
    if (changed && control_) {
      IOleControl* c = nullptr;
      if (SUCCEEDED(control_->QueryInterface(IID_IOleControl, reinterpret_cast<void**>(&c))) && c) {
        c->OnAmbientPropertyChange(id);
        c->Release();
      }
    }
    return S_OK;
  }

  // Site first when the control's status asks for it, InitNew through IPersistPropertyBag,
  // then in-place activation in the host window. Takes control's reference.
  HRESULT activate(IUnknown* control) {
    IOleObject* obj = nullptr;
    control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&obj));
    DWORD misc = 0;
    if (obj) obj->GetMiscStatus(DVASPECT_CONTENT, &misc);
    // A control with this status bit wants its site, and with it the ambient properties, before it
    // initialises its state. The others get the site after InitNew.
    bool siteFirst = obj && (misc & OLEMISC_SETCLIENTSITEFIRST);
    if (siteFirst) obj->SetClientSite(this);
    IPersistPropertyBag* bag = nullptr;
    HRESULT hr = S_OK;
    // A control without IPersistPropertyBag is not an error; it goes on without InitNew.
    if (SUCCEEDED(control->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&bag))) && bag) {
      hr = bag->InitNew();
      bag->Release();
    }
    if (SUCCEEDED(hr) && obj && !siteFirst) obj->SetClientSite(this);
    // Set even when InitNew failed, since releaseControl works on control_. It also has to precede
    // DoVerb, so that calls the control makes back into the host during activation find it.
    control_ = control;
    // An object without IOleObject cannot be activated in place; it is still kept and can be
    // reached through QueryControl.
    if (SUCCEEDED(hr) && obj) {
      RECT r{};
      GetClientRect(hwnd_, &r);
      HRESULT v = obj->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, this, 0, hwnd_, &r);
      if (FAILED(v)) hr = v;
    }
    if (obj) obj->Release();
    if (FAILED(hr)) releaseControl();
    return hr;
  }

  HWND hwnd_;
  // Owned reference, null while the host is empty.
  IUnknown* control_ = nullptr;
  // Owned reference to the object that gets keystrokes first, set by the control through
  // SetActiveObject.
  IOleInPlaceActiveObject* active_ = nullptr;
  bool inPlace_ = false, uiActive_ = false;
  VARIANT_BOOL userMode_ = VARIANT_TRUE, displayAsDefault_ = VARIANT_FALSE, messageReflect_ = VARIANT_TRUE;
  VARIANT_BOOL windowless_ = VARIANT_FALSE, contextMenu_ = VARIANT_TRUE, showUi_ = VARIANT_FALSE;
  // The high bit marks a system colour index instead of an RGB value, so the first default is
  // 0x8000000F.
  OLE_COLOR backColor_ = 0x80000000 | 15, foreColor_ = 0x80000000 | 18;  // the system's button face and text
  LCID locale_ = 0x0409;
  DWORD docFlags_ = 0, docDblFlags_ = 0;
};

// The pointer is borrowed: no reference is added, and the map's own reference keeps the host alive
// until WM_NCDESTROY.
Host* hostOf(HWND hwnd) {
  std::lock_guard<std::mutex> g(hostLock());
  auto it = hosts().find(hwnd);
  return it == hosts().end() ? nullptr : it->second;
}

LRESULT hostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: {
      Host* h = nullptr;
      // The result is an IOleClientSite pointer read as a Host pointer. The two addresses agree
      // because IOleClientSite is the first base of Host, so it must stay first.
      if (FAILED(vorn::com::createInstance<Host>(nullptr, IID_IOleClientSite, reinterpret_cast<void**>(&h), nullptr, hwnd)) || !h)
        return -1;
      {
        std::lock_guard<std::mutex> g(hostLock());
        // The reference from createInstance passes to the map. The entry is made before the
        // control is created, so messages sent to the window in the meantime already find their
        // host.
        hosts()[hwnd] = h;
      }
      auto* cs = reinterpret_cast<CREATESTRUCT*>(lp);
      // Done before the control is created, because activate takes the control's rectangle from
      // the client area.
      if (cs) MoveWindow(hwnd, cs->x, cs->y, cs->cx, cs->cy, FALSE);  // placed: the drawing layer's geometry
      if (cs && cs->lpszName && cs->lpszName[0]) {
        std::u16string name = toUtf16(cs->lpszName);
        if (FAILED(h->CreateControl(name.c_str(), hwnd, nullptr))) return -1;  // no window without its control
      }
      return 0;
    }
    case WM_SIZE:
      if (Host* h = hostOf(hwnd)) h->resize();
      break;
    case WM_FORWARDMSG: {
      Host* h = hostOf(hwnd);
      return h ? h->forward(reinterpret_cast<MSG*>(lp)) : 0;
    }
    // The entry is removed under the lock, but the control is taken apart after it is released:
    // closing calls foreign code, which may come back to functions that take the same lock.
    case WM_NCDESTROY: {
      Host* h = nullptr;
      {
        std::lock_guard<std::mutex> g(hostLock());
        auto it = hosts().find(hwnd);
        if (it != hosts().end()) h = it->second, hosts().erase(it);
      }
      if (h) {
        // Called explicitly because the control may still hold references to its site, in which
        // case the Release below would not run the destructor.
        h->releaseControl();
        static_cast<IOleClientSite*>(h)->Release();
      }
      break;
    }
    default:
      break;
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

}  // namespace

// May be called repeatedly and from several threads; a class that already exists counts as
// success.
bool registerHostWindowClass() {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  WNDCLASS wc{};
  wc.lpfnWndProc = &hostProc;
  wc.lpszClassName = kHostWindowClass;
  if (RegisterClass(&wc)) return true;
  // Already registered (by this function: the layer's own procedure).
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Gives a counted IUnknown of the control. A window that is not a host is E_INVALIDARG; a host
// without a control is S_FALSE with a null output, which SUCCEEDED lets through, so callers have
// to check the pointer.
HRESULT hostedControl(HWND host, IUnknown** control) {
  if (!control) return E_POINTER;
  *control = nullptr;
  std::lock_guard<std::mutex> g(hostLock());
  auto it = hosts().find(host);
  if (it == hosts().end()) return E_INVALIDARG;
  IUnknown* c = it->second->control();
  if (!c) return S_FALSE;
  return c->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(control));
}

// Returns the host itself, counted, so a caller can query it for IAxWinHostWindowLic or the
// ambient dispatch. The lock is held until the reference is taken, so WM_NCDESTROY on another
// thread cannot remove the host in between.
HRESULT hostObject(HWND host, IUnknown** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  std::lock_guard<std::mutex> g(hostLock());
  auto it = hosts().find(host);
  if (it == hosts().end()) return E_INVALIDARG;
  return static_cast<IOleClientSite*>(it->second)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
}

}  // namespace vorn::ole
