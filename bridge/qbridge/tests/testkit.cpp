// Natives of the Java tests' helper class: the test server's probe log, native memory and COM joins.
#include <dlfcn.h>
#include <unistd.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "win/com.h"
#include "win/oleauto.h"
#include "win/metafile.h"
#include "win/ole.h"
#include "win/registry.h"
#include "win/message.h"
#ifdef QBRIDGE_HAVE_QBRIDGEAX
#include "qbridgeax/sta.h"
#endif
// Last: its macros (None, Status, Bool) would meet the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
template <class T>
T* at(jint a) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(static_cast<uint32_t>(a)));
}
}  // namespace

extern "C" {

// Moves the pointer of the display named to (x, y) on its root window; false without it.
JNIEXPORT jboolean Java_com_vantel_qbtest_Native_warpPointer(JNIEnv* env, jclass, jstring display, jint x, jint y) {
  void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!h) return JNI_FALSE;
  auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(h, "XOpenDisplay"));
  auto close = reinterpret_cast<int (*)(void*)>(dlsym(h, "XCloseDisplay"));
  auto root = reinterpret_cast<unsigned long (*)(void*)>(dlsym(h, "XDefaultRootWindow"));
  auto warp = reinterpret_cast<int (*)(void*, unsigned long, unsigned long, int, int, unsigned, unsigned, int, int)>(
      dlsym(h, "XWarpPointer"));
  auto sync = reinterpret_cast<int (*)(void*, int)>(dlsym(h, "XSync"));
  const char* name = env->GetStringUTFChars(display, nullptr);
  void* d = open && close && root && warp && sync ? open(name) : nullptr;
  env->ReleaseStringUTFChars(display, name);
  if (!d) return JNI_FALSE;
  warp(d, 0, root(d), 0, 0, 0, 0, x, y);
  sync(d, 0);
  close(d);
  return JNI_TRUE;
}

// libX11's calls the display natives need, loaded at first use.
struct XCalls {
  decltype(&XOpenDisplay) open = nullptr;
  decltype(&XCloseDisplay) close = nullptr;
  decltype(&XDefaultRootWindow) root = nullptr;
  decltype(&XQueryTree) queryTree = nullptr;
  decltype(&XGetWindowAttributes) attributes = nullptr;
  decltype(&XGetImage) getImage = nullptr;
  decltype(&XFree) free = nullptr;
  bool ok = false;
};

static const XCalls& xCalls() {
  static const XCalls calls = [] {
    XCalls c;
    void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) return c;
    c.open = reinterpret_cast<decltype(c.open)>(dlsym(h, "XOpenDisplay"));
    c.close = reinterpret_cast<decltype(c.close)>(dlsym(h, "XCloseDisplay"));
    c.root = reinterpret_cast<decltype(c.root)>(dlsym(h, "XDefaultRootWindow"));
    c.queryTree = reinterpret_cast<decltype(c.queryTree)>(dlsym(h, "XQueryTree"));
    c.attributes = reinterpret_cast<decltype(c.attributes)>(dlsym(h, "XGetWindowAttributes"));
    c.getImage = reinterpret_cast<decltype(c.getImage)>(dlsym(h, "XGetImage"));
    c.free = reinterpret_cast<decltype(c.free)>(dlsym(h, "XFree"));
    c.ok = c.open && c.close && c.root && c.queryTree && c.attributes && c.getImage && c.free;
    return c;
  }();
  return calls;
}

static Display* openDisplay(JNIEnv* env, jstring display) {
  const XCalls& x = xCalls();
  if (!x.ok || !display) return nullptr;
  const char* name = env->GetStringUTFChars(display, nullptr);
  Display* d = x.open(name);
  env->ReleaseStringUTFChars(display, name);
  return d;
}

