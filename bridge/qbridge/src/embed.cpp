// Embedding support: Java runnables on QbridgeAx's apartment thread and a control's OLE verbs.
#include <jni.h>

#include <cstdint>
#include <new>

#include "support.h"
#include "win/com.h"
#include "win/hresult.h"
#include "win/ole.h"

using namespace win;
using namespace vorn::qbridge;

namespace vorn::qbridge {
// QbridgeAx's interface, implemented only on its side (so outside an unnamed namespace: the compiler
// must not conclude that nothing implements it).
struct IRunnableCall : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Call(LONG callback, VARIANT_BOOL wait) = 0;
};
}  // namespace vorn::qbridge

namespace {

// {825AE0EF-B6C1-4DCB-9FB2-DCDA22D53D37}
const IID IID_IRunnableCall = {0x825AE0EF, 0xB6C1, 0x4DCB, {0x9F, 0xB2, 0xDC, 0xDA, 0x22, 0xD5, 0x3D, 0x37}};

// Word 0 of a callback: QbridgeAx calls entry 0 as a member function without arguments.
struct RunnableBase {
  virtual void run() = 0;

 protected:
  ~RunnableBase() = default;
};

// Word 1: the hooks around run.
struct RunHooks {
  virtual void beforeRun(JNIEnv* env) = 0;
  virtual void afterRun(JNIEnv* env) = 0;

 protected:
  ~RunHooks() = default;
};

// Word 2: the global reference to the Java Runnable. Lives until its run has finished.
class RunnableCallback final : public RunnableBase, public RunHooks {
 public:
  RunnableCallback(JavaClassCache* cache, jobject runnable) : runnable_(runnable), cache_(cache) {}

  void run() override {
    JavaVM* vm = cache_->vm;
    JNIEnv* env = nullptr;
    bool attached = false;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK) {
      if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
      attached = true;
    }
    beforeRun(env);
    env->CallVoidMethod(runnable_, cache_->m[0]);
    if (attached && env->ExceptionCheck()) env->ExceptionClear();
    afterRun(env);  // frees this
    if (attached) vm->DetachCurrentThread();
  }
  void beforeRun(JNIEnv*) override {}
  void afterRun(JNIEnv* env) override {
    env->DeleteGlobalRef(runnable_);
    delete this;
  }
  // A callback that was never scheduled: its reference and itself go at once.
  void discard(JNIEnv* env) {
    env->DeleteGlobalRef(runnable_);
    delete this;
  }

 private:
  jobject runnable_;  // word 2
  JavaClassCache* cache_;
};

void callOnHost(JNIEnv* env, jint target, jobject runnable, bool wait) {
  threadCoInit(env);
  IRunnableCall* call = nullptr;
  auto* object = fromJint<IUnknown>(target);
  if (!object || FAILED(object->QueryInterface(IID_IRunnableCall, reinterpret_cast<void**>(&call))) || !call) {
    setLastHResult(E_NOINTERFACE);
    throwHResult(env, E_NOINTERFACE);
    return;
  }
  if (!runnable) {  // would be called on the host thread
    call->Release();
    throwGeneralError(env, "InvalidArgException", "Java_com_vantel_axjni_STACaller_jniCall");
    return;
  }
  HRESULT hr = S_OK;
  JavaClassCache* cache = classCache(env, kRunnable);
  if (!cache || !cache->cls || !cache->vm || !cache->m[0] || env->ExceptionCheck()) {
    call->Release();
    return;
  }
  jobject ref = env->NewGlobalRef(runnable);
  auto* cb = ref ? new (std::nothrow) RunnableCallback(cache, ref) : nullptr;
  if (!cb) {
    if (ref) env->DeleteGlobalRef(ref);
    hr = E_OUTOFMEMORY;
  } else {
    // The address QbridgeAx receives is the object's, whose first word is run's table.
    hr = call->Call(static_cast<LONG>(reinterpret_cast<uintptr_t>(static_cast<RunnableBase*>(cb))),
                    wait ? VARIANT_TRUE : VARIANT_FALSE);
    // Anything but S_OK means Call did not schedule it (S_FALSE: no apartment thread).
    if (hr != S_OK) cb->discard(env);
  }
  setLastHResult(hr);
  if (FAILED(hr)) throwHResult(env, hr);
  call->Release();
}

