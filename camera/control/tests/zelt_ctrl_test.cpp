// ZeltCtrl from a test container: registration by DllRegisterServer, creation by ProgID, its
// thirteen interfaces, the vtable and dispatch of every entry, the property examples, the
// container moniker, the refused hosts and URLs, and property-bag persistence.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qstream_lib.h"
#include "simcamera/camera.h"
#include "simcamera/web.h"
#include "vorn/ole/host.h"
#include "win/com.h"
#include "win/dialog.h"
#include "win/gdi.h"
#include "win/ole.h"
#include "win/registry.h"
#include "win/typeinfo.h"

using namespace win;
using namespace qstream;

namespace {

std::string narrow(const OLECHAR* s) {
  std::string out;
  for (size_t i = 0; s && s[i]; ++i) out += static_cast<char>(s[i]);
  return out;
}

// IZeltCtrl's entries in vtable order: name, dispid, kind (g get, p put, m method).
struct Entry {
  const char* name;
  DISPID id;
  char kind;
};
const std::vector<Entry>& entries() {
  static const std::vector<Entry> list = [] {
    std::vector<Entry> l;
    l.push_back({"BorderColor", -503, 'p'});
    l.push_back({"BorderColor", -503, 'g'});
    const std::pair<const char*, DISPID> both1[] = {{"Url", 1}, {"RemoteID", 2}, {"RemoteIPAddr", 3},
                                                   {"RemotePort", 4}, {"ControlType", 5}, {"AutoReconnect", 10},
                                                   {"ClickEventHandler", 11}};
    for (auto& b : both1) l.push_back({b.first, b.second, 'g'}), l.push_back({b.first, b.second, 'p'});
    l.push_back({"ConnectionProtocol", 12, 'p'});
    l.push_back({"ControlID", 13, 'g'}), l.push_back({"ControlID", 13, 'p'});
    l.push_back({"ControlPort", 14, 'g'}), l.push_back({"ControlPort", 14, 'p'});
    const char* current[] = {"CurrentAudioCodecType", "CurrentAudioPort", "CurrentMediaType", "CurrentProtocol",
                             "CurrentStreamingOption", "CurrentTalkButtonStyle", "CurrentVideoPort",
                             "CurrentVideoCodecType"};
    for (int i = 0; i < 8; ++i) l.push_back({current[i], 15 + i, 'g'});
    const char* both2[] = {"Deblocking", "DecodeAudio", "DecodeVideo", "DigitalInURL", "DigitalOutURL",
                           "Display", "DiaplayErrorMsg", "DrawHwnd", "GetMD", "GetMDParmUrl", "HttpPort",
                           "Language", "LeftTitleSpace"};
    for (int i = 0; i < 13; ++i) l.push_back({both2[i], 23 + i, 'g'}), l.push_back({both2[i], 23 + i, 'p'});
    l.push_back({"MediaType", 36, 'p'});
    const char* both3[] = {"NotifyNewAudio", "NotifyVideoData", "NotifyImageFormat"};
    for (int i = 0; i < 3; ++i) l.push_back({both3[i], 37 + i, 'g'}), l.push_back({both3[i], 37 + i, 'p'});
    l.push_back({"Password", 40, 'p'});
    const char* both4[] = {"PresetURL", "PtzURL", "RecallURL", "ReconnectionWait", "RightTitleSpace", "SetMD",
                           "SetMDParmUrl"};
    for (int i = 0; i < 7; ++i) l.push_back({both4[i], 41 + i, 'g'}), l.push_back({both4[i], 41 + i, 'p'});
    l.push_back({"StreamingOption", 48, 'p'});
    l.push_back({"Stretch", 49, 'g'}), l.push_back({"Stretch", 49, 'p'});
    l.push_back({"TalkButtonStyle", 50, 'p'});
    const char* both5[] = {"TitleBarColor", "TitleTextColor", "UartURL", "UserName", "VSize"};
    for (int i = 0; i < 5; ++i) l.push_back({both5[i], 51 + i, 'g'}), l.push_back({both5[i], 51 + i, 'p'});
    l.push_back({"AudioBitRate", 56, 'g'}), l.push_back({"FrameRate", 57, 'g'}), l.push_back({"VideoBitRate", 58, 'g'});
    const char* both6[] = {"RegkeyRoot", "UserDateFormat", "DisplayTimeFormat", "DigitalZoomEdit",
                           "DigitalZoomEnableChk"};
    for (int i = 0; i < 5; ++i) l.push_back({both6[i], 60 + i, 'g'}), l.push_back({both6[i], 60 + i, 'p'});
    const char* methods[] = {"Connect", "Disconnect", "GetConnectionStatus", "GetDigitalIn",
                             "GetPtzPresetPosition", "GetSnapShot", "GetUartData", "GetUartDataBinary",
                             "RecallPtzPosition", "SaveSnapShot", "SendCameraCommand", "SendCameraCommandMap",
                             "SendDigitalOut", "SendUartCommand", "SendUartCommandBinary", "SavePresetPosition",
                             "SendCameraCommandSpeed", "RestoreControlHandle"};
    for (int i = 0; i < 18; ++i) l.push_back({methods[i], 70 + i, 'm'});
    return l;
  }();
  return list;
}

bool keyValue(const std::string& key, const char* value, std::string* out) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  char buf[1024];
  DWORD type = 0, size = sizeof buf;
  bool ok = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS;
  RegCloseKey(k);
  if (ok && out) *out = std::string(buf, size && buf[size - 1] == 0 ? size - 1 : size);
  return ok;
}
bool keyExists(const std::string& key) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}
std::string guidText(REFGUID g) {
  OLECHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return narrow(buf);
}

