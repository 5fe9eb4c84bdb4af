// The control base from a container written by hand for the test: the interfaces in their
// declared order, registered status bits and verbs, the extent, the client-site hook, the
// ambient user mode, property-bag persistence in map order, safety options, accelerators, and
// Draw into a memory device context checked through a PNG.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "comsrv_ctl.h"
#include "vorn/ole/host.h"
#include "vorn/ui/display.h"
#include "vorn/ui/driver.h"
#include "win/gdi.h"
#include "win/ole.h"

using namespace win;

namespace {

// Keeps the low byte of each character, which is enough for the ASCII text used here. A null
// pointer, which is also a valid empty BSTR, gives an empty string.
std::string narrow(const OLECHAR* s) {
  std::string out;
  for (size_t i = 0; s && s[i]; ++i) out += static_cast<char>(s[i]);
  return out;
}

// Returns what the control logged since the previous call, so a test can discard earlier entries
// by calling it and ignoring the result. The reference from QueryInterface is dropped before
// returning, and the marker text makes a missing ICtl visible in the failed comparison.
std::string takeLog(IUnknown* ctl) {
  comsrv::ICtl* c = nullptr;
  if (FAILED(ctl->QueryInterface(comsrv::IID_ICtl, reinterpret_cast<void**>(&c)))) return "<no ICtl>";
  BSTR b = nullptr;
  c->TakeLog(&b);
  std::string out = narrow(b);
  SysFreeString(b);
  c->Release();
  return out;
}

// The container's site: client site with a container moniker, ambient properties by IDispatch.
struct Site : IOleClientSite, IDispatch {
  // Moniker requests and ambient reads go into one list, so their relative order can be checked.
  std::vector<std::string> calls;
  // Read at each Invoke. Changing it has no effect on the control until the control asks again.
  bool userMode = true;
  std::u16string pageName = u"http://u:p@cam:8080/x";
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    // Both bases carry an IUnknown. COM identity needs one fixed answer, so IUnknown goes through
    // the IOleClientSite side each time.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) *ppv = static_cast<IOleClientSite*>(this);
    else if (riid == IID_IDispatch) *ppv = static_cast<IDispatch*>(this);
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  // The site lives on the test's stack, so the counts are constants and nothing is ever deleted. A
  // control must therefore let go of the site before the test function ends.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD assign, DWORD which, IMoniker** mk) override {
    // Recorded before the arguments are checked, so refused requests appear in the list too.
    calls.push_back("GetMoniker " + std::to_string(assign) + " " + std::to_string(which));
    *mk = nullptr;
    if (assign != OLEGETMONIKER_TEMPFORUSER || which != OLEWHICHMK_CONTAINER) return E_FAIL;
    // The moniker serves only to carry the page name back as text, so a file moniker is enough
    // even though the name is a URL.
    return CreateFileMoniker(pageName.c_str(), mk);
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** c) override { return *c = nullptr, E_NOINTERFACE; }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** t) override { return *t = nullptr, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* r, EXCEPINFO*, UINT*) override {
    calls.push_back("ambient " + std::to_string(id));
    // User mode is the one ambient property on offer. Requests for others are still recorded, then
    // refused.
    if (id != DISPID_AMBIENT_USERMODE || !r) return DISP_E_MEMBERNOTFOUND;
    r->vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1, so the bool is translated rather than assigned.
    r->boolVal = userMode ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
};

