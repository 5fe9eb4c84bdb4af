// VARIANT lifetime: VariantInit, VariantClear, VariantCopy and VariantCopyInd.
#include <cstring>

#include "com_internal.h"

namespace vorn::com {
using namespace win;

// Whether vt may stand in a VARIANT (with VT_ARRAY or VT_BYREF as given).
bool validVariantType(VARTYPE vt) {
  VARTYPE base = vt & VT_TYPEMASK;
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
  switch (base) {
    case VT_EMPTY: case VT_NULL:
      return !(vt & (VT_ARRAY | VT_BYREF));
    case VT_VARIANT:
      // A VARIANT never holds another one in place, just by pointer or as array elements.
      return (vt & (VT_ARRAY | VT_BYREF)) != 0;
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_DISPATCH:
    case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_RECORD:
      return true;
    default:
      return false;
  }
}

// Bytes of a value of base type vt behind a VT_BYREF pointer (0: not a plain value).
size_t plainSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_R8: case VT_CY: case VT_DATE: case VT_I8: case VT_UI8: return 8;
    // VariantCopyInd refuses what ends up here, such as VT_RECORD; strings, interfaces, arrays and
    // VT_DECIMAL get their own branches before the size is asked.
    default: return 0;
  }
}

}  // namespace vorn::com

namespace win {
using namespace vorn::com;

// Writes the tag alone and releases nothing, so on a variant that owns something it would lose the
// contents.
void VariantInit(VARIANTARG* v) {
  if (v) v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (!v) return E_INVALIDARG;
  if (!validVariantType(v->vt)) return DISP_E_BADVARTYPE;
  // A VT_BYREF variant owns nothing, so just its tag is reset.
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(v->parray);
      // vt is left as it was, so the variant keeps its array.
      if (FAILED(hr)) return hr;
    } else {
      switch (v->vt) {
        case VT_BSTR: SysFreeString(v->bstrVal); break;
        case VT_DISPATCH: case VT_UNKNOWN:
          if (v->punkVal) v->punkVal->Release();
          break;
        case VT_RECORD:
          // The record must go first, as destroying it goes through pRecInfo, which Release may
          // free.
          if (v->brecord.pRecInfo) {
            if (v->brecord.pvRecord) v->brecord.pRecInfo->RecordDestroy(v->brecord.pvRecord);
            v->brecord.pRecInfo->Release();
          }
          break;
        default: break;
      }
    }
  }
  v->vt = VT_EMPTY;
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!validVariantType(src->vt)) return DISP_E_BADVARTYPE;
  // src is checked before this point, so a bad src leaves dest alone; a failure after it leaves
  // dest VT_EMPTY.
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;
  VARIANT tmp;
  // The raw copy settles plain values, VT_DECIMAL and by-reference pointers; the branches below
  // replace or add a reference to what can't be shared as it is.
  std::memcpy(&tmp, src, sizeof tmp);
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      tmp.parray = nullptr;
      if (src->parray && FAILED(hr = SafeArrayCopy(src->parray, &tmp.parray))) return hr;
    } else {
      switch (src->vt) {
        case VT_BSTR:
          if (src->bstrVal) {
            // Copied by byte length, so embedded zeros and an odd last byte survive.
            tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal), SysStringByteLen(src->bstrVal));
            if (!tmp.bstrVal) return E_OUTOFMEMORY;
          }
          break;
        case VT_DISPATCH: case VT_UNKNOWN:
          if (src->punkVal) src->punkVal->AddRef();
          break;
        case VT_RECORD:
          if (src->brecord.pRecInfo) {
            tmp.brecord.pvRecord = nullptr;
            if (src->brecord.pvRecord &&
                FAILED(hr = src->brecord.pRecInfo->RecordCreateCopy(src->brecord.pvRecord, &tmp.brecord.pvRecord)))
              return hr;
            // Taken only after the record copy has succeeded, so the error return leaves no stray
            // reference.
            src->brecord.pRecInfo->AddRef();
          }
          break;
        default: break;
      }
    }
  }
  std::memcpy(dest, &tmp, sizeof tmp);
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  if (!validVariantType(src->vt)) return DISP_E_BADVARTYPE;
  if (!src->byref) return E_INVALIDARG;
  VARTYPE base = src->vt & ~VT_BYREF;
  VARIANT tmp;
  // Zeroing makes vt VT_EMPTY, which VariantCopy needs because it clears its target first.
  std::memset(&tmp, 0, sizeof tmp);
  if (base == VT_VARIANT) {
    const VARIANT* inner = src->pvarVal;
    // One level of reference is followed, no more.
    if (inner->vt & VT_BYREF) return E_INVALIDARG;
    HRESULT hr = VariantCopy(&tmp, inner);
    if (FAILED(hr)) return hr;
  } else {
    // The pointed value as a plain variant, then its deep copy.
    VARIANT view;
    std::memset(&view, 0, sizeof view);
    if (base & VT_ARRAY) {
      view.parray = *src->pparray;
    } else if (base == VT_DECIMAL) {
      // A DECIMAL spans the whole variant, including the bytes of vt, so vt is set after this
      // copy, below.
      std::memcpy(&view, src->pdecVal, sizeof(DECIMAL));
    } else if (base == VT_BSTR) {
      view.bstrVal = *src->pbstrVal;
    } else if (base == VT_DISPATCH || base == VT_UNKNOWN) {
      view.punkVal = *src->ppunkVal;
    } else if (size_t n = plainSize(base)) {
      std::memcpy(&view.llVal, src->byref, n);
    } else {
      return DISP_E_BADVARTYPE;
    }
    view.vt = base;
    HRESULT hr = VariantCopy(&tmp, &view);
    if (FAILED(hr)) return hr;
  }
  // The copy is complete before dest is cleared, since src may point into dest. When both are the
  // same variant, it is a VT_BYREF one that owns nothing and can simply be overwritten.
  if (dest != src) {
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
      VariantClear(&tmp);
      return hr;
    }
  }
  // tmp hands its contents over to dest, so it must not be cleared afterwards.
  std::memcpy(dest, &tmp, sizeof tmp);
  return S_OK;
}

}  // namespace win
