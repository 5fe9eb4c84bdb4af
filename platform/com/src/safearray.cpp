// SAFEARRAY: descriptors with the hidden element type before them, column-major data, locks,
// element access with copies, deep copies and destruction.
#include <cstdlib>
#include <cstring>

#include "com_internal.h"

namespace {
using namespace win;

// Creates, reads, copies and destroys arrays whose descriptor sits 16 bytes into its heap block,
// with the element type hidden in front. SafeArrayCreate sets the fFeatures flags, and the later
// functions go by these to decide whether elements are strings, variants, interfaces or plain
// bytes. Element access finds its cell through SafeArrayPtrOfIndex and copies under a lock. Locks
// are a plain count that makes SafeArrayDestroy refuse, so each lock needs its unlock before the
// array can go.
constexpr size_t kHidden = 16;  // IID at -16, or the VARTYPE at -4

// SAFEARRAY already contains one bound, so three dimensions add two. dims must be at least 1, or
// the subtraction wraps.
size_t descriptorSize(UINT dims) { return sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND); }
// Gives the address that calloc returned; this, not psa, is what must be freed.
char* blockOf(SAFEARRAY* psa) { return reinterpret_cast<char*>(psa) - kHidden; }

SAFEARRAY* allocDescriptor(UINT dims) {
  // Zeroed memory gives no locks, no features and a null pvData to start with.
  auto* block = static_cast<char*>(std::calloc(1, kHidden + descriptorSize(dims)));
  if (!block) return nullptr;
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHidden);
  psa->cDims = static_cast<USHORT>(dims);
  return psa;
}

// Elements of all dimensions; false when the count overflows.
bool elementCount(const SAFEARRAY* psa, size_t* count) {
  size_t n = 1;
  for (UINT i = 0; i < psa->cDims; ++i) {
    size_t c = psa->rgsabound[i].cElements;
    // Divides instead of multiplying, so the test itself cannot overflow. A dimension of 0 skips
    // the division and makes the count 0; bounds of 2 and 3 give 6.
    if (c && n > SIZE_MAX / c) return false;
    n *= c;
  }
  *count = n;
  return true;
}

VARTYPE hiddenVartype(SAFEARRAY* psa) {
  if (psa->fFeatures & FADF_RECORD) return VT_RECORD;
  // With an IID stored, the type comes from the feature bits, because the bytes at -4 then belong
  // to the IID.
  if (psa->fFeatures & FADF_HAVEIID) return (psa->fFeatures & FADF_DISPATCH) ? VT_DISPATCH : VT_UNKNOWN;
  if (psa->fFeatures & FADF_HAVEVARTYPE) {
    DWORD vt;
    std::memcpy(&vt, reinterpret_cast<char*>(psa) - 4, 4);
    return static_cast<VARTYPE>(vt);
  }
  // Nothing tells the type; SafeArrayGetVartype turns this into E_INVALIDARG.
  return VT_EMPTY;
}

// Releases what the elements own (strings, variants, interfaces).
void clearElements(SAFEARRAY* psa, size_t count) {
  if (!psa->pvData) return;
  if (psa->fFeatures & FADF_BSTR) {
    auto* p = static_cast<BSTR*>(psa->pvData);
    for (size_t i = 0; i < count; ++i) SysFreeString(p[i]), p[i] = nullptr;
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* p = static_cast<VARIANT*>(psa->pvData);
    for (size_t i = 0; i < count; ++i) VariantClear(&p[i]);
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* p = static_cast<IUnknown**>(psa->pvData);
    for (size_t i = 0; i < count; ++i)
      if (p[i]) p[i]->Release(), p[i] = nullptr;
  }
}

}  // namespace

namespace vorn::com {
size_t elementSize(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    // A size of 0 makes SafeArrayCreate refuse the type.
    default: return plainSize(vt);
  }
}
}  // namespace vorn::com

