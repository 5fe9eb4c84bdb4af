// JDispEventSink: an IDispatch advised on a source's connection point that forwards events to a Java handler.
#include <atomic>
#include <mutex>
#include <set>

#include "support.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

// Carries COM events to Java handlers. jniAdvise creates a sink, gives it a global reference to
// the handler and advises it on the source's connection point; the source then calls Invoke, which
// passes the event to Java and returns the Java result as its HRESULT. Java keeps the sink's
// IDispatch address as a handle, and gLive decides which handles jniUnAdvise accepts.
// Disconnecting goes in the order Unadvise, handler, creation reference, and a failed Unadvise
// leaves the sink connected.
class JDispEventSink final : public IDispatch {
 public:
  JDispEventSink(const IID& iid, JavaVM* vm, jmethodID invoke) : iid_(iid), vm_(vm), invoke_(invoke) {}

  const IID& iid() const { return iid_; }
  DWORD cookie = 0;

  // Sets the handler (a global reference, or null after disconnecting; the old one is deleted).
  void setHandler(JNIEnv* env, jobject handler) {
    // Waits for an event running on another thread. The lock is recursive so that a handler can
    // disconnect its own sink from inside Invoke without deadlock.
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (handler_) env->DeleteGlobalRef(handler_);
    handler_ = handler;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The event interface's own id is answered with the IDispatch pointer, so a source that asks
    // for that interface gets its events delivered through Invoke.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == iid_) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++count_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because count_ is gone after delete this.
    const LONG n = --count_;
    if (n <= 0) delete this;
    return static_cast<ULONG>(n);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT* argErr) override {
    // Held across the Java call: once jniUnAdvise has taken the handler, no event reaches Java.
    std::lock_guard<std::recursive_mutex> g(lock_);
    // An event that arrives after disconnecting counts as handled, so the source sees no error.
    if (!handler_) return S_OK;
    JNIEnv* env = nullptr;
    bool attached = false;
    if (vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) == JNI_EDETACHED) {
      if (vm_->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return E_UNEXPECTED;
      attached = true;
    }
    if (!env) return E_UNEXPECTED;
    // One element in which the Java method can return the index of a mistyped argument; made only
    // when the source asked for it.
    jintArray errArray = argErr ? env->NewIntArray(1) : nullptr;
    jintArray named = nullptr;
    const UINT cArgs = params ? params->cArgs : 0;
    if (params && params->cNamedArgs >= 1) {
      named = env->NewIntArray(static_cast<jsize>(params->cNamedArgs));
      if (named)
        env->SetIntArrayRegion(named, 0, static_cast<jsize>(params->cNamedArgs),
                               reinterpret_cast<const jint*>(params->rgdispidNamedArgs));
    }
    HRESULT hr = E_UNEXPECTED;
    // A failed array allocation leaves an exception pending, and no Java method may be called
    // then; hr stays E_UNEXPECTED.
    if (!env->ExceptionCheck()) {
      // The arguments and the result go over as addresses, not copies, so they are good only while
      // this call lasts.
      hr = env->CallIntMethod(handler_, invoke_, static_cast<jint>(id), static_cast<jint>(flags),
                              toJint(params ? params->rgvarg : nullptr), static_cast<jint>(cArgs), named,
                              toJint(result), errArray);
    }
    if (hr == DISP_E_TYPEMISMATCH && argErr && errArray && !env->ExceptionCheck()) {
      jint e = 0;
      env->GetIntArrayRegion(errArray, 0, 1, &e);
      *argErr = static_cast<UINT>(e);
    }
    // A thread that was already attached may deliver many events before it returns to Java, and
    // local references would pile up until then.
    if (errArray) env->DeleteLocalRef(errArray);
    if (named) env->DeleteLocalRef(named);
    if (attached) {
      // Nobody on this thread could catch it.
      env->ExceptionClear();
      vm_->DetachCurrentThread();
    }
    return hr;
  }

 private:
  // Private, so that a sink can end only through Release. It has no JNIEnv to delete handler_
  // with; setHandler(env, nullptr) must come before the last Release.
  ~JDispEventSink() = default;

