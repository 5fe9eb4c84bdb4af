// The registrar of in-process classes, and the component categories manager (ICatRegister).
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "com_internal.h"
#include "vorn/comtk.h"
#include "win/registry.h"

namespace vorn::com {
using namespace win;

namespace {

// Maps HKCR to the user's classes for the life of the scope.
class UserClasses {
 public:
  // With on false nothing is redirected and ok() stays true, which means the machine's classes are
  // used. The redirection applies to the whole process, not just this thread.
  explicit UserClasses(bool on) {
    if (!on) return;
    HKEY k = 0;
    ok_ = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                          nullptr, &k, nullptr) == ERROR_SUCCESS &&
          RegOverridePredefKey(HKEY_CLASSES_ROOT, k) == ERROR_SUCCESS;
    // Closed whether or not the override worked; a working override keeps its own reference to the
    // key.
    if (k) RegCloseKey(k);
    active_ = ok_;
  }
  ~UserClasses() {
    // A zero key puts the normal HKCR back, and only if this object had redirected it.
    if (active_) RegOverridePredefKey(HKEY_CLASSES_ROOT, 0);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
  bool active_ = false;
};

// Succeeds as well when the key exists, since RegCreateKeyExA then opens it.
bool createKey(const std::string& key) {
  HKEY k = 0;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

std::string guidText(const GUID& g) {
  char t[39];
  formatGuid(g, t);
  return t;
}

}  // namespace

// Writes the entries of one class. The ok chain stops writing at the first failure and leaves what
// was already written in place.
HRESULT registerClass(const ClassRegistration& c, const std::string& modulePath, bool perUser) {
  UserClasses scope(perUser);
  if (!scope.ok()) return SELFREG_E_CLASS;
  const std::string key = "CLSID\\" + guidText(c.clsid);
  // The old key goes first, so values of an earlier registration do not survive into this one.
  bool ok = classesDeleteTree(key);
  ok = ok && classesWrite(key, "", c.description);
  if (c.appId) ok = ok && classesWrite(key, "AppID", "");
  if (!c.progid.empty()) {
    // Links both ways: the ProgID's key leads to the CLSID, and the class key names the ProgID.
    ok = ok && classesWrite(c.progid, "", c.description) && classesWrite(c.progid + "\\CLSID", "", guidText(c.clsid)) &&
         classesWrite(key + "\\ProgID", "", c.progid);
  }
  if (!c.versionIndependentProgid.empty()) {
    const std::string& vi = c.versionIndependentProgid;
    ok = ok && classesWrite(vi, "", c.description) && classesWrite(vi + "\\CLSID", "", guidText(c.clsid)) &&
         classesWrite(key + "\\VersionIndependentProgID", "", vi);
    // CurVer leads from the version-independent name to the versioned one, for example from
    // Vorn.Thing to Vorn.Thing.1.
    if (!c.progid.empty()) ok = ok && classesWrite(vi + "\\CurVer", "", c.progid);
  }
  for (const auto& k : c.keys) ok = ok && createKey(key + "\\" + k);
  ok = ok && classesWrite(key + "\\InprocServer32", "", modulePath);
  if (!c.threadingModel.empty()) ok = ok && classesWrite(key + "\\InprocServer32", "ThreadingModel", c.threadingModel);
  if (c.typelib) ok = ok && classesWrite(key + "\\TypeLib", "", guidText(*c.typelib));
  // An empty v.key puts the value on the class key itself.
  for (const auto& v : c.values) ok = ok && classesWrite(v.key.empty() ? key : key + "\\" + v.key, v.name, v.data);
  for (const auto& cat : c.implemented) ok = ok && createKey(key + "\\Implemented Categories\\" + guidText(cat));
  return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT unregisterClass(const ClassRegistration& c, bool perUser) {
  UserClasses scope(perUser);
  if (!scope.ok()) return SELFREG_E_CLASS;
  bool ok = classesDeleteTree("CLSID\\" + guidText(c.clsid));
  // The deletion stands before && ok so that it runs even after an earlier one failed; one failure
  // still makes the result SELFREG_E_CLASS.
  if (!c.progid.empty()) ok = classesDeleteTree(c.progid) && ok;
  if (!c.versionIndependentProgid.empty()) ok = classesDeleteTree(c.versionIndependentProgid) && ok;
  return ok ? S_OK : SELFREG_E_CLASS;
}

// Finds the loaded module that contains the address and gives its path with symbolic links
// resolved. The result is empty when no module contains it.
std::string modulePathOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return {};
  char buf[PATH_MAX];
  // Without a resolved path, the name the loader knows is used as it stands.
  if (!realpath(info.dli_fname, buf)) return info.dli_fname;
  return buf;
}

namespace {

// The standard component categories manager: category definitions under "Component
// Categories\{catid}" (a value named by the locale in hexadecimal), and a class's implemented
// and required categories under its CLSID key.
class CategoryManager : public ICatRegister, public ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  explicit CategoryManager(Module* m) : ObjectRoot(m) {}
  VORN_COM_INTERFACES(CategoryManager, entry<ICatRegister>(this, IID_ICatRegister))