// A property bag that keeps values in insertion order and records reads and writes.
struct Bag : IPropertyBag {
  std::vector<std::pair<std::u16string, VARIANT>> values;
  std::vector<std::string> writes;
  // The bag owns its values; clearing them frees the strings made by bstr() and the copies made by
  // Write.
  ~Bag() {
    for (auto& v : values) VariantClear(&v.second);
  }
  // Takes over v as it is, without a deep copy, so the caller must not clear it afterwards. A
  // repeated name is added again, and find returns the earlier entry.
  void set(const char16_t* name, VARIANT v) { values.emplace_back(name, v); }
  // Points into the vector, so the result is good only until the next set(). Null means the name
  // is absent.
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
    VARIANT* have = find(name);
    // The answer for an absent property. Load treats it as "keep the current value", not as an
    // error.
    if (!have) return E_INVALIDARG;
    // VariantCopy clears its destination first, so v must hold a valid empty value. This also
    // drops any type the caller asked for: the value goes out as stored, and converting it is the
    // control's job.
    VariantInit(v);
    return VariantCopy(v, have);
  }
  HRESULT STDMETHODCALLTYPE Write(LPCOLESTR name, VARIANT* v) override {
    writes.push_back(narrow(name));
    // The caller keeps ownership of v, so the bag stores a deep copy of its own.
    VARIANT copy;
    VariantInit(&copy);
    VariantCopy(&copy, v);
    set(name, copy);
    return S_OK;
  }
};

struct ErrorLog : IErrorLog {
  std::vector<std::pair<std::string, HRESULT>> errors;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_IErrorLog) ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE AddError(LPCOLESTR name, EXCEPINFO* e) override {
    // The exception record may be null, in which case S_OK is stored in place of a code.
    errors.emplace_back(narrow(name), e ? e->scode : S_OK);
    return S_OK;
  }
};

// The returned VARIANT owns its string. In these tests Bag::set takes it over and ~Bag frees it.
VARIANT bstr(const char16_t* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}
VARIANT i4(LONG n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}

class ControlBase : public ::testing::Test {
 protected:
  // The order matters: the environment is set first so that the registration tool, a child
  // process, inherits it. The class is then registered, and only after that can CoCreateInstance
  // find it. Each test gets a fresh directory, so registrations do not carry over.
  void SetUp() override {
    char tmpl[] = "/tmp/ole-ctl-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VORN_WINDIR", dir_.c_str(), 1);
    setenv("COMSRV_LICENSED", "1", 1);
    std::string cmd;
    cmd.reserve(1024);
    // In the i386 tree under an emulator, the tool runs under it too.
    if (std::string(COMSRV_EMULATOR).size()) cmd.append("'").append(COMSRV_EMULATOR).append("' ");
    // The quotes keep a path with spaces together as one argument.
    cmd.append("'").append(COMSRV_REGISTER).append("' '").append(COMSRV_CTL).append("' 2>/dev/null");
    int st = std::system(cmd.c_str());
    // std::system returns a wait status, so the exit code may be read only once WIFEXITED holds.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Ctl, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&ctl_)),
              S_OK);
  }
  void TearDown() override {
    // TearDown also runs when an assertion stopped SetUp early, and then ctl_ is still null. The
    // control goes before CoUninitialize, since its server's code may be unloaded there.
    if (ctl_) ctl_->Release();
    CoUninitialize();
    std::error_code ec;
    // The error_code form does not throw if the directory cannot be removed.
    std::filesystem::remove_all(dir_, ec);
  }
  // Lends an interface pointer: the reference is given back at once, so callers must not release
  // the result or use it after ctl_ is gone. A refused interface fails the test and returns null.
  template <class I>
  I* get(const IID& iid) {
    I* p = nullptr;
    EXPECT_EQ(ctl_->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
    if (p) p->Release();  // the test's ctl_ keeps the object alive
    return p;
  }
  std::string dir_;
  IUnknown* ctl_ = nullptr;
};

