// Cross-apartment calls a second: IDispatch::Invoke through a proxy into a host thread's
// single-threaded apartment, from a multithreaded and from an apartment-threaded caller, and
// into the multithreaded apartment (its workers) from an apartment-threaded caller.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "win/marshal.h"
#include "win/sync.h"

using namespace win;

namespace {

// Invoke gives its first argument plus one.
struct Adder final : IDispatch {
  // Measures the round trip of an Invoke between two threads in different COM apartments. The host
  // thread creates the Adder, marshals it into a stream, signals that it is ready and pumps
  // messages; the caller thread unmarshals the interface and runs the timed loop. The benchmark's
  // own thread only starts them in that order and, once the caller is done, ends the host with
  // WM_QUIT.
  std::atomic<ULONG> refs{1};
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local, as refs is gone once the object has deleted itself.
    ULONG n = --refs;
    if (!n) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    result->vt = VT_I4;
    // The argument is read as VT_I4 without a conversion, so the caller has to pass that type.
    result->lVal = p->rgvarg[0].lVal + 1;
    return S_OK;
  }
};

void crossApartment(benchmark::State& state, DWORD callerKind, DWORD hostKind = COINIT_APARTMENTTHREADED) {
  IStream* stream = nullptr;
  DWORD hostTid = 0;
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::thread host([&] {
    CoInitializeEx(nullptr, hostKind);
    auto* obj = new Adder;
    CoMarshalInterThreadInterfaceInStream(IID_IDispatch, obj, &stream);
    // Drops the creator's reference; the marshalled one in the stream keeps the object alive.
    obj->Release();
    hostTid = GetCurrentThreadId();
    MSG m;
    // Makes the thread's message queue exist before the event is set; PostThreadMessage fails for
    // a thread without one.
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    // stream and hostTid are written before this point, so the other threads may read them after
    // the wait.
    SetEvent(ready);
    while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
    CoUninitialize();
  });
  WaitForSingleObject(ready, INFINITE);
  std::thread caller([&] {
    CoInitializeEx(nullptr, callerKind);
    IDispatch* d = nullptr;
    // Runs after CoInitializeEx because the interface is made for the caller's own apartment; the
    // call also releases the stream.
    CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, reinterpret_cast<void**>(&d));
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    DISPPARAMS p{&arg, nullptr, 1, 0};
    VARIANT r;
    for (auto _ : state) {
      d->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr);
      // Each answer is the next argument, 5 giving 6 and then 7, so every call depends on the one
      // before.
      arg.lVal = r.lVal;
    }
    benchmark::DoNotOptimize(arg.lVal);
    // The proxy has to go while the caller's apartment is still initialised and the host still
    // pumps.
    d->Release();
    CoUninitialize();
  });
  caller.join();
  // GetMessage returns 0 for WM_QUIT, which ends the host's loop and lets the join return.
  PostThreadMessage(hostTid, WM_QUIT, 0, 0);
  host.join();
  CloseHandle(ready);
  state.SetItemsProcessed(state.iterations());
}

void BM_InvokeFromMultithreaded(benchmark::State& state) { crossApartment(state, COINIT_MULTITHREADED); }
void BM_InvokeFromApartmentThreaded(benchmark::State& state) { crossApartment(state, COINIT_APARTMENTTHREADED); }
void BM_InvokeIntoMultithreaded(benchmark::State& state) {
  crossApartment(state, COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED);
}

}  // namespace

// Wall time is used because the caller spends much of a call waiting, and its CPU time would leave
// out the host's work.
BENCHMARK(BM_InvokeFromMultithreaded)->UseRealTime();
BENCHMARK(BM_InvokeFromApartmentThreaded)->UseRealTime();
BENCHMARK(BM_InvokeIntoMultithreaded)->UseRealTime();