// The container's client site; its container moniker names the camera's page.
struct Site : IOleClientSite {
  std::u16string pageName;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_IOleClientSite) ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD assign, DWORD which, IMoniker** mk) override {
    *mk = nullptr;
    if (assign != OLEGETMONIKER_TEMPFORUSER || which != OLEWHICHMK_CONTAINER) return E_FAIL;
    return CreateFileMoniker(pageName.c_str(), mk);
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** c) override { return *c = nullptr, E_NOINTERFACE; }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }
};

// A property bag keeping its values in order and recording reads and writes.
struct Bag : IPropertyBag {
  std::vector<std::pair<std::u16string, VARIANT>> values;
  std::vector<std::string> reads, writes;
  ~Bag() {
    for (auto& v : values) VariantClear(&v.second);
  }
  VARIANT* find(const std::u16string& name) {
    for (auto& v : values)
      if (v.first == name) return &v.second;
    return nullptr;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_IPropertyBag) ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override {
    reads.push_back(narrow(name));
    VARIANT* have = find(name);
    if (!have) return E_INVALIDARG;
    VariantInit(v);
    return VariantCopy(v, have);
  }
  HRESULT STDMETHODCALLTYPE Write(LPCOLESTR name, VARIANT* v) override {
    writes.push_back(narrow(name));
    VARIANT copy;
    VariantInit(&copy);
    VariantCopy(&copy, v);
    values.emplace_back(name, copy);
    return S_OK;
  }
};

class ZeltCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelt-ctrl-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VORN_WINDIR", dir_.c_str(), 1);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    module_ = dlopen(QSTREAM_MODULE, RTLD_NOW);
    ASSERT_NE(module_, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)()>(dlsym(module_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    ctl_ = create();
    ASSERT_NE(ctl_, nullptr);
  }
  void TearDown() override {
    if (ctl_) ctl_->Release();
    CoUninitialize();
    if (module_) dlclose(module_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Created as a container does: the class of the ProgID the registration wrote.
  static IZeltCtrl* create() {
    CLSID clsid{};
    if (CLSIDFromProgID(u"Qstream.ZeltCtrl.1", &clsid) != S_OK) return nullptr;
    IZeltCtrl* c = nullptr;
    if (CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZeltCtrl, reinterpret_cast<void**>(&c)) != S_OK)
      return nullptr;
    return c;
  }
  template <class I>
  I* get(const IID& iid) {
    I* p = nullptr;
    EXPECT_EQ(ctl_->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
    if (p) p->Release();
    return p;
  }
  std::string text(HRESULT (STDMETHODCALLTYPE IZeltCtrl::*g)(BSTR*)) {
    BSTR b = nullptr;
    EXPECT_EQ((ctl_->*g)(&b), S_OK);
    std::string s = narrow(b);
    SysFreeString(b);
    return s;
  }
  LONG number(HRESULT (STDMETHODCALLTYPE IZeltCtrl::*g)(LONG*)) {
    LONG v = -12345;
    EXPECT_EQ((ctl_->*g)(&v), S_OK);
    return v;
  }
  HRESULT put(HRESULT (STDMETHODCALLTYPE IZeltCtrl::*p)(BSTR), const char16_t* s) {
    BSTR b = SysAllocString(s);
    HRESULT hr = (ctl_->*p)(b);
    SysFreeString(b);
    return hr;
  }

  std::string dir_;
  void* module_ = nullptr;
  IZeltCtrl* ctl_ = nullptr;
};

TEST_F(ZeltCtrlTest, RegistrationWritesTheClassKeys) {
  std::string clsid = "CLSID\\" + guidText(CLSID_ZeltCtrl), v;
  ASSERT_TRUE(keyValue("Qstream.ZeltCtrl\\CurVer", "", &v));
  EXPECT_EQ(v, "Qstream.ZeltCtrl.1");
  ASSERT_TRUE(keyValue("Qstream.ZeltCtrl.1\\CLSID", "", &v));
  EXPECT_EQ(v, guidText(CLSID_ZeltCtrl));
  ASSERT_TRUE(keyValue(clsid, "", &v));
  EXPECT_EQ(v, "ZeltCtrl Class");
  ASSERT_TRUE(keyValue(clsid + "\\InprocServer32", "ThreadingModel", &v));
  EXPECT_EQ(v, "Apartment");
  ASSERT_TRUE(keyValue(clsid + "\\InprocServer32", "", &v));
  EXPECT_EQ(std::filesystem::canonical(v), std::filesystem::canonical(QSTREAM_MODULE));
  ASSERT_TRUE(keyValue(clsid + "\\MiscStatus", "", &v));
  EXPECT_EQ(v, "0");
  ASSERT_TRUE(keyValue(clsid + "\\MiscStatus\\1", "", &v));
  EXPECT_EQ(v, "131473");
  ASSERT_TRUE(keyValue(clsid + "\\TypeLib", "", &v));
  EXPECT_EQ(v, "{0BD9AFA7-204B-4751-858B-2A9CE7A5FCA7}");
  ASSERT_TRUE(keyValue(clsid + "\\Version", "", &v));
  EXPECT_EQ(v, "1.0");
  ASSERT_TRUE(keyValue(clsid + "\\ToolboxBitmap32", "", &v));
  EXPECT_NE(v.find(", 101"), std::string::npos);
  EXPECT_TRUE(keyExists(clsid + "\\Programmable"));
  EXPECT_TRUE(keyExists(clsid + "\\Control"));
  EXPECT_TRUE(keyExists("TypeLib\\{0BD9AFA7-204B-4751-858B-2A9CE7A5FCA7}\\1.0"));

  DWORD misc = 0;
  EXPECT_EQ(get<IOleObject>(IID_IOleObject)->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
  EXPECT_EQ(misc, 131473u);
  SIZE ext{};
  EXPECT_EQ(get<IOleObject>(IID_IOleObject)->GetExtent(DVASPECT_CONTENT, &ext), S_OK);
  EXPECT_EQ(ext.cx, 5080);
  EXPECT_EQ(ext.cy, 5080);

  auto unreg = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)()>(dlsym(module_, "DllUnregisterServer"));
  ASSERT_NE(unreg, nullptr);
  EXPECT_EQ(unreg(), S_OK);
  EXPECT_FALSE(keyExists(clsid));
  EXPECT_FALSE(keyExists("Qstream.ZeltCtrl.1"));
  EXPECT_FALSE(keyExists("Qstream.ZeltCtrl"));
}

TEST_F(ZeltCtrlTest, AnswersExactlyItsThirteenInterfaces) {
  const IID* listed[] = {&IID_IZeltCtrl,    &IID_IDispatch,  &IID_IPersistPropertyBag,
                         &IID_IViewObjectEx, &IID_IViewObject2, &IID_IViewObject,
                         &IID_IOleInPlaceObjectWindowless, &IID_IOleInPlaceObject, &IID_IOleWindow,
                         &IID_IOleInPlaceActiveObject, &IID_IOleControl, &IID_IOleObject, &IID_IObjectSafety};
  for (const IID* iid : listed) EXPECT_NE(get<IUnknown>(*iid), nullptr) << guidText(*iid);
  EXPECT_EQ(static_cast<void*>(get<IUnknown>(IID_IUnknown)), static_cast<void*>(ctl_));
  EXPECT_EQ(static_cast<void*>(get<IUnknown>(IID_IDispatch)), static_cast<void*>(ctl_));
  const IID* absent[] = {&IID_IConnectionPointContainer, &IID_IProvideClassInfo, &IID_IProvideClassInfo2,
                         &IID_IPersist, &IID_IPersistStorage, &IID_IPersistStream,
                         &IID_IOleCommandTarget, &IID_IRunnableObject, &IID_ISupportErrorInfo,
                         &DIID__IZeltCtrlEvents};
  for (const IID* iid : absent) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(ctl_->QueryInterface(*iid, &p), E_NOINTERFACE) << guidText(*iid);
    EXPECT_EQ(p, nullptr);
  }
}

// The library's vtable view: slot 7 + k is the k-th entry, with its dispid and kind; the events
// interface is readable.
TEST_F(ZeltCtrlTest, SlotKIsTheKthEntry) {
  ITypeInfo* dispatch = nullptr;
  ASSERT_EQ(ctl_->GetTypeInfo(0, 0, &dispatch), S_OK);
  HREFTYPE ref = 0;
  ITypeInfo* vt = nullptr;
  ASSERT_EQ(dispatch->GetRefTypeOfImplType(-1, &ref), S_OK);
  ASSERT_EQ(dispatch->GetRefTypeInfo(ref, &vt), S_OK);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(vt->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
  ASSERT_EQ(ta->cFuncs, 122);
  EXPECT_EQ(ta->cbSizeVft, (7 + 122) * sizeof(void*));
  vt->ReleaseTypeAttr(ta);
  const auto& list = entries();
  ASSERT_EQ(list.size(), 122u);
  for (UINT k = 0; k < 122; ++k) {
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(vt->GetFuncDesc(k, &fd), S_OK);
    BSTR name = nullptr;
    UINT got = 0;
    vt->GetNames(fd->memid, &name, 1, &got);
    EXPECT_EQ(narrow(name), list[k].name) << k;
    SysFreeString(name);
    EXPECT_EQ(fd->memid, list[k].id) << list[k].name;
    EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + k) * sizeof(void*))) << list[k].name;
    INVOKEKIND want = list[k].kind == 'g' ? INVOKE_PROPERTYGET : list[k].kind == 'p' ? INVOKE_PROPERTYPUT : INVOKE_FUNC;
    EXPECT_EQ(fd->invkind, want) << list[k].name;
    vt->ReleaseFuncDesc(fd);
  }
  vt->Release();
  dispatch->Release();

  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadRegTypeLib(LIBID_QstreamLib, 1, 0, 0, &lib), S_OK);
  ITypeInfo* events = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(DIID__IZeltCtrlEvents, &events), S_OK);
  ASSERT_EQ(events->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_DISPATCH);
  EXPECT_EQ(ta->cFuncs, 7);  // OnClick .. OnDIDOAlert
  events->ReleaseTypeAttr(ta);
  events->Release();
  ITypeInfo* coclass = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_ZeltCtrl, &coclass), S_OK);
  BSTR doc = nullptr;
  EXPECT_EQ(coclass->GetDocumentation(MEMBERID_NIL, nullptr, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(narrow(doc), "ZeltCtrl Class");
  SysFreeString(doc);
  coclass->Release();
  lib->Release();
}

VARIANT i4(LONG n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}
VARIANT boolean(bool b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
VARIANT bstr(const std::string& s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  std::u16string w(s.begin(), s.end());
  v.bstrVal = SysAllocString(w.c_str());
  return v;
}

// IDispatch::Invoke with the arguments in their natural order (a put's value named).
HRESULT invoke(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
  std::vector<VARIANT> rev(args.rbegin(), args.rend());
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS p{rev.data(), flags == DISPATCH_PROPERTYPUT ? &named : nullptr, static_cast<UINT>(rev.size()),
               flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
  if (result) VariantInit(result);
  HRESULT hr = d->Invoke(id, GUID_NULL, 0, flags, &p, result, nullptr, nullptr);
  for (auto& a : args)
    if (!(a.vt & VT_BYREF)) VariantClear(&a);
  return hr;
}

// Every property by its dispid: a put of a new value reads back through its get; the read-only
// ones give their fixed values; the put-only ones are taken.
TEST_F(ZeltCtrlTest, InvokeEveryPropertyByDispid) {
  IDispatch* d = ctl_;
  std::vector<DISPID> seen;
  for (const Entry& e : entries()) {
    if (e.kind != 'p') continue;
    seen.push_back(e.id);
    bool hasGet = false;
    for (const Entry& g : entries()) hasGet |= g.id == e.id && g.kind == 'g';
    VARIANT before;
    VariantInit(&before);
    if (hasGet) {
      ASSERT_EQ(invoke(d, e.id, DISPATCH_PROPERTYGET, {}, &before), S_OK) << e.name;
    }
    VARIANT value;
    std::string n = e.name;
    if (hasGet && before.vt == VT_BSTR) {
      value = bstr(n == "VSize" ? "CIF" : n == "Url" ? "rtsp://x" + n : "x" + n);
    } else if (hasGet && before.vt == VT_BOOL) {
      value = boolean(before.boolVal == VARIANT_FALSE);
    } else if (n == "Password") {
      value = bstr("secret");
    } else {
      LONG cur = hasGet ? before.lVal : 0;
      value = i4(n == "DrawHwnd" ? 0 : cur == 2 ? 3 : 2);
    }
    if (hasGet) VariantClear(&before);
    VARIANT expect;
    VariantInit(&expect);
    VariantCopy(&expect, &value);
    EXPECT_EQ(invoke(d, e.id, DISPATCH_PROPERTYPUT, {value}, nullptr), S_OK) << e.name;
    if (!hasGet) {
      VariantClear(&expect);
      continue;
    }
    VARIANT after;
    ASSERT_EQ(invoke(d, e.id, DISPATCH_PROPERTYGET, {}, &after), S_OK) << e.name;
    if (n == "BorderColor" || n == "TitleBarColor" || n == "TitleTextColor") {
      EXPECT_EQ(after.vt, VT_UI4) << n;  // OLE_COLOR
      EXPECT_EQ(after.ulVal, static_cast<ULONG>(expect.lVal)) << n;
    } else {
      EXPECT_EQ(after.vt, expect.vt) << n;
      if (after.vt == VT_BSTR) EXPECT_EQ(narrow(after.bstrVal), narrow(expect.bstrVal)) << n;
      else if (after.vt == VT_BOOL) EXPECT_EQ(after.boolVal, expect.boolVal) << n;
      else EXPECT_EQ(after.lVal, expect.lVal) << n;
    }
    VariantClear(&after);
    VariantClear(&expect);
  }
  EXPECT_EQ(seen.size(), 49u);

  // Read-only entries (the ports follow ControlPort, 3 by now; the talk button style was put 2).
  const std::pair<DISPID, LONG> fixed[] = {{15, 3}, {16, 3}, {17, 0}, {18, 0}, {19, 0}, {20, 2},
                                           {21, 3}, {22, 2}, {56, 0}, {57, 0}, {58, 0}};
  for (auto [id, want] : fixed) {
    VARIANT r;
    ASSERT_EQ(invoke(d, id, DISPATCH_PROPERTYGET, {}, &r), S_OK) << id;
    EXPECT_EQ(r.vt, VT_I4) << id;
    EXPECT_EQ(r.lVal, want) << id;
  }
}

// Every method by its dispid: Connect without Url gives -99, Disconnect nothing; the camera
// requests 0 (no host: nothing goes out) or 1409 (outside the picture); the others are not built
// and say so: -1, every out value cleared.
TEST_F(ZeltCtrlTest, InvokeEveryMethodByDispid) {
  IDispatch* d = ctl_;
  VARIANT r;
  ASSERT_EQ(invoke(d, 70, DISPATCH_METHOD, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, -99);
  EXPECT_EQ(invoke(d, 71, DISPATCH_METHOD, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_EMPTY);

  BSTR stale = SysAllocString(u"stale");  // what a caller's uninitialised BSTR might hold
  auto outVariant = [](VARIANT* slot) {
    slot->vt = VT_I4;
    slot->lVal = 77;  // uninitialised garbage stand-in
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = slot;
    return ref;
  };
  VARIANT a, b;
  LONG data = 55;
  BSTR text = stale;
  VARIANT longRef, textRef;
  VariantInit(&longRef);
  longRef.vt = VT_BYREF | VT_I4;
  longRef.plVal = &data;
  VariantInit(&textRef);
  textRef.vt = VT_BYREF | VT_BSTR;
  textRef.pbstrVal = &text;
  struct Call {
    DISPID id;
    std::vector<VARIANT> args;
  };
  std::vector<Call> calls = {
      {72, {outVariant(&a)}},
      {73, {i4(1), longRef}},
      {74, {outVariant(&a)}},
      {75, {i4(1), outVariant(&a), outVariant(&b)}},
      {76, {textRef}},
      {77, {outVariant(&a), i4(8), i4(100)}},
      {78, {bstr("1")}},
      {79, {i4(1), bstr("/tmp/none.jpg")}},
      {80, {bstr("up")}},
      {81, {i4(10), i4(20)}},
      {82, {i4(1), i4(1)}},
      {83, {bstr("x"), boolean(true), i4(1)}},
      {84, {i4(5)}},
      {85, {bstr("p")}},
      {86, {i4(1), i4(3)}},
      {87, {}},
  };
  for (auto& c : calls) {
    VARIANT res;
    ASSERT_EQ(invoke(d, c.id, DISPATCH_METHOD, c.args, &res), S_OK) << c.id;
    EXPECT_EQ(res.vt, VT_I4) << c.id;
    EXPECT_EQ(res.lVal, c.id == 81 ? 1409 : c.id == 80 || c.id == 86 ? 0 : -1) << c.id;
    if (c.id == 72 || c.id == 74 || c.id == 75 || c.id == 77) {
      EXPECT_EQ(a.vt, VT_EMPTY) << c.id;
    }
    if (c.id == 75) {
      EXPECT_EQ(b.vt, VT_EMPTY);
    }
    a.vt = VT_I4;
    b.vt = VT_I4;
  }
  EXPECT_EQ(data, 0);
  EXPECT_EQ(text, nullptr);
  SysFreeString(stale);
}

TEST_F(ZeltCtrlTest, PropertyExamples) {
  EXPECT_EQ(put(&IZeltCtrl::put_Url, u"http://u:p@cam:8080/x"), S_OK);
  EXPECT_EQ(text(&IZeltCtrl::get_RemoteIPAddr), "cam");
  EXPECT_EQ(text(&IZeltCtrl::get_UserName), "u");
  EXPECT_EQ(number(&IZeltCtrl::get_HttpPort), 8080);
  EXPECT_EQ(text(&IZeltCtrl::get_Url), "http://u:p@cam:8080/x");
  // Another scheme only sets Url; a port that is not above 0 keeps the old one.
  EXPECT_EQ(put(&IZeltCtrl::put_Url, u"rtsp://v:q@other:554/y"), S_OK);
  EXPECT_EQ(text(&IZeltCtrl::get_RemoteIPAddr), "cam");
  EXPECT_EQ(text(&IZeltCtrl::get_UserName), "u");
  EXPECT_EQ(number(&IZeltCtrl::get_HttpPort), 8080);
  EXPECT_EQ(text(&IZeltCtrl::get_Url), "rtsp://v:q@other:554/y");
  EXPECT_EQ(put(&IZeltCtrl::put_Url, u"HTTP://cam2:0/z"), S_OK);
  EXPECT_EQ(text(&IZeltCtrl::get_RemoteIPAddr), "cam2");
  EXPECT_EQ(number(&IZeltCtrl::get_HttpPort), 8080);

  EXPECT_EQ(put(&IZeltCtrl::put_VSize, u"cif"), S_FALSE);
  EXPECT_EQ(put(&IZeltCtrl::put_VSize, u"QCMS2"), S_OK);
  EXPECT_EQ(ctl_->put_ControlPort(6001), S_OK);
  EXPECT_EQ(number(&IZeltCtrl::get_RemotePort), 6001);
  EXPECT_EQ(number(&IZeltCtrl::get_CurrentAudioPort), 6001);
  EXPECT_EQ(number(&IZeltCtrl::get_CurrentVideoPort), 6001);
  EXPECT_EQ(ctl_->put_ControlPort(40000), S_OK);  // 16-bit signed
  EXPECT_EQ(number(&IZeltCtrl::get_ControlPort), 40000 - 65536);
  EXPECT_EQ(ctl_->put_HttpPort(65535), S_OK);  // 16-bit unsigned
  EXPECT_EQ(number(&IZeltCtrl::get_HttpPort), 65535);
  EAudioCodecType ac{};
  EVideoCodecType vc{};
  EXPECT_EQ(ctl_->get_CurrentAudioCodecType(&ac), S_OK);
  EXPECT_EQ(ctl_->get_CurrentVideoCodecType(&vc), S_OK);
  EXPECT_EQ(ac, eAuCodec24K);
  EXPECT_EQ(vc, eViCodecMpeg4);
  EXPECT_EQ(text(&IZeltCtrl::get_PtzURL), "/cgi-bin/camctrl.cgi");
  EXPECT_EQ(text(&IZeltCtrl::get_GetMD), "/cgi-bin/admin/getmd.cgi");
  EXPECT_EQ(text(&IZeltCtrl::get_Language), "Auto");
  EXPECT_EQ(number(&IZeltCtrl::get_ReconnectionWait), 15000);

  // An empty credential token empties both credentials.
  EXPECT_EQ(put(&IZeltCtrl::put_RemoteID, u""), S_OK);
  EXPECT_EQ(text(&IZeltCtrl::get_UserName), "");
  // A missing host stores an empty one; the same non-empty one is ignored.
  EXPECT_EQ(ctl_->put_RemoteIPAddr(nullptr), S_OK);
  EXPECT_EQ(text(&IZeltCtrl::get_RemoteIPAddr), "");
}

// Hosts and URLs with control characters or blanks would change the requests built from them.
TEST_F(ZeltCtrlTest, RefusesControlCharactersAndBlanks) {
  ASSERT_EQ(put(&IZeltCtrl::put_Url, u"http://u:p@cam/x"), S_OK);
  const char16_t* bad[] = {u"http://cam/x y", u"http://cam\r\nHost: evil/", u"http://c\tam/", u"cam\x7f", u" cam",
                           u"http://evil\n"};
  for (const char16_t* s : bad) {
    EXPECT_EQ(put(&IZeltCtrl::put_Url, s), E_INVALIDARG) << narrow(s);
    EXPECT_EQ(put(&IZeltCtrl::put_RemoteIPAddr, s), E_INVALIDARG) << narrow(s);
  }
  EXPECT_EQ(text(&IZeltCtrl::get_Url), "http://u:p@cam/x");
  EXPECT_EQ(text(&IZeltCtrl::get_RemoteIPAddr), "cam");
  EXPECT_EQ(text(&IZeltCtrl::get_UserName), "u");
}

TEST_F(ZeltCtrlTest, ClientSiteMonikerGivesThePageAddress) {
  Site site;
  site.pageName = u"http://viewer:pw@cam.example:8081/main.html";
  IOleObject* obj = get<IOleObject>(IID_IOleObject);
  ASSERT_EQ(obj->SetClientSite(&site), S_OK);
  EXPECT_EQ(text(&IZeltCtrl::get_RemoteIPAddr), "cam.example");
  EXPECT_EQ(text(&IZeltCtrl::get_UserName), "viewer");
  EXPECT_EQ(number(&IZeltCtrl::get_HttpPort), 8081);
  EXPECT_EQ(text(&IZeltCtrl::get_Url), "");  // the page is not the Url
  EXPECT_EQ(obj->SetClientSite(nullptr), S_OK);

  // A name that is no camera URL, or one with a blank, changes nothing.
  IZeltCtrl* other = create();
  ASSERT_NE(other, nullptr);
  IOleObject* o2 = nullptr;
  ASSERT_EQ(other->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&o2)), S_OK);
  site.pageName = u"http://cam x/";
  EXPECT_EQ(o2->SetClientSite(&site), S_OK);
  BSTR h = nullptr;
  other->get_RemoteIPAddr(&h);
  EXPECT_EQ(narrow(h), "");
  SysFreeString(h);
  o2->SetClientSite(nullptr);
  o2->Release();
  other->Release();
}

// Save writes the map in its order without Password (and Url without its password); a load
// puts each back and never asks for Password.
TEST_F(ZeltCtrlTest, PropertyBagRoundTripWithoutPassword) {
  ASSERT_EQ(put(&IZeltCtrl::put_Url, u"http://admin:s3cret@cam:8080/live"), S_OK);
  ASSERT_EQ(put(&IZeltCtrl::put_PtzURL, u"/ptz"), S_OK);
  ASSERT_EQ(ctl_->put_ControlPort(6002), S_OK);
  ASSERT_EQ(ctl_->put_Stretch(VARIANT_FALSE), S_OK);
  ASSERT_EQ(ctl_->put_TitleBarColor(0x123456), S_OK);
  ASSERT_EQ(ctl_->put_DisplayTimeFormat(eTimeFmtUser), S_OK);
  IPersistPropertyBag* pb = get<IPersistPropertyBag>(IID_IPersistPropertyBag);
  Bag bag;
  ASSERT_EQ(pb->Save(&bag, TRUE, TRUE), S_OK);
  const std::vector<std::string> order = {
      "_cx", "_cy", "BorderColor", "Url", "RemoteID", "RemoteIPAddr", "RemotePort", "ControlType",
      "AutoReconnect", "ClickEventHandler", "ControlID", "ControlPort", "Deblocking", "DecodeAudio", "DecodeVideo",
      "DigitalInURL", "DigitalOutURL", "Display", "DiaplayErrorMsg", "DrawHwnd", "GetMD", "GetMDParmUrl",
      "HttpPort", "Language", "LeftTitleSpace", "NotifyNewAudio", "NotifyVideoData", "NotifyImageFormat",
      "PresetURL", "PtzURL", "RecallURL", "ReconnectionWait", "RightTitleSpace", "SetMD", "SetMDParmUrl",
      "Stretch", "TitleBarColor", "TitleTextColor", "UartURL", "UserName", "VSize", "RegkeyRoot",
      "UserDateFormat", "DisplayTimeFormat", "DigitalZoomEdit", "DigitalZoomEnableChk"};
  EXPECT_EQ(bag.writes, order);
  ASSERT_NE(bag.find(u"Url"), nullptr);
  EXPECT_EQ(narrow(bag.find(u"Url")->bstrVal), "http://admin@cam:8080/live");

  bag.values.emplace_back(u"Password", bstr("other"));
  IZeltCtrl* copy = create();
  ASSERT_NE(copy, nullptr);
  IPersistPropertyBag* pb2 = nullptr;
  ASSERT_EQ(copy->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&pb2)), S_OK);
  ASSERT_EQ(pb2->Load(&bag, nullptr), S_OK);
  EXPECT_EQ(bag.reads, order);  // Password is never read
  Bag again;
  ASSERT_EQ(pb2->Save(&again, TRUE, TRUE), S_OK);
  ASSERT_EQ(again.values.size(), bag.values.size() - 1);
  for (size_t i = 0; i < again.values.size(); ++i) {
    VARIANT* was = bag.find(again.values[i].first);
    ASSERT_NE(was, nullptr);
    const VARIANT& now = again.values[i].second;
    std::string name = narrow(again.values[i].first.c_str());
    ASSERT_EQ(now.vt, was->vt) << name;
    if (now.vt == VT_BSTR) EXPECT_EQ(narrow(now.bstrVal), narrow(was->bstrVal)) << name;
    else if (now.vt == VT_BOOL) EXPECT_EQ(now.boolVal, was->boolVal) << name;
    else EXPECT_EQ(now.lVal, was->lVal) << name;
  }
  BSTR user = nullptr;
  copy->get_UserName(&user);
  EXPECT_EQ(narrow(user), "admin");
  SysFreeString(user);
  pb2->Release();
  copy->Release();
}

// The three camera requests against the simulated camera's CGI log.
TEST_F(ZeltCtrlTest, CameraRequestsReachTheCgiLog) {
  vorn::simcamera::WebSide web;
  vorn::simcamera::Camera cam;
  web.attach(cam);
  ASSERT_TRUE(cam.start());
  ASSERT_EQ(put(&IZeltCtrl::put_Url, u"http://admin:admin@127.0.0.1/"), S_OK);
  ASSERT_EQ(ctl_->put_HttpPort(cam.port()), S_OK);
  auto command = [&](const char16_t* cmd) {
    BSTR b = SysAllocString(cmd);
    LONG ret = 77;
    EXPECT_EQ(ctl_->SendCameraCommand(b, 0, &ret), S_OK);
    SysFreeString(b);
    return ret;
  };
  EXPECT_EQ(command(u"up"), 0);
  EXPECT_EQ(command(u"tele"), 0);
  EXPECT_EQ(command(u"auto"), 0);
  EXPECT_EQ(command(u"patrol"), 0);
  EXPECT_EQ(command(u"up left&x=1"), 0);
  LONG ret = 77;
  EXPECT_EQ(ctl_->SendCameraCommandSpeed(eTiltSpeed, 9, &ret), S_OK);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(ctl_->SendCameraCommandSpeed(eAppSpeed, -9, &ret), S_OK);
  EXPECT_EQ(ctl_->SendCameraCommandMap(5 + 176, 25 + 120, eCoordAbsolute, &ret), S_OK);  // the centre
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(ctl_->SendCameraCommandMap(2, 2, eCoordAbsolute, &ret), S_OK);
  EXPECT_EQ(ret, 1409);
  ASSERT_TRUE(web.waitRequests(8));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a request that should not come
  std::vector<std::string> got = web.commands();  // concurrent requests: any order
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"move=up", "zoom=tele", "focus=auto", "auto=patrol", "move=up%20left%26x%3D1",
                                   "&speedtilt=5", "&speedapp=-5", "x=176&y=120"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  ASSERT_EQ(put(&IZeltCtrl::put_PtzURL, u""), S_OK);
  EXPECT_EQ(command(u"up"), 1407);
  EXPECT_EQ(ctl_->SendCameraCommandSpeed(ePanSpeed, 1, &ret), S_OK);
  EXPECT_EQ(ret, 1407);
  EXPECT_EQ(ctl_->SendCameraCommandMap(100, 100, eCoordRelative, &ret), S_OK);
  EXPECT_EQ(ret, 1407);
  EXPECT_EQ(web.requests().size(), 8u);
}

// In a host window: a left click at the picture's centre moves the camera to the nominal
// picture's centre (352 x 240); outside the picture, or with clicks not handled by the control, nothing is sent.
TEST_F(ZeltCtrlTest, ClickInTheHostWindowMovesTheCamera) {
  vorn::simcamera::WebSide web;
  vorn::simcamera::Camera cam;
  web.attach(cam);
  ASSERT_TRUE(cam.start());
  ASSERT_TRUE(vorn::ole::registerHostWindowClass());
  WNDCLASS wc{};
  wc.lpfnWndProc = &DefWindowProc;
  wc.lpszClassName = "ZeltTestFrame";
  RegisterClass(&wc);
  HWND frame = CreateWindowEx(0, "ZeltTestFrame", "frame", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(frame, nullptr);
  MoveWindow(frame, 0, 0, 400, 300, FALSE);
  ShowWindow(frame, SW_SHOW);
  HWND host = CreateWindowEx(0, vorn::ole::kHostWindowClass, "Qstream.ZeltCtrl.1", WS_CHILD | WS_VISIBLE, 0, 0, 400,
                             300, frame, nullptr, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  IUnknown* unk = nullptr;
  ASSERT_EQ(vorn::ole::hostedControl(host, &unk), S_OK);
  IZeltCtrl* c = nullptr;
  IOleWindow* ow = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IZeltCtrl, reinterpret_cast<void**>(&c)), S_OK);
  ASSERT_EQ(unk->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&ow)), S_OK);
  unk->Release();
  HWND w = nullptr;
  ASSERT_EQ(ow->GetWindow(&w), S_OK);
  ow->Release();
  BSTR url = SysAllocString(u"http://admin:admin@127.0.0.1/");
  ASSERT_EQ(c->put_Url(url), S_OK);
  SysFreeString(url);
  ASSERT_EQ(c->put_HttpPort(cam.port()), S_OK);
  auto at = [](int x, int y) { return static_cast<LPARAM>((y << 16) | (x & 0xFFFF)); };
  // The picture area: the video window inside its bars (5 each side, 25 on top); its centre is
  // the nominal picture's centre. Even sides make it exact.
  auto area = [&] {
    HWND video = nullptr;
    EnumChildWindows(
        w,
        [](HWND h, LPARAM out) {
          char cls[32] = {};
          GetClassName(h, cls, sizeof cls);
          if (std::string(cls) != "ZeltCtrlVideo") return TRUE;
          *reinterpret_cast<HWND*>(out) = h;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&video));
    RECT r{};
    if (video) GetClientRect(video, &r);
    return SIZE{r.right - 10, r.bottom - 30};
  };
  MoveWindow(w, 0, 0, 400, 300, TRUE);  // laid out for 400 x 300
  SIZE a = area();
  ASSERT_GT(a.cx, 0);
  ASSERT_GT(a.cy, 0);
  ASSERT_EQ(a.cx % 2, 0);
  ASSERT_EQ(a.cy % 2, 0);
  SendMessage(w, WM_LBUTTONDOWN, 0, at(5 + a.cx / 2, 25 + a.cy / 2));
  ASSERT_TRUE(web.waitRequests(1));
  SendMessage(w, WM_LBUTTONDOWN, 0, at(2, 2));
  ASSERT_EQ(c->put_ClickEventHandler(clickNone), S_OK);
  SendMessage(w, WM_LBUTTONDOWN, 0, at(10, 30));
  ASSERT_EQ(c->put_ClickEventHandler(clickSendEvent), S_OK);
  SendMessage(w, WM_LBUTTONDOWN, 0, at(10, 30));
  ASSERT_EQ(c->put_ClickEventHandler(clickHandleSendEvent), S_OK);
  SendMessage(w, WM_LBUTTONDOWN, 0, at(5, 25));
  ASSERT_TRUE(web.waitRequests(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a request that should not come
  std::vector<std::string> got = web.commands();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"x=0&y=0", "x=176&y=120"}));
  c->Release();
  DestroyWindow(frame);
}