// Every window under the root, depth first, five numbers each: window, parent, width, height,
// viewable (1) or not (0). Null without the display.
JNIEXPORT jlongArray Java_com_vantel_qbtest_Native_xTree(JNIEnv* env, jclass, jstring display) {
  const XCalls& x = xCalls();
  Display* d = openDisplay(env, display);
  if (!d) return nullptr;
  std::vector<jlong> out;
  std::vector<Window> todo{x.root(d)};
  while (!todo.empty()) {
    Window w = todo.back();
    todo.pop_back();
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!x.queryTree(d, w, &root, &parent, &kids, &n)) continue;
    for (unsigned i = n; i-- > 0;) {
      XWindowAttributes a{};
      if (!x.attributes(d, kids[i], &a)) continue;
      out.insert(out.end(), {static_cast<jlong>(kids[i]), static_cast<jlong>(w), a.width, a.height,
                             a.map_state == IsViewable ? 1 : 0});
      todo.push_back(kids[i]);
    }
    if (kids) x.free(kids);
  }
  x.close(d);
  jlongArray a = env->NewLongArray(static_cast<jsize>(out.size()));
  if (a) env->SetLongArrayRegion(a, 0, static_cast<jsize>(out.size()), out.data());
  return a;
}

// A row of what the screen shows in a window (XGetImage), each pixel 0xRRGGBB; null on failure.
JNIEXPORT jintArray Java_com_vantel_qbtest_Native_xRow(JNIEnv* env, jclass, jstring display, jlong window, jint y,
                                                        jint width) {
  const XCalls& x = xCalls();
  Display* d = openDisplay(env, display);
  if (!d) return nullptr;
  XImage* img = x.getImage(d, static_cast<Window>(window), 0, y, static_cast<unsigned>(width), 1, AllPlanes, ZPixmap);
  jintArray a = nullptr;
  if (img) {
    std::vector<jint> row(static_cast<size_t>(width));
    for (int i = 0; i < width; ++i) row[static_cast<size_t>(i)] = static_cast<jint>(XGetPixel(img, i, 0) & 0xFFFFFF);
    XDestroyImage(img);
    a = env->NewIntArray(width);
    if (a) env->SetIntArrayRegion(a, 0, width, row.data());
  }
  x.close(d);
  return a;
}

// A metafile (enhanced or not) made from bytes, and the bytes of one (null when not live).
JNIEXPORT jint Java_com_vantel_qbtest_Native_metafile(JNIEnv* env, jclass, jboolean enhanced, jbyteArray bytes) {
  jsize n = env->GetArrayLength(bytes);
  jbyte* b = env->GetByteArrayElements(bytes, nullptr);
  auto data = reinterpret_cast<const win::BYTE*>(b);
  void* h = enhanced ? static_cast<void*>(win::SetEnhMetaFileBits(static_cast<win::UINT>(n), data))
                     : static_cast<void*>(win::SetMetaFileBitsEx(static_cast<win::UINT>(n), data));
  env->ReleaseByteArrayElements(bytes, b, JNI_ABORT);
  return static_cast<jint>(reinterpret_cast<uintptr_t>(h));
}

JNIEXPORT jbyteArray Java_com_vantel_qbtest_Native_metafileBits(JNIEnv* env, jclass, jboolean enhanced, jint h) {
  std::vector<win::BYTE> out(256);
  win::UINT n = enhanced ? win::GetEnhMetaFileBits(at<win::HENHMETAFILE__>(h), 256, out.data())
                         : win::GetMetaFileBitsEx(at<win::HMETAFILE__>(h), 256, out.data());
  if (n == 0) return nullptr;
  jbyteArray a = env->NewByteArray(static_cast<jsize>(n));
  if (a) env->SetByteArrayRegion(a, 0, static_cast<jsize>(n), reinterpret_cast<jbyte*>(out.data()));
  return a;
}

JNIEXPORT jint Java_com_vantel_qbtest_Native_globalAlloc(JNIEnv*, jclass, jint flags, jint n) {
  return static_cast<jint>(reinterpret_cast<uintptr_t>(win::GlobalAlloc(static_cast<win::UINT>(flags), n)));
}

