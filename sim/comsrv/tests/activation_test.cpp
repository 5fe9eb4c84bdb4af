// Registration (machine and per user), creation by CLSID and ProgID, the failures of
// activation, licensing, aggregation, and the module's lifetime.
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "fixture.h"
#include "vorn/comtk.h"

using namespace win;
using comsrv_test::loaded;
using comsrv_test::runRegister;

namespace {

// Runs the registrar on the test servers and compares the registry with an exact set of lines,
// then creates objects through COM and checks result codes, reference counts and whether the
// module is loaded. A recursive dump flattens a key tree into the same line format that the
// expected set is written in. Tests that create objects first register the servers and then hold
// COM open for a scope. Licensing is switched through an environment variable, so a test sets or
// clears it before it asks for the licensed class.
std::string guidText(const GUID& g) {
  // A GUID in braces takes 38 characters, and the last byte is for the terminator.
  char t[39];
  vorn::com::formatGuid(g, t);
  return t;
}

// Every key and value below root\path, as "key" and "key|name=data" lines.
void dump(HKEY root, const std::string& path, const std::string& shown, std::set<std::string>* out) {
  HKEY k;
  // A key that cannot be opened adds nothing, so a missing tree dumps as an empty set, which the
  // tests rely on.
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return;
  // The starting key has an empty shown name and gets no line of its own.
  if (!shown.empty()) out->insert(shown);
  for (DWORD i = 0;; ++i) {
    char name[256], data[1024];
    // The sizes are set anew in each round because the call overwrites them with the lengths it
    // found. One byte of data is held back for the terminator written below.
    DWORD nn = sizeof name, nd = sizeof data - 1, type;
    // Any error ends the loop, not just the end of the list: a value with more than 1023 bytes of
    // data would cut the dump short there.
    if (RegEnumValueA(k, i, name, &nn, nullptr, &type, reinterpret_cast<BYTE*>(data), &nd) != ERROR_SUCCESS) break;
    data[nd] = 0;
    // The data is read as text up to its first zero byte. A default value has an empty name, so it
    // shows as "key|=data".
    out->insert(shown + "|" + std::string(name, nn) + "=" + std::string(data));
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nn = sizeof name;
    if (RegEnumKeyExA(k, i, name, &nn, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::string sub(name, nn);
    // The child is opened relative to k by its bare name, while the shown path grows from the
    // start: "CLSID", then "CLSID\{...}".
    dump(k, sub, shown.empty() ? sub : shown + "\\" + sub, out);
  }
  RegCloseKey(k);
}

// What both servers together leave behind. Each key has a line besides those of its values,
// parents such as "CLSID" included, and the set is compared whole, so one extra or missing key
// fails the test.
std::set<std::string> expectedEntries() {
  const std::string a = "CLSID\\" + guidText(comsrv::CLSID_Auto);
  const std::string l = "CLSID\\" + guidText(comsrv::CLSID_Lic);
  const std::string cat = guidText(comsrv::CATID_Comsrv);
  return {
      "CLSID", a, a + "|=Comsrv automation test object", a + "\\ProgID", a + "\\ProgID|=Comsrv.Auto.1",
      a + "\\VersionIndependentProgID", a + "\\VersionIndependentProgID|=Comsrv.Auto", a + "\\Programmable",
      a + "\\InprocServer32", a + "\\InprocServer32|=" + COMSRV_AUTO, a + "\\InprocServer32|ThreadingModel=Both",
      a + "\\TypeLib", a + "\\TypeLib|=" + guidText(comsrv::LIBID_Comsrv), a + "\\Implemented Categories",
      a + "\\Implemented Categories\\" + cat,
      "Comsrv.Auto.1", "Comsrv.Auto.1|=Comsrv automation test object", "Comsrv.Auto.1\\CLSID",
      "Comsrv.Auto.1\\CLSID|=" + guidText(comsrv::CLSID_Auto),
      "Comsrv.Auto", "Comsrv.Auto|=Comsrv automation test object", "Comsrv.Auto\\CLSID",
      "Comsrv.Auto\\CLSID|=" + guidText(comsrv::CLSID_Auto), "Comsrv.Auto\\CurVer", "Comsrv.Auto\\CurVer|=Comsrv.Auto.1",
      "Component Categories", "Component Categories\\" + cat, "Component Categories\\" + cat + "|409=Comsrv test components",
      l, l + "|=Comsrv licensed counter", l + "\\ProgID", l + "\\ProgID|=Comsrv.Lic.1", l + "\\VersionIndependentProgID",
      l + "\\VersionIndependentProgID|=Comsrv.Lic", l + "\\InprocServer32", l + "\\InprocServer32|=" + COMSRV_LIC,
      l + "\\InprocServer32|ThreadingModel=Apartment",
      "Comsrv.Lic.1", "Comsrv.Lic.1|=Comsrv licensed counter", "Comsrv.Lic.1\\CLSID",
      "Comsrv.Lic.1\\CLSID|=" + guidText(comsrv::CLSID_Lic),
      "Comsrv.Lic", "Comsrv.Lic|=Comsrv licensed counter", "Comsrv.Lic\\CLSID", "Comsrv.Lic\\CLSID|=" + guidText(comsrv::CLSID_Lic),
      "Comsrv.Lic\\CurVer", "Comsrv.Lic\\CurVer|=Comsrv.Lic.1",
  };
}

// Holds COM open on this thread for a scope. S_OK requires that the thread is not already in COM,
// since a nested CoInitialize gives S_FALSE; two of these must not overlap on one thread.
struct Com {
  Com() { EXPECT_EQ(CoInitialize(nullptr), S_OK); }
  ~Com() { CoUninitialize(); }
};

class Activation : public comsrv_test::Registry {};

}  // namespace

TEST_F(Activation, RegistrationWritesExactlyTheExpectedKeys) {
  registerAll();
  std::set<std::string> machine, user;
  dump(HKEY_LOCAL_MACHINE, "Software\\Classes", "", &machine);
  dump(HKEY_CURRENT_USER, "Software\\Classes", "", &user);
  EXPECT_EQ(machine, expectedEntries());
  EXPECT_TRUE(user.empty());
  // Twice: one set.
  registerAll();
  // The dump adds to the set it is given, so lines left from the first pass would hide a key that
  // the second registration lost.
  machine.clear();
  dump(HKEY_LOCAL_MACHINE, "Software\\Classes", "", &machine);
  EXPECT_EQ(machine, expectedEntries());
  // Removed: the class keys and ProgIDs go, the CLSID key and the category definition stay.
  ASSERT_EQ(runRegister(std::string("--unregister '") + COMSRV_AUTO + "' '" + COMSRV_LIC + "'"), 0);
  machine.clear();
  dump(HKEY_LOCAL_MACHINE, "Software\\Classes", "", &machine);
  const std::string cat = "Component Categories\\" + guidText(comsrv::CATID_Comsrv);
  EXPECT_EQ(machine, (std::set<std::string>{"CLSID", "Component Categories", cat, cat + "|409=Comsrv test components"}));
}

TEST_F(Activation, PerUserRegistrationGoesToTheUsersClasses) {
  // registerAll is left out here because it fills the machine's classes, which must stay empty for
  // the check below.
  ASSERT_EQ(runRegister(std::string("--user '") + COMSRV_AUTO + "' '" + COMSRV_LIC + "'"), 0);
  std::set<std::string> machine, user;
  dump(HKEY_LOCAL_MACHINE, "Software\\Classes", "", &machine);
  dump(HKEY_CURRENT_USER, "Software\\Classes", "", &user);
  EXPECT_TRUE(machine.empty());
  EXPECT_EQ(user, expectedEntries());
  // Reached through HKCR's merged view.
  Com com;
  CLSID c;
  ASSERT_EQ(CLSIDFromProgID(u"Comsrv.Auto", &c), S_OK);
  EXPECT_TRUE(c == comsrv::CLSID_Auto);

  // In process: the registrar maps HKCR to the user's classes for the call and back after it.
  vorn::com::ClassRegistration r;
  r.clsid = comsrv::CLSID_Bad;
  r.description = "by hand";
  ASSERT_EQ(vorn::com::registerClass(r, "/nowhere/x.so", true), S_OK);
  HKEY k;
  // A plain write to HKEY_CLASSES_ROOT shows where the root now leads. Had the mapping stayed on,
  // "Afterwards" would land among the user's classes instead of the machine's.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Afterwards", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
  machine.clear();
  user.clear();
  dump(HKEY_LOCAL_MACHINE, "Software\\Classes", "", &machine);
  dump(HKEY_CURRENT_USER, "Software\\Classes", "", &user);
  EXPECT_EQ(machine, std::set<std::string>{"Afterwards"});
  // The user's classes still hold both servers' entries from above, so a single line is looked up
  // instead of comparing the set.
  EXPECT_TRUE(user.count("CLSID\\" + guidText(comsrv::CLSID_Bad) + "|=by hand"));
}

// The refused module makes the registrar exit with 1, and no partial key may remain. The per-user
// run then succeeds under the same setting, which shows that the refusal concerns the machine's
// classes alone.
TEST_F(Activation, ReadOnlyMachineHiveRefusesRegistration) {
  setenv("VORN_REGISTRY_READONLY", "1", 1);
  EXPECT_EQ(runRegister(std::string("'") + COMSRV_AUTO + "'"), 1);
  std::set<std::string> machine;
  dump(HKEY_LOCAL_MACHINE, "Software\\Classes", "", &machine);
  EXPECT_TRUE(machine.empty());
  EXPECT_EQ(runRegister(std::string("--user '") + COMSRV_AUTO + "'"), 0);
}

TEST_F(Activation, CreationByClsidAndProgId) {
  registerAll();
  Com com;
  CLSID c;
  // CLSIDFromString takes a ProgID as well as a GUID in braces, and looks it up in the registry.
  ASSERT_EQ(CLSIDFromString(u"Comsrv.Auto.1", &c), S_OK);
  EXPECT_TRUE(c == comsrv::CLSID_Auto);
  ASSERT_EQ(CLSIDFromProgID(u"Comsrv.Auto", &c), S_OK);  // through CurVer's key's own CLSID
  EXPECT_TRUE(c == comsrv::CLSID_Auto);
  LPOLESTR progid = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(comsrv::CLSID_Auto, &progid), S_OK);
  EXPECT_EQ(std::u16string(progid), u"Comsrv.Auto.1");
  // The string comes from COM's task allocator and belongs to the caller.
  CoTaskMemFree(progid);
  EXPECT_EQ(CLSIDFromProgID(u"Comsrv.Missing", &c), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(u"Comsrv.Missing", &c), CO_E_CLASSSTRING);

  IDispatch* d = nullptr;
  ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Auto, nullptr, CLSCTX_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  EXPECT_TRUE(loaded(COMSRV_AUTO));
  // A count of 0 shows that activation kept no reference of its own to the object.
  EXPECT_EQ(d->Release(), 0u);

  IUnknown* u = nullptr;
  MULTI_QI qi[2] = {{&IID_IDispatch, nullptr, S_OK}, {&IID_IClassFactory, nullptr, S_OK}};
  // The object has no IClassFactory, so one of the two queries fails and the call reports the
  // partial success CO_S_NOTALLINTERFACES. The pointer that was delivered still has to be
  // released.
  EXPECT_EQ(CoCreateInstanceEx(comsrv::CLSID_Auto, nullptr, CLSCTX_INPROC_SERVER, nullptr, 2, qi), 0x00080012);
  ASSERT_EQ(qi[0].hr, S_OK);
  EXPECT_EQ(qi[1].hr, E_NOINTERFACE);
  EXPECT_EQ(qi[0].pItf->Release(), 0u);
  // The class is registered with an InprocServer32 key alone, so a request for a local server
  // finds nothing.
  EXPECT_EQ(CoCreateInstance(comsrv::CLSID_Auto, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
            REGDB_E_CLASSNOTREG);
}

TEST_F(Activation, FailuresOfActivation) {
  registerAll();
  Com com;
  IUnknown* u = nullptr;
  // A freshly made GUID cannot be registered, which gives the plain "unknown class" failure.
  GUID none;
  CoCreateGuid(&none);
  EXPECT_EQ(CoCreateInstance(none, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
            REGDB_E_CLASSNOTREG);
  // comsrv_bad: its registration fails; registered by hand it is loaded but has no entry point.
  EXPECT_EQ(runRegister(std::string("'") + COMSRV_BAD + "'"), 1);
  const std::string key = "CLSID\\" + guidText(comsrv::CLSID_Bad) + "\\InprocServer32";
  HKEY k;
  // The key stays open after this so that the module's path can be replaced for the second case.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(COMSRV_BAD),
                           static_cast<DWORD>(std::strlen(COMSRV_BAD) + 1)), ERROR_SUCCESS);
  EXPECT_EQ(CoCreateInstance(comsrv::CLSID_Bad, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
            CO_E_ERRORINDLL);
  // A module that turns out to lack the entry point must not stay loaded after the failed
  // creation.
  EXPECT_FALSE(loaded(COMSRV_BAD));
  // A name without a folder is never searched for.
  const char* bare = "comsrv_bad.so";
  // The size counts the terminator: 13 characters and a zero byte make 14.
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(bare), 14), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(CoCreateInstance(comsrv::CLSID_Bad, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
            CO_E_DLLNOTFOUND);
  // None of the three failed creations may leave a pointer behind.
  EXPECT_EQ(u, nullptr);
}

TEST_F(Activation, LicensedClass) {
  registerAll();
  // The variable may be inherited from the environment the tests run in, so the unlicensed state
  // is set explicitly.
  unsetenv("COMSRV_LICENSED");
  Com com;
  IUnknown* u = nullptr;
  EXPECT_EQ(CoCreateInstance(comsrv::CLSID_Lic, nullptr, CLSCTX_INPROC_SERVER, comsrv::IID_ICounter,
                             reinterpret_cast<void**>(&u)),
            CLASS_E_NOTLICENSED);
  IClassFactory2* f = nullptr;
  // The factory can be had without a licence; the refusal comes when an instance or the key is
  // requested.
  ASSERT_EQ(CoGetClassObject(comsrv::CLSID_Lic, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory2,
                             reinterpret_cast<void**>(&f)),
            S_OK);
  LICINFO info{};
  ASSERT_EQ(f->GetLicInfo(&info), S_OK);
  EXPECT_EQ(info.cbLicInfo, static_cast<LONG>(sizeof info));
  // The two flags are independent: the class supports runtime keys although this machine is not
  // licensed.
  EXPECT_TRUE(info.fRuntimeKeyAvail);
  EXPECT_FALSE(info.fLicVerified);
  BSTR key = nullptr;
  EXPECT_EQ(f->RequestLicKey(0, &key), CLASS_E_NOTLICENSED);
  BSTR wrong = SysAllocString(u"comsrv-licence-7F3B");
  EXPECT_EQ(f->CreateInstanceLic(nullptr, nullptr, comsrv::IID_ICounter, wrong, reinterpret_cast<void**>(&u)),
            CLASS_E_NOTLICENSED);
  BSTR right = SysAllocString(comsrv::kLicenseKey);
  comsrv::ICounter* c = nullptr;
  // A matching key creates the object although the variable is still unset.
  ASSERT_EQ(f->CreateInstanceLic(nullptr, nullptr, comsrv::IID_ICounter, right, reinterpret_cast<void**>(&c)), S_OK);
  c->Add(5);
  LONG n = 0;
  c->Get(&n);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(c->Release(), 0u);
  // The factory obtained earlier is used again, so the licence must be checked at each call and
  // not once when the factory is made.
  setenv("COMSRV_LICENSED", "1", 1);
  ASSERT_EQ(f->RequestLicKey(0, &key), S_OK);
  EXPECT_EQ(std::u16string(key), comsrv::kLicenseKey);
  ASSERT_EQ(f->CreateInstance(nullptr, comsrv::IID_ICounter, reinterpret_cast<void**>(&c)), S_OK);
  EXPECT_EQ(c->Release(), 0u);
  EXPECT_EQ(f->Release(), 0u);
  SysFreeString(key);
  SysFreeString(wrong);
  SysFreeString(right);
}

namespace {
// An outer object that aggregates the counter.
class Outer : public IUnknown {
 public:
  // IUnknown is answered here so that the outer and inner object share one identity. Other
  // interfaces are requested from the inner object, which counts the new reference on this object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Nothing is deleted at zero, because the object lives on the test's stack. The count starts at
  // 1 for the test itself.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  ULONG refs = 1;
  // The inner object's own IUnknown, whose count is separate from refs. Its reference is released
  // by the test.
  IUnknown* inner = nullptr;
};
}  // namespace

TEST_F(Activation, Aggregation) {
  registerAll();
  // Without the licence, creating the counter would fail with CLASS_E_NOTLICENSED.
  setenv("COMSRV_LICENSED", "1", 1);
  Com com;
  Outer outer;
  void* p = nullptr;
  // An aggregated object must be created through IUnknown, so asking for ICounter is refused even
  // though the class can be aggregated.
  EXPECT_EQ(CoCreateInstance(comsrv::CLSID_Lic, &outer, CLSCTX_INPROC_SERVER, comsrv::IID_ICounter, &p),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoCreateInstance(comsrv::CLSID_Auto, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Lic, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  // The inner object holds no reference to its outer one; if it did, the two would keep each other
  // alive.
  EXPECT_EQ(outer.refs, 1u);
  comsrv::ICounter* c = nullptr;
  ASSERT_EQ(outer.QueryInterface(comsrv::IID_ICounter, reinterpret_cast<void**>(&c)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the inner interface counts on the outer object
  IUnknown* back = nullptr;
  // The counter passes the query on to the outer object, whose answer is its own address.
  ASSERT_EQ(c->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
  EXPECT_EQ(back, &outer);  // one identity
  back->Release();
  c->Add(3);
  c->Release();
  EXPECT_EQ(outer.refs, 1u);
  // This drops the inner object's separate count to 0, while the outer object still exists.
  EXPECT_EQ(outer.inner->Release(), 0u);
}

TEST_F(Activation, ModuleKeptUntilReleased) {
  registerAll();
  EXPECT_FALSE(loaded(COMSRV_AUTO));
  // Declared outside the block so that the object outlives the COM scope that created it.
  IDispatch* d = nullptr;
  {
    Com com;
    ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Auto, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&d)),
              S_OK);
    EXPECT_TRUE(loaded(COMSRV_AUTO));
  }
  // COM left while the object lives: the module stays.
  EXPECT_TRUE(loaded(COMSRV_AUTO));
  UINT n = 9;
  EXPECT_EQ(d->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(d->Release(), 0u);
  // Releasing the last object does not unload the module at that moment; unloading is left to COM,
  // which this thread has already left.
  EXPECT_TRUE(loaded(COMSRV_AUTO));
  {
    Com com;
    // A factory held across a lock, then dropped.
    IClassFactory* f = nullptr;
    ASSERT_EQ(CoGetClassObject(comsrv::CLSID_Auto, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&f)),
              S_OK);
    // The lock outlasts the factory pointer released next, so it alone keeps the module loaded
    // once this scope ends.
    f->LockServer(TRUE);
    f->Release();
    // A second thread enters and leaves COM meanwhile. Its CoUninitialize must not unload modules
    // while another thread is still inside.
    std::thread([] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      CoUninitialize();
    }).join();
    EXPECT_TRUE(loaded(COMSRV_AUTO));  // this thread is still in COM
  }
  EXPECT_TRUE(loaded(COMSRV_AUTO));  // locked
  {
    Com com;
    IClassFactory* f = nullptr;
    ASSERT_EQ(CoGetClassObject(comsrv::CLSID_Auto, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&f)),
              S_OK);
    // Undoes the lock taken in the earlier block. The lock counts for the module, so it can be
    // undone through a newly fetched factory pointer.
    f->LockServer(FALSE);
    f->Release();
  }
  // With no object, factory or lock left, leaving COM at the end of the block has unloaded the
  // module.
  EXPECT_FALSE(loaded(COMSRV_AUTO));
}