// GetMDParmUrl fetches the motion windows from the page's camera, only with the page known and
// the motion windows shown.
TEST_F(ZeltCtrlTest, MotionPathFetchesOnceThePageIsKnown) {
  vorn::simcamera::WebSide web;
  vorn::simcamera::Camera cam;
  web.attach(cam);
  ASSERT_TRUE(cam.start());
  web.setMotionWindow(0, vorn::simcamera::MotionSetting{true, "Door", 10, 20, 100, 80, 30, 70});
  auto fetches = [&] {
    size_t n = 0;
    for (const auto& r : web.requests()) n += r.path == "/cgi-bin/admin/getmd.cgi";
    return n;
  };
  ASSERT_EQ(ctl_->put_ControlType(eCtrlMotion), S_OK);
  ASSERT_EQ(put(&IZeltCtrl::put_GetMDParmUrl, u"/cgi-bin/admin/getmd.cgi"), S_OK);
  EXPECT_EQ(fetches(), 0u);  // no page yet
  Site site;
  const std::string port = std::to_string(cam.port());
  site.pageName = u"http://admin:admin@127.0.0.1:" + std::u16string(port.begin(), port.end()) + u"/";
  IOleObject* obj = get<IOleObject>(IID_IOleObject);
  ASSERT_EQ(obj->SetClientSite(&site), S_OK);
  ASSERT_EQ(put(&IZeltCtrl::put_GetMD, u"/cgi-bin/admin/getmd.cgi"), S_OK);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(web.requests().back().authorization, "Basic YWRtaW46YWRtaW4=");
  ASSERT_EQ(ctl_->put_ControlType(eCtrlNormal), S_OK);
  ASSERT_EQ(put(&IZeltCtrl::put_GetMDParmUrl, u"/cgi-bin/admin/getmd.cgi"), S_OK);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(text(&IZeltCtrl::get_GetMD), "/cgi-bin/admin/getmd.cgi");
  EXPECT_EQ(obj->SetClientSite(nullptr), S_OK);
}

}  // namespace