// A registry value's stored bytes (null when it cannot be read), and a value written as bytes.
JNIEXPORT jbyteArray Java_com_vantel_qbtest_Native_regRaw(JNIEnv* env, jclass, jint key, jstring name) {
  const char* n = env->GetStringUTFChars(name, nullptr);
  win::BYTE data[256];
  win::DWORD size = sizeof data;
  long r = win::RegQueryValueExA(static_cast<win::HKEY>(key), n, nullptr, nullptr, data, &size);
  env->ReleaseStringUTFChars(name, n);
  if (r != 0) return nullptr;
  jbyteArray a = env->NewByteArray(static_cast<jsize>(size));
  if (a) env->SetByteArrayRegion(a, 0, static_cast<jsize>(size), reinterpret_cast<jbyte*>(data));
  return a;
}

JNIEXPORT jint Java_com_vantel_qbtest_Native_regSetRaw(JNIEnv* env, jclass, jint key, jstring name, jint type,
                                                       jbyteArray bytes) {
  const char* n = env->GetStringUTFChars(name, nullptr);
  jsize len = env->GetArrayLength(bytes);
  jbyte* b = env->GetByteArrayElements(bytes, nullptr);
  long r = win::RegSetValueExA(static_cast<win::HKEY>(key), n, 0, static_cast<win::DWORD>(type),
                               reinterpret_cast<const win::BYTE*>(b), static_cast<win::DWORD>(len));
  env->ReleaseByteArrayElements(bytes, b, JNI_ABORT);
  env->ReleaseStringUTFChars(name, n);
  return static_cast<jint>(r);
}

// The lines comsrv_auto logged since the last take ("" when it is not loaded).
JNIEXPORT jstring Java_com_vantel_qbtest_Native_probeLog(JNIEnv* env, jclass, jstring module) {
  const char* path = env->GetStringUTFChars(module, nullptr);
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  env->ReleaseStringUTFChars(module, path);
  if (!h) return env->NewStringUTF("");
  auto take = reinterpret_cast<char* (*)()>(dlsym(h, "comsrv_log_take"));
  char* s = take ? take() : nullptr;
  jstring r = env->NewStringUTF(s ? s : "");
  std::free(s);
  dlclose(h);
  return r;
}

JNIEXPORT jbyteArray Java_com_vantel_qbtest_Native_peek(JNIEnv* env, jclass, jint address, jint n) {
  jbyteArray a = env->NewByteArray(n);
  if (a) env->SetByteArrayRegion(a, 0, n, at<jbyte>(address));
  return a;
}

JNIEXPORT void Java_com_vantel_qbtest_Native_poke(JNIEnv* env, jclass, jint address, jbyteArray bytes) {
  env->GetByteArrayRegion(bytes, 0, env->GetArrayLength(bytes), at<jbyte>(address));
}

JNIEXPORT jint Java_com_vantel_qbtest_Native_malloc(JNIEnv*, jclass, jint n) {
  return static_cast<jint>(reinterpret_cast<uintptr_t>(std::calloc(1, static_cast<size_t>(n))));
}

JNIEXPORT void Java_com_vantel_qbtest_Native_free(JNIEnv*, jclass, jint a) { std::free(at<void>(a)); }

// What the calling thread's COM state is: the HRESULT of an apartment-threaded join, undone at once
// (S_OK: outside COM; RPC_E_CHANGED_MODE: in the multithreaded apartment).
JNIEXPORT jint Java_com_vantel_qbtest_Native_probeJoin(JNIEnv*, jclass) {
  win::HRESULT hr = win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
  if (hr == win::S_OK || hr == win::S_FALSE) win::CoUninitialize();
  return hr;
}

// Leaves COM once on the calling thread (to undo a join made outside qbridge).
JNIEXPORT void Java_com_vantel_qbtest_Native_leave(JNIEnv*, jclass) { win::CoUninitialize(); }

JNIEXPORT jint Java_com_vantel_qbtest_Native_join(JNIEnv*, jclass, jint model) {
  return win::CoInitializeEx(nullptr, static_cast<win::DWORD>(model));
}

JNIEXPORT void Java_com_vantel_qbtest_Native_setenv(JNIEnv* env, jclass, jstring name, jstring value) {
  const char* n = env->GetStringUTFChars(name, nullptr);
  const char* v = env->GetStringUTFChars(value, nullptr);
  ::setenv(n, v, 1);
  env->ReleaseStringUTFChars(name, n);
  env->ReleaseStringUTFChars(value, v);
}

}  // extern "C"

