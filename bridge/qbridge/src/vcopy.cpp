// The bridge's clear and deep copy of VARIANTs and SAFEARRAYs, and the string forms.
#include "vcopy.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace win;

namespace vorn::qbridge {
namespace {

// Clears and deep-copies VARIANTs and SAFEARRAYs and converts text between Java strings and native
// forms. bridgeClear and bridgeCopy choose their path by the VARTYPE and hand arrays to
// destroySafeArray and copySafeArray, which call back into them for VARIANT elements, so nested
// data follows the same rules at each depth. By-reference content is copied into storage the
// caller supplies, and the destination then points at that storage. Plain narrow and wide text is
// held with the COM task allocator on both the copying and the freeing side.
size_t wideLen(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

void* dupLp(const void* text, VARTYPE vt) {
  if (!text) return nullptr;
  // The terminator is counted in: "ab" takes (2 + 1) * 2 = 6 bytes as wide text and 3 as narrow.
  size_t bytes = vt == VT_LPWSTR_ ? (wideLen(static_cast<const char16_t*>(text)) + 1) * 2
                                  : std::strlen(static_cast<const char*>(text)) + 1;
  void* p = CoTaskMemAlloc(bytes);
  if (p) std::memcpy(p, text, bytes);
  return p;
}

// Frees what the referenced cell owns, not the cell itself, which stays with whoever supplied it.
void freeByrefContent(VARIANT* v) {
  if (!v->byref) return;
  // The mask drops the VT_BYREF and VT_ARRAY bits, so 0x4008 becomes 8, VT_BSTR.
  const VARTYPE base = v->vt & 0x0FFF;
  // An inner VARIANT is cleared in place by its own type. With VT_ARRAY set the cell holds a
  // SAFEARRAY pointer instead and is handled below.
  if (base == VT_VARIANT && !(v->vt & VT_ARRAY)) {
    bridgeClear(v->pvarVal);
    return;
  }
  void** cell = static_cast<void**>(v->byref);
  if (*cell) {
    if (v->vt & VT_ARRAY) destroySafeArray(static_cast<SAFEARRAY*>(*cell));
    else if (base == VT_BSTR) SysFreeString(static_cast<BSTR>(*cell));
    else if (base == VT_DISPATCH || base == VT_UNKNOWN) static_cast<IUnknown*>(*cell)->Release();
    else if (base == VT_LPSTR_ || base == VT_LPWSTR_) CoTaskMemFree(*cell);
  }
  // Nulling the cell keeps a second clear from freeing the content twice. VT_EMPTY is left alone
  // because bridgeCopy passes that pointer through from the source.
  if (base != VT_EMPTY) *cell = nullptr;
}

}  // namespace

void bridgeClear(VARIANT* v) {
  // VT_BYREF is tested first because it can be combined with VT_ARRAY, and then the array hangs
  // one pointer further away.
  if (v->vt & VT_BYREF) {
    freeByrefContent(v);
    v->vt = VT_EMPTY;
    v->byref = nullptr;
  } else if (v->vt & VT_ARRAY) {
    destroySafeArray(v->parray);
    v->vt = VT_EMPTY;
    v->parray = nullptr;
  } else if (v->vt == VT_LPSTR_ || v->vt == VT_LPWSTR_) {
    // The text pointer sits in byref although the VT_BYREF bit is not set. CoTaskMemFree pairs
    // with the CoTaskMemAlloc in dupLp and nativeString.
    if (v->byref) CoTaskMemFree(v->byref);
    v->vt = VT_EMPTY;
    v->byref = nullptr;
  } else {
    VariantClear(v);
    v->vt = VT_EMPTY;
    v->lVal = 0;
  }
}

// The destination must already be a valid VARIANT, since it is cleared before the source is read;
// copying a VARIANT onto itself would lose its content. Where storage is used, it must outlive the
// destination's use of it.
bool bridgeCopy(JNIEnv* env, const VARIANT* src, VARIANT* dst, void* storage) {
  bridgeClear(dst);
  const VARTYPE vt = src->vt;
  if ((vt & VT_BYREF) || vt == VT_CLSID_) {
    if (!storage) {
      throwGeneralError(env, "Can't copy Variant. no memory allocated for byref content", "jniVCopy", vt);
      return false;
    }
    const VARTYPE base = vt & 0x0FFF;
    if (vt & VT_ARRAY) {
      SAFEARRAY* sa = src->pparray ? *src->pparray : nullptr;
      dst->vt = vt;
      dst->byref = storage;
      *static_cast<SAFEARRAY**>(storage) = nullptr;
      // The cell was set to null above because copySafeArray destroys whatever array it finds
      // there. A null source array leaves a by-reference array whose cell is null.
      if (sa) {
        HRESULT hr = copySafeArray(env, sa, static_cast<SAFEARRAY**>(storage), 0);
        // Going back to VT_EMPTY keeps a later bridgeClear away from the storage.
        if (FAILED(hr)) {
          dst->vt = VT_EMPTY;
          dst->byref = nullptr;
          return false;
        }
      }
      return true;
    }
    size_t bytes = 0;
    switch (base) {
      // Here only the pointer is taken over, so source and destination refer to the same memory.
      case VT_EMPTY:
      case VT_DECIMAL:
        dst->vt = vt;
        dst->byref = src->byref;
        return true;
      // Fixed-size types only choose a byte count here; the shared memcpy after the switch moves
      // the value.
      case VT_I1: case VT_UI1: bytes = 1; break;
      case VT_I2: case VT_UI2: case VT_BOOL: bytes = 2; break;
      case VT_I4: case VT_R4: case VT_ERROR: case VT_UI4: case VT_INT: case VT_UINT: case VT_HRESULT: bytes = 4; break;
      case VT_R8: case VT_DATE: case VT_CY: case VT_I8: case VT_UI8: bytes = 8; break;
      case VT_BSTR: {
        BSTR s = src->pbstrVal ? *src->pbstrVal : nullptr;
        if (s) *static_cast<BSTR*>(storage) = SysAllocStringLen(s, SysStringLen(s));  // every unit, NULs too
        dst->vt = vt;
        dst->byref = storage;
        return true;
      }
      case VT_LPSTR_:
      case VT_LPWSTR_:
        *static_cast<void**>(storage) = src->byref ? dupLp(*static_cast<void**>(src->byref), base) : nullptr;
        dst->vt = vt;
        dst->byref = storage;
        return true;
      case VT_DISPATCH:
      case VT_UNKNOWN: {
        IUnknown* p = src->ppunkVal ? *src->ppunkVal : nullptr;
        if (p) {
          *static_cast<IUnknown**>(storage) = p;
          // The destination owns a reference of its own, which freeByrefContent gives back with
          // Release.
          p->AddRef();
        }
        dst->vt = vt;
        dst->byref = storage;
        return true;
      }
      case VT_VARIANT:
        dst->vt = vt;
        if (!src->pvarVal) {
          dst->byref = nullptr;
          return true;
        }
        dst->byref = storage;
        // The nested call clears storage first, so storage must hold an initialised VARIANT. It
        // passes no storage on, so an inner VARIANT that is itself by reference fails with the
        // error above.
        if (!bridgeCopy(env, src->pvarVal, static_cast<VARIANT*>(storage), nullptr)) {
          dst->vt = VT_EMPTY;
          dst->byref = nullptr;
          return false;
        }
        return true;
      case VT_CLSID_:
        // A class id is a 16-byte GUID. It takes this path even without VT_BYREF, because the
        // VARIANT holds only a pointer to it.
        if (src->byref) std::memcpy(storage, src->byref, 16);
        dst->vt = vt;
        dst->byref = storage;
        return true;
      default:
        throwGeneralError(env, "Can't copy Variant. jniVCopy not yet implemented for this type", "jniVCopy", vt);
        return false;
    }
    if (src->byref) std::memcpy(storage, src->byref, bytes);
    dst->vt = vt;
    dst->byref = storage;
    return true;
  }
  if (vt & VT_ARRAY) {
    HRESULT hr = copySafeArray(env, src->parray, &dst->parray, 0);
    // The type is set only after success, so a failed copy leaves the destination empty.
    if (FAILED(hr)) return false;
    dst->vt = vt;
    return true;
  }
  if (vt == VT_LPSTR_ || vt == VT_LPWSTR_) {
    dst->byref = dupLp(src->byref, vt);
    dst->vt = vt;
    return true;
  }
  // A failed VariantCopy is a failure of the copy.
  HRESULT hr = VariantCopy(dst, src);
  if (FAILED(hr)) {
    throwComFailure(env, "VariantCopy Failed", "jniVCopy", hr);
    return false;
  }
  return true;
}

HRESULT copySafeArray(JNIEnv* env, SAFEARRAY* source, SAFEARRAY** cell, VARTYPE hint) {
  if (!cell) return E_INVALIDARG;
  if (!source) {
    *cell = nullptr;
    return S_OK;
  }
  if (*cell) SafeArrayDestroy(*cell);
  *cell = nullptr;
  VARTYPE vt = 0;
  // An unreadable element type counts as 0, and then the caller's hint decides whether the
  // elements are VARIANTs.
  if (FAILED(SafeArrayGetVartype(source, &vt))) vt = 0;
  if (vt == VT_VARIANT || (vt == 0 && hint == VT_VARIANT)) {
    const UINT dims = source->cDims;
    if (dims == 0) return E_INVALIDARG;
    size_t count = 1;
    auto* bounds = static_cast<SAFEARRAYBOUND*>(std::malloc(sizeof(SAFEARRAYBOUND) * dims));
    if (!bounds) return E_OUTOFMEMORY;
    for (UINT i = 0; i < dims; ++i) {
      // The descriptor keeps its bounds in the reverse of the order SafeArrayCreate expects. With
      // two dimensions, bounds[0] comes from rgsabound[1]; sizes 3 and 4 give a count of 12.
      bounds[i] = source->rgsabound[dims - 1 - i];
      count *= bounds[i].cElements;
    }
    SAFEARRAY* copy = SafeArrayCreate(VT_VARIANT, dims, bounds);
    std::free(bounds);
    if (!copy) return E_OUTOFMEMORY;
    void* from = nullptr;
    void* to = nullptr;
    HRESULT hr = SafeArrayAccessData(source, &from);
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);
      return hr;
    }
    hr = SafeArrayAccessData(copy, &to);
    if (FAILED(hr)) {
      SafeArrayUnaccessData(source);
      SafeArrayDestroy(copy);
      return hr;
    }
    for (size_t i = 0; i < count; ++i) {
      VARIANT* d = static_cast<VARIANT*>(to) + i;
      // bridgeCopy clears its destination first, so the element has to be a valid empty VARIANT by
      // then.
      VariantInit(d);
      bridgeCopy(env, static_cast<VARIANT*>(from) + i, d, nullptr);
    }
    SafeArrayUnaccessData(copy);
    hr = SafeArrayUnaccessData(source);
    *cell = copy;
    return FAILED(hr) ? hr : S_OK;
  }
  HRESULT hr = SafeArrayCopy(source, cell);
  if (FAILED(hr)) throwHResult(env, hr);
  return hr;
}

