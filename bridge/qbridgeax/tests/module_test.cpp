// libQbridgeAx.so as a program loads it: its class object and unload check, the registry entries
// and category it writes and removes, per machine and per user, and the library it carries.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "qbridgeax.h"
#include "win/com.h"
#include "win/oleauto.h"
#include "win/registry.h"
#include "win/typeinfo.h"

namespace {
using namespace win;
using namespace qbridgeax;

using Fn = HRESULT(STDMETHODCALLTYPE*)();
using GetClassObject = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);

const char* kClassKey = "CLSID\\{49F2D8AA-32B9-40E8-A603-BCCB5908866B}";
const char* kCategoryKey = "Component Categories\\{59A98F0B-6720-4822-B162-23B644B328D5}";

// Keeps the low byte of each unit, which is enough for the ASCII help strings compared here. A
// null BSTR gives an empty string, because b is tested before its length is asked for.
std::string narrow(BSTR b) {
  std::string s;
  for (UINT i = 0; b && i < SysStringLen(b); ++i) s += static_cast<char>(b[i]);
  return s;
}

// Every key below root\path (as "path") and value (as "path|name=data"), recursively.
void dump(HKEY root, const std::string& path, std::set<std::string>& out) {
  HKEY k = 0;
  // A key that cannot be opened adds nothing, not even its own path, so an absent key shows up as
  // a missing entry in the set comparisons.
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return;
  out.insert(path);
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[1024];
    // Both sizes are set again in each round because RegEnumValueA overwrites them with the
    // lengths it found. A short name would otherwise leave too small a buffer size for the next,
    // longer one.
    DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
    if (RegEnumValueA(k, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
    // The stored size of a REG_SZ value counts its terminator, so "both" arrives as five bytes.
    // The loop below takes the zeros off before the text is compared.
    std::string text(reinterpret_cast<char*>(data), dataSize);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The default value has an empty name and so appears as "path|=data". A named value with empty
    // data ends in the equals sign, as "AppID=" does.
    out.insert(path + "|" + std::string(name, nameSize) + "=" + text);
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameSize = sizeof name;
    if (RegEnumKeyExA(k, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    dump(root, path + "\\" + std::string(name, nameSize), out);
  }
  RegCloseKey(k);
}

// The entries of the class, its ProgIDs and its category under root\prefix.
std::set<std::string> entries(HKEY root, const std::string& prefix) {
  std::set<std::string> all, out;
  for (const char* k : {"QbridgeAx.AxCreator.1", "QbridgeAx.AxCreator", kClassKey, kCategoryKey}) dump(root, prefix + k, all);
  for (const std::string& e : all) out.insert(e.substr(prefix.size()));
  return out;
}

class Module : public ::testing::Test {
 protected:
  // VORN_WINDIR is set before the module is loaded and before SetUp initialises COM, so whatever
  // reads it from then on gets the fresh directory. The fatal assertions end the setup at the
  // first step that fails.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qbridgeax-module-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VORN_WINDIR", tmpl, 1);
    // The canonical path has no symbolic links or dots. The tests compare it letter by letter with
    // the registered InprocServer32 data and also load the type library from it.
    path_ = std::filesystem::canonical(QBRIDGEAX_MODULE).string();
    handle_ = dlopen(path_.c_str(), RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // SUCCEEDED also accepts S_FALSE, which means COM was already initialised on this thread. That
  // case needs its CoUninitialize as well, so the pair in TearDown stays balanced.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override { CoUninitialize(); }

  // Gives null for a name the module does not export, which one test uses to show that there is no
  // DllMain. It fits exports without arguments; DllGetClassObject is looked up with its own type.
  static Fn fn(const char* name) { return reinterpret_cast<Fn>(dlsym(handle_, name)); }

  // The Part's table, written out.
  static std::set<std::string> table() {
    // Inside this function the string fn hides the member function of the same name.
    const std::string fn = "ActiveX|OLE helper for com.vantel.axjni package", clsid = "{49F2D8AA-32B9-40E8-A603-BCCB5908866B}",
                      cls = kClassKey;
    // Each key stands once as a bare path and once more for each of its values, so Programmable,
    // which has no value, has a single entry. The sets are compared whole, so an extra entry fails
    // a test just as a missing one does.
    return {"QbridgeAx.AxCreator.1",
            "QbridgeAx.AxCreator.1|=" + fn,
            "QbridgeAx.AxCreator.1\\CLSID",
            "QbridgeAx.AxCreator.1\\CLSID|=" + clsid,
            "QbridgeAx.AxCreator",
            "QbridgeAx.AxCreator|=" + fn,
            "QbridgeAx.AxCreator\\CLSID",
            "QbridgeAx.AxCreator\\CLSID|=" + clsid,
            "QbridgeAx.AxCreator\\CurVer",
            "QbridgeAx.AxCreator\\CurVer|=QbridgeAx.AxCreator.1",
            cls,
            cls + "|=" + fn,
            cls + "|AppID=",
            cls + "\\ProgID",
            cls + "\\ProgID|=QbridgeAx.AxCreator.1",
            cls + "\\VersionIndependentProgID",
            cls + "\\VersionIndependentProgID|=QbridgeAx.AxCreator",
            cls + "\\Programmable",
            cls + "\\InprocServer32",
            cls + "\\InprocServer32|=" + path_,
            cls + "\\InprocServer32|ThreadingModel=both",
            cls + "\\TypeLib",
            cls + "\\TypeLib|={59A98F0B-6720-4822-B162-23B644B328D5}",
            cls + "\\Implemented Categories",
            cls + "\\Implemented Categories\\{59A98F0B-6720-4822-B162-23B644B328D5}",
            kCategoryKey,
            std::string(kCategoryKey) + "|409=Corvale (https://www.vantel.com) components"};
  }
  // This is the complete set expected after unregistering, so a leftover ProgID or class key fails
  // the comparison.
  static std::set<std::string> categoryOnly() {
    return {kCategoryKey, std::string(kCategoryKey) + "|409=Corvale (https://www.vantel.com) components"};
  }

  static std::string dir_, path_;
  // One loaded module serves all tests of the suite. A lock or object left over by one test would
  // still count in the DllCanUnloadNow answer of a later one.
  static void* handle_;
};
std::string Module::dir_, Module::path_;
void* Module::handle_ = nullptr;

// The unload check is followed through the holds one after the other: S_FALSE while the factory
// lives, S_FALSE while only the server lock is left, and S_OK once that is gone too.
TEST_F(Module, ExportsServeTheCreatorAndItsUnloadCheck) {
  auto get = reinterpret_cast<GetClassObject>(dlsym(handle_, "DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(fn("DllCanUnloadNow"), nullptr);
  EXPECT_EQ(fn("DllMain"), nullptr);
  IClassFactory* f = nullptr;
  // An interface id passed as the class id must be refused, so the module really compares the
  // class it is asked for.
  EXPECT_EQ(get(IID_IAxCreator, IID_IClassFactory, reinterpret_cast<void**>(&f)), CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(get(CLSID_AxCreator, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
  EXPECT_EQ(fn("DllCanUnloadNow")(), S_FALSE);  // the factory holds the module
  IAxCreator* a = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IAxCreator, reinterpret_cast<void**>(&a)), S_OK);
  // The lock is taken before the factory is released and dropped later through a second factory.
  // It therefore has to be counted for the module, not in one factory object.
  ASSERT_EQ(f->LockServer(TRUE), S_OK);
  f->Release();
  // Dispatch without a registered library: the module's own copy.
  std::u16string name = u"StartNativeThread";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  EXPECT_EQ(a->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 0x60020006);
  a->Release();
  EXPECT_EQ(fn("DllCanUnloadNow")(), S_FALSE);  // the server lock
  ASSERT_EQ(get(CLSID_AxCreator, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
  ASSERT_EQ(f->LockServer(FALSE), S_OK);
  f->Release();
  EXPECT_EQ(fn("DllCanUnloadNow")(), S_OK);
}

TEST_F(Module, RegistersExactlyItsTableAndUnregistersAllButTheCategory) {
  ASSERT_EQ(fn("DllRegisterServer")(), S_OK);
  EXPECT_EQ(entries(HKEY_CLASSES_ROOT, ""), table());
  ASSERT_EQ(fn("DllRegisterServer")(), S_OK);  // a second run leaves one set
  EXPECT_EQ(entries(HKEY_CLASSES_ROOT, ""), table());
  CLSID clsid{};
  // The lookup follows the version-independent ProgID to its CLSID subkey, so it shows that the
  // entries work for a reader as well as match the table.
  EXPECT_EQ(CLSIDFromProgID(u"QbridgeAx.AxCreator", &clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_AxCreator);

  // The registered library is the module's own, version 2.0.
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadRegTypeLib(LIBID_QbridgeAx, 2, 0, 0x409, &lib), S_OK);
  EXPECT_EQ(lib->GetTypeInfoCount(), 17u);
  lib->Release();

  ASSERT_EQ(fn("DllUnregisterServer")(), S_OK);
  EXPECT_EQ(entries(HKEY_CLASSES_ROOT, ""), categoryOnly());
  HKEY k = 0;
  // The parent key is shared by all registered classes, so unregistering may delete only the
  // module's own subkey beneath it.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &k), ERROR_SUCCESS);  // CLSID stays
  RegCloseKey(k);
  EXPECT_NE(LoadRegTypeLib(LIBID_QbridgeAx, 2, 0, 0x409, &lib), S_OK);

  // Loaded directly, the module still serves its class.
  IClassFactory* f = nullptr;
  auto get = reinterpret_cast<GetClassObject>(dlsym(handle_, "DllGetClassObject"));
  ASSERT_EQ(get(CLSID_AxCreator, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
  f->Release();
}

// While the override is set, what the module writes to HKEY_CLASSES_ROOT lands in the user's
// Software\Classes key. The module's exports are called just as in the per-machine test.
TEST_F(Module, RegistersPerUserUnderTheUsersClasses) {
  HKEY user = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOverridePredefKey(HKEY_CLASSES_ROOT, user), ERROR_SUCCESS);
  HRESULT hr = fn("DllRegisterServer")();
  // The override is lifted before the result is asserted. ASSERT_EQ leaves the test at once on
  // failure, and a remaining override would redirect the registry access of everything that runs
  // after it.
  RegOverridePredefKey(HKEY_CLASSES_ROOT, 0);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(entries(HKEY_CURRENT_USER, "Software\\Classes\\"), table());
  std::set<std::string> machine = entries(HKEY_LOCAL_MACHINE, "Software\\Classes\\");
  // Only the ProgID and the class are looked for here. The category survives unregistering, so an
  // earlier per-machine test may have left it in this hive.
  EXPECT_EQ(machine.count("QbridgeAx.AxCreator"), 0u);
  EXPECT_EQ(machine.count(kClassKey), 0u);
  ASSERT_EQ(RegOverridePredefKey(HKEY_CLASSES_ROOT, user), ERROR_SUCCESS);
  hr = fn("DllUnregisterServer")();
  RegOverridePredefKey(HKEY_CLASSES_ROOT, 0);
  RegCloseKey(user);
  EXPECT_EQ(hr, S_OK);
}

TEST_F(Module, CarriesItsLibraryInItsSection) {
  std::u16string file(path_.begin(), path_.end());
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(file.c_str(), &lib), S_OK);
  TLIBATTR* la = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
  EXPECT_TRUE(la->guid == LIBID_QbridgeAx);
  EXPECT_EQ(la->wMajorVerNum, 2);
  EXPECT_EQ(la->wMinorVerNum, 0);
  EXPECT_EQ(la->lcid, 0x409u);
  // Attributes go back to the object that gave them, and la must not be read after this call.
  lib->ReleaseTLibAttr(la);
  ASSERT_EQ(lib->GetTypeInfoCount(), 17u);

  // The creator's two types: the coclass creatable, the interface dual with its dispatch ids.
  ITypeInfo* ti = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_AxCreator, &ti), S_OK);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_COCLASS);
  EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FCANCREATE);
  EXPECT_EQ(ta->cImplTypes, 2);
  ti->ReleaseTypeAttr(ta);
  BSTR doc = nullptr;
  // Member id -1 asks for the documentation of the type itself instead of one of its members.
  ASSERT_EQ(ti->GetDocumentation(-1, nullptr, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(narrow(doc), "Class to help create host instances.");
  SysFreeString(doc);
  ti->Release();

  ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IAxCreator, &ti), S_OK);
  ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_DISPATCH);
  EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
  EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
  EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDISPATCHABLE);
  // The count is copied out because ta is no longer valid after ReleaseTypeAttr.
  const WORD funcs = ta->cFuncs;
  ti->ReleaseTypeAttr(ta);
  struct Row {
    const char* name;
    DISPID id;
    INVOKEKIND kind;
    const char* help;
  };
  // Row i is compared with function i, so the order matters. TimeOut takes two rows because its
  // get and put are separate functions sharing one id, which makes eight rows for seven names.
  const Row rows[] = {{"CreateAxCtl", 0x60020000, INVOKE_FUNC, ""},
                      {"CreateDoc", 0x60020001, INVOKE_FUNC, "Only 32bit window handle supported"},
                      {"TimeOut", 0x60020002, INVOKE_PROPERTYGET, "Component creation timeout"},
                      {"TimeOut", 0x60020002, INVOKE_PROPERTYPUT, ""},
                      {"HostNew", 0x60020003, INVOKE_FUNC, ""},
                      {"HostNewCLSID", 0x60020004, INVOKE_FUNC, ""},
                      {"FinishHost", 0x60020005, INVOKE_FUNC, ""},
                      {"StartNativeThread", 0x60020006, INVOKE_FUNC, ""}};
  ASSERT_EQ(funcs, sizeof rows / sizeof rows[0]);  // the dispatch view: its own members
  for (UINT i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(ti->GetFuncDesc(i, &fd), S_OK);
    EXPECT_EQ(fd->memid, rows[i].id) << rows[i].name;
    EXPECT_EQ(fd->invkind, rows[i].kind) << rows[i].name;
    BSTR name = nullptr, help = nullptr;
    ASSERT_EQ(ti->GetDocumentation(fd->memid, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(narrow(name), rows[i].name);
    // GetDocumentation is asked by member id, and get and put of TimeOut share theirs, so the
    // answer cannot tell them apart. The help text is therefore compared on the get row only.
    if (rows[i].kind != INVOKE_PROPERTYPUT) EXPECT_EQ(narrow(help), rows[i].help) << rows[i].name;
    SysFreeString(name);
    SysFreeString(help);
    ti->ReleaseFuncDesc(fd);
  }
  ti->Release();
  lib->Release();
}

}  // namespace