extern "C" {

// Calls libqbridge's SafeArray.jniSetStringVector (create = false) or jniCreateStringVector (create = true)
// with an Object[], which Java's types would not let through. Gives the native's result in the low word and,
// in the high word 1 when it left a ClassCastException, 2 for another exception (both are cleared).
JNIEXPORT jlong Java_com_vantel_qbtest_Native_stringVectorOfObjects(JNIEnv* env, jclass, jboolean create,
                                                                    jint array, jobjectArray values) {
  void* h = dlopen("libqbridge.so", RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  jint result = 0;
  if (create) {
    auto f = reinterpret_cast<jint (*)(JNIEnv*, jclass, jobjectArray, jint)>(
        dlsym(h, "Java_com_vantel_comjni_SafeArray_jniCreateStringVector"));
    result = f(env, nullptr, values, 8);
  } else {
    auto f = reinterpret_cast<void (*)(JNIEnv*, jclass, jint, jobjectArray, jint, jint, jint, jboolean)>(
        dlsym(h, "Java_com_vantel_comjni_SafeArray_jniSetStringVector"));
    const jint n = env->GetArrayLength(values);
    f(env, nullptr, array, values, 0, n, 0, JNI_TRUE);
  }
  dlclose(h);
  jlong pending = 0;
  if (env->ExceptionCheck()) {
    jthrowable t = env->ExceptionOccurred();
    env->ExceptionClear();
    jclass cce = env->FindClass("java/lang/ClassCastException");
    pending = env->IsInstanceOf(t, cce) ? 1 : 2;
  }
  return (pending << 32) | static_cast<uint32_t>(result);
}

}  // extern "C"

namespace {

using namespace win;

// The test event source's interface; its event 1 has two arguments (I4 n, BSTR "tick").
constexpr IID kEventIid = {0x5E0C7A11, 0x0000, 0x4B1D, {0x8E, 0x77, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x01}};

// An event source with one connection point that fires from its own threads. A gated firing takes the
// sink first and calls it only after openGate, as a source does whose snapshot of sinks predates an Unadvise.
class EventSource final : public IConnectionPointContainer, public IConnectionPoint {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IConnectionPointContainer)
      *ppv = static_cast<IConnectionPointContainer*>(this);
    else if (riid == IID_IConnectionPoint)
      *ppv = static_cast<IConnectionPoint*>(this);
    else
      return *ppv = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --count_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    *out = nullptr;
    if (!(riid == kEventIid)) return CONNECT_E_NOCONNECTION;
    *out = this;
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    *iid = kEventIid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** c) override {
    *c = this;
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    std::lock_guard<std::mutex> g(lock_);
    if (sink_) return CONNECT_E_ADVISELIMIT;
    HRESULT hr = sink->QueryInterface(kEventIid, reinterpret_cast<void**>(&sink_));
    if (FAILED(hr)) return CONNECT_E_CANNOTCONNECT;
    *cookie = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    IDispatch* s = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (cookie != 1 || !sink_) return CONNECT_E_NOCONNECTION;
      s = sink_;
      sink_ = nullptr;
    }
    s->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

  void fire(int events, bool gated) {
    join();
    IDispatch* s = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      s = sink_;
      if (s) s->AddRef();
      gate_ = !gated;
    }
    thread_ = std::thread([this, s, events] {
      {
        std::unique_lock<std::mutex> g(lock_);
        wake_.wait(g, [this] { return gate_; });
      }
      if (!s) return;
      for (int i = 1; i <= events; ++i) {
        VARIANT args[2];
        args[0].vt = VT_BSTR;
        args[0].bstrVal = SysAllocString(u"tick");
        args[1].vt = VT_I4;
        args[1].lVal = i;
        DISPPARAMS p = {args, nullptr, 2, 0};
        UINT err = 0xFFFFFFFFu;
        hr_ = s->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, &err);
        argErr_ = err;
        SysFreeString(args[0].bstrVal);
      }
      s->Release();
    });
  }
  void openGate() {
    {
      std::lock_guard<std::mutex> g(lock_);
      gate_ = true;
    }
    wake_.notify_all();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  HRESULT hr_ = 0;
  UINT argErr_ = 0;

 private:
  ~EventSource() { join(); }
  std::atomic<ULONG> count_{1};
  std::mutex lock_;
  std::condition_variable wake_;
  bool gate_ = true;
  IDispatch* sink_ = nullptr;
  std::thread thread_;
};

}  // namespace

