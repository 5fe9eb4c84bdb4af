// comsrv_auto: an automation object written by hand over the raw VARIANT bytes (every type,
// by-reference outputs, EXCEPINFO, error objects, SAFEARRAYs, a value property, a record, events
// from its own thread) with a probe that logs each slot called, its argument bytes and thread; its
// type information is the library the module carries.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "comsrv.h"
#include "members.h"
#include "probe_log.h"
#include "probe_slots.h"
#include "vorn/comtk.h"
#include "win/typeinfo.h"

using namespace win;
using vorn::com::entry;

namespace {

// Serves one automation class in-process: DllGetClassObject hands out a factory for AutoObject,
// whose Invoke picks a member by its id and works directly on the caller's VARIANTs. The object's
// interface methods write to a log shared by the whole module, which comsrv_log_take hands over.
// Each object also owns a thread: Fire queues a count under a lock, and the thread turns it into
// Tick calls on the connected sinks. The module object, the log and the type information cache are
// shared by all instances.
vorn::com::Module module;
comsrv::ProbeLog probeLog;
vorn::com::TypeInfoCache typeInfo(comsrv::LIBID_Comsrv, 1, 0);

// Several bases lead to IUnknown, so a conversion must name the interface it goes through, as the
// constructor and makeSample do with static_cast. The object cannot be aggregated.
class AutoObject : public IDispatch,
                   public ISupportErrorInfo,
                   public IConnectionPointContainer,
                   public comsrv::IProbe,
                   public comsrv::ProbeSlots,
                   public vorn::com::ProvideClassInfo<&comsrv::CLSID_Auto, &comsrv::DIID_AutoEvents>,
                   public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  explicit AutoObject(vorn::com::Module* m)
      : ProbeSlots(&probeLog), ObjectRoot(m), events_(static_cast<IConnectionPointContainer*>(this), comsrv::DIID_AutoEvents) {
    // Started in the constructor's body, once every member that run() uses has been constructed.
    worker_ = std::thread([this] { run(); });
  }
  // Order matters: stop_ is set under the lock so that the worker cannot miss it between testing
  // and sleeping, and the sinks are cleared only after the join because run() still calls them.
  // Counts already queued are fired first, since run() returns only when the queue is empty.
  ~AutoObject() override {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
    events_.clear();
  }

