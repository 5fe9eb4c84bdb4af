// comsrv_dual against comsrv_auto: the same calls through Invoke give the same HRESULT, result,
// written-back arguments, puArgErr, EXCEPINFO and value afterwards; names resolve without case.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "host.h"
#include "vorn/comtk.h"
#include "win/typeinfo.h"

using namespace win;

namespace {

// Zeroes the whole struct, not just the tag, so var(VT_DISPATCH) is already a null interface and
// var(VT_I4) a zero. The rows that pass var(...) with no value of their own depend on this.
VARIANT var(VARTYPE vt) {
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = vt;
  return v;
}

// Prints bytes in memory order, so on a little-endian machine a LONG of 2 gives 02000000.
// Comparing floating values this way compares their exact bits, with no rounding by a decimal
// format.
std::string hex(const void* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
    s += b;
  }
  return s;
}

// Keeps a null string apart from an empty one, so a side that returns null where the other returns
// an empty BSTR shows up as a difference. Reading stops at the first zero character, and anything
// outside ASCII becomes a question mark.
std::string text(const OLECHAR* b) {
  if (!b) return "(null)";
  std::string s;
  for (; *b; ++b) s += *b < 128 ? static_cast<char>(*b) : '?';
  return s;
}

// Zero means the type has no plain scalar form here; render then prints the type number alone.
size_t scalarSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    default: return 0;
  }
}

// Declared ahead because the two call each other: a Sample has a VARIANT field, and a VARIANT can
// hold a Sample.
std::string render(const VARIANT& v);

// An object whose references are counted, for a record's interface field.
struct Held final : IUnknown {
  // The starting count of 1 is the global's own reference. The tests expect exactly 1 again after
  // a call, so a missed Release leaves it higher and an extra one lower.
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = riid == IID_IUnknown ? this : nullptr;
    if (!*ppv) return E_NOINTERFACE;
    ++refs;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // static: never freed
};
// One object shared by all record rows. Its address serves as its identity: renderRecord prints
// "held" only for this very pointer, so a proxy or wrapper left in its place would print as
// "object".
Held held;

// A record's fields, when it is a Sample.
std::string renderRecord(void* data, IRecordInfo* info) {
  GUID g{};
  // The order matters: data and information are checked for null before either is used, and the
  // cast to Sample below is valid only once the GUID has matched.
  if (!data) return "record(null)";
  if (!info) return "record(no information)";
  if (FAILED(info->GetGuid(&g)) || !(g == comsrv::GUID_Sample)) return "record(other)";
  const auto& r = *static_cast<const comsrv::Sample*>(data);
  std::string s = "Sample(" + std::to_string(r.flags) + "," + text(r.name) + "," + render(r.value) + ",";
  s += r.object == &held ? "held" : r.object ? "object" : "null";
  // The weight goes out as its 8 raw bytes, while the price is the unscaled 64-bit integer inside
  // the CY, so -250 prints as -250 and not as -0.025.
  s += std::string(",") + (r.dual ? "dual" : "null") + "," + hex(&r.weight, 8) + "," + std::to_string(r.tag) + "," +
       std::to_string(r.price.int64);
  for (LONG c : r.counts) s += "," + std::to_string(c);
  return s + "," + std::to_string(r.shade) + ")";
}

// The element type comes from the caller's VARIANT tag, not from the array. A one-dimensional BSTR
// array with lower bound 1 and the two strings 0 and 1 renders as array8:1[1+2],0,1.
std::string renderArray(VARTYPE vt, SAFEARRAY* sa) {
  if (!sa) return "array(null)";
  std::string s = "array" + std::to_string(vt) + ":" + std::to_string(sa->cDims);
  for (UINT d = 0; d < sa->cDims; ++d)
    s += "[" + std::to_string(sa->rgsabound[d].lLbound) + "+" + std::to_string(sa->rgsabound[d].cElements) + "]";
  // The product over all dimensions, since the elements lie in one contiguous block: 3 by 2 gives
  // 6. A dimension with no elements makes it 0 and the loop prints nothing.
  size_t count = 1;
  for (UINT d = 0; d < sa->cDims; ++d) count *= sa->rgsabound[d].cElements;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(sa, &data))) return s + "(locked)";
  for (size_t i = 0; i < count; ++i) {
    const char* e = static_cast<const char*>(data) + i * sa->cbElements;
    s += ",";
    // A BSTR element is a pointer, whose bytes would differ from run to run, so its characters are
    // printed instead.
    s += vt == VT_BSTR ? text(*reinterpret_cast<const BSTR*>(e)) : hex(e, sa->cbElements);
  }
  // Balances the access above. An array left locked could not be destroyed later by VariantClear
  // or SafeArrayDestroy.
  SafeArrayUnaccessData(sa);
  return s;
}

