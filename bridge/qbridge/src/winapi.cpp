// Natives of the plain system wrappers: directory objects, MAPI start and stop, the accessible object
// under a point, the thread id and global memory locks.
#include <jni.h>

#include <mutex>
#include <string>

#include "loader.h"
#include "support.h"
#include "win/com.h"
#include "win/message.h"
#include "win/ole.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

using ADsGetObjectFn = HRESULT(STDMETHODCALLTYPE*)(const char16_t*, const GUID*, void**);
using ADsOpenObjectFn = HRESULT(STDMETHODCALLTYPE*)(const char16_t*, const char16_t*, const char16_t*, DWORD,
                                                      const GUID*, void**);
// Passed by address to MAPIInitialize, so field order and widths are part of the call's binary
// interface.
struct MapiInit {
  ULONG version;
  ULONG flags;
};
using MAPIInitializeFn = HRESULT(STDMETHODCALLTYPE*)(void*);
using MAPIUninitializeFn = void(STDMETHODCALLTYPE*)();
// Passed by value to AccessibleObjectFromPoint, so it must stay two LONGs with x first.
struct Point {
  LONG x, y;
};
using AccessibleObjectFromPointFn = HRESULT(STDMETHODCALLTYPE*)(Point, void**, VARIANT*);

// One library loaded on first use and kept for the life of the process.
class KeptLibrary {
 public:
  // Only the pointer is kept, so the name must live as long as the object; the globals below pass
  // string literals.
  explicit KeptLibrary(const char* name) : name_(name) {}
  // The lock keeps two threads from loading the library at once. A failed load leaves module_
  // null, so the next call tries again.
  void* get() {
    std::lock_guard<std::mutex> g(lock_);
    if (!module_) module_ = loadLibrary(name_);
    return module_;
  }

 private:
  const char* name_;
  std::mutex lock_;
  void* module_ = nullptr;
};
KeptLibrary gActiveDs("ActiveDs.dll");
KeptLibrary gMapi("mapi32.dll");
KeptLibrary gOleAcc("oleacc.dll");

// A terminated UTF-16 copy of a Java string (absent for null).
struct Wide {
  Wide(JNIEnv* env, jstring s) {
    if (!s) return;
    const jchar* c = env->GetStringChars(s, nullptr);
    if (!c) return;
    text.assign(reinterpret_cast<const char16_t*>(c), env->GetStringLength(s));
    env->ReleaseStringChars(s, c);
    given = true;
  }
  // An empty Java string gives a pointer to empty text, while a null one gives a null pointer. The
  // pointer is valid only while this object lives.
  const char16_t* get() const { return given ? text.c_str() : nullptr; }
  std::u16string text;
  bool given = false;
};

// The entry of a kept library; raises kind 6 and stores 0 in the slot when either is missing.
void* entry(JNIEnv* env, KeptLibrary& lib, const char* name, const char* loadText, const char* where) {
  void* module = lib.get();
  if (!module) {
    // GetLastError is read before any other call here can replace the loader's code.
    throwGeneralError(env, loadText, where, static_cast<jint>(GetLastError()));
    setLastHResult(0);
    return nullptr;
  }
  void* p = procAddress(module, name);
  if (!p) {
    throwGeneralError(env, "Can`t find DLL Entrypoint", where, 0);
    setLastHResult(0);
  }
  return p;
}

// Without an interface id from Java the caller gets the object as IUnknown.
GUID iidOrUnknown(JNIEnv* env, jobject iid) { return iid ? JGuid::getGuid(env, iid) : IID_IUnknown; }

// Records the HRESULT for Java and then raises on failure. A success code such as S_FALSE passes
// through without an exception. Callers with no object to return pass null.
jint finish(JNIEnv* env, HRESULT hr, void* object) {
  setLastHResult(hr);
  if (FAILED(hr)) {
    throwHResult(env, hr);
    return 0;
  }
  return toJint(object);
}

}  // namespace

