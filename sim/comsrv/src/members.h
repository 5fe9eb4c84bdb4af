// The members comsrv_auto and comsrv_dual share: Twice on one argument, the error object, MakeArray's array.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>

#include "win/oleauto.h"

namespace comsrv {

// Twice on a VARIANT itself: an I4 doubles, anything else becomes the text "twice".
inline win::HRESULT twiceVariant(win::VARIANT* inner) {
  using namespace win;
  if (inner->vt == VT_I4) {
    inner->lVal *= 2;
    return S_OK;
  }
  VariantClear(inner);
  inner->vt = VT_BSTR;
  inner->bstrVal = SysAllocString(u"twice");
  return S_OK;
}

// Doubles the number, or appends "!" to the text, that a by-reference argument points at.
inline win::HRESULT twice(win::VARIANT* a) {
  using namespace win;
  if (!(a->vt & VT_BYREF) || !a->byref) return DISP_E_TYPEMISMATCH;
  switch (a->vt & ~VT_BYREF) {
    case VT_I2: *a->piVal = static_cast<int16_t>(*a->piVal * 2); return S_OK;
    case VT_I4: *a->plVal *= 2; return S_OK;
    case VT_R8: *a->pdblVal *= 2; return S_OK;
    case VT_CY: a->pcyVal->int64 *= 2; return S_OK;
    case VT_BOOL: *a->pboolVal = static_cast<VARIANT_BOOL>(~*a->pboolVal); return S_OK;
    case VT_BSTR: {
      BSTR old = *a->pbstrVal;
      UINT len = SysStringLen(old);
      BSTR b = SysAllocStringLen(nullptr, len + 1);
      if (!b) return E_OUTOFMEMORY;
      if (len) std::memcpy(b, old, len * sizeof(OLECHAR));
      b[len] = u'!';
      SysFreeString(old);
      *a->pbstrVal = b;
      return S_OK;
    }
    case VT_VARIANT: return twiceVariant(a->pvarVal);
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Leaves an error object from "Comsrv.Auto" in the thread's slot.
inline void setError(const char16_t* description, const char16_t* helpFile = nullptr, win::DWORD helpContext = 0) {
  using namespace win;
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create))) return;
  create->SetGUID(IID_IDispatch);
  create->SetSource(const_cast<LPOLESTR>(u"Comsrv.Auto"));
  create->SetDescription(const_cast<LPOLESTR>(description));
  if (helpFile) create->SetHelpFile(const_cast<LPOLESTR>(helpFile));
  if (helpContext) create->SetHelpContext(helpContext);
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
}

// MakeArray(n): a vector of BSTR "0".."n-1" with lower bound 1 (null when out of memory).
inline win::SAFEARRAY* makeArray(win::LONG count) {
  using namespace win;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 1, static_cast<ULONG>(count));
  if (!psa) return nullptr;
  for (LONG i = 0; i < count; ++i) {
    char t[16];
    std::snprintf(t, sizeof t, "%ld", static_cast<long>(i));
    std::u16string w(t, t + std::strlen(t));
    BSTR b = SysAllocString(w.c_str());
    LONG idx = i + 1;
    SafeArrayPutElement(psa, &idx, b);
    SysFreeString(b);
  }
  return psa;
}

}  // namespace comsrv