// The value a VARIANT holds, through a reference too, in bytes that do not depend on addresses.
std::string render(const VARIANT& v) {
  // The type number leads, so two values with equal bits but different types still compare as
  // different.
  std::string s = std::to_string(v.vt) + ":";
  // Tested before the general by-reference branch because a record keeps its data pointer and
  // information inside the VARIANT in both forms, so one path reads VT_RECORD and VT_BYREF |
  // VT_RECORD.
  if ((v.vt & ~VT_BYREF) == VT_RECORD) return s + renderRecord(v.brecord.pvRecord, v.brecord.pRecInfo);
  if (v.vt & VT_BYREF) {
    if (!v.byref) return s + "ref(null)";
    if (v.vt == (VT_BYREF | VT_VARIANT)) return s + "ref(" + render(*v.pvarVal) + ")";
    if (v.vt & VT_ARRAY) return s + "ref(" + renderArray(v.vt & VT_TYPEMASK, *v.pparray) + ")";
    // The remaining reference types are copied into a temporary that owns its value, rendered and
    // cleared. A VT_BYREF | VT_I4 pointing at -100 gives 16387:ref(3:9cffffff): 16384 + 3 outside,
    // the plain type and its bytes inside.
    VARIANT t;
    VariantInit(&t);
    if (FAILED(VariantCopyInd(&t, &v))) return s + "ref(?)";
    s += "ref(" + render(t) + ")";
    VariantClear(&t);
    return s;
  }
  if (v.vt & VT_ARRAY) return s + renderArray(v.vt & VT_TYPEMASK, v.parray);
  switch (v.vt) {
    case VT_EMPTY: case VT_NULL: return s;
    case VT_BSTR: return s + text(v.bstrVal);
    // A DECIMAL fills the whole VARIANT and its first two bytes are the type tag, already printed.
    // The other 14 hold scale, sign and the 96-bit number.
    case VT_DECIMAL: return s + hex(reinterpret_cast<const char*>(&v) + 2, 14);
    // Both pointer types share one slot in the union, so punkVal reads either. Only null or not
    // null is printed, because addresses differ between the objects being compared.
    case VT_DISPATCH: case VT_UNKNOWN: return s + (v.punkVal ? "object" : "null");
    default: return s + hex(&v.llVal, scalarSize(v.vt));
  }
}

// What one call gives back.
struct Outcome {
  HRESULT hr = S_OK;
  std::string result;
  // In DISPPARAMS order, the last argument first, and rendered after the call so that written-back
  // values show.
  std::vector<std::string> args;
  // A value no row could produce as an argument index. If Invoke leaves puArgErr alone the 99
  // remains, so "not written" and "written as 0" are told apart.
  UINT argErr = 99;
  std::string excep;
  std::string valueAfter;
};

// A call's arguments (in call order) and what by-reference ones point at.
struct Store {
  // These fields are the targets of by-reference arguments, which hold plain pointers into this
  // struct. A Store must therefore stay in place from the row's make until its results are
  // rendered; a copy would still point into the first one.
  int16_t i2 = 0;
  LONG i4 = 0;
  double r8 = 0;
  CY cy{};
  DATE date = 0;
  VARIANT_BOOL b = 0;
  BYTE ui1 = 0;
  int64_t i8 = 0;
  DECIMAL dec{};
  BSTR s = nullptr;
  VARIANT inner = var(VT_EMPTY);
  SAFEARRAY* sa = nullptr;
  comsrv::Sample rec{};  // a record argument's data, its record information recInfo
  IRecordInfo* recInfo = nullptr;
  std::vector<VARIANT> args;
  std::vector<DISPID> named;
  ~Store() {
    // By-reference arguments own nothing, as their targets are freed below. Record arguments are
    // skipped because their data is the rec field, which is not a separate allocation that
    // VariantClear could free.
    for (auto& a : args)
      if (!(a.vt & VT_BYREF) && a.vt != VT_RECORD) VariantClear(&a);
    if (recInfo) {
      // Frees the record's string and VARIANT and gives back its interface reference, which is
      // what returns held to its starting count. It has to come before the Release, since the
      // information describes which fields need clearing.
      recInfo->RecordClear(&rec);
      recInfo->Release();
    }
    SysFreeString(s);
    // When inner is a record it only points at rec, which has just been cleared; clearing it here
    // too would release the same fields twice.
    if (inner.vt != VT_RECORD) VariantClear(&inner);
    if (sa) SafeArrayDestroy(sa);
  }
};

// A row stores a recipe, not ready arguments. Each run calls make on a new Store, so one call's
// written-back values cannot leak into the next class's run.
struct Row {
  const char* name;
  DISPID id;
  WORD flags;
  std::function<void(Store&)> make;
};

VARIANT bstrArg(const char16_t* t) {
  VARIANT v = var(VT_BSTR);
  v.bstrVal = SysAllocString(t);
  return v;
}

SAFEARRAY* i4Array() {
  // Each bound is a count followed by a lower bound: 3 elements from -1 and 2 elements from 5, so
  // neither dimension starts at zero.
  SAFEARRAYBOUND b[2] = {{3, -1}, {2, 5}};
  SAFEARRAY* sa = SafeArrayCreate(VT_I4, 2, b);
  int32_t* data = nullptr;
  SafeArrayAccessData(sa, reinterpret_cast<void**>(&data));
  // Fills the six elements with 7, 17, 27, 37, 47 and 57, which add up to 192. The caller owns the
  // array.
  for (int i = 0; i < 6; ++i) data[i] = (i + 1) * 10 - 3;
  SafeArrayUnaccessData(sa);
  return sa;
}

// A by-value argument whose value sits in the union's first bytes.
template <class T>
std::function<void(Store&)> value(VARTYPE vt, T x) {
  return [vt, x](Store& s) {
    VARIANT v = var(vt);
    // Works because the scalar members of the union start at the same address. Nothing checks that
    // T suits vt, and T may be at most 8 bytes, so the row must pair them correctly.
    std::memcpy(&v.llVal, &x, sizeof x);
    s.args = {v};
  };
}

// A by-reference argument pointing at the store's field.
template <class T>
std::function<void(Store&)> ref(VARTYPE vt, T Store::*field, T x) {
  return [vt, field, x](Store& s) {
    s.*field = x;
    VARIANT v = var(VT_BYREF | vt);
    // The pointer leads into the Store that was passed in, so what the method writes lands in that
    // field and render reads it back from there.
    v.byref = &(s.*field);
    s.args = {v};
  };
}