namespace win {

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  size_t size = vorn::com::elementSize(vt);
  // cDims has 16 bits, so a larger number of dimensions would be cut off.
  if (!size || dims == 0 || dims > 0xFFFF || !bounds) return nullptr;
  SAFEARRAY* psa = allocDescriptor(dims);
  if (!psa) return nullptr;
  psa->cbElements = static_cast<ULONG>(size);
  // Bounds are stored in reverse: with three dimensions, bounds[0] lands in rgsabound[2]. The
  // functions that take a dimension number or indices rely on this.
  for (UINT i = 0; i < dims; ++i) psa->rgsabound[dims - 1 - i] = bounds[i];  // dimension 1 last
  switch (vt) {
    case VT_BSTR: psa->fFeatures = FADF_BSTR | FADF_HAVEVARTYPE; break;
    case VT_VARIANT: psa->fFeatures = FADF_VARIANT | FADF_HAVEVARTYPE; break;
    case VT_UNKNOWN: psa->fFeatures = FADF_UNKNOWN | FADF_HAVEIID; break;
    case VT_DISPATCH: psa->fFeatures = FADF_DISPATCH | FADF_HAVEIID; break;
    default: psa->fFeatures = FADF_HAVEVARTYPE; break;
  }
  // The IID fills all 16 hidden bytes and the type only the last four, so an array has one or the
  // other.
  if (psa->fFeatures & FADF_HAVEIID) {
    std::memcpy(blockOf(psa), vt == VT_DISPATCH ? &IID_IDispatch : &IID_IUnknown, sizeof(IID));
  } else {
    DWORD v = vt;
    std::memcpy(reinterpret_cast<char*>(psa) - 4, &v, 4);
  }
  size_t count;
  // Checks the number of elements first and then its product with the element size.
  if (!elementCount(psa, &count) || (count && count > SIZE_MAX / size)) {
    std::free(blockOf(psa));
    return nullptr;
  }
  // An empty array still gets one element's space, so that null means failure. Zero bytes are
  // valid contents: null strings and interfaces, and VT_EMPTY variants.
  psa->pvData = std::calloc(count ? count : 1, size);
  if (!psa->pvData) {
    std::free(blockOf(psa));
    return nullptr;
  }
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG elements) {
  SAFEARRAYBOUND b = {elements, lbound};
  return SafeArrayCreate(vt, 1, &b);
}

// Null counts as done, and a locked array is left whole. Otherwise the elements release what they
// own before the data and the descriptor are freed.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  size_t count;
  if (elementCount(psa, &count)) clearElements(psa, count);
  std::free(psa->pvData);
  std::free(blockOf(psa));
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (!psa || !vt) return E_INVALIDARG;
  *vt = hiddenVartype(psa);
  return *vt == VT_EMPTY ? E_INVALIDARG : S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
  if (!psa || !bound) return E_INVALIDARG;
  if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
  *bound = psa->rgsabound[psa->cDims - dim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
  if (!psa || !bound) return E_INVALIDARG;
  if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
  // The upper bound is inclusive and worked out in 64 bits: a lower bound of 1 with 5 elements
  // gives 5, and 0 with no elements gives -1.
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - dim];
  *bound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  // Locks nest up to 65535; beyond that the call fails and the count stays.
  if (psa->cLocks >= 0xFFFF) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

// On success the array stays locked until SafeArrayUnaccessData, which must be called once for
// each access.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (!psa || !data) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *data = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// Gives a pointer into the array's own data and takes no lock; the caller must keep the array
// alive while using it.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indices, void** element) {
  if (!psa || !indices || !element) return E_INVALIDARG;
  if (psa->cDims == 0) return E_INVALIDARG;
  size_t offset = 0, stride = 1;
  for (UINT k = 0; k < psa->cDims; ++k) {
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - k];
    // The difference is taken in 64 bits, so extreme bounds cannot overflow. The first index
    // varies fastest: in a 2 by 3 array with lower bounds 0, indices {1, 2} give 1 + 2 * 2 = 5.
    int64_t i = static_cast<int64_t>(indices[k]) - b.lLbound;
    if (i < 0 || i >= static_cast<int64_t>(b.cElements)) return DISP_E_BADINDEX;
    offset += static_cast<size_t>(i) * stride;
    stride *= b.cElements;
  }
  *element = static_cast<char*>(psa->pvData) + offset * psa->cbElements;
  return S_OK;
}

