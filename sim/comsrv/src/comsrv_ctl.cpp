// comsrv_ctl: a licensed control on the control base (a pattern of four colours, the Home
// accelerator, two verbs, a property map, the container moniker's name), registered twice:
// with its verbs and without any.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comsrv_ctl.h"
#include "vorn/ole/control.h"

using namespace win;
using vorn::com::entry;

namespace {

// Serves one control implementation under two class ids and writes down what a container does to
// it. DllGetClassObject picks a licensed factory by class id, and the control base calls back into
// the hooks for drawing, site, accelerator, verb and ambient changes. Hooks and property setters
// append lines to a log held by the control instance, which TakeLog hands out and empties. Both
// factories share the one module object, which also answers DllCanUnloadNow. Registration and
// unregistration build their entries from the same function, so they work on the same description
// of each class.
vorn::com::Module module;

// The class id is a template argument, so the two registered classes are separate C++ types with
// the same behaviour, and classId() needs no per-object state.
template <const CLSID* Clsid>
class Ctl final : public comsrv::ICtl, public vorn::ole::Control<Ctl<Clsid>> {
  using Base = vorn::ole::Control<Ctl<Clsid>>;
  using Base::outerAddRef;
  using Base::outerQueryInterface;
  using Base::outerRelease;

 public:
  explicit Ctl(vorn::com::Module* m) : Base(m) {}
  ~Ctl() override { SysFreeString(url_); }
  // ICtl also answers for IDispatch, and IViewObjectEx and IOleInPlaceObjectWindowless answer for
  // the older interfaces they extend. An interface that is inherited but not listed here is not
  // found through this table.
  VORN_COM_INTERFACES(Ctl, entry<comsrv::ICtl>(this, comsrv::IID_ICtl), entry<comsrv::ICtl>(this, IID_IDispatch),
                      entry<IPersistPropertyBag>(this, IID_IPersistPropertyBag),
                      entry<IViewObjectEx>(this, IID_IViewObjectEx), entry<IViewObjectEx>(this, IID_IViewObject2),
                      entry<IViewObjectEx>(this, IID_IViewObject),
                      entry<IOleInPlaceObjectWindowless>(this, IID_IOleInPlaceObjectWindowless),
                      entry<IOleInPlaceObjectWindowless>(this, IID_IOleInPlaceObject),
                      entry<IOleInPlaceObjectWindowless>(this, IID_IOleWindow),
                      entry<IOleInPlaceActiveObject>(this, IID_IOleInPlaceActiveObject),
                      entry<IOleControl>(this, IID_IOleControl), entry<IOleObject>(this, IID_IOleObject),
                      entry<IObjectSafety>(this, IID_IObjectSafety))

  static const CLSID& classId() { return *Clsid; }
  // Only the exact value "1" counts as licensed; an unset variable, "0" or "01" gives false.
  static bool machineLicensed() {
    const char* v = std::getenv("COMSRV_LICENSED");
    return v && std::strcmp(v, "1") == 0;
  }
  static const OLECHAR* licenseKey() { return comsrv::kCtlLicenseKey; }

  // Each entry pairs a name and a variant type with a getter and a setter. The setters read the
  // union member of that type without looking at vt, so the value must already have the entry's
  // type. The entry with a null name ends the table and has to stay last.
  static const vorn::ole::PropertyEntry<Ctl>* propertyMap() {
    static const vorn::ole::PropertyEntry<Ctl> map[] = {
        {u"_cx", VT_UI4, &Base::getCx, &Base::putCx},
        {u"_cy", VT_UI4, &Base::getCy, &Base::putCy},
        {u"Url", VT_BSTR,
         [](Ctl& c, VARIANT* v) {
           v->vt = VT_BSTR;
           // An unset Url reads as an empty string. The caller gets its own copy and has to free
           // it.
           v->bstrVal = SysAllocString(c.url_ ? c.url_ : u"");
           return S_OK;
         },
         [](Ctl& c, const VARIANT& v) {
           // The old string is freed before its pointer is overwritten; SysFreeString accepts the
           // initial null. A null BSTR is stored as an empty string.
           SysFreeString(c.url_);
           c.url_ = SysAllocString(v.bstrVal ? v.bstrVal : u"");
           c.log("put Url " + narrow(c.url_));
           return S_OK;
         }},
        {u"Port", VT_I4,
         [](Ctl& c, VARIANT* v) {
           v->vt = VT_I4;
           v->lVal = c.port_;
           return S_OK;
         },
         [](Ctl& c, const VARIANT& v) {
           c.port_ = v.lVal;
           c.log("put Port " + num(c.port_));
           return S_OK;
         }},
        {u"Color", VT_UI4,
         [](Ctl& c, VARIANT* v) {
           v->vt = VT_UI4;
           v->ulVal = c.color_;
           return S_OK;
         },
         [](Ctl& c, const VARIANT& v) {
           c.color_ = v.ulVal;
           c.log("put Color " + num(static_cast<long>(c.color_)));
           return S_OK;
         }},
        {nullptr, VT_EMPTY, nullptr, nullptr}};
    return map;
  }