// Sample's record information, through the registered library.
IRecordInfo* sampleInfo() {
  IRecordInfo* info = nullptr;
  // Finds version 1.0 of the library through the registry, so it works only after the fixture has
  // registered the modules. The caller owns the reference it gets.
  GetRecordInfoFromGuids(comsrv::LIBID_Comsrv, 1, 0, 0, comsrv::GUID_Sample, &info);
  return info;
}

// stdole2's GUID record: a record, not a Sample.
IRecordInfo* otherInfo() {
  ITypeLib* lib = nullptr;
  if (FAILED(LoadTypeLib(u"stdole2.tlb", &lib))) return nullptr;
  IRecordInfo* info = nullptr;
  ITypeInfo* ti = nullptr;
  MEMBERID id = 0;
  // In and out: going in it is the room for one match, coming out the number found. The type
  // information is valid only when it is still 1.
  USHORT found = 1;
  if (SUCCEEDED(lib->FindName(const_cast<LPOLESTR>(u"GUID"), 0, &ti, &id, &found)) && found == 1) {
    GetRecordInfoFromTypeInfo(ti, &info);
    ti->Release();
  }
  lib->Release();
  return info;
}

// A record argument: vt VT_RECORD, VT_BYREF | VT_RECORD, or VT_BYREF | VT_VARIANT (a VT_RECORD in s.inner);
// a Sample holding held in its interface field, another record (stdole2's GUID), no data or no information.
enum class Rec { kSample, kOther, kNoData, kNoInfo };
std::function<void(Store&)> record(VARTYPE vt, Rec kind = Rec::kSample) {
  return [vt, kind](Store& s) {
    // Kept in the Store even when the argument will be passed without information, because the
    // destructor still needs it to clear the fields filled in below.
    s.recInfo = kind == Rec::kOther ? otherInfo() : sampleInfo();
    if (kind == Rec::kSample || kind == Rec::kNoInfo) {
      s.rec.flags = -3;
      s.rec.name = SysAllocString(u"given");
      s.rec.value.vt = VT_R8;
      s.rec.value.dblVal = 0.75;
      s.rec.object = &held;
      // The record owns a reference of its own, matched by the release in RecordClear. Without
      // this the count would fall below 1 after the row.
      held.AddRef();
      s.rec.weight = -1.5;
      s.rec.tag = -7;
      s.rec.price.int64 = -250;
      s.rec.counts[0] = 4, s.rec.counts[1] = -5, s.rec.counts[2] = 6;
      s.rec.shade = comsrv::ShadeNone;
    }
    // A VARIANT by reference needs a plain VT_RECORD inside it. The other two forms carry the
    // caller's type directly, with or without VT_BYREF.
    VARIANT r = var(vt == (VT_BYREF | VT_VARIANT) ? VARTYPE(VT_RECORD) : vt);
    r.brecord.pvRecord = kind == Rec::kNoData ? nullptr : &s.rec;
    r.brecord.pRecInfo = kind == Rec::kNoInfo ? nullptr : s.recInfo;
    if (vt != (VT_BYREF | VT_VARIANT)) {
      s.args = {r};
      return;
    }
    s.inner = r;  // cleared as a record by the store, not as a VARIANT
    VARIANT v = var(VT_BYREF | VT_VARIANT);
    v.pvarVal = &s.inner;
    s.args = {v};
  };
}

// The value is lo divided by 10 to the power of scale: decimal(3, 123456, true) is -123.456. The
// upper 64 bits stay zero, and 0x80 is the sign bit for negative numbers.
DECIMAL decimal(BYTE scale, ULONG lo, bool negative) {
  DECIMAL d{};
  d.scale = scale;
  d.sign = negative ? 0x80 : 0;
  d.u.s.Lo32 = lo;
  return d;
}

// Takes the raw integer, which counts ten-thousandths: money(123456) is 12.3456 and money(-5) is
// -0.0005.
CY money(int64_t v) {
  CY c;
  c.int64 = v;
  return c;
}