// For strings and interfaces, value is the pointer itself and may be null, which stores null. For
// variants and plain data it is the address of the value and must not be null.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* value) {
  void* cell;
  HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &cell);
  if (FAILED(hr)) return hr;
  if ((psa->fFeatures & (FADF_BSTR | FADF_VARIANT | FADF_UNKNOWN | FADF_DISPATCH)) == 0 && !value) return E_INVALIDARG;
  if ((hr = SafeArrayLock(psa)) != S_OK) return hr;
  if (psa->fFeatures & FADF_BSTR) {
    auto b = static_cast<BSTR>(value);
    // Copied by byte length, so embedded zeros and odd lengths survive. The old string is freed
    // only once the copy exists, so a failure keeps the cell as it was.
    BSTR copy = b ? SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b)) : nullptr;
    if (b && !copy) hr = E_OUTOFMEMORY;
    else SysFreeString(*static_cast<BSTR*>(cell)), *static_cast<BSTR*>(cell) = copy;
  } else if (psa->fFeatures & FADF_VARIANT) {
    hr = value ? VariantCopy(static_cast<VARIANT*>(cell), static_cast<VARIANT*>(value)) : E_INVALIDARG;
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* u = static_cast<IUnknown*>(value);
    // The new reference is taken before the old one is released, as both may be the same object
    // with a single count.
    if (u) u->AddRef();
    IUnknown* old = *static_cast<IUnknown**>(cell);
    *static_cast<IUnknown**>(cell) = u;
    if (old) old->Release();
  } else {
    std::memcpy(cell, value, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

// The caller owns what it receives: a new string, a copied variant or a counted interface.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* value) {
  void* cell;
  HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &cell);
  if (FAILED(hr)) return hr;
  if (!value) return E_INVALIDARG;
  if ((hr = SafeArrayLock(psa)) != S_OK) return hr;
  if (psa->fFeatures & FADF_BSTR) {
    BSTR b = *static_cast<BSTR*>(cell);
    BSTR copy = b ? SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b)) : nullptr;
    if (b && !copy) hr = E_OUTOFMEMORY;
    else *static_cast<BSTR*>(value) = copy;
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* v = static_cast<VARIANT*>(value);
    // The target is treated as uninitialised, so anything it held is not released.
    VariantInit(v);
    hr = VariantCopy(v, static_cast<VARIANT*>(cell));
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* u = *static_cast<IUnknown**>(cell);
    if (u) u->AddRef();
    *static_cast<IUnknown**>(value) = u;
  } else {
    std::memcpy(value, cell, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

// Makes an independent array; a null source gives a null copy and S_OK.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!psa) return S_OK;
  if (psa->cDims == 0) return E_INVALIDARG;
  size_t count;
  if (!elementCount(psa, &count) || (count && count > SIZE_MAX / psa->cbElements)) return E_OUTOFMEMORY;
  SAFEARRAY* c = allocDescriptor(psa->cDims);
  if (!c) return E_OUTOFMEMORY;
  // The hidden bytes lie before the descriptor and need their own copy, or the new array would
  // lose its element type.
  std::memcpy(blockOf(c), blockOf(psa), kHidden);
  std::memcpy(c, psa, descriptorSize(psa->cDims));
  // The copy starts unlocked whatever the source's count, and drops the flags for automatic,
  // static or embedded storage because it lies on the heap.
  c->cLocks = 0;
  c->fFeatures &= static_cast<USHORT>(~(FADF_AUTO | FADF_STATIC | FADF_EMBEDDED));
  // The copied descriptor still points at the source's data until this line. Zeroed cells also
  // allow a half-filled copy to be destroyed after a failure.
  c->pvData = std::calloc(count ? count : 1, psa->cbElements);
  if (!c->pvData) {
    std::free(blockOf(c));
    return E_OUTOFMEMORY;
  }
  HRESULT hr = S_OK;
  if (psa->fFeatures & FADF_BSTR) {
    auto* from = static_cast<BSTR*>(psa->pvData);
    auto* to = static_cast<BSTR*>(c->pvData);
    for (size_t i = 0; i < count && SUCCEEDED(hr); ++i)
      if (from[i] && !(to[i] = SysAllocStringByteLen(reinterpret_cast<const char*>(from[i]), SysStringByteLen(from[i]))))
        hr = E_OUTOFMEMORY;
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* from = static_cast<VARIANT*>(psa->pvData);
    auto* to = static_cast<VARIANT*>(c->pvData);
    for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) hr = VariantCopy(&to[i], &from[i]);
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* from = static_cast<IUnknown**>(psa->pvData);
    auto* to = static_cast<IUnknown**>(c->pvData);
    for (size_t i = 0; i < count; ++i)
      if ((to[i] = from[i])) to[i]->AddRef();
  } else if (count) {
    std::memcpy(c->pvData, psa->pvData, count * psa->cbElements);
  }
  if (FAILED(hr)) {
    SafeArrayDestroy(c);
    return hr;
  }
  *out = c;
  return S_OK;
}

HRESULT VectorFromBstr(BSTR text, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  // Counts bytes, not characters: a two-character text of 16-bit units gives four elements. A null
  // BSTR has length 0 and gives an empty array.
  UINT n = SysStringByteLen(text);
  *out = SafeArrayCreateVector(VT_UI1, 0, n);
  if (!*out) return E_OUTOFMEMORY;
  if (n) std::memcpy((*out)->pvData, text, n);
  return S_OK;
}

HRESULT BstrFromVector(SAFEARRAY* psa, BSTR* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // Accepts one dimension of one-byte elements, whatever their type; the lower bound plays no
  // part.
  if (!psa || psa->cDims != 1 || psa->cbElements != 1) return E_INVALIDARG;
  *out = SysAllocStringByteLen(static_cast<const char*>(psa->pvData), psa->rgsabound[0].cElements);
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace win
