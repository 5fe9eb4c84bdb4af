// qbridge's shared support: per-thread COM state, the HRESULT slot, class caches, raises and conversions.
#pragma once
#include <jni.h>

#include <initializer_list>
#include <string>

#include "win/oleauto.h"

namespace vorn::qbridge {

// Failure kinds of ComJniException.
enum Kind : jint { kComCall = 1, kArrayCall = 2, kNullAddress = 3, kBadConversion = 4, kToVariant = 5, kGeneral = 6 };

// Per-thread COM state: bit 0 "do not join again", bit 1 "leave COM at thread end".
win::DWORD threadComState();
// Joins the calling thread to COM once (the concurrency model set by jniSetTM).
void threadCoInit(JNIEnv* env);
// Counts a successful CoInitializeEx that a native made on its own (undone by jniCoUninitialize
// and at thread end), without changing the thread's state bits.
void countJoin();
void setLastHResult(win::HRESULT hr);
win::HRESULT lastHResult();

// Narrow text in the thread's ANSI code page to and from UTF-16 (false when it cannot convert).
bool narrowToWide(const char* text, std::u16string& out);
bool wideToNarrow(const char16_t* text, size_t units, std::string& out);
// The same in the system's ANSI code page.
bool wideToNarrowAcp(const char16_t* text, size_t units, std::string& out);
// A Java string in the thread's ANSI code page; false for null or text the code page cannot hold.
inline bool ansi(JNIEnv* env, jstring s, std::string& out) {
  if (!s) return false;
  const jchar* c = env->GetStringChars(s, nullptr);
  if (!c) return false;
  bool ok = wideToNarrow(reinterpret_cast<const char16_t*>(c), env->GetStringLength(s), out);
  env->ReleaseStringChars(s, c);
  return ok;
}
// Whether vt is one of list.
inline bool inList(win::VARTYPE vt, std::initializer_list<win::VARTYPE> list) {
  for (win::VARTYPE t : list)
    if (t == vt) return true;
  return false;
}

// One Java class and its looked-up members.
struct JavaClassCache {
  virtual ~JavaClassCache() = default;
  jclass cls = nullptr;
  bool global = false;
  JavaVM* vm = nullptr;
  jmethodID m[4] = {};
};
enum CachedClass {
  kGuid, kInteger, kString, kJDispEventHandler, kOleVerb, kBigInteger, kBigDecimal, kComJniException,
  kClassCastException, kIndexOutOfBounds, kIllegalArgument, kWinRegException, kRunnable, kClassCount
};
JavaClassCache* classCache(JNIEnv* env, CachedClass which);
void releaseClassCaches(JNIEnv* env);
// How many cache objects were ever built (tests: one per class however many threads race).
int classCachesBuilt();

// Raises (each leaves a pending exception unless one is pending already).
void throwComJniException(JNIEnv* env, const char* message, const char* where, jint code, jint kind);
void throwHResult(JNIEnv* env, win::HRESULT hr);
void throwErrorInfo(JNIEnv* env, win::IErrorInfo* info, win::HRESULT hr);
void throwComFailure(JNIEnv* env, const char* message, const char* where, jint code);
void throwArrayCallFailed(JNIEnv* env, const char* message, const char* where, jint code);
void throwNullVariant(JNIEnv* env, const char* where);
void throwBadConversion(JNIEnv* env, const char* where, jint code = 0);
void throwBadConversion(JNIEnv* env, const char* where, const win::VARIANT* v, win::VARTYPE wanted);
void throwGeneralError(JNIEnv* env, const char* message, const char* where, jint code = 0);
void throwClassCast(JNIEnv* env);
void throwIndexOutOfBounds(JNIEnv* env);
void throwIndexOutOfBounds(JNIEnv* env, jint index);
void reportComFailure(JNIEnv* env, win::IUnknown* object, win::REFIID iid, win::HRESULT hr);

win::BSTR toBSTR(JNIEnv* env, jstring text);
// A Java String of UTF-16 units (null for a null pointer).
jstring newString(JNIEnv* env, const char16_t* text, size_t units);
// A new zeroed heap VARIANT (a handle); raises and gives null when out of memory.
win::VARIANT* vAlloc(JNIEnv* env);
// Frees a handle's 16 bytes (not its content); true when it was a live vAlloc handle.
bool vFree(win::VARIANT* v);
// True when v is a handle that vAlloc gave and that is not yet freed.
bool isHandle(const win::VARIANT* v);

inline win::VARIANT* toVariant(jint handle) { return reinterpret_cast<win::VARIANT*>(static_cast<uintptr_t>(static_cast<uint32_t>(handle))); }
inline jint toJint(const void* p) { return static_cast<jint>(reinterpret_cast<uintptr_t>(p)); }
template <class T>
T* fromJint(jint v) { return reinterpret_cast<T*>(static_cast<uintptr_t>(static_cast<uint32_t>(v))); }

namespace JGuid {
jobject create(JNIEnv* env, const win::GUID& guid);
jobject create(JNIEnv* env, jstring text);
jobject create(JNIEnv* env, win::SAFEARRAY* sa);
win::GUID getGuid(JNIEnv* env, jobject guid);
}  // namespace JGuid

namespace JBigDecimal {
jobject Create(JNIEnv* env, const win::VARIANT* v);
jobject Create(JNIEnv* env, const win::DECIMAL& d);
// The VT_DECIMAL VARIANT of a BigDecimal (VT_EMPTY after a failure, which raises).
win::VARIANT getVariant(JNIEnv* env, jobject bigDecimal);
}  // namespace JBigDecimal

}  // namespace vorn::qbridge