  // The lookup itself, without logging; QueryInterface below logs first. IProvideClassInfo2
  // extends IProvideClassInfo, so one interface pointer serves both ids. The null row ends the
  // table.
  HRESULT internalQueryInterface(REFIID riid, void** ppv) override {
    const vorn::com::QIEntry table[] = {
        entry<IDispatch>(this, IID_IDispatch),
        entry<ISupportErrorInfo>(this, IID_ISupportErrorInfo),
        entry<IConnectionPointContainer>(this, IID_IConnectionPointContainer),
        entry<comsrv::IProbe>(this, comsrv::IID_IProbe),
        entry<comsrv::IProbeSlots>(this, comsrv::IID_IProbeSlots),
        entry<IProvideClassInfo2>(this, IID_IProvideClassInfo),
        entry<IProvideClassInfo2>(this, IID_IProvideClassInfo2),
        {nullptr, 0}};
    return vorn::com::tableQueryInterface(this, table, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    probeLog.add("QueryInterface", &riid, sizeof riid);
    return outerQueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    probeLog.add("AddRef");
    return outerAddRef();
  }
  ULONG STDMETHODCALLTYPE Release() override {
    // Logged before the count drops, because the object may be gone once outerRelease returns.
    probeLog.add("Release");
    return outerRelease();
  }

  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    probeLog.add("GetTypeInfoCount");
    // A count of 0 tells callers to expect no type information here, in step with GetTypeInfo's
    // failure.
    if (!count) return E_INVALIDARG;
    *count = 0;
    return S_OK;
  }
  // No type information through IDispatch (callers see its failure); IProvideClassInfo gives the library's.
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    probeLog.add("GetTypeInfo", &index, sizeof index);
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
  }
  // Only names[0] is a member name. Further names would be parameter names, which this object does
  // not know, so asking for "Echo" and "x" gives 1 and DISPID_UNKNOWN with DISP_E_UNKNOWNNAME.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    probeLog.add("GetIDsOfNames", &count, sizeof count);
    if (!names || !ids) return E_INVALIDARG;
    // The names must be in lower case: sameNoCase folds only the caller's spelling.
    static const struct {
      const char16_t* name;
      DISPID id;
    } members[] = {{u"value", comsrv::kValue},       {u"echo", comsrv::kEcho},         {u"twice", comsrv::kTwice},
                   {u"fail", comsrv::kFail},         {u"failplain", comsrv::kFailPlain}, {u"sumarray", comsrv::kSumArray},
                   {u"makearray", comsrv::kMakeArray}, {u"fire", comsrv::kFire},         {u"probe", comsrv::kProbe},
                   {u"threadid", comsrv::kThreadId},   {u"makesample", comsrv::kMakeSample},
                   {u"sampletext", comsrv::kSampleText}, {u"twicesample", comsrv::kTwiceSample}};
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      ids[i] = DISPID_UNKNOWN;
      if (i == 0) {
        for (const auto& m : members)
          if (sameNoCase(names[0], m.name)) ids[0] = m.id;
      }
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  // The checks on arguments and flags that all members share come first, then the switch.
  // Arguments lie in rgvarg in reverse, so args[0] is the last one in the call, and argErr reports
  // positions in that array. A null result is accepted, and whatever was made for it is then
  // freed; a result that is given is overwritten without being cleared.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* excep, UINT* argErr) override {
    probeLog.add("Invoke", &id, sizeof id);
    if (!params) return E_INVALIDARG;
    VARIANT* args = params->rgvarg;
    UINT n = params->cArgs;
    if (n && !args) return E_INVALIDARG;
    bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
    // The one named argument accepted is the new value of a property put; a put that leaves the
    // value unnamed is turned away below.
    if (params->cNamedArgs && !(put && params->cNamedArgs == 1 && params->rgdispidNamedArgs &&
                                params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT))
      return DISP_E_NONAMEDARGS;
    if (put && id != comsrv::kValue) return DISP_E_MEMBERNOTFOUND;
    if (put && params->cNamedArgs != 1) return DISP_E_PARAMNOTFOUND;  // the value is the named argument
    switch (id) {
      case comsrv::kValue: {
        if (put) {
          if (n != 1) return DISP_E_BADPARAMCOUNT;
          // Holds a plain number after the conversion, so it needs no VariantClear. Text such as
          // "12" is accepted and stored as 12.
          VARIANT v;
          VariantInit(&v);
          HRESULT hr = VariantChangeType(&v, &args[0], 0, VT_I4);
          if (FAILED(hr)) {
            if (argErr) *argErr = 0;
            return hr;
          }
          value_ = v.lVal;
          return S_OK;
        }
        if (n) return DISP_E_BADPARAMCOUNT;
        if (result) result->vt = VT_I4, result->lVal = value_;
        return S_OK;
      }
      case comsrv::kEcho:
        if (n != 1) return DISP_E_BADPARAMCOUNT;
        // VariantCopyInd follows a by-reference argument, so the result is a copy of the value and
        // not another reference to it.
        return result ? VariantCopyInd(result, &args[0]) : S_OK;
      case comsrv::kTwice:
        // Runs from the last argument to the first. If args[i] fails, those before it in the array
        // have already been changed and stay so.
        for (UINT i = 0; i < n; ++i) {
          HRESULT hr = comsrv::twice(&args[i]);
          if (FAILED(hr)) {
            if (argErr) *argErr = i;
            return hr;
          }
        }
        return S_OK;
      case comsrv::kFail: {
        if (excep) {
          // Cleared first so that the fields not set below, such as the deferred fill-in callback,
          // are null. The three strings belong to the caller.
          std::memset(excep, 0, sizeof *excep);
          excep->bstrSource = SysAllocString(u"Comsrv.Auto");
          excep->bstrDescription = SysAllocString(u"Fail was asked for");
          excep->bstrHelpFile = SysAllocString(u"comsrv.hlp");
          excep->dwHelpContext = 42;
          excep->scode = static_cast<SCODE>(0x8004A001);
        }
        // The same text goes into the error object, so a caller that passed no EXCEPINFO can still
        // find it.
        comsrv::setError(u"Fail was asked for");
        return DISP_E_EXCEPTION;
      }
      case comsrv::kFailPlain:
        comsrv::setError(u"No access");
        return E_ACCESSDENIED;
      case comsrv::kSumArray: {
        if (n != 1) return DISP_E_BADPARAMCOUNT;
        const VARIANT& a = args[0];
        // By reference the VARIANT holds a pointer to the array pointer, one level more than by
        // value. A null at either level is refused as a type mismatch.
        SAFEARRAY* psa = (a.vt & VT_BYREF) ? (a.pparray ? *a.pparray : nullptr) : a.parray;
        VARTYPE vt = a.vt & ~VT_BYREF;
        if (!(vt & VT_ARRAY) || !psa || ((vt & VT_TYPEMASK) != VT_I4 && (vt & VT_TYPEMASK) != VT_R8)) {
          if (argErr) *argErr = 0;
          return DISP_E_TYPEMISMATCH;
        }
        // The elements of all dimensions lie in one block, so a 2 by 3 array is summed as 6
        // elements in a row.
        size_t count = 1;
        for (UINT d = 0; d < psa->cDims; ++d) count *= psa->rgsabound[d].cElements;
        void* data;
        if (FAILED(SafeArrayAccessData(psa, &data))) return E_UNEXPECTED;
        double sum = 0;
        for (size_t i = 0; i < count; ++i)
          sum += (vt & VT_TYPEMASK) == VT_I4 ? static_cast<int32_t*>(data)[i] : static_cast<double*>(data)[i];
        SafeArrayUnaccessData(psa);
        if (result) result->vt = VT_R8, result->dblVal = sum;
        return S_OK;
      }
      case comsrv::kMakeArray: {
        LONG count = 0;
        HRESULT hr = intArg(params, 0, &count, argErr);
        if (FAILED(hr)) return hr;
        // Bounded before anything is allocated; 0 passes.
        if (count < 0 || count > 100000) return E_INVALIDARG;
        SAFEARRAY* psa = comsrv::makeArray(count);
        if (!psa) return E_OUTOFMEMORY;
        // The array passes to the result, or is destroyed when nobody takes it.
        if (result) result->vt = VT_ARRAY | VT_BSTR, result->parray = psa;
        else SafeArrayDestroy(psa);
        return S_OK;
      }
      case comsrv::kFire: {
        LONG count = 0;
        HRESULT hr = intArg(params, 0, &count, argErr);
        if (FAILED(hr)) return hr;
        {
          std::lock_guard<std::mutex> g(lock_);
          // Fire returns as soon as the count is queued, so the events arrive later and on another
          // thread. A count of 0 or less is accepted and fires nothing.
          jobs_.push_back(count);
        }
        wake_.notify_all();
        return S_OK;
      }
      case comsrv::kProbe: {
        std::string bytes;
        // Walks the array backwards to log the arguments in the order of the call: with three of
        // them, args[2], args[1], args[0].
        for (UINT i = n; i-- > 0;) bytes.append(reinterpret_cast<const char*>(&args[i]), sizeof(VARIANT));
        probeLog.add("Probe", bytes.data(), bytes.size());
        if (result) result->vt = VT_I4, result->lVal = static_cast<LONG>(n);
        return S_OK;
      }
      case comsrv::kThreadId:
        if (result) result->vt = VT_I8, result->llVal = workerTid_.load();
        return S_OK;
      case comsrv::kMakeSample: {
        if (n != 1) return DISP_E_BADPARAMCOUNT;
        if (missing(args[0])) return DISP_E_PARAMNOTOPTIONAL;
        VARIANT name;
        VariantInit(&name);
        HRESULT hr = VariantChangeType(&name, &args[0], 0, VT_BSTR);
        if (FAILED(hr)) {
          if (argErr) *argErr = 0;
          return hr;
        }
        // The converted name is owned here. Without a result it is freed at once; otherwise
        // makeSample takes it over, which is why no VariantClear follows on that path.
        if (!result) {
          VariantClear(&name);
          return S_OK;
        }
        return makeSample(name.bstrVal, result);
      }
      case comsrv::kSampleText: {
        // By value: a Sample record, by reference or in a VARIANT by reference too.
        if (n != 1) return DISP_E_BADPARAMCOUNT;
        if (missing(args[0])) return DISP_E_PARAMNOTOPTIONAL;
        const VARIANT* a = &args[0];
        // Follows one level of VARIANT by reference. The record pointer is in the same field
        // whether the record is passed by value or by reference, so the code below needs no
        // further distinction.
        if (a->vt == (VT_BYREF | VT_VARIANT) && a->pvarVal) a = a->pvarVal;
        if ((a->vt & ~VT_BYREF) != VT_RECORD || !isSample(a)) {
          if (argErr) *argErr = 0;
          return DISP_E_TYPEMISMATCH;
        }
        // The cast relies on isSample having matched both the GUID and the size of the record.
        BSTR text = comsrv::sampleText(*static_cast<const comsrv::Sample*>(a->brecord.pvRecord));
        if (!text) return E_OUTOFMEMORY;
        if (result) result->vt = VT_BSTR, result->bstrVal = text;
        else SysFreeString(text);
        return S_OK;
      }
      case comsrv::kTwiceSample: {
        // In and out: only a Sample record by reference.
        if (n != 1) return DISP_E_BADPARAMCOUNT;
        if (missing(args[0])) return DISP_E_PARAMNOTOPTIONAL;
        if (args[0].vt != (VT_BYREF | VT_RECORD) || !isSample(&args[0])) {
          if (argErr) *argErr = 0;
          return DISP_E_TYPEMISMATCH;
        }
        return comsrv::twiceSample(static_cast<comsrv::Sample*>(args[0].brecord.pvRecord));
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

  // ISupportErrorInfo
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    probeLog.add("InterfaceSupportsErrorInfo", &riid, sizeof riid);
    // Only IDispatch is named, as it is Invoke that sets error objects (Fail and FailPlain).
    return riid == IID_IDispatch ? S_OK : S_FALSE;
  }

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override {
    probeLog.add("EnumConnectionPoints");
    // The object has a single event interface, so both connection point methods work on an array
    // of one.
    vorn::com::ConnectionPoint* points[] = {&events_};
    return vorn::com::enumConnectionPoints(points, 1, out);
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    probeLog.add("FindConnectionPoint", &riid, sizeof riid);
    vorn::com::ConnectionPoint* points[] = {&events_};
    return vorn::com::findConnectionPoint(points, 1, riid, out);
  }

  // IProbe: the bytes of every argument as they arrived.
  HRESULT STDMETHODCALLTYPE Frame(int16_t i2, double r8, CY cy, VARIANT v, DECIMAL d, GUID g) override {
    // Packed without padding, so the log has fixed offsets: i2 at 0, r8 at 2, cy at 10 and v at
    // 18. With a 16-byte VARIANT the total is 66 bytes.
    unsigned char bytes[2 + 8 + 8 + sizeof(VARIANT) + 16 + 16];
    unsigned char* p = bytes;
    std::memcpy(p, &i2, 2), p += 2;
    std::memcpy(p, &r8, 8), p += 8;
    std::memcpy(p, &cy, 8), p += 8;
    std::memcpy(p, &v, sizeof v), p += sizeof v;
    std::memcpy(p, &d, 16), p += 16;
    std::memcpy(p, &g, 16);
    probeLog.add("Frame", bytes, sizeof bytes);
    return static_cast<HRESULT>(0x00040777);  // a success code the caller can recognise
  }

 private:
  // Folds only A to Z. Both texts must end together: "TwiceSample" against "twice" stops at the S
  // and is no match.
  static bool sameNoCase(const OLECHAR* a, const char16_t* lower) {
    if (!a) return false;
    size_t i = 0;
    for (; a[i] && lower[i]; ++i) {
      OLECHAR c = a[i] >= u'A' && a[i] <= u'Z' ? static_cast<OLECHAR>(a[i] + 32) : a[i];
      if (c != lower[i]) return false;
    }
    return a[i] == 0 && lower[i] == 0;
  }

  // An argument marked missing (the record members take none).
  static bool missing(const VARIANT& a) { return a.vt == VT_ERROR && a.scode == DISP_E_PARAMNOTFOUND; }

  // Whether a VT_RECORD argument holds a Sample: its record information names Sample's GUID and size.
  static bool isSample(const VARIANT* a) {
    IRecordInfo* ri = a->brecord.pRecInfo;
    GUID g{};
    ULONG size = 0;
    return a->brecord.pvRecord && ri && SUCCEEDED(ri->GetGuid(&g)) && g == comsrv::GUID_Sample &&
           SUCCEEDED(ri->GetSize(&size)) && size == sizeof(comsrv::Sample);
  }

  // MakeSample(name): a Sample record through the library's record information; takes name.
  HRESULT makeSample(BSTR name, VARIANT* result) {
    ITypeInfo* ti = nullptr;
    HRESULT hr = typeInfo.get(comsrv::GUID_Sample, &ti);
    IRecordInfo* ri = nullptr;
    if (SUCCEEDED(hr)) {
      hr = GetRecordInfoFromTypeInfo(ti, &ri);
      // The record information has been obtained by now, so the type information is no longer
      // needed, whether or not that call succeeded.
      ti->Release();
    }
    void* record = SUCCEEDED(hr) ? ri->RecordCreate() : nullptr;
    // Reached by any failure above. The name is freed here too, because the caller has given it
    // up; a failed RecordCreate has no code of its own and becomes E_OUTOFMEMORY.
    if (!record) {
      if (ri) ri->Release();
      SysFreeString(name);
      return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    comsrv::fillSample(static_cast<comsrv::Sample*>(record), name, static_cast<IDispatch*>(this));
    result->vt = VT_RECORD;
    result->brecord.pvRecord = record;
    // The reference held in ri moves into the result, so it is not released here; clearing the
    // VARIANT gives it up.
    result->brecord.pRecInfo = ri;
    return S_OK;
  }

  // Gives the class information base the module's shared cache, the same one makeSample asks for
  // the record type.
  vorn::com::TypeInfoCache& classInfoCache() override { return typeInfo; }

  // Here index counts from the left, as in the call: with 3 arguments, index 0 is rgvarg[2], and
  // argErr receives that array position. Surplus arguments are ignored; only a missing one is an
  // error.
  static HRESULT intArg(DISPPARAMS* params, UINT index, LONG* out, UINT* argErr) {
    if (params->cArgs <= index) return DISP_E_BADPARAMCOUNT;
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = VariantChangeType(&v, &params->rgvarg[params->cArgs - 1 - index], 0, VT_I4);
    if (FAILED(hr)) {
      if (argErr) *argErr = params->cArgs - 1 - index;
      return hr;
    }
    *out = v.lVal;
    return S_OK;
  }

  // The event thread: fires Tick(1..n) for each Fire(n) to every sink.
  void run() {
    workerTid_ = comsrv::threadId();
    std::unique_lock<std::mutex> g(lock_);
    while (true) {
      wake_.wait(g, [this] { return stop_ || !jobs_.empty(); });
      // An empty queue here means that stop_ woke the thread. With stop_ set and counts still
      // queued, the loop carries on until they are done.
      if (jobs_.empty()) return;
      LONG count = jobs_.front();
      jobs_.pop_front();
      // The sinks are called without the lock, so a sink may call Fire from its handler; holding
      // it would block that call for good.
      g.unlock();
      for (LONG i = 1; i <= count; ++i) {
        // The sinks are fetched anew for every tick, so one that connects or leaves during a long
        // run is noticed at the next number. Each pointer comes with a reference, released after
        // its call.
        for (IUnknown* sink : events_.sinks()) {
          // A plain cast without QueryInterface: it relies on the connection point keeping the
          // pointers as the dispatch interface of its events.
          auto* d = static_cast<IDispatch*>(sink);
          VARIANT arg;
          arg.vt = VT_I4;
          arg.lVal = i;
          DISPPARAMS p = {&arg, nullptr, 1, 0};
          // The return value is dropped, so a failing sink stops neither the other sinks nor the
          // later ticks.
          d->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
          sink->Release();
        }
      }
      g.lock();
    }
  }

  vorn::com::ConnectionPoint events_;
  LONG value_ = 0;
  // Guards jobs_ and stop_, the two things that wake_ waits on.
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<LONG> jobs_;
  bool stop_ = false;
  // Atomic because the worker writes it while callers may be reading it through ThreadId; it is 0
  // until run() has begun.
  std::atomic<long> workerTid_{0};
  std::thread worker_;
};

// Used for registering and unregistering alike, so both work from the same class id, names and
// keys.
vorn::com::ClassRegistration registration() {
  vorn::com::ClassRegistration r;
  r.clsid = comsrv::CLSID_Auto;
  r.description = "Comsrv automation test object";
  r.progid = "Comsrv.Auto.1";
  r.versionIndependentProgid = "Comsrv.Auto";
  r.threadingModel = "Both";
  r.typelib = &comsrv::LIBID_Comsrv;
  r.keys = {"Programmable"};
  return r;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                                   void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Checked after *ppv is cleared, so a refused caller is left with null. The factory is given the
  // module object, the one DllCanUnloadNow asks.
  if (!(clsid == comsrv::CLSID_Auto)) return CLASS_E_CLASSNOTAVAILABLE;
  return vorn::com::createInstance<vorn::com::ClassFactory<AutoObject>>(nullptr, riid, ppv, &module);
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return module.canUnloadNow(); }

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  // The address of a function in this module is enough to find the module's own path, so nothing
  // depends on where it is installed.
  HRESULT hr = vorn::com::registerClass(registration(), vorn::com::modulePathOf(reinterpret_cast<void*>(&DllRegisterServer)));
  if (FAILED(hr)) return hr;
  // The category through the component categories manager, as a control's module does it.
  ICatRegister* cats = nullptr;
  hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                        reinterpret_cast<void**>(&cats));
  if (FAILED(hr)) return hr;
  CATEGORYINFO info{};
  info.catid = comsrv::CATID_Comsrv;
  info.lcid = 0x409;
  const char16_t text[] = u"Comsrv test components";
  // sizeof covers the terminating zero: 22 characters and the zero are 23 units.
  std::memcpy(info.szDescription, text, sizeof text);
  CATID id = comsrv::CATID_Comsrv;
  hr = cats->RegisterCategories(1, &info);
  // The category is registered before the class is listed under it, and a failure there skips this
  // step. The manager is released either way.
  if (SUCCEEDED(hr)) hr = cats->RegisterClassImplCategories(comsrv::CLSID_Auto, 1, &id);
  cats->Release();
  return hr;
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  HRESULT hr = vorn::com::unregisterClass(registration());
  // Any success code is reported as plain S_OK.
  return FAILED(hr) ? hr : S_OK;
}

__attribute__((visibility("default"))) char* comsrv_log_take() { return probeLog.take(); }

}  // extern "C"
