// Benchmark: a call through ITypeInfo::Invoke (libffi) against the same direct vtable call.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "win/typeinfo.h"

using namespace win;

namespace {

// Times the same addition twice, once through ITypeInfo::Invoke and once through the vtable, so
// that the difference is the cost of the dispatch. adderInfo describes IAdder in a type library,
// saves it, loads it back and keeps the resulting ITypeInfo; BM_Invoke calls a local Adder through
// it with packed VARIANTs, while BM_DirectCall needs no type information.
constexpr GUID kLib = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0x01}};
constexpr GUID kIAdder = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0x02}};

// Add follows the three methods of IUnknown and so takes the fourth vtable slot; the description
// built in adderInfo has to match this order and signature, because Invoke calls by it.
struct IAdder : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Add(double a, LONG b, double* r) = 0;
};

struct Adder final : IAdder {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = this;
    return S_OK;
  }
  // The counts are constants because the object lives on the benchmark's stack, so a Release must
  // not delete it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Add(double a, LONG b, double* r) override {
    *r = a + b;
    return S_OK;
  }
};

// IAdder's type information: a library written to a temporary file and loaded.
ITypeInfo* adderInfo() {
  // Built on the first call and held until the process ends, so the file work stays outside the
  // timed loops.
  static ITypeInfo* info = [] {
    char dir[] = "/tmp/dispatch-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    std::string file = std::string(dir) + "/adder.tlb";
    std::u16string file16(file.begin(), file.end());
    ICreateTypeLib2* lib = nullptr;
    CreateTypeLib2(SYS_WIN32, file16.c_str(), &lib);
    lib->SetGuid(kLib);
    ICreateTypeInfo* ci = nullptr;
    lib->CreateTypeInfo(const_cast<LPOLESTR>(u"IAdder"), TKIND_INTERFACE, &ci);
    ci->SetGuid(kIAdder);
    ITypeLib* stdole = nullptr;
    LoadTypeLib(u"stdole2.tlb", &stdole);
    ITypeInfo* unk = nullptr;
    stdole->GetTypeInfoOfGuid(IID_IUnknown, &unk);
    HREFTYPE ref = 0;
    ci->AddRefTypeInfo(unk, &ref);
    // With IUnknown as its base, function 0 comes after the three inherited methods, where IAdder
    // has Add.
    ci->AddImplType(0, ref);
    TYPEDESC r8{}, pr8{};
    r8.vt = VT_R8;
    pr8.vt = VT_PTR;
    pr8.lptdesc = &r8;
    ELEMDESC params[3] = {};
    params[0].tdesc = r8;
    params[1].tdesc.vt = VT_I4;
    params[2].tdesc = pr8;
    // Marked as the return value, this pointer is not among the caller's arguments: Invoke gets
    // two and puts the sum in its result.
    params[2].paramdesc.wParamFlags = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    FUNCDESC fd{};
    fd.memid = 1;
    fd.funckind = FUNC_PUREVIRTUAL;
    fd.invkind = INVOKE_FUNC;
    fd.callconv = CC_STDCALL;
    fd.cParams = 3;
    fd.lprgelemdescParam = params;
    fd.elemdescFunc.tdesc.vt = VT_HRESULT;
    ci->AddFuncDesc(0, &fd);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"Add"), const_cast<LPOLESTR>(u"a"), const_cast<LPOLESTR>(u"b")};
    ci->SetFuncAndParamNames(0, names, 3);
    if (FAILED(lib->SaveAllChanges())) std::abort();
    ITypeLib* loaded = nullptr;
    if (FAILED(LoadTypeLib(file16.c_str(), &loaded))) std::abort();
    ITypeInfo* ti = nullptr;
    loaded->GetTypeInfoOfGuid(kIAdder, &ti);
    loaded->Release();
    unk->Release();
    stdole->Release();
    ci->Release();
    lib->Release();
    unlink(file.c_str());
    // rmdir removes only an empty folder, so the library file has to go first.
    rmdir(dir);
    return ti;
  }();
  return info;
}

void BM_Invoke(benchmark::State& state) {
  ITypeInfo* ti = adderInfo();
  Adder adder;
  VARIANT args[2];
  args[0].vt = VT_I4;  // b (the last argument first)
  args[0].lVal = 2;
  args[1].vt = VT_R8;  // a
  args[1].dblVal = 1.5;
  DISPPARAMS p{args, nullptr, 2, 0};
  VARIANT r;
  VariantInit(&r);
  for (auto _ : state) {
    // The instance is passed as an untyped pointer, hence the cast to the interface described; 1
    // is the memid given to Add. The arguments 1.5 and 2 give 3.5 in r.dblVal.
    HRESULT hr = ti->Invoke(static_cast<IAdder*>(&adder), 1, DISPATCH_METHOD, &p, &r, nullptr, nullptr);
    if (hr != S_OK) state.SkipWithError("Invoke failed");
    benchmark::DoNotOptimize(r.dblVal);
  }
}
BENCHMARK(BM_Invoke);

void BM_DirectCall(benchmark::State& state) {
  Adder adder;
  // The volatile pointer is read anew in each round, which keeps the compiler from proving the
  // object's type and inlining Add.
  IAdder* volatile itf = &adder;
  double r = 0;
  for (auto _ : state) {
    itf->Add(1.5, 2, &r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DirectCall);

}  // namespace