jobjectArray getVerbs(JNIEnv* env, jint control) {
  threadCoInit(env);
  auto* object = fromJint<IUnknown>(control);
  if (!object) {
    throwGeneralError(env, "InvalidArgException", "Java_com_vantel_axjni_ActiveX_jniGetVerbs");
    return nullptr;
  }
  IOleObject* ole = nullptr;
  IEnumOLEVERB* verbs = nullptr;
  jobjectArray out = nullptr;
  HRESULT hr = object->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole));
  if (SUCCEEDED(hr)) hr = ole->EnumVerbs(&verbs);
  if (SUCCEEDED(hr) && !verbs) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = verbs->Reset();
  if (SUCCEEDED(hr)) {
    int n = 0;
    for (;;) {
      OLEVERB v{};
      ULONG got = 0;
      if (FAILED(verbs->Next(1, &v, &got)) || got == 0) break;
      CoTaskMemFree(v.lpszVerbName);
      ++n;
    }
    JavaClassCache* cache = n ? classCache(env, kOleVerb) : nullptr;
    if (n && (!cache || !cache->cls || !cache->m[0])) n = 0;  // raised by the cache
    if (n) hr = verbs->Reset();
    if (n && SUCCEEDED(hr)) out = env->NewObjectArray(n, cache->cls, nullptr);
    for (int i = 0; out && i < n && !env->ExceptionCheck(); ++i) {
      OLEVERB v{};
      ULONG got = 0;
      hr = verbs->Next(1, &v, &got);
      if (FAILED(hr)) break;
      if (got == 0) continue;
      const char16_t* name = reinterpret_cast<const char16_t*>(v.lpszVerbName);
      size_t units = 0;
      while (name && name[units]) ++units;
      jstring s = name ? newString(env, name, units) : nullptr;
      jobject verb = env->ExceptionCheck() ? nullptr
                                           : env->NewObject(cache->cls, cache->m[0], static_cast<jint>(v.lVerb), s,
                                                            static_cast<jint>(v.fuFlags), static_cast<jint>(v.grfAttribs));
      CoTaskMemFree(v.lpszVerbName);
      if (verb) env->SetObjectArrayElement(out, i, verb);
      if (verb) env->DeleteLocalRef(verb);
      if (s) env->DeleteLocalRef(s);
    }
    if (FAILED(hr) || env->ExceptionCheck()) out = nullptr;
  }
  if (verbs) verbs->Release();
  if (ole) ole->Release();
  setLastHResult(hr);
  if (FAILED(hr)) throwHResult(env, hr);
  return out;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_vantel_axjni_STACaller_jniCall(JNIEnv* env, jclass, jint target, jobject runnable,
                                                               jboolean wait) {
  callOnHost(env, target, runnable, wait == JNI_TRUE);
}

JNIEXPORT void JNICALL Java_com_vantel_axjni_WinSurfaceWrap_jniCall(JNIEnv* env, jclass, jint target,
                                                                    jobject runnable) {
  callOnHost(env, target, runnable, true);
}

JNIEXPORT jobjectArray JNICALL Java_com_vantel_axjni_ActiveX_jniGetVerbs(JNIEnv* env, jclass, jint control) {
  return getVerbs(env, control);
}

JNIEXPORT jobjectArray JNICALL Java_com_vantel_axjni_JActiveX_jniGetVerbs(JNIEnv* env, jclass, jint control) {
  return getVerbs(env, control);
}

}  // extern "C"
