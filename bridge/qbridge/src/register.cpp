// Dll.jniRegisterActiveXDll: a self-registering library registered per machine or per user.
#include <jni.h>

#include <memory>
#include <string>

#include "loader.h"
#include "support.h"
#include "win/com.h"
#include "win/error.h"
#include "win/hresult.h"
#include "win/registry.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

// One module, freed when the call ends.
class LoadedLibrary {
 public:
  // A failed load leaves module_ null and the thread's last error set, so users test get() and
  // read GetLastError before calling anything else.
  explicit LoadedLibrary(const std::string& name) : module_(loadLibrary(name.c_str())) {}
  ~LoadedLibrary() { freeLibrary(module_); }
  // A copy would free the same module twice.
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  void* get() const { return module_; }

 private:
  void* module_;
};

using DllRegisterServerFn = HRESULT(STDMETHODCALLTYPE*)();
using RegOverridePredefKeyFn = LONG (*)(HKEY, HKEY);  // the platform's own entry

// For a per-user registration, HKEY_CLASSES_ROOT is pointed at the user's Software\Classes key
// while the library's own registration code runs, so that code needs no knowledge of the
// redirection.
HRESULT registerServer(DllRegisterServerFn reg, bool perUser) {
  if (!perUser) return reg();
  LoadedLibrary advapi("Advapi32.dll");
  auto override = reinterpret_cast<RegOverridePredefKeyFn>(
      advapi.get() ? procAddress(advapi.get(), "RegOverridePredefKey") : nullptr);
  // Covers both a failed load and a missing entry, since the loader sets the last error in either
  // case.
  if (!override) return HRESULT_FROM_WIN32(GetLastError());
  HKEY classes = 0;
  // Made when missing: a fresh user hive has no classes key yet.
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &classes, nullptr) != ERROR_SUCCESS)
    return E_FAIL;
  LONG r = override(HKEY_CLASSES_ROOT, classes);
  // By the Win32 rules the system keeps its own reference to the override key, so this handle can
  // be closed before reg() runs.
  RegCloseKey(classes);
  if (r != ERROR_SUCCESS) return E_FAIL;
  HRESULT hr = reg();
  // Runs whatever reg() returned; otherwise later uses of HKEY_CLASSES_ROOT in this process would
  // still land in the user's hive.
  override(HKEY_CLASSES_ROOT, 0);
  return hr;
}

HRESULT registerDll(JNIEnv* env, jstring path, bool perUser) {
  std::string name;
  std::unique_ptr<LoadedLibrary> atl;
  if (!path) {
    std::string folder = ownFolder();
    atl = std::make_unique<LoadedLibrary>(folder + "/atl70.DLL");  // a failure is ignored
    name = folder + "/QbridgeAx.DLL";
  } else {
    const jchar* c = env->GetStringChars(path, nullptr);
    if (!c) return E_OUTOFMEMORY;
    bool ok = wideToNarrow(reinterpret_cast<const char16_t*>(c), env->GetStringLength(path), name);
    env->ReleaseStringChars(path, c);
    if (!ok) return E_INVALIDARG;
  }
  // Declared after atl, so it is unloaded first and the helper library outlives it.
  LoadedLibrary dll(name);
  if (!dll.get()) return HRESULT_FROM_WIN32(GetLastError());
  auto reg = reinterpret_cast<DllRegisterServerFn>(procAddress(dll.get(), "DllRegisterServer"));
  if (!reg) return E_FAIL;
  return registerServer(reg, perUser);
}

}  // namespace

extern "C" JNIEXPORT void Java_com_vantel_comjni_Dll_jniRegisterActiveXDll(JNIEnv* env, jclass, jstring path,
                                                                           jboolean perUser) {
  threadCoInit(env);
  HRESULT hr = registerDll(env, path, perUser);
  setLastHResult(hr);
  // Only negative codes raise; a success code such as S_FALSE (1) is recorded and passes.
  if (hr < 0) throwHResult(env, hr);
}