std::vector<Row> rows() {
  const WORD M = DISPATCH_METHOD, G = DISPATCH_PROPERTYGET, P = DISPATCH_PROPERTYPUT;
  std::vector<Row> r = {
      // Every Automation type by value, echoed.
      {"echo I1", comsrv::kEcho, M, value<signed char>(VT_I1, -1)},
      {"echo UI1", comsrv::kEcho, M, value<BYTE>(VT_UI1, 255)},
      {"echo I2", comsrv::kEcho, M, value<int16_t>(VT_I2, -2)},
      {"echo UI2", comsrv::kEcho, M, value<USHORT>(VT_UI2, 65535)},
      {"echo I4", comsrv::kEcho, M, value<LONG>(VT_I4, -4)},
      {"echo UI4", comsrv::kEcho, M, value<ULONG>(VT_UI4, 0xFFFFFFFF)},
      {"echo I8", comsrv::kEcho, M, value<int64_t>(VT_I8, INT64_MIN)},
      {"echo UI8", comsrv::kEcho, M, value<uint64_t>(VT_UI8, UINT64_MAX)},
      {"echo INT", comsrv::kEcho, M, value<INT>(VT_INT, -22)},
      {"echo UINT", comsrv::kEcho, M, value<UINT>(VT_UINT, 23)},
      {"echo R4", comsrv::kEcho, M, value<float>(VT_R4, 1.5f)},
      {"echo R8", comsrv::kEcho, M, value<double>(VT_R8, -8.25)},
      {"echo CY", comsrv::kEcho, M, value<CY>(VT_CY, money(123456))},
      {"echo DATE", comsrv::kEcho, M, value<DATE>(VT_DATE, 36526.5)},
      {"echo BOOL", comsrv::kEcho, M, value<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE)},
      {"echo ERROR", comsrv::kEcho, M, value<SCODE>(VT_ERROR, E_FAIL)},
      {"echo EMPTY", comsrv::kEcho, M, [](Store& s) { s.args = {var(VT_EMPTY)}; }},
      {"echo NULL", comsrv::kEcho, M, [](Store& s) { s.args = {var(VT_NULL)}; }},
      {"echo BSTR", comsrv::kEcho, M, [](Store& s) { s.args = {bstrArg(u"text")}; }},
      {"echo empty BSTR", comsrv::kEcho, M, [](Store& s) { s.args = {bstrArg(u"")}; }},
      {"echo null DISPATCH", comsrv::kEcho, M, [](Store& s) { s.args = {var(VT_DISPATCH)}; }},
      {"echo null UNKNOWN", comsrv::kEcho, M, [](Store& s) { s.args = {var(VT_UNKNOWN)}; }},
      {"echo DECIMAL", comsrv::kEcho, M,
       [](Store& s) {
         VARIANT v = var(VT_DECIMAL);
         V_DECIMAL(&v) = decimal(3, 123456, true);
         // Set again because the assignment above copies a whole DECIMAL over the VARIANT, and its
         // reserved first word lies exactly on the type tag.
         v.vt = VT_DECIMAL;
         s.args = {v};
       }},
      {"echo array of I4", comsrv::kEcho, M,
       [](Store& s) {
         VARIANT v = var(VT_ARRAY | VT_I4);
         v.parray = i4Array();
         s.args = {v};
       }},
      // By reference, echoed (read through the reference).
      {"echo ref I2", comsrv::kEcho, M, ref<int16_t>(VT_I2, &Store::i2, 7)},
      {"echo ref I4", comsrv::kEcho, M, ref<LONG>(VT_I4, &Store::i4, -70000)},
      {"echo ref UI1", comsrv::kEcho, M, ref<BYTE>(VT_UI1, &Store::ui1, 200)},
      {"echo ref I8", comsrv::kEcho, M, ref<int64_t>(VT_I8, &Store::i8, 1LL << 40)},
      {"echo ref R8", comsrv::kEcho, M, ref<double>(VT_R8, &Store::r8, 0.125)},
      {"echo ref CY", comsrv::kEcho, M, ref<CY>(VT_CY, &Store::cy, money(-5))},
      {"echo ref DATE", comsrv::kEcho, M, ref<DATE>(VT_DATE, &Store::date, 2.25)},
      {"echo ref BOOL", comsrv::kEcho, M, ref<VARIANT_BOOL>(VT_BOOL, &Store::b, VARIANT_FALSE)},
      {"echo ref DECIMAL", comsrv::kEcho, M, ref<DECIMAL>(VT_DECIMAL, &Store::dec, decimal(1, 99, false))},
      {"echo ref BSTR", comsrv::kEcho, M,
       [](Store& s) {
         // The Store owns the string, not the argument. If the method replaces it through the
         // pointer, the new one is in the same field and the destructor frees that one.
         s.s = SysAllocString(u"by ref");
         VARIANT v = var(VT_BYREF | VT_BSTR);
         v.pbstrVal = &s.s;
         s.args = {v};
       }},
      {"echo ref VARIANT", comsrv::kEcho, M,
       [](Store& s) {
         s.inner = bstrArg(u"inner");
         VARIANT v = var(VT_BYREF | VT_VARIANT);
         v.pvarVal = &s.inner;
         s.args = {v};
       }},
      {"echo ref array", comsrv::kEcho, M,
       [](Store& s) {
         s.sa = i4Array();
         VARIANT v = var(VT_BYREF | VT_ARRAY | VT_I4);
         v.pparray = &s.sa;
         s.args = {v};
       }},
      // The optional argument marked missing, and too many arguments.
      {"echo missing", comsrv::kEcho, M, value<SCODE>(VT_ERROR, DISP_E_PARAMNOTFOUND)},
      {"echo two arguments", comsrv::kEcho, M,
       [](Store& s) { s.args = {var(VT_I4), var(VT_I4)}; }},
      // By reference, written back.
      {"twice ref I2", comsrv::kTwice, M, ref<int16_t>(VT_I2, &Store::i2, 21)},
      {"twice ref I4", comsrv::kTwice, M, ref<LONG>(VT_I4, &Store::i4, -50)},
      {"twice ref R8", comsrv::kTwice, M, ref<double>(VT_R8, &Store::r8, 1.25)},
      {"twice ref CY", comsrv::kTwice, M, ref<CY>(VT_CY, &Store::cy, money(7))},
      {"twice ref BOOL", comsrv::kTwice, M, ref<VARIANT_BOOL>(VT_BOOL, &Store::b, VARIANT_TRUE)},
      {"twice ref BSTR", comsrv::kTwice, M,
       [](Store& s) {
         s.s = SysAllocString(u"out");
         VARIANT v = var(VT_BYREF | VT_BSTR);
         v.pbstrVal = &s.s;
         s.args = {v};
       }},
      {"twice ref VARIANT I4", comsrv::kTwice, M,
       [](Store& s) {
         s.inner = var(VT_I4);
         s.inner.lVal = 8;
         VARIANT v = var(VT_BYREF | VT_VARIANT);
         v.pvarVal = &s.inner;
         s.args = {v};
       }},
      {"twice ref VARIANT BSTR", comsrv::kTwice, M,
       [](Store& s) {
         // The inner VARIANT may change type as well as value during the call, and the Store
         // clears whatever it holds afterwards.
         s.inner = bstrArg(u"was text");
         VARIANT v = var(VT_BYREF | VT_VARIANT);
         v.pvarVal = &s.inner;
         s.args = {v};
       }},
      // EXCEPINFO from the failing method.
      {"fail", comsrv::kFail, M, [](Store& s) { s.args = {}; }},
      // SAFEARRAY arguments and results.
      {"sum array", comsrv::kSumArray, M,
       [](Store& s) {
         VARIANT v = var(VT_ARRAY | VT_I4);
         v.parray = i4Array();
         s.args = {v};
       }},
      {"sum ref array", comsrv::kSumArray, M,
       [](Store& s) {
         s.sa = i4Array();
         VARIANT v = var(VT_BYREF | VT_ARRAY | VT_I4);
         v.pparray = &s.sa;
         s.args = {v};
       }},
      {"sum of an array in a VARIANT by reference", comsrv::kSumArray, M,
       [](Store& s) {
         s.inner = var(VT_ARRAY | VT_I4);
         s.inner.parray = i4Array();
         VARIANT v = var(VT_BYREF | VT_VARIANT);
         v.pvarVal = &s.inner;
         s.args = {v};
       }},
      {"sum of no array", comsrv::kSumArray, M, value<LONG>(VT_I4, 3)},
      {"sum of text", comsrv::kSumArray, M, [](Store& s) { s.args = {bstrArg(u"1,2")}; }},
      {"sum no argument", comsrv::kSumArray, M, [](Store& s) { s.args = {}; }},
      {"make array", comsrv::kMakeArray, M, value<LONG>(VT_I4, 4)},
      {"make empty array", comsrv::kMakeArray, M, value<LONG>(VT_I4, 0)},
      {"make array of text count", comsrv::kMakeArray, M, [](Store& s) { s.args = {bstrArg(u"3")}; }},
      {"make array of bad count", comsrv::kMakeArray, M, [](Store& s) { s.args = {bstrArg(u"three")}; }},
      {"make array no argument", comsrv::kMakeArray, M, [](Store& s) { s.args = {}; }},
      // The value property: get, the named put with coercion, refusals.
      {"value get", comsrv::kValue, G, [](Store& s) { s.args = {}; }},
      {"value put I4", comsrv::kValue, P,
       [](Store& s) {
         s.args = {var(VT_I4)};
         s.args[0].lVal = 31;
         // A property put passes its new value as a named argument with this DISPID, so the put
         // rows must fill named as well as args.
         s.named = {DISPID_PROPERTYPUT};
       }},
      {"value put R8 rounds to even", comsrv::kValue, P,
       [](Store& s) {
         s.args = {var(VT_R8)};
         // Halfway between 2 and 3, where rounding to even gives 2 and rounding up would give 3.
         s.args[0].dblVal = 2.5;
         s.named = {DISPID_PROPERTYPUT};
       }},
      {"value put text", comsrv::kValue, P,
       [](Store& s) {
         s.args = {bstrArg(u"12")};
         s.named = {DISPID_PROPERTYPUT};
       }},
      {"value put by reference", comsrv::kValue, P,
       [](Store& s) {
         s.i2 = -9;
         s.args = {var(VT_BYREF | VT_I2)};
         s.args[0].piVal = &s.i2;
         s.named = {DISPID_PROPERTYPUT};
       }},
      {"value put bad text", comsrv::kValue, P,
       [](Store& s) {
         s.args = {bstrArg(u"twelve")};
         s.named = {DISPID_PROPERTYPUT};
       }},
      {"value put overflow", comsrv::kValue, P,
       [](Store& s) {
         s.args = {var(VT_R8)};
         // Far above 2147483647, the largest 32-bit signed integer, though well within a double.
         s.args[0].dblVal = 1e12;
         s.named = {DISPID_PROPERTYPUT};
       }},
      {"value get as method or property", comsrv::kValue, G | M, [](Store& s) { s.args = {}; }},
      {"value get with argument", comsrv::kValue, G, value<LONG>(VT_I4, 1)},
      {"put to a method", comsrv::kEcho, P,
       [](Store& s) {
         s.args = {var(VT_I4)};
         s.named = {DISPID_PROPERTYPUT};
       }},
      // Records: by value (a Sample's fields as text), by reference (changed in place), as the result.
      {"sample text", comsrv::kSampleText, M, record(VT_RECORD)},
      {"sample text by reference", comsrv::kSampleText, M, record(VT_BYREF | VT_RECORD)},
      {"sample text in a VARIANT by reference", comsrv::kSampleText, M, record(VT_BYREF | VT_VARIANT)},
      {"sample text of another record", comsrv::kSampleText, M, record(VT_RECORD, Rec::kOther)},
      {"sample text of a record without data", comsrv::kSampleText, M, record(VT_RECORD, Rec::kNoData)},
      {"sample text of a record without information", comsrv::kSampleText, M, record(VT_RECORD, Rec::kNoInfo)},
      {"sample text of a number", comsrv::kSampleText, M, value<LONG>(VT_I4, 1)},
      {"sample text no argument", comsrv::kSampleText, M, [](Store& s) { s.args = {}; }},
      {"sample text missing", comsrv::kSampleText, M, value<SCODE>(VT_ERROR, DISP_E_PARAMNOTFOUND)},
      {"twice sample", comsrv::kTwiceSample, M, record(VT_BYREF | VT_RECORD)},
      {"twice sample by value", comsrv::kTwiceSample, M, record(VT_RECORD)},
      {"twice sample in a VARIANT by reference", comsrv::kTwiceSample, M, record(VT_BYREF | VT_VARIANT)},
      {"twice sample of another record", comsrv::kTwiceSample, M, record(VT_BYREF | VT_RECORD, Rec::kOther)},
      {"twice sample null by reference", comsrv::kTwiceSample, M, record(VT_BYREF | VT_RECORD, Rec::kNoData)},
      {"twice sample by reference without information", comsrv::kTwiceSample, M,
       record(VT_BYREF | VT_RECORD, Rec::kNoInfo)},
      {"make sample", comsrv::kMakeSample, M, [](Store& s) { s.args = {bstrArg(u"made")}; }},
      {"make sample of a number", comsrv::kMakeSample, M, value<LONG>(VT_I4, 42)},
      {"make sample no argument", comsrv::kMakeSample, M, [](Store& s) { s.args = {}; }},
      {"make sample missing", comsrv::kMakeSample, M, value<SCODE>(VT_ERROR, DISP_E_PARAMNOTFOUND)},
      {"twice sample missing", comsrv::kTwiceSample, M, value<SCODE>(VT_ERROR, DISP_E_PARAMNOTFOUND)},
      {"unknown member", 77, M, [](Store& s) { s.args = {}; }},
  };
  return r;
}