  HRESULT STDMETHODCALLTYPE RegisterCategories(ULONG count, CATEGORYINFO* infos) override {
    if (count && !infos) return E_POINTER;
    for (ULONG i = 0; i < count; ++i) {
      char lcid[16];
      // The locale 1033 becomes the value name "409", without a prefix or leading zeros. Eight
      // digits and the terminator fit easily.
      std::snprintf(lcid, sizeof lcid, "%x", static_cast<unsigned>(infos[i].lcid));
      OLECHAR text[129];
      std::copy(infos[i].szDescription, infos[i].szDescription + 128, text);
      text[128] = 0;  // a description that fills the field stops there
      // Stops at the first failure; categories written before it remain.
      if (!classesWrite("Component Categories\\" + guidText(infos[i].catid), lcid, toU8(text))) return E_FAIL;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnRegisterCategories(ULONG count, CATID* ids) override {
    if (count && !ids) return E_POINTER;
    for (ULONG i = 0; i < count; ++i)
      if (!classesDeleteTree("Component Categories\\" + guidText(ids[i]))) return E_FAIL;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterClassImplCategories(REFCLSID c, ULONG n, CATID* ids) override {
    return classCategories(c, "Implemented Categories", n, ids, true);
  }
  HRESULT STDMETHODCALLTYPE UnRegisterClassImplCategories(REFCLSID c, ULONG n, CATID* ids) override {
    return classCategories(c, "Implemented Categories", n, ids, false);
  }
  HRESULT STDMETHODCALLTYPE RegisterClassReqCategories(REFCLSID c, ULONG n, CATID* ids) override {
    return classCategories(c, "Required Categories", n, ids, true);
  }
  HRESULT STDMETHODCALLTYPE UnRegisterClassReqCategories(REFCLSID c, ULONG n, CATID* ids) override {
    return classCategories(c, "Required Categories", n, ids, false);
  }

 private:
  // Does the work of the four class methods: kind names the subkey under the class, and each
  // category is an empty key named by its GUID. A null ids is accepted when n is 0.
  static HRESULT classCategories(REFCLSID c, const char* kind, ULONG n, CATID* ids, bool add) {
    if (n && !ids) return E_POINTER;
    const std::string base = "CLSID\\" + guidText(c) + "\\" + kind;
    for (ULONG i = 0; i < n; ++i) {
      bool ok = add ? createKey(base + "\\" + guidText(ids[i])) : classesDeleteTree(base + "\\" + guidText(ids[i]));
      if (!ok) return E_FAIL;
    }
    // Runs with n equal to 0 too, so an empty call still tidies up a kind key without subkeys.
    if (!add) {
      // The kind's key goes with its last category.
      HKEY k = 0;
      // A key that does not open has nothing to tidy, and the tidying does not affect the returned
      // result.
      if (RegOpenKeyExA(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
        DWORD subs = 0;
        RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subs, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
        RegCloseKey(k);
        if (subs == 0) classesDeleteTree(base);
      }
    }
    return S_OK;
  }
};

}  // namespace

// Serves the one class built into the library; another CLSID gets REGDB_E_CLASSNOTREG and *ppv is
// not touched.
HRESULT builtinClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!(clsid == CLSID_StdComponentCategoriesMgr)) return REGDB_E_CLASSNOTREG;
  // The factory is created with a null Module, as this class comes from no registered module.
  return createInstance<ClassFactory<CategoryManager>>(nullptr, riid, ppv, static_cast<Module*>(nullptr));
}

}  // namespace vorn::com