TEST_F(ControlBase, AnswersItsInterfacesInDeclaredOrderAndNoOthers) {
  const IID* listed[] = {&comsrv::IID_ICtl,       &IID_IDispatch,           &IID_IPersistPropertyBag,
                         &IID_IViewObjectEx,      &IID_IViewObject2,        &IID_IViewObject,
                         &IID_IOleInPlaceObjectWindowless, &IID_IOleInPlaceObject, &IID_IOleWindow,
                         &IID_IOleInPlaceActiveObject, &IID_IOleControl,    &IID_IOleObject,
                         &IID_IObjectSafety};
  for (const IID* iid : listed) EXPECT_NE(get<IUnknown>(*iid), nullptr);
  // IUnknown is the first entry; each family shares one pointer.
  EXPECT_EQ(static_cast<void*>(get<IUnknown>(IID_IUnknown)), static_cast<void*>(get<IUnknown>(comsrv::IID_ICtl)));
  EXPECT_EQ(static_cast<void*>(get<IUnknown>(IID_IDispatch)), static_cast<void*>(get<IUnknown>(comsrv::IID_ICtl)));
  // An extended interface begins with the methods of its base, so one pointer can answer for the
  // whole family. The raw addresses are compared because get() does not adjust the pointer it
  // received.
  EXPECT_EQ(static_cast<void*>(get<IUnknown>(IID_IViewObject)), static_cast<void*>(get<IUnknown>(IID_IViewObjectEx)));
  EXPECT_EQ(static_cast<void*>(get<IUnknown>(IID_IOleWindow)), static_cast<void*>(get<IUnknown>(IID_IOleInPlaceObject)));
  const IID* absent[] = {&IID_IPersist, &IID_IPersistStorage, &IID_IPersistStream, &IID_IOleCommandTarget,
                         &IID_IRunnableObject, &IID_IConnectionPointContainer};
  for (const IID* iid : absent) {
    // Starts out non-null, so the check below proves that a refused query clears the pointer.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(ctl_->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
}

TEST_F(ControlBase, RegisteredStatusExtentAndVerbs) {
  IOleObject* obj = get<IOleObject>(IID_IOleObject);
  DWORD misc = 0;
  EXPECT_EQ(obj->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
  EXPECT_EQ(misc, comsrv::kCtlMiscStatus);
  EXPECT_EQ(misc & OLEMISC_SETCLIENTSITEFIRST, OLEMISC_SETCLIENTSITEFIRST);
  // misc still holds the content status from the earlier call, so the 0 checked next was really
  // written.
  EXPECT_EQ(obj->GetMiscStatus(DVASPECT_ICON, &misc), S_OK);
  EXPECT_EQ(misc, 0u);  // the class's MiscStatus "0"
  SIZE ext{};
  EXPECT_EQ(obj->GetExtent(DVASPECT_CONTENT, &ext), S_OK);
  // Extents are in units of 0.01 mm, 2540 to the inch, so 5080 is a square of two inches.
  EXPECT_EQ(ext.cx, 5080);
  EXPECT_EQ(ext.cy, 5080);
  EXPECT_EQ(get<IViewObject2>(IID_IViewObject2)->GetExtent(DVASPECT_CONTENT, -1, nullptr, &ext), S_OK);
  EXPECT_EQ(ext.cx, 5080);

  // The verbs, counted and read as a bridge does: Next(1) until none.
  IEnumOLEVERB* e = nullptr;
  ASSERT_EQ(obj->EnumVerbs(&e), S_OK);
  std::vector<std::string> seen;
  OLEVERB v{};
  ULONG got = 0;
  while (e->Next(1, &v, &got) == S_OK && got == 1) {
    seen.push_back(std::to_string(v.lVerb) + " " + narrow(v.lpszVerbName) + " " + std::to_string(v.fuFlags) + " " +
                   std::to_string(v.grfAttribs));
    // The enumerator allocates each verb name for the caller. It is freed only after its text has
    // gone into seen.
    CoTaskMemFree(v.lpszVerbName);
  }
  // The fields are verb number, name, menu flags and attributes, in that order.
  EXPECT_EQ(seen, (std::vector<std::string>{"0 &Show 0 2", "1 &Reset 0 0"}));
  e->Release();
  EXPECT_EQ(obj->DoVerb(1, nullptr, nullptr, 0, nullptr, nullptr), S_OK);
  // An unknown verb is answered with a success code, so a test with FAILED would not notice it.
  // The log below holds only the Reset entry, so verb 7 did nothing that was logged.
  EXPECT_EQ(obj->DoVerb(7, nullptr, nullptr, 0, nullptr, nullptr), OLEOBJ_S_INVALIDVERB);
  EXPECT_EQ(takeLog(ctl_), "verb Reset\n");

  // Registered without verbs: an empty list, not a failure.
  IOleObject* plain = nullptr;
  // A second object with a reference of its own, so unlike the pointers from get() it has to be
  // released by hand.
  ASSERT_EQ(CoCreateInstance(comsrv::CLSID_CtlNoVerbs, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                             reinterpret_cast<void**>(&plain)),
            S_OK);
  ASSERT_EQ(plain->EnumVerbs(&e), S_OK);
  EXPECT_EQ(e->Next(1, &v, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  e->Release();
  plain->Release();
}

TEST_F(ControlBase, ClientSiteHookReadsTheContainerMonikerFirst) {
  Site site;
  IOleObject* obj = get<IOleObject>(IID_IOleObject);
  ASSERT_EQ(obj->SetClientSite(&site), S_OK);
  EXPECT_EQ(takeLog(ctl_), "moniker http://u:p@cam:8080/x\n");
  // Stops here if calls are missing, because the next lines index into the list.
  ASSERT_GE(site.calls.size(), 2u);
  EXPECT_EQ(site.calls[0], "GetMoniker 4 1");  // before the standard handling
  EXPECT_EQ(site.calls[1], "ambient -709");

  // User mode changed through the ambient dispatch reaches the control.
  site.userMode = false;
  // The container changes its value first and then announces it. The notification carries only the
  // id, so the control has to read the new value back through Invoke.
  EXPECT_EQ(get<IOleControl>(IID_IOleControl)->OnAmbientPropertyChange(DISPID_AMBIENT_USERMODE), S_OK);
  EXPECT_EQ(takeLog(ctl_), "ambient -709 user mode 0\n");
  // The site dies at the end of this function, while ctl_ lives on until TearDown. Detaching keeps
  // the control from holding a dead pointer.
  EXPECT_EQ(obj->SetClientSite(nullptr), S_OK);
}

TEST_F(ControlBase, PropertyBagSavesAndLoadsInMapOrder) {
  IPersistPropertyBag* pb = get<IPersistPropertyBag>(IID_IPersistPropertyBag);
  // A control must be initialized, by InitNew or Load, before it is saved. Here that also gives
  // the defaults checked below.
  ASSERT_EQ(pb->InitNew(), S_OK);
  Bag saved;
  // The last argument asks for all properties, including those still at their defaults, so the
  // full list of names can be compared.
  ASSERT_EQ(pb->Save(&saved, TRUE, TRUE), S_OK);
  EXPECT_EQ(saved.writes, (std::vector<std::string>{"_cx", "_cy", "Url", "Port", "Color"}));
  EXPECT_EQ(saved.find(u"_cx")->vt, VT_UI4);
  EXPECT_EQ(saved.find(u"_cx")->ulVal, 5080u);
  EXPECT_EQ(saved.find(u"Port")->lVal, 5001);

  // Values given in another order, one as text of a number, one missing: puts in map order.
  Bag bag;
  bag.set(u"Color", i4(255));
  bag.set(u"Port", bstr(u"8080"));
  bag.set(u"Url", bstr(u"http://cam/"));
  bag.set(u"_cx", i4(100));
  ErrorLog log;
  // Throws away what was logged so far, so that only the puts made by Load are compared.
  takeLog(ctl_);
  ASSERT_EQ(pb->Load(&bag, &log), S_OK);
  // The control walks its own map and asks the bag for each name, so the bag's reversed order does
  // not show. Port was stored as the text "8080" and arrives as a number.
  EXPECT_EQ(takeLog(ctl_), "put Url http://cam/\nput Port 8080\nput Color 255\n");
  EXPECT_TRUE(log.errors.empty());
  SIZE ext{};
  get<IOleObject>(IID_IOleObject)->GetExtent(DVASPECT_CONTENT, &ext);
  // The width came from the bag. _cy was missing, so the height keeps its earlier 5080, and the
  // empty log shows that a missing value is not reported.
  EXPECT_EQ(ext.cx, 100);
  EXPECT_EQ(ext.cy, 5080);

  // Saved and loaded into a fresh control: equal bags.
  Bag again;
  ASSERT_EQ(pb->Save(&again, TRUE, TRUE), S_OK);
  EXPECT_EQ(narrow(again.find(u"Url")->bstrVal), "http://cam/");
  EXPECT_EQ(again.find(u"Port")->lVal, 8080);

  // A value that does not convert fails the load at that entry, told to the log.
  Bag bad;
  bad.set(u"Url", bstr(u"http://other/"));
  bad.set(u"Port", bstr(u"eighty"));
  bad.set(u"Color", i4(1));
  ErrorLog badLog;
  // Load stops at the first failure without undoing earlier work: Url is already changed, Port
  // fails, and Color is never reached. A caller that sees the error has a partly loaded control.
  EXPECT_EQ(pb->Load(&bad, &badLog), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(takeLog(ctl_), "put Url http://other/\n");
  ASSERT_EQ(badLog.errors.size(), 1u);
  EXPECT_EQ(badLog.errors[0].first, "Port");
  EXPECT_EQ(badLog.errors[0].second, DISP_E_TYPEMISMATCH);
}

TEST_F(ControlBase, SafetyOptions) {
  IObjectSafety* s = get<IObjectSafety>(IID_IObjectSafety);
  // The 9 is filler, so the 0 expected below must have been written by the call.
  DWORD supported = 0, enabled = 9;
  ASSERT_EQ(s->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(supported, INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA);
  EXPECT_EQ(enabled, 0u);
  // The first number is a mask of the bits to change and the second their new values: 3 and 1 turn
  // the caller bit on and the data bit off. The result is read back through a different interface,
  // which shows that the options are shared by the whole control.
  EXPECT_EQ(s->SetInterfaceSafetyOptions(IID_IDispatch, 3, 1), S_OK);
  ASSERT_EQ(s->GetInterfaceSafetyOptions(IID_IPersistPropertyBag, &supported, &enabled), S_OK);
  EXPECT_EQ(enabled, 1u);
  // Bit 4 lies outside the supported mask of 3, so the request is refused.
  EXPECT_EQ(s->SetInterfaceSafetyOptions(IID_IDispatch, 4, 4), E_FAIL);
  // The control does not implement this interface, so there are no options to report for it.
  EXPECT_EQ(s->GetInterfaceSafetyOptions(IID_IPersistStorage, &supported, &enabled), E_NOINTERFACE);
}

TEST_F(ControlBase, AcceleratorIsConsumedOtherKeysAreNot) {
  IOleInPlaceActiveObject* a = get<IOleInPlaceActiveObject>(IID_IOleInPlaceActiveObject);
  MSG key{nullptr, WM_KEYDOWN, comsrv::kCtlAcceleratorKey, 0, 0, {0, 0}};
  EXPECT_EQ(a->TranslateAccelerator(&key), S_OK);
  key.wParam = 0x41;
  // S_FALSE tells the container that the key is still its own to handle. The single log entry
  // confirms that only the first key was acted on.
  EXPECT_EQ(a->TranslateAccelerator(&key), S_FALSE);
  EXPECT_EQ(takeLog(ctl_), "accelerator\n");
}

// The pattern: stripe i of four covers x from w*i/4 to w*(i+1)/4 of the bounds.
uint32_t expected(int x, int width) {
  // Multiplying before dividing keeps the stripe edges exact in integers. With width 60, x = 14
  // gives 56 / 60 = 0 and x = 15 gives 60 / 60 = 1, up to x = 59 with 236 / 60 = 3. x must stay
  // below width, or the index runs past the fourth stripe.
  COLORREF c = comsrv::kCtlStripes[x * 4 / width];
  // A COLORREF keeps red in its low byte and blue in its third, so those two swap while green
  // stays: 0x000000FF becomes 0x00FF0000.
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);  // 0x00RRGGBB
}

TEST_F(ControlBase, DrawIntoAMemoryContextMatchesThePattern) {
  const int w = 60, h = 16;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateCompatibleBitmap(dc, w, h);
  // The previous bitmap is kept because bmp has to be deselected before it can be deleted.
  HGDIOBJ old = SelectObject(dc, bmp);
  IViewObject* view = get<IViewObject>(IID_IViewObject);
  RECTL bounds{0, 0, w, h};
  EXPECT_EQ(view->Draw(DVASPECT_ICON, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0), DV_E_DVASPECT);
  ASSERT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0), S_OK);
  vorn::ui::Image img;
  img.width = w;
  img.height = h;
  // Row by row from the top, the order in which pixels are appended. This has to finish before the
  // device context is torn down.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      COLORREF c = GetPixel(dc, x, y);
      img.pixels.push_back(((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF));
    }
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);

  std::string png = dir_ + "/control.png";
  // When the variable is set, the picture goes to that folder and outlives the test; otherwise it
  // is removed along with dir_.
  if (const char* keep = std::getenv("VORN_UI_PICTURES")) png = std::string(keep) + "/control.png";
  ASSERT_TRUE(vorn::ui::SaveImagePng(img, png));
  vorn::ui::Image back;
  ASSERT_TRUE(vorn::ui::LoadImagePng(png, back));
  ASSERT_EQ(back.width, w);
  ASSERT_EQ(back.height, h);
  // Counts the differences so that a broken pattern gives one failure instead of up to 960. The
  // pixels compared have been through the PNG, so writing and reading it are covered as well.
  int wrong = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) wrong += back.at(x, y) != expected(x, w);
  EXPECT_EQ(wrong, 0);
}

// In place in the host window: the base creates its window there, paints the pattern in it, and
// takes its accelerator through WM_FORWARDMSG.
TEST_F(ControlBase, InPlaceInTheHostWindow) {
  vorn::ui::Driver drv;
  ASSERT_TRUE(vorn::ole::registerHostWindowClass());
  WNDCLASS wc{};
  wc.lpfnWndProc = &DefWindowProc;
  wc.lpszClassName = "OleControlTestFrame";
  RegisterClass(&wc);
  HWND frame = CreateWindowEx(0, "OleControlTestFrame", "frame", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(frame, nullptr);
  // The frame is larger than the 80 by 30 host placed at its origin, so image coordinates equal
  // host coordinates and only that corner is compared.
  MoveWindow(frame, 0, 0, 100, 50, FALSE);
  ShowWindow(frame, SW_SHOW);
  // The window text names the control to create. The control already exists when this call
  // returns, since hostedControl is asked for it right away.
  HWND host = CreateWindowEx(0, vorn::ole::kHostWindowClass, comsrv::kCtlProgId, WS_CHILD | WS_VISIBLE, 0, 0, 80, 30,
                             frame, nullptr, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  IUnknown* hosted = nullptr;
  ASSERT_EQ(vorn::ole::hostedControl(host, &hosted), S_OK);
  HWND own = nullptr;
  IOleWindow* w = nullptr;
  ASSERT_EQ(hosted->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&w)), S_OK);
  // Kept after the interface is released, for the parent check, the key messages and the final
  // check that the window is gone.
  ASSERT_EQ(w->GetWindow(&own), S_OK);
  EXPECT_EQ(GetParent(own), host);
  w->Release();

  // Handles the messages waiting in the queue before the window is rendered.
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  vorn::ui::Image img;
  ASSERT_TRUE(vorn::ui::RenderWindow(frame, img));
  int wrong = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 80; ++x) wrong += img.at(x, y) != expected(x, 80);
  EXPECT_EQ(wrong, 0);

  MSG key{own, WM_KEYDOWN, comsrv::kCtlAcceleratorKey, 0, 0, {0, 0}};
  // SendMessage returns only after the message is handled, so passing the address of a local MSG
  // is fine. The reply is 1 when the control consumed the key and 0 when it did not.
  EXPECT_EQ(SendMessage(host, WM_FORWARDMSG, 0, reinterpret_cast<LPARAM>(&key)), 1);
  key.wParam = 0x41;
  EXPECT_EQ(SendMessage(host, WM_FORWARDMSG, 0, reinterpret_cast<LPARAM>(&key)), 0);
  // Reads the hosted control's log, not that of ctl_, which is a separate instance.
  EXPECT_EQ(takeLog(hosted), "accelerator\n");
  // The test's reference goes first, so that it does not keep the control alive while the windows
  // are destroyed.
  hosted->Release();
  DestroyWindow(frame);
  EXPECT_FALSE(IsWindow(own));  // the control's window went with its host
}

}  // namespace