// Registers both modules, enters an apartment and finds out with one property read whether Invoke
// exists in this build. Tests that call Invoke skip themselves when it does not; the ones on names
// and type information run anyway.
class Dual : public comsrv_test::Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    ASSERT_EQ(comsrv_test::runRegister(std::string("'") + COMSRV_AUTO + "' '" + COMSRV_DUAL + "'"), 0);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IDispatch* d = make(comsrv::CLSID_Dual);
    ASSERT_NE(d, nullptr);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT r;
    VariantInit(&r);
    HRESULT hr = d->Invoke(comsrv::kValue, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr);
    d->Release();
    // A tree built without libffi (i386 without libffi-dev:i386) has no Invoke.
    invokeBuilt_ = hr != E_NOTIMPL;
    if (invokeBuilt_) {
      // Only E_NOTIMPL counts as "not built". Any other failure of the trial read stops the test
      // here instead of turning into a silent skip.
      ASSERT_EQ(hr, S_OK);
    }
  }
  void TearDown() override {
    // Undoes SetUp in reverse: COM is left first, while the registry the base fixture provides is
    // still there.
    CoUninitialize();
    Registry::TearDown();
  }
  bool invokeBuilt_ = false;
  static IDispatch* make(const CLSID& clsid) {
    IDispatch* d = nullptr;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d));
    return d;
  }
  // One row on a fresh object of the class.
  static Outcome run(const CLSID& clsid, const Row& row, const std::function<IDispatch*(const CLSID&)>& maker = make) {
    Outcome o;
    IDispatch* d = maker(clsid);
    // A failed creation gives an Outcome with its other fields at their defaults, so it differs
    // from a run that reached Invoke.
    if (!d) {
      o.hr = E_UNEXPECTED;
      return o;
    }
    Store s;
    row.make(s);
    // DISPPARAMS wants the last argument first, so args in call order are reversed. These are
    // bitwise copies sharing strings and arrays with the Store, so they are never cleared here;
    // only one side may free them.
    std::vector<VARIANT> rev(s.args.rbegin(), s.args.rend());
    DISPPARAMS p{rev.empty() ? nullptr : rev.data(), s.named.empty() ? nullptr : s.named.data(),
                 static_cast<UINT>(rev.size()), static_cast<UINT>(s.named.size())};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO ei;
    std::memset(&ei, 0, sizeof ei);
    o.hr = d->Invoke(row.id, GUID_NULL, 0, row.flags, &p, &result, &ei, &o.argErr);
    o.result = render(result);
    VariantClear(&result);
    for (auto& a : rev) o.args.push_back(render(a));
    // Maps each copy back to its place: with two arguments rev[0] goes to args[1]. If the method
    // replaced a by-value argument's contents, the Store then frees the current pointer and not a
    // stale one.
    for (size_t i = 0; i < rev.size(); ++i) s.args[rev.size() - 1 - i] = rev[i];  // written-back bytes owned by s
    o.excep = std::to_string(ei.wCode) + "|" + text(ei.bstrSource) + "|" + text(ei.bstrDescription) + "|" +
              text(ei.bstrHelpFile) + "|" + std::to_string(ei.dwHelpContext) + "|" + hex(&ei.scode, 4);
    // The caller owns the strings of an EXCEPINFO. They are null after a call that raised nothing,
    // and SysFreeString accepts null.
    SysFreeString(ei.bstrSource);
    SysFreeString(ei.bstrDescription);
    SysFreeString(ei.bstrHelpFile);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT v;
    VariantInit(&v);
    // Reads the property from the same object after the call, so a put that reports success but
    // stores a different value is noticed. It also adds a second Invoke to each run.
    d->Invoke(comsrv::kValue, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr);
    o.valueAfter = render(v);
    VariantClear(&v);
    IErrorInfo* left = nullptr;
    // Fetching the thread's error object also removes it, so one left by a failing row cannot be
    // picked up in the next.
    if (GetErrorInfo(0, &left) == S_OK && left) left->Release();
    d->Release();
    return o;
  }
};

