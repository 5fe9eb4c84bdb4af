// The members comsrv_auto and comsrv_dual share: Twice on one argument, the error object, MakeArray's
// array, and what MakeSample, SampleText and TwiceSample do to a Sample.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>

#include "comsrv_lib.h"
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

// MakeSample(name)'s fields, in a zeroed record: takes name and a reference to object.
inline void fillSample(Sample* s, win::BSTR name, win::IUnknown* object) {
  using namespace win;
  s->flags = 7;
  s->name = name;
  s->value.vt = VT_I4;
  s->value.lVal = static_cast<LONG>(SysStringLen(name));
  s->object = object;
  object->AddRef();
  s->weight = 2.5;
  s->tag = 'S';
  s->price.int64 = 12345;
  for (LONG i = 0; i < 3; ++i) s->counts[i] = i + 1;
  s->shade = ShadeDark;
}

// SampleText: the record's fields as text (null when out of memory).
inline win::BSTR sampleText(const Sample& s) {
  using namespace win;
  std::u16string t = s.name ? std::u16string(s.name, SysStringLen(s.name)) : u"(null)";
  VARIANT v;
  VariantInit(&v);
  std::u16string value = u"?";
  if (SUCCEEDED(VariantChangeType(&v, const_cast<VARIANT*>(&s.value), 0, VT_BSTR)))
    value.assign(v.bstrVal, SysStringLen(v.bstrVal));
  VariantClear(&v);
  auto narrow = [](const char* c) { return std::u16string(c, c + std::strlen(c)); };
  char b[200];
  std::snprintf(b, sizeof b, "|%d|%d:", s.flags, s.value.vt);
  t += narrow(b) + value;
  std::snprintf(b, sizeof b, "|%s|%s|%g|%d|%lld|%ld,%ld,%ld|%d", s.object ? "object" : "null", s.dual ? "dual" : "null",
                s.weight, s.tag, static_cast<long long>(s.price.int64), static_cast<long>(s.counts[0]),
                static_cast<long>(s.counts[1]), static_cast<long>(s.counts[2]), static_cast<int>(s.shade));
  t += narrow(b);
  return SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
}

// TwiceSample: Twice on the name and the value, numbers doubled, the shade light; the interfaces kept.
inline win::HRESULT twiceSample(Sample* s) {
  using namespace win;
  VARIANT name;
  name.vt = VT_BYREF | VT_BSTR;
  name.pbstrVal = &s->name;
  HRESULT hr = twice(&name);
  if (FAILED(hr)) return hr;
  hr = twiceVariant(&s->value);
  if (FAILED(hr)) return hr;
  s->flags = static_cast<int16_t>(s->flags * 2);
  s->weight *= 2;
  s->price.int64 *= 2;
  for (auto& c : s->counts) c *= 2;
  s->shade = ShadeLight;
  return S_OK;
}

}  // namespace comsrv
