// ZeltCtrl from a test container: registration by DllRegisterServer, creation by ProgID, its
// thirteen interfaces, the vtable and dispatch of every entry, the property examples, the
// container moniker, the refused hosts and URLs, and property-bag persistence.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qstream_lib.h"
#include "win/com.h"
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

}  // namespace
