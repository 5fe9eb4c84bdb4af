// Fuzz target: type library files. A library that loads answers every ITypeLib and ITypeInfo
// query, and written again gives the same bytes; one that does not load is refused.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_util.h"
#include "typelib_model.h"
#include "win/typeinfo.h"

namespace {

using namespace win;

// The counts in the TYPEATTR bound the three loops, so every index tried is one the type itself
// claims to have, and a failed read there is a contradiction inside a library that loaded.
void walkType(ITypeInfo* ti) {
  TYPEATTR* ta = nullptr;
  if (ti->GetTypeAttr(&ta) != S_OK) fuzzutil::fail("a type of a library that loads has no attributes");
  for (UINT f = 0; f < ta->cFuncs; ++f) {
    FUNCDESC* fd = nullptr;
    if (ti->GetFuncDesc(f, &fd) != S_OK) fuzzutil::fail("a function does not read");
    BSTR names[8] = {};
    UINT n = 0;
    // GetNames fills at most 8 entries and sets n to the number filled. The caller owns those
    // strings, so each is freed.
    ti->GetNames(fd->memid, names, 8, &n);
    for (UINT i = 0; i < n; ++i) SysFreeString(names[i]);
    ti->ReleaseFuncDesc(fd);
  }
  for (UINT v = 0; v < ta->cVars; ++v) {
    VARDESC* vd = nullptr;
    if (ti->GetVarDesc(v, &vd) != S_OK) fuzzutil::fail("a variable does not read");
    ti->ReleaseVarDesc(vd);
  }
  for (UINT i = 0; i < ta->cImplTypes; ++i) {
    HREFTYPE ref = 0;
    INT flags = 0;
    if (ti->GetRefTypeOfImplType(i, &ref) != S_OK || ti->GetImplTypeFlags(i, &flags) != S_OK)
      fuzzutil::fail("an implemented type does not read");
    ITypeInfo* other = nullptr;
    // Failing to resolve the reference is accepted here, unlike the index queries above; only a
    // type that was handed out needs its Release.
    if (ti->GetRefTypeInfo(ref, &other) == S_OK) other->Release();
  }
  LPOLESTR name[] = {const_cast<LPOLESTR>(u"value")};
  MEMBERID id;
  // The result is ignored, since a type need not have a member of this name; id is never read.
  ti->GetIDsOfNames(name, 1, &id);
  ti->ReleaseTypeAttr(ta);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLibFromMemory(data, size, &lib);
  if (FAILED(hr)) {
    // A refusal must leave lib null and give one of these three codes.
    if (lib || (hr != TYPE_E_INVDATAREAD && hr != TYPE_E_CANTLOADLIBRARY && hr != TYPE_E_UNSUPFORMAT))
      fuzzutil::fail("a library that does not load gives an unexpected answer");
    return 0;
  }
  for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
    ITypeInfo* ti = nullptr;
    if (lib->GetTypeInfo(i, &ti) != S_OK) fuzzutil::fail("a listed type does not open");
    walkType(ti);
    ti->Release();
  }
  lib->Release();
  vorn::com::tlb::Lib model;
  // The model is parsed from the raw bytes, independently of lib, and must accept what
  // LoadTypeLibFromMemory accepted. Comparing whole vectors also catches a changed length.
  if (vorn::com::tlb::load(data, size, &model) != S_OK) fuzzutil::fail("the model does not load twice");
  std::vector<uint8_t> again = vorn::com::tlb::save(model);
  if (again != std::vector<uint8_t>(data, data + size)) fuzzutil::fail("written again, the library differs");
  return 0;
}