  std::atomic<LONG> count_{1};
  std::recursive_mutex lock_;
  jobject handler_ = nullptr;
  IID iid_;
  JavaVM* vm_;
  jmethodID invoke_;
};

// The sinks jniAdvise connected and jniUnAdvise has not yet disconnected.
std::mutex gLiveLock;
// Plain pointers without a reference of their own: the creation reference keeps each sink alive
// until jniUnAdvise has taken it out.
std::set<JDispEventSink*> gLive;

// On success the caller owns the reference in point and must release it; the container is released
// either way.
HRESULT findPoint(IUnknown* source, const IID& iid, IConnectionPoint** point) {
  *point = nullptr;
  if (!source) return E_POINTER;
  IConnectionPointContainer* container = nullptr;
  HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (FAILED(hr)) return hr;
  hr = container->FindConnectionPoint(iid, point);
  container->Release();
  return hr;
}

jint failWith(JNIEnv* env, HRESULT hr) {
  setLastHResult(hr);
  throwHResult(env, hr);
  return 0;
}

}  // namespace

extern "C" {

JNIEXPORT jint Java_com_vantel_comjni_JDispEventHandler_jniAdvise(JNIEnv* env, jobject self, jint source,
                                                                  jobject eventIid) {
  threadCoInit(env);
  JavaClassCache* c = classCache(env, kJDispEventHandler);
  if (!c || !c->cls || !c->m[0] || !c->vm) return 0;
  const GUID iid = JGuid::getGuid(env, eventIid);
  if (env->ExceptionCheck()) return 0;
  auto* sink = new JDispEventSink(iid, c->vm, c->m[0]);
  IConnectionPoint* point = nullptr;
  HRESULT hr = findPoint(fromJint<IUnknown>(source), iid, &point);
  if (SUCCEEDED(hr)) {
    // Set before Advise, because the source may fire as soon as it is connected and Invoke drops
    // events without a handler. The reference is global since self is valid only during this call.
    sink->setHandler(env, env->NewGlobalRef(self));
    hr = point->Advise(static_cast<IDispatch*>(sink), &sink->cookie);
    point->Release();
  }
  if (FAILED(hr)) {
    // Deletes the global reference if one was set; when findPoint failed there is none and this
    // does nothing.
    sink->setHandler(env, nullptr);
    sink->Release();
    return failWith(env, hr);
  }
  {
    std::lock_guard<std::mutex> g(gLiveLock);
    gLive.insert(sink);
  }
  setLastHResult(hr);
  return toJint(static_cast<IDispatch*>(sink));
}

JNIEXPORT void Java_com_vantel_comjni_JDispEventHandler_jniUnAdvise(JNIEnv* env, jclass, jint sinkAddress,
                                                                    jint source) {
  threadCoInit(env);
  auto* sink = static_cast<JDispEventSink*>(fromJint<IDispatch>(sinkAddress));
  {
    // Taken out first, so that a second jniUnAdvise of the same sink is refused.
    std::lock_guard<std::mutex> g(gLiveLock);
    // The address is only looked up here, so one that is not in the set is refused before anything
    // reads through it.
    if (!gLive.erase(sink))
      return throwGeneralError(env, "Not a connected event sink", "JDispEventHandler.jniUnAdvise", sinkAddress);
  }
  IConnectionPoint* point = nullptr;
  HRESULT hr = findPoint(fromJint<IUnknown>(source), sink->iid(), &point);
  if (SUCCEEDED(hr)) {
    // The cookie means something only to the connection point that issued it, so source must be
    // the object given to jniAdvise.
    hr = point->Unadvise(sink->cookie);
    point->Release();
  }
  setLastHResult(hr);
  if (FAILED(hr)) {
    {
      std::lock_guard<std::mutex> g(gLiveLock);
      // Still connected: back in the set with handler and reference intact, so that Java can try
      // again.
      gLive.insert(sink);
    }
    throwHResult(env, hr);
    return;
  }
  // The source may still hold references to the sink, so the handler goes now and not with the
  // object.
  sink->setHandler(env, nullptr);
  sink->cookie = 0;
  sink->Release();
}

}  // extern "C"