  void onDraw(HDC dc, const RECT& r) {
    LONG w = r.right - r.left;
    for (int i = 0; i < 4; ++i) {
      // Both edges come from the same formula, so neighbouring stripes meet without a gap and the
      // last one ends at r.right. With w = 10 the offsets are 0, 2, 5, 7 and 10; a fixed width of
      // w / 4 would leave two pixels unpainted.
      RECT s{r.left + w * i / 4, r.top, r.left + w * (i + 1) / 4, r.bottom};
      HBRUSH b = CreateSolidBrush(comsrv::kCtlStripes[i]);
      FillRect(dc, &s, b);
      DeleteObject(b);
    }
  }
  void onSetClientSite(IOleClientSite* site) {
    // A null site means the control is being detached, so there is no container to ask.
    if (!site) return;
    IMoniker* mk = nullptr;
    if (FAILED(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, &mk)) || !mk) return;
    IBindCtx* bc = nullptr;
    LPOLESTR name = nullptr;
    // The && chain asks for the name only once a bind context exists. The name is allocated by the
    // callee and must go back through CoTaskMemFree.
    if (SUCCEEDED(CreateBindCtx(0, &bc)) && SUCCEEDED(mk->GetDisplayName(bc, nullptr, &name)) && name) {
      log("moniker " + narrow(name));
      CoTaskMemFree(name);
    }
    if (bc) bc->Release();
    mk->Release();
  }
  bool onAccelerator(const MSG& m) {
    // Returning false marks the key as not handled here; only a key-down of the one accelerator
    // key is claimed.
    if (m.message != WM_KEYDOWN || m.wParam != comsrv::kCtlAcceleratorKey) return false;
    log("accelerator");
    return true;
  }
  HRESULT onVerb(LONG verb) {
    // Verb 1 matches the "&Reset" entry written by registration(). OLEOBJ_S_INVALIDVERB is a
    // success code, so a caller has to compare for it rather than test with FAILED.
    if (verb != 1) return OLEOBJ_S_INVALIDVERB;
    log("verb Reset");
    return S_OK;
  }
  void onAmbientChange(DISPID id) { log("ambient " + num(id) + " user mode " + num(this->userMode() ? 1 : 0)); }

  // ICtl, IDispatch
  HRESULT STDMETHODCALLTYPE TakeLog(BSTR* out) override {
    if (!out) return E_POINTER;
    // Widening char by char is enough because narrow() lets only ASCII into the log. Reading
    // empties the log, so a second call returns only lines added since.
    std::u16string w(log_.begin(), log_.end());
    log_.clear();
    *out = SysAllocString(w.c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ti) override {
    if (ti) *ti = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) override {
    // Every requested id is filled in even though the call fails, so the caller does not read
    // uninitialised ids.
    for (UINT i = 0; ids && i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  // Turns UTF-16 into ASCII for the log: each unit from 0x80 up becomes '?', so a surrogate pair
  // gives two. A null pointer gives an empty string.
  static std::string narrow(const OLECHAR* s) {
    std::string out;
    for (size_t i = 0; s && s[i]; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
  }
  static std::string num(long v) {
    // The longest 64-bit value takes 20 characters with its sign, plus the terminating null, so 24
    // bytes are enough.
    char b[24];
    std::snprintf(b, sizeof b, "%ld", v);
    return b;
  }
  void log(const std::string& line) { log_ += line + "\n"; }

  BSTR url_ = nullptr;
  LONG port_ = 5001;
  ULONG color_ = 0;
  std::string log_;
};

// The two classes differ in description, ProgID and the Verb entries; the rest is shared, so a
// change to the common part reaches both.
vorn::com::ClassRegistration registration(const CLSID& clsid, bool verbs) {
  vorn::com::ClassRegistration r;
  r.clsid = clsid;
  r.description = verbs ? "Comsrv control" : "Comsrv control without verbs";
  r.progid = verbs ? comsrv::kCtlProgId : "Comsrv.CtlNoVerbs.1";
  r.threadingModel = "Apartment";
  r.keys = {"Control", "Programmable"};
  r.values = {{"MiscStatus", "", "0"}, {"MiscStatus\\1", "", "131473"}};
  if (verbs) {
    r.values.push_back({"Verb\\0", "", "&Show,0,2"});
    r.values.push_back({"Verb\\1", "", "&Reset,0,0"});
  }
  return r;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                                   void** ppv) {
  // The out pointer is cleared before the class id is looked at, so a caller asking for an unknown
  // class gets null along with the error.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid == comsrv::CLSID_Ctl)
    return vorn::com::createInstance<vorn::com::LicensedClassFactory<Ctl<&comsrv::CLSID_Ctl>>>(nullptr, riid, ppv, &module);
  if (clsid == comsrv::CLSID_CtlNoVerbs)
    return vorn::com::createInstance<vorn::com::LicensedClassFactory<Ctl<&comsrv::CLSID_CtlNoVerbs>>>(nullptr, riid, ppv,
                                                                                                    &module);
  return CLASS_E_CLASSNOTAVAILABLE;
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return module.canUnloadNow(); }

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  // The path is found from the address of a function in this module, so the registry names the
  // library that is actually loaded, not the host program.
  std::string path = vorn::com::modulePathOf(reinterpret_cast<void*>(&DllRegisterServer));
  HRESULT hr = vorn::com::registerClass(registration(comsrv::CLSID_Ctl, true), path);
  if (SUCCEEDED(hr)) hr = vorn::com::registerClass(registration(comsrv::CLSID_CtlNoVerbs, false), path);
  return hr;
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  // Results are not looked at, so the second class is removed even if the first was not
  // registered.
  vorn::com::unregisterClass(registration(comsrv::CLSID_Ctl, true));
  vorn::com::unregisterClass(registration(comsrv::CLSID_CtlNoVerbs, false));
  return S_OK;
}

}  // extern "C"