extern "C" {

JNIEXPORT jint Java_com_vantel_qbtest_Native_eventSource(JNIEnv*, jclass) {
  return static_cast<jint>(reinterpret_cast<uintptr_t>(static_cast<IConnectionPointContainer*>(new EventSource)));
}
// Fires `events` events from a new thread of the source (gated: after openGate); the sink is taken now.
JNIEXPORT void Java_com_vantel_qbtest_Native_fire(JNIEnv*, jclass, jint source, jint events, jboolean gated) {
  static_cast<EventSource*>(at<IConnectionPointContainer>(source))->fire(events, gated);
}
JNIEXPORT void Java_com_vantel_qbtest_Native_openGate(JNIEnv*, jclass, jint source) {
  static_cast<EventSource*>(at<IConnectionPointContainer>(source))->openGate();
}
// Waits for the firing thread; gives the last Invoke's HRESULT and, in the high word, what it left in puArgErr.
JNIEXPORT jlong Java_com_vantel_qbtest_Native_joinFiring(JNIEnv*, jclass, jint source) {
  auto* s = static_cast<EventSource*>(at<IConnectionPointContainer>(source));
  s->join();
  return (static_cast<jlong>(s->argErr_) << 32) | static_cast<uint32_t>(s->hr_);
}

}  // extern "C"

extern "C" {

// Calls a sink's Invoke on the calling thread with the test event's two arguments (7, "here").
JNIEXPORT jint Java_com_vantel_qbtest_Native_invokeHere(JNIEnv*, jclass, jint sink) {
  VARIANT args[2];
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(u"here");
  args[1].vt = VT_I4;
  args[1].lVal = 7;
  DISPPARAMS p = {args, nullptr, 2, 0};
  HRESULT hr = at<IDispatch>(sink)->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
  SysFreeString(args[0].bstrVal);
  return hr;
}

}  // extern "C"

// A native callback as QbridgeAx sees it: entry 0 of its first table (implemented by qbridge only, so
// not in an unnamed namespace).
struct CallbackView {
  virtual void run() = 0;
};

namespace {

// {825AE0EF-B6C1-4DCB-9FB2-DCDA22D53D37}
const IID kIidRunnableCall = {0x825AE0EF, 0xB6C1, 0x4DCB, {0x9F, 0xB2, 0xDC, 0xDA, 0x22, 0xD5, 0x3D, 0x37}};


// An IRunnableCall as QbridgeAx's objects answer it. Modes: 0 runs at once; 1 has no apartment thread
// (S_FALSE); 2 runs on a host thread of its own, in order, waiting only when asked; 3 is no such object;
// 4 is QbridgeAx's own call on its host thread; 5 QbridgeAx's own call before its thread started.
class Runner final : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Call(LONG callback, VARIANT_BOOL wait);

  Runner(int mode, JavaVM* vm) : mode_(mode), vm_(vm) {
    if (mode_ == 2) host_ = std::thread([this] { loop(); });
#ifdef QBRIDGE_HAVE_QBRIDGEAX
    if (mode_ == 4) qbridgeax::StartThread(holder_, nullptr);
#endif
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || (mode_ != 3 && iid == kIidRunnableCall)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) {
      if (host_.joinable()) {
        {
          std::lock_guard<std::mutex> g(lock_);
          stop_ = true;
        }
        cv_.notify_all();
        host_.join();
      }
      delete this;
    }
    return n;
  }
  // Runs on the host thread: how many callbacks ran, and how many of them left the thread detached.
  int ran() {
    std::lock_guard<std::mutex> g(lock_);
    return ran_;
  }
  int detachedAfter() {
    std::lock_guard<std::mutex> g(lock_);
    return detachedAfter_;
  }
  void openGate() {
    std::lock_guard<std::mutex> g(lock_);
    gate_ = true;
    cv_.notify_all();
  }

 private:
  void runOne(uint32_t cb) {
    at<CallbackView>(static_cast<jint>(cb))->run();
    JNIEnv* env = nullptr;
    bool detached = vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) == JNI_EDETACHED;
    std::lock_guard<std::mutex> g(lock_);
    ++ran_;
    if (detached) ++detachedAfter_;
  }
  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      cv_.wait(g, [this] { return stop_ || (gate_ && !queue_.empty()); });
      if (queue_.empty()) return;
      uint32_t cb = queue_.front();
      queue_.erase(queue_.begin());
      g.unlock();
      runOne(cb);
      g.lock();
      cv_.notify_all();
    }
  }

  int mode_;
  JavaVM* vm_;
  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<uint32_t> queue_;
  bool gate_ = false, stop_ = false;
  int ran_ = 0, detachedAfter_ = 0;
  std::thread host_;