HRESULT destroySafeArray(SAFEARRAY* sa) {
  if (!sa) return S_OK;
  VARTYPE vt = 0;
  if (SUCCEEDED(SafeArrayGetVartype(sa, &vt)) && vt == VT_VARIANT) {
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(sa, &data);
    if (FAILED(hr)) return hr;
    size_t count = sa->cDims ? 1 : 0;
    for (UINT i = 0; i < sa->cDims; ++i) count *= sa->rgsabound[i].cElements;
    // Clearing each element frees text that the bridge keeps in VARIANTs and leaves it VT_EMPTY,
    // so SafeArrayDestroy has nothing left to free twice.
    for (size_t i = 0; i < count; ++i) bridgeClear(static_cast<VARIANT*>(data) + i);
    // The lock must go before SafeArrayDestroy, which refuses a locked array.
    SafeArrayUnaccessData(sa);
  }
  return SafeArrayDestroy(sa);
}

void* nativeString(JNIEnv* env, jstring text, VARTYPE vt) {
  if (!text) return nullptr;
  if (vt == VT_BSTR) return toBSTR(env, text);
  if (vt != VT_LPSTR_ && vt != VT_LPWSTR_) return nullptr;
  const jsize n = env->GetStringLength(text);
  const jchar* chars = env->GetStringChars(text, nullptr);
  if (!chars) return nullptr;
  void* p = nullptr;
  if (vt == VT_LPWSTR_) {
    p = CoTaskMemAlloc((static_cast<size_t>(n) + 1) * 2);
    if (p) {
      std::memcpy(p, chars, static_cast<size_t>(n) * 2);
      // JNI does not promise a terminator after the characters, so it is written here.
      static_cast<char16_t*>(p)[n] = 0;
    }
  } else {
    // Measured first: a double-byte code page needs more bytes than units.
    std::string narrow;
    if (wideToNarrowAcp(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(n), narrow)) {
      p = CoTaskMemAlloc(narrow.size() + 1);
      if (p) std::memcpy(p, narrow.c_str(), narrow.size() + 1);
    }
  }
  env->ReleaseStringChars(text, chars);
  return p;
}

jstring javaString(JNIEnv* env, const void* text, VARTYPE vt) {
  if (!text) return nullptr;
  if (vt == VT_BSTR) {
    auto b = static_cast<BSTR>(const_cast<void*>(text));
    // The length comes from the BSTR's prefix, so embedded NULs survive; the other two forms end
    // at the first NUL.
    return newString(env, b, SysStringLen(b));
  }
  if (vt == VT_LPWSTR_) {
    auto w = static_cast<const char16_t*>(text);
    return newString(env, w, wideLen(w));
  }
  if (vt == VT_LPSTR_) {
    std::u16string w;
    if (!narrowToWide(static_cast<const char*>(text), w)) return nullptr;
    size_t nul = w.find(u'\0');
    return newString(env, w.data(), nul == std::u16string::npos ? w.size() : nul);
  }
  return nullptr;
}

}  // namespace vorn::qbridge