TEST_F(Dual, SameOutcomeAsTheHandWrittenDispatch) {
  if (!invokeBuilt_) GTEST_SKIP() << "ITypeInfo::Invoke is not built (no libffi for this ABI)";
  for (const Row& row : rows()) {
    // The same recipe runs against a new object of each class. The comsrv_auto outcome is the
    // expected side of the comparisons below.
    Outcome a = run(comsrv::CLSID_Auto, row), d = run(comsrv::CLSID_Dual, row);
    EXPECT_EQ(d.hr, a.hr) << row.name;
    EXPECT_EQ(d.result, a.result) << row.name;
    EXPECT_EQ(d.args, a.args) << row.name;
    EXPECT_EQ(d.argErr, a.argErr) << row.name;
    EXPECT_EQ(d.excep, a.excep) << row.name;
    EXPECT_EQ(d.valueAfter, a.valueAfter) << row.name;
    // Checked after both runs have returned, when their Stores are gone and the record's own
    // reference has been given back.
    EXPECT_EQ(held.refs, 1u) << row.name;  // a record's interface field: references back to start
  }
}

// Objects a host thread makes on posted requests and hands out through interface streams
// answer the table through their proxies as they answer directly; every call comsrv_auto
// logs runs on the host thread.
TEST_F(Dual, ThroughAHostThreadsProxiesTheSameOutcome) {
  if (!invokeBuilt_) GTEST_SKIP() << "ITypeInfo::Invoke is not built (no libffi for this ABI)";
  comsrv_test::Host host;
  auto viaHost = [&](const CLSID& clsid) {
    // Used as the maker in run, so each row gets a new object from the host and the rest of the
    // steps stay the same as for a direct call.
    return host.fetch<IDispatch>([&] { return static_cast<IUnknown*>(make(clsid)); }, IID_IDispatch, true);
  };
  const std::string onHost = "Invoke|" + std::to_string(host.tid()) + "|";
  for (const Row& row : rows()) {
    Outcome a = run(comsrv::CLSID_Auto, row);
    // Throws away what the direct run logged on this thread. The log is taken again before the
    // comsrv_dual run, so it covers just the one run through the proxy.
    comsrv_test::logTake();
    Outcome pa = run(comsrv::CLSID_Auto, row, viaHost);
    const std::string log = comsrv_test::logTake();
    Outcome pd = run(comsrv::CLSID_Dual, row, viaHost);
    for (const Outcome* o : {&pa, &pd}) {
      EXPECT_EQ(o->hr, a.hr) << row.name;
      EXPECT_EQ(o->result, a.result) << row.name;
      EXPECT_EQ(o->args, a.args) << row.name;
      EXPECT_EQ(o->argErr, a.argErr) << row.name;
      EXPECT_EQ(o->excep, a.excep) << row.name;
      EXPECT_EQ(o->valueAfter, a.valueAfter) << row.name;
    }
    int invokes = 0;
    // Each match must start with the host's thread number between bars. Moving one character on
    // after a match keeps find from returning the same place again.
    for (size_t at = 0; (at = log.find("Invoke|", at)) != std::string::npos; ++at, ++invokes)
      EXPECT_EQ(log.compare(at, onHost.size(), onHost), 0) << row.name << ": " << log;
    EXPECT_EQ(invokes, 2) << row.name;  // the row and the value afterwards
  }
}