#ifdef QBRIDGE_HAVE_QBRIDGEAX
  qbridgeax::CSTAThreadHolder holder_;
#endif

};

HRESULT STDMETHODCALLTYPE Runner::Call(LONG callback, VARIANT_BOOL wait) {
  if (mode_ == 1) return S_FALSE;
  uint32_t cb = static_cast<uint32_t>(callback);
#ifdef QBRIDGE_HAVE_QBRIDGEAX
  if (mode_ >= 4) return qbridgeax::CallRunnable(holder_, cb, wait);
#else
  if (mode_ >= 4) return E_NOTIMPL;
#endif
  if (mode_ == 0) {
    runOne(cb);
    return S_OK;
  }
  std::unique_lock<std::mutex> g(lock_);
  queue_.push_back(cb);
  if (wait == VARIANT_TRUE) gate_ = true;
  cv_.notify_all();
  int target = ran_ + static_cast<int>(queue_.size());
  if (wait == VARIANT_TRUE) cv_.wait(g, [&] { return ran_ >= target; });
  return S_OK;
}

}  // namespace

extern "C" {

// A runner of the mode named (see Runner); host-thread runners hold their queue until a waited call.
JNIEXPORT jint Java_com_vantel_qbtest_Native_runner(JNIEnv* env, jclass, jint mode) {
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  return static_cast<jint>(reinterpret_cast<uintptr_t>(new Runner(mode, vm)));
}
JNIEXPORT jint Java_com_vantel_qbtest_Native_runnerRan(JNIEnv*, jclass, jint r) { return at<Runner>(r)->ran(); }
JNIEXPORT jint Java_com_vantel_qbtest_Native_runnerDetachedAfter(JNIEnv*, jclass, jint r) {
  return at<Runner>(r)->detachedAfter();
}
JNIEXPORT void Java_com_vantel_qbtest_Native_runnerRelease(JNIEnv*, jclass, jint r) { at<Runner>(r)->Release(); }

}  // extern "C"

extern "C" {

// A window of the platform's own: a top-level one (parent 0) or a WS_CHILD of parent.
JNIEXPORT jint Java_com_vantel_qbtest_Native_window(JNIEnv*, jclass, jint parent) {
  static const win::ATOM cls = [] {
    win::WNDCLASS wc{};
    wc.lpfnWndProc = win::DefWindowProc;
    wc.lpszClassName = "QbTestWindow";
    return win::RegisterClass(&wc);
  }();
  (void)cls;
  win::DWORD style = parent ? win::WS_CHILD : 0;
  return static_cast<jint>(reinterpret_cast<uintptr_t>(win::CreateWindowEx(
      0, "QbTestWindow", "", style, 0, 0, 10, 10, at<win::HWND__>(parent), nullptr, nullptr, nullptr)));
}
JNIEXPORT void Java_com_vantel_qbtest_Native_destroyWindow(JNIEnv*, jclass, jint w) {
  win::DestroyWindow(at<win::HWND__>(w));
}

}  // extern "C"

extern "C" JNIEXPORT jboolean Java_com_vantel_qbtest_Native_haveQbridgeAx(JNIEnv*, jclass) {
#ifdef QBRIDGE_HAVE_QBRIDGEAX
  return JNI_TRUE;
#else
  return JNI_FALSE;
#endif
}