extern "C" {

JNIEXPORT jint Java_com_vantel_winads_ADsApi_jniGetObject(JNIEnv* env, jclass, jstring path, jobject iid) {
  Wide p(env, path);
  GUID g = iidOrUnknown(env, iid);
  // Reading the strings or the GUID can leave a Java exception pending, so the call stops before
  // COM is touched.
  if (env->ExceptionCheck()) return 0;
  threadCoInit(env);
  auto fn = reinterpret_cast<ADsGetObjectFn>(entry(env, gActiveDs, "ADsGetObject", "Error load library ActiveDs.dll",
                                                   "Java_com_vantel_winads_ADsApi_jniGetObject"));
  if (!fn) return 0;
  void* object = nullptr;
  HRESULT hr = fn(p.get(), &g, &object);
  // The object is passed on only after success. Its reference is not released here, so it goes to
  // Java with the number.
  return finish(env, hr, SUCCEEDED(hr) ? object : nullptr);
}

JNIEXPORT jint Java_com_vantel_winads_ADsApi_jniOpenObject(JNIEnv* env, jclass, jstring path, jstring user,
                                                           jstring password, jint flags, jobject iid) {
  // A null user or password reaches ADsOpenObject as a null pointer, distinct from an empty
  // string.
  Wide p(env, path), u(env, user), w(env, password);
  GUID g = iidOrUnknown(env, iid);
  if (env->ExceptionCheck()) return 0;
  threadCoInit(env);
  auto fn = reinterpret_cast<ADsOpenObjectFn>(entry(env, gActiveDs, "ADsOpenObject",
                                                    "Error load library ActiveDs.dll",
                                                    "Java_com_vantel_winads_ADsApi_jniOpenObject"));
  if (!fn) return 0;
  void* object = nullptr;
  HRESULT hr = fn(p.get(), u.get(), w.get(), static_cast<DWORD>(flags), &g, &object);
  return finish(env, hr, SUCCEEDED(hr) ? object : nullptr);
}

JNIEXPORT void Java_com_vantel_winmapi_Mapi_jniInitialize(JNIEnv* env, jclass) {
  threadCoInit(env);
  auto fn = reinterpret_cast<MAPIInitializeFn>(
      entry(env, gMapi, "MAPIInitialize", "Error loading library Mapi32.dll", "Mapi.jniInitialize"));
  if (!fn) return;
  MapiInit init{0, 8};  // MAPI_NO_COINIT: the caller's thread is in COM already
  // MAPIInitialize yields no object, so finish serves only to store the result and raise on
  // failure.
  finish(env, fn(&init), nullptr);
}

JNIEXPORT void Java_com_vantel_winmapi_Mapi_jniUninitialize(JNIEnv* env, jclass) {
  threadCoInit(env);
  auto fn = reinterpret_cast<MAPIUninitializeFn>(
      entry(env, gMapi, "MAPIUninitialize", "Error loading library Mapi32.dll", "Mapi.jniUninitialize"));
  if (!fn) return;
  fn();
  // MAPIUninitialize returns nothing, so 0 is stored to replace the HRESULT of an earlier call.
  setLastHResult(0);
}

JNIEXPORT jint Java_com_vantel_oleacc_OleAcc_jniAccessibleObjectFromPoint(JNIEnv* env, jclass, jintArray point,
                                                                         jint childVariant) {
  threadCoInit(env);
  // This path does not go through entry: a missing library and a missing function raise the same
  // message.
  void* module = gOleAcc.get();
  void* p = module ? procAddress(module, "AccessibleObjectFromPoint") : nullptr;
  if (!p) {
    throwGeneralError(env, "Error load library oleacc.dll", "AccessibleObjectFromPoint",
                      static_cast<jint>(GetLastError()));
    setLastHResult(0);
    return 0;
  }
  jint xy[2] = {};
  // A null array or one with fewer than two elements leaves the point at (0, 0).
  if (point && env->GetArrayLength(point) >= 2) env->GetIntArrayRegion(point, 0, 2, xy);
  void* accessible = nullptr;
  HRESULT hr = reinterpret_cast<AccessibleObjectFromPointFn>(p)(Point{xy[0], xy[1]}, &accessible,
                                                                toVariant(childVariant));
  setLastHResult(hr);
  if (hr < 0) {
    throwHResult(env, hr);
    return 0;
  }
  return toJint(accessible);
}

JNIEXPORT jint Java_com_vantel_winkernel_WinKernel_getCurrentThreadId(JNIEnv*, jclass) {
  // An id above 0x7FFFFFFF shows up in Java as a negative number with the same bits.
  return static_cast<jint>(GetCurrentThreadId());
}

JNIEXPORT jint Java_com_vantel_winkernel_WinKernel_globalLock(JNIEnv*, jclass, jint handle) {
  // Gives Java the address of the locked block. Each successful lock needs its own globalUnlock.
  return toJint(GlobalLock(fromJint<HGLOBAL__>(handle)));
}

JNIEXPORT jint Java_com_vantel_winkernel_WinKernel_globalUnlock(JNIEnv*, jclass, jint handle) {
  // Nonzero means that the block is still locked by an earlier globalLock; zero means that the
  // last lock is gone or that the call failed.
  return static_cast<jint>(GlobalUnlock(fromJint<HGLOBAL__>(handle)));
}

}  // extern "C"