// A few known answers, so that both sides agreeing is not both being wrong.
TEST_F(Dual, KnownAnswers) {
  if (!invokeBuilt_) GTEST_SKIP() << "ITypeInfo::Invoke is not built (no libffi for this ABI)";
  Outcome o = run(comsrv::CLSID_Dual, {"twice", comsrv::kTwice, DISPATCH_METHOD, ref<LONG>(VT_I4, &Store::i4, -50)});
  EXPECT_EQ(o.hr, S_OK);
  VARIANT want = var(VT_BYREF | VT_I4);
  LONG hundred = -100;
  want.plVal = &hundred;
  // The expected text is built by the same render from a reference to -100, twice the -50 passed
  // in, so the check does not repeat the format by hand.
  EXPECT_EQ(o.args, std::vector<std::string>{render(want)});
  o = run(comsrv::CLSID_Dual, {"fail", comsrv::kFail, DISPATCH_METHOD, [](Store& s) { s.args = {}; }});
  EXPECT_EQ(o.hr, DISP_E_EXCEPTION);
  SCODE sc = static_cast<SCODE>(0x8004A001);
  // The fields are code, source, description, help file, help context and scode. The scode is in
  // memory order, so 0x8004A001 reads 01a00480 on a little-endian machine.
  EXPECT_EQ(o.excep, "0|Comsrv.Auto|Fail was asked for|comsrv.hlp|42|" + hex(&sc, 4));
  o = run(comsrv::CLSID_Dual, {"sum", comsrv::kSumArray, DISPATCH_METHOD, [](Store& s) {
            VARIANT v = var(VT_ARRAY | VT_I4);
            v.parray = i4Array();
            s.args = {v};
          }});
  VARIANT sum = var(VT_R8);
  // The elements of i4Array, 192 in all, returned as a double even though the array holds
  // integers.
  sum.dblVal = 7 + 17 + 27 + 37 + 47 + 57;
  EXPECT_EQ(o.result, render(sum));
  o = run(comsrv::CLSID_Dual, {"make", comsrv::kMakeArray, DISPATCH_METHOD, value<LONG>(VT_I4, 2)});
  EXPECT_EQ(o.result, std::to_string(VT_ARRAY | VT_BSTR) + ":array8:1[1+2],0,1");
  // Records: the method saw every field, wrote back in place, made one.
  o = run(comsrv::CLSID_Dual, {"text", comsrv::kSampleText, DISPATCH_METHOD, record(VT_RECORD)});
  // The leading 8 is render's tag for a BSTR; the rest is text the method wrote from the record's
  // fields. 5:0.75 is the VT_R8 value, and the last 0 is the shade.
  EXPECT_EQ(o.result, "8:given|-3|5:0.75|object|null|-1.5|-7|-250|4,-5,6|0");
  o = run(comsrv::CLSID_Dual, {"twice", comsrv::kTwiceSample, DISPATCH_METHOD, record(VT_BYREF | VT_RECORD)});
  EXPECT_EQ(o.hr, S_OK);
  double weight = -3;
  ASSERT_EQ(o.args.size(), 1u);
  // Compared with the record passed in: flags, weight, price and counts are doubled, the name
  // gains an exclamation mark, the value becomes a string and the shade goes from 0 to 1. The tag
  // stays -7, and the interface is still the same held object.
  EXPECT_EQ(o.args[0], std::to_string(VT_BYREF | VT_RECORD) + ":Sample(-6,given!,8:twice,held,null," + hex(&weight, 8) +
                           ",-7,-500,8,-10,12,1)");
  o = run(comsrv::CLSID_Dual, {"make", comsrv::kMakeSample, DISPATCH_METHOD, [](Store& s) { s.args = {bstrArg(u"ab")}; }});
  weight = 2.5;
  // The part 3:02000000 is the record's VARIANT field, a VT_I4 of 2 in memory order, and the
  // number before the three counts is the raw price.
  EXPECT_EQ(o.result, std::to_string(VT_RECORD) + ":Sample(7,ab,3:02000000,object,null," + hex(&weight, 8) +
                          ",83,12345,1,2,3,-2)");
  o = run(comsrv::CLSID_Dual, {"wrong", comsrv::kSampleText, DISPATCH_METHOD, record(VT_RECORD, Rec::kOther)});
  EXPECT_EQ(o.hr, DISP_E_TYPEMISMATCH);
  // An index into the reversed argument array. As run presets 99, a 0 here shows that Invoke
  // really wrote it.
  EXPECT_EQ(o.argErr, 0u);
  EXPECT_EQ(held.refs, 1u);
  o = run(comsrv::CLSID_Dual,
          {"missing", comsrv::kTwiceSample, DISPATCH_METHOD, value<SCODE>(VT_ERROR, DISP_E_PARAMNOTFOUND)});
  EXPECT_EQ(o.hr, DISP_E_PARAMNOTOPTIONAL);
}

TEST_F(Dual, NamesWithoutCaseAndUnknownNames) {
  IDispatch* a = make(comsrv::CLSID_Auto);
  IDispatch* d = make(comsrv::CLSID_Dual);
  ASSERT_TRUE(a && d);
  const std::vector<std::vector<const char16_t*>> queries = {
      {u"value"}, {u"VALUE"}, {u"Echo"}, {u"eCHO"}, {u"twice"}, {u"TWICE"}, {u"fail"}, {u"FailPlain"},
      {u"sumarray"}, {u"SUMARRAY"}, {u"MakeArray"}, {u"makearray"}, {u"MakeSample"}, {u"sampletext"},
      {u"TWICESAMPLE"}, {u"Nope"}, {u""}, {u"Echo", u"Nope"},
      {u"Nope", u"v"}};
  for (const auto& q : queries) {
    std::vector<LPOLESTR> names;
    for (auto n : q) names.push_back(const_cast<LPOLESTR>(n));
    // Both start from the same unlikely number, so comparing the arrays also shows whether one
    // side leaves an entry untouched where the other writes it. With two names the first is the
    // member and the second one of its parameters.
    std::vector<DISPID> ia(q.size(), 1234), id(q.size(), 1234);
    HRESULT ha = a->GetIDsOfNames(GUID_NULL, names.data(), static_cast<UINT>(q.size()), 0, ia.data());
    HRESULT hd = d->GetIDsOfNames(GUID_NULL, names.data(), static_cast<UINT>(q.size()), 0, id.data());
    std::string label = text(q[0]);
    EXPECT_EQ(hd, ha) << label;
    EXPECT_EQ(id, ia) << label;
  }
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"NoSuchMember")};
  // Starts as something other than DISPID_UNKNOWN, so the check below proves that a failed lookup
  // overwrites it.
  DISPID out = 5;
  EXPECT_EQ(d->GetIDsOfNames(GUID_NULL, unknown, 1, 0, &out), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(out, DISPID_UNKNOWN);
  LPOLESTR echo[] = {const_cast<LPOLESTR>(u"ECHO")};
  EXPECT_EQ(d->GetIDsOfNames(GUID_NULL, echo, 1, 0, &out), S_OK);
  EXPECT_EQ(out, comsrv::kEcho);
  a->Release();
  d->Release();
}

TEST_F(Dual, TypeInformationOfTheRegisteredLibrary) {
  IDispatch* d = make(comsrv::CLSID_Dual);
  ASSERT_NE(d, nullptr);
  UINT count = 0;
  ASSERT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ITypeInfo* ti = nullptr;
  ASSERT_EQ(d->GetTypeInfo(0, 0, &ti), S_OK);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
  EXPECT_TRUE(ta->guid == comsrv::IID_IAutoDual);
  // A dual interface describes itself as a dispatch interface, and the dual flag is what sets it
  // apart from a pure one.
  EXPECT_EQ(ta->typekind, TKIND_DISPATCH);
  EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
  // The attributes belong to the type information that handed them out, so they go back to it
  // before it is released.
  ti->ReleaseTypeAttr(ta);
  ti->Release();
  BSTR path = nullptr;
  ASSERT_EQ(QueryPathOfRegTypeLib(comsrv::LIBID_Comsrv, 1, 0, 0, &path), S_OK);
  EXPECT_EQ(text(path), COMSRV_DUAL);  // the module carries the library
  SysFreeString(path);
  // Must be the last reference: a live object would keep the module in use, and the unload checked
  // next would not happen.
  EXPECT_EQ(d->Release(), 0u);
  // The module goes once unused, with the library it cached.
  CoFreeUnusedLibraries();
  EXPECT_FALSE(comsrv_test::loaded(COMSRV_DUAL));
  // Unregistered: the library goes with the class.
  ASSERT_EQ(comsrv_test::runRegister(std::string("--unregister '") + COMSRV_DUAL + "'"), 0);
  EXPECT_EQ(QueryPathOfRegTypeLib(comsrv::LIBID_Comsrv, 1, 0, 0, &path), TYPE_E_LIBNOTREGISTERED);
}

}  // namespace
