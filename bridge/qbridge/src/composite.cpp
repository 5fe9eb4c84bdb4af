// The composite natives of Variant: nested VARIANTs, GUIDs, records, SAFEARRAY values and C-array views.
#include <cstring>
#include <initializer_list>
#include <string>

#include "support.h"
#include "vcopy.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

// The tag of a nested VARIANT: pvarVal points to another VARIANT kept in storage passed in from
// Java. Methods compare vt with this exact value, so a byref of another type, or VT_VARIANT
// without VT_BYREF, does not count as nested.
constexpr VARTYPE kRefVariant = VT_BYREF | VT_VARIANT;
constexpr const char* kRefused = "Can't convert Variant to desired type";


// A 0 handle or address raises kind 3 with "Variant." and the method's name.
template <class T = VARIANT>
T* need(JNIEnv* env, jint a, const char* method) {
  // T is VARIANT for handles and void for raw buffers, where the address is only tested and passed
  // on.
  T* p = fromJint<T>(a);
  // A raised Java exception does not stop native code, so each caller has to test for null and
  // return before it makes further JNI calls.
  if (!p) throwNullVariant(env, (std::string("Variant.") + method).c_str());
  return p;
}

// Fills v (already clear) with a byref nested VARIANT at storage holding a copy of source.
void makeNested(JNIEnv* env, VARIANT* v, VARIANT* storage, jint source) {
  // VariantInit only resets the tag and frees nothing, so storage must not hold a live value at
  // this point.
  VariantInit(storage);
  v->vt = kRefVariant;
  v->pvarVal = storage;
  const VARIANT* src = toVariant(source);
  // One level of nesting is removed, so storage receives the inner value and not a reference to a
  // reference.
  if (src && src->vt == kRefVariant) src = src->pvarVal;
  // This catches both a 0 source and a nested source whose pvarVal is null; either one becomes
  // VT_NULL inside storage while v itself stays a valid nested VARIANT.
  if (!src) {
    storage->vt = VT_NULL;
    return;
  }
  bridgeCopy(env, src, storage, nullptr);
}

// A null array and a failed type query both give VT_EMPTY, which is 0. Combining it with VT_ARRAY
// then adds no bits, so the tag says "array" with no element type.
VARTYPE elementType(SAFEARRAY* sa) {
  VARTYPE vt = VT_EMPTY;
  if (sa && SUCCEEDED(SafeArrayGetVartype(sa, &vt))) return vt;
  return VT_EMPTY;
}

// v (clear) receives a deep copy of sa, in storage when given; false when the copy failed (raised).
bool putSafeArray(JNIEnv* env, VARIANT* v, jint storage, SAFEARRAY* sa) {
  // A nonzero storage is the address of a SAFEARRAY* slot. It selects the byref form, where v
  // points to the slot; with 0, v holds the array pointer directly.
  auto** cell = fromJint<SAFEARRAY*>(storage);
  const VARTYPE et = elementType(sa);
  SAFEARRAY* copy = nullptr;
  if (sa) {
    HRESULT hr = copySafeArray(env, sa, &copy, et);
    if (FAILED(hr)) {
      // copySafeArray may already have raised a Java exception, and that one is kept. On this path
      // neither v nor the slot has been written.
      if (!env->ExceptionCheck()) throwHResult(env, hr);
      return false;
    }
  }
  if (cell) {
    *cell = copy;
    // For an array of VT_I4 (3) this gives 0x4000 | 0x2000 | 3 = 0x6003, and the direct form below
    // gives 0x2003. A null sa still produces an array VARIANT, with a null array inside.
    v->vt = VT_BYREF | VT_ARRAY | et;
    v->pparray = cell;
  } else {
    v->vt = VT_ARRAY | et;
    v->parray = copy;
  }
  return true;
}

// Counts units up to the first zero, so s must be non-null and terminated. A BSTR with a zero
// inside counts only up to that zero.
size_t wideLength(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Fixed-width C-array families.
template <class JA>
struct Region;
// Each specialization ties a JNI array type to its Get/Set region calls. The element count comes
// from the Java array in both directions, so the native buffer must have room for at least that
// many elements.
#define QB_REGION(JA, J, Name)                                                                               \
  template <>                                                                                                \
  struct Region<JA> {                                                                                        \
    using E = J;                                                                                             \
    static void toBuffer(JNIEnv* env, JA a, void* to) {                                                      \
      env->Get##Name##ArrayRegion(a, 0, env->GetArrayLength(a), static_cast<J*>(to));                        \
    }                                                                                                        \
    static void toJava(JNIEnv* env, JA a, const void* from) {                                                \
      env->Set##Name##ArrayRegion(a, 0, env->GetArrayLength(a), static_cast<const J*>(from));                \
    }                                                                                                        \
  };
// Only types whose Java and native elements have the same width belong here, because the region
// calls copy raw bits. Booleans differ in width and are converted by hand further down.
QB_REGION(jbyteArray, jbyte, Byte)
QB_REGION(jshortArray, jshort, Short)
QB_REGION(jintArray, jint, Int)
QB_REGION(jlongArray, jlong, Long)
QB_REGION(jfloatArray, jfloat, Float)
QB_REGION(jdoubleArray, jdouble, Double)
#undef QB_REGION

bool byteVt(VARTYPE vt) { return inList(vt, {VT_UI1, VT_I1}); }
// The tests accept signed and unsigned types alike because only the bits are moved: a VT_UI2 of
// 65535 arrives in Java as the short -1.
bool shortVt(VARTYPE vt) { return inList(vt, {VT_I2, VT_UI2}); }
bool intVt(VARTYPE vt) { return inList(vt, {VT_I4, VT_ERROR, VT_UI4, VT_INT, VT_UINT, VT_HRESULT}); }
// VT_CY travels as its raw 64-bit integer, scaled by 10000, so a currency value of 1.5 is seen in
// Java as 15000.
bool longVt(VARTYPE vt) { return inList(vt, {VT_CY, VT_I8, VT_UI8}); }
bool floatVt(VARTYPE vt) { return vt == VT_R4; }
// VT_DATE is stored as a double counting days, so it shares the VT_R8 copy without any conversion.
bool doubleVt(VARTYPE vt) { return inList(vt, {VT_R8, VT_DATE}); }
bool boolVt(VARTYPE vt) { return vt == VT_BOOL; }

// A new byref view of vt over buffer (the vt tested first; a refused one writes nothing).
VARIANT* newView(JNIEnv* env, jint buffer, jint vt, bool allowed, const char* method) {
  // The type test and the buffer test both come before vAlloc, so a refusal has no VARIANT to give
  // back.
  if (!allowed) {
    throwBadConversion(env, method, vt);
    return nullptr;
  }
  if (!need<void>(env, buffer, method)) return nullptr;
  VARIANT* v = vAlloc(env);
  if (!v) return nullptr;
  // The view records the caller's buffer address and does not copy the buffer, so the buffer must
  // outlive the view. VT_I4 (3) becomes 0x4003.
  v->vt = static_cast<VARTYPE>(vt) | VT_BYREF;
  v->byref = fromJint<void>(buffer);
  return v;
}

template <class JA>
jint createView(JNIEnv* env, jint buffer, JA java, jint vt, bool allowed, const char* method) {
  VARIANT* v = newView(env, buffer, vt, allowed, method);
  if (!v) return 0;
  // The copy runs only once newView has accepted both type and buffer, so a refused call leaves
  // the buffer as it was.
  Region<JA>::toBuffer(env, java, v->byref);
  return toJint(v);
}

// The buffer of a byref view whose base type passes test; raises and gives null otherwise.
void* viewBuffer(JNIEnv* env, jint handle, bool (*test)(VARTYPE), const char* method, const char* where) {
  // The two names serve different errors: method goes into the null-address exceptions, where into
  // the bad-conversion one. They are separate because some natives report a different name for
  // each.
  VARIANT* v = need(env, handle, method);
  if (!v) return nullptr;
  // The byref bit is removed before the test, so 0x4003 is tested as VT_I4. A plain VT_I4 without
  // VT_BYREF is refused, since it holds a value and not an address.
  if (!(v->vt & VT_BYREF) || (v->vt & VT_ARRAY) || !test(v->vt & ~VT_BYREF)) {
    throwBadConversion(env, where, v->vt);
    return nullptr;
  }
  // A view with the right type but a null buffer raises too, so a null result from here means that
  // an exception is pending.
  if (!v->byref) throwNullVariant(env, (std::string("Variant.") + method).c_str());
  return v->byref;
}

template <class JA>
void getValues(JNIEnv* env, jint handle, JA java, bool (*test)(VARTYPE), const char* method,
               const char* where) {
  if (void* p = viewBuffer(env, handle, test, method, where)) Region<JA>::toJava(env, java, p);
}

}  // namespace

// Generates a create/get pair for one element family, using the same type test in both, so a view
// made by the create native is accepted by its matching getter. The jint vt is cut to 16 bits for
// the test, as it is in newView.
#define QB_VIEW(Name, JA, Test)                                                                               \
  JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreate##Name##CArray(JNIEnv* env, jclass, jint buffer,     \
                                                                        JA java, jint vt) {                   \
    return createView(env, buffer, java, vt, Test(static_cast<VARTYPE>(vt)), "jniCreate" #Name "CArray");      \
  }                                                                                                           \
  JNIEXPORT void Java_com_vantel_comjni_Variant_jniGet##Name##ArrayValues(JNIEnv* env, jclass, jint handle,   \
                                                                          JA java) {                          \
    getValues(env, handle, java, Test, "jniGet" #Name "ArrayValues", "jniGet" #Name "ArrayValues");           \
  }

extern "C" {

QB_VIEW(Byte, jbyteArray, byteVt)
QB_VIEW(Short, jshortArray, shortVt)
QB_VIEW(Int, jintArray, intVt)
QB_VIEW(Long, jlongArray, longVt)
QB_VIEW(Double, jdoubleArray, doubleVt)

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreateFloatCArray(JNIEnv* env, jclass, jint buffer,
                                                                   jfloatArray java) {
  // Float is written out because its native takes no vt: VT_R4 is the single type in the family,
  // so the test is simply true.
  return createView(env, buffer, java, VT_R4, true, "jniCreateFloatCArray");
}
JNIEXPORT void Java_com_vantel_comjni_Variant_jniGetFloatArrayValues(JNIEnv* env, jclass, jint handle,
                                                                     jfloatArray java) {
  getValues(env, handle, java, floatVt, "jniGetFloatArrayValues", "jniGetFloatArrayValues");
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreateBoolCArray(JNIEnv* env, jclass, jint buffer,
                                                                  jbooleanArray java) {
  VARIANT* v = newView(env, buffer, VT_BOOL, true, "jniCreateBoolCArray");
  if (!v) return 0;
  const jsize n = env->GetArrayLength(java);
  jboolean* b = env->GetBooleanArrayElements(java, nullptr);
  if (!b) return toJint(v);
  auto* words = static_cast<VARIANT_BOOL*>(v->byref);
  // A jboolean is one byte and a VARIANT_BOOL is a 16-bit word whose true value is -1, so elements
  // are converted one at a time. The buffer needs two bytes for each element.
  for (jsize i = 0; i < n; ++i) words[i] = b[i] ? VARIANT_TRUE : VARIANT_FALSE;
  // JNI_ABORT drops the elements without writing them back, which is enough because they were only
  // read.
  env->ReleaseBooleanArrayElements(java, b, JNI_ABORT);
  return toJint(v);
}

JNIEXPORT void Java_com_vantel_comjni_Variant_jniGetBoolArrayValues(JNIEnv* env, jclass, jint handle,
                                                                    jbooleanArray java) {
  auto* words = static_cast<VARIANT_BOOL*>(
      viewBuffer(env, handle, boolVt, "jniGetBoolArrayValues", "jniGetBooleanArrayValues"));
  if (!words) return;
  const jsize n = env->GetArrayLength(java);
  jboolean* b = env->GetBooleanArrayElements(java, nullptr);
  if (!b) return;
  // Any nonzero word counts as true, so 1 is accepted as well as VARIANT_TRUE (-1).
  for (jsize i = 0; i < n; ++i) b[i] = words[i] != 0 ? JNI_TRUE : JNI_FALSE;
  // Mode 0 writes the elements back to the Java array and then releases them; JNI_ABORT here could
  // lose the results.
  env->ReleaseBooleanArrayElements(java, b, 0);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreateUnknownCArray(JNIEnv* env, jclass, jint buffer,
                                                                     jintArray java, jint vt) {
  VARIANT* v = newView(env, buffer, vt, true, "jniCreateUnknownCArray");
  if (!v) return 0;
  const jsize n = env->GetArrayLength(java);
  auto** ptrs = static_cast<IUnknown**>(v->byref);
  // Interface pointers are copied straight between Java ints and the buffer, which works only
  // while both are four bytes wide.
  static_assert(sizeof(IUnknown*) == sizeof(jint), "a 32-bit tree");
  env->GetIntArrayRegion(java, 0, n, reinterpret_cast<jint*>(ptrs));
  // The buffer gets a reference of its own for each non-null entry. A pointer listed twice is
  // counted twice, so each slot can be released independently.
  for (jsize i = 0; i < n; ++i)
    if (ptrs[i]) ptrs[i]->AddRef();
  return toJint(v);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreateStringCArray(JNIEnv* env, jclass, jint buffer,
                                                                    jobjectArray java, jint vt) {
  VARIANT* v = newView(env, buffer, vt, true, "jniCreateStringCArray");
  if (!v) return 0;
  const jsize n = env->GetArrayLength(java);
  auto** ptrs = static_cast<void**>(v->byref);
  for (jsize i = 0; i < n; ++i) {
    auto s = static_cast<jstring>(env->GetObjectArrayElement(java, i));
    // A null Java element becomes a null pointer in its slot, so positions in the array and the
    // buffer stay aligned.
    ptrs[i] = s ? nativeString(env, s, static_cast<VARTYPE>(vt)) : nullptr;
    // Local references otherwise last until the native returns, and a long array could use up the
    // table.
    if (s) env->DeleteLocalRef(s);
  }
  return toJint(v);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniDetachUnknownArrayValues(JNIEnv* env, jclass, jint handle,
                                                                          jintArray java) {
  auto** ptrs = static_cast<void**>(viewBuffer(
      env, handle, [](VARTYPE vt) { return vt == VT_DISPATCH || vt == VT_UNKNOWN; }, "jniDetachUnknownArrayValues",
      "niDetachUnknownArrayValues"));
  if (!ptrs) return 0;
  const jsize n = env->GetArrayLength(java);
  // The pointers move to Java without AddRef: the references held by the buffer now belong to the
  // caller.
  env->SetIntArrayRegion(java, 0, n, reinterpret_cast<const jint*>(ptrs));
  if (env->ExceptionCheck()) return 0;
  // Slots are emptied only after the copy has succeeded. A pointer left here would have two owners
  // and could be released twice.
  for (jsize i = 0; i < n; ++i) ptrs[i] = nullptr;
  return n;
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniDetachStringArrayValues(JNIEnv* env, jclass, jint handle,
                                                                         jobjectArray java) {
  auto** ptrs = static_cast<void**>(viewBuffer(
      env, handle, [](VARTYPE vt) { return vt == VT_BSTR || vt == VT_LPSTR_ || vt == VT_LPWSTR_; },
      "jniDetachStringArrayValues", "jniGetStringArrayValues"));
  if (!ptrs) return 0;
  // The base type decides how each string is read and which allocator frees it. viewBuffer has
  // already checked the handle and limited the type to the three accepted here.
  const VARTYPE vt = toVariant(handle)->vt & ~VT_BYREF;
  const jsize n = env->GetArrayLength(java);
  for (jsize i = 0; i < n; ++i) {
    jstring s = nullptr;
    if (ptrs[i]) {
      if (vt == VT_LPSTR_) {
        s = javaString(env, ptrs[i], vt);
      } else {
        auto w = static_cast<const char16_t*>(ptrs[i]);
        s = newString(env, w, wideLength(w));
      }
      // Stopping here leaves this string and the later ones in the buffer, while earlier slots
      // have already been freed and set to null.
      if (env->ExceptionCheck()) return 0;
    }
    env->SetObjectArrayElement(java, i, s);
    if (s) env->DeleteLocalRef(s);
    // A BSTR must go back through SysFreeString, which accepts null; the other two types are freed
    // as COM task memory.
    if (vt == VT_BSTR)
      SysFreeString(static_cast<BSTR>(ptrs[i]));
    else if (ptrs[i])
      CoTaskMemFree(ptrs[i]);
    // Clearing the slot keeps a later pass over the buffer from freeing the string again.
    ptrs[i] = nullptr;
  }
  return n;
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreateVariant(JNIEnv* env, jclass, jint storage, jint source) {
  // Storage is checked before vAlloc, so a 0 address leaves nothing to free.
  auto* cell = need(env, storage, "jniCreateVariant");
  if (!cell) return 0;
  VARIANT* v = vAlloc(env);
  if (!v) return 0;
  makeNested(env, v, cell, source);
  return toJint(v);
}

JNIEXPORT void Java_com_vantel_comjni_Variant_jniSetVariant(JNIEnv* env, jclass, jint handle, jint storage,
                                                            jint source) {
  VARIANT* v = need(env, handle, "jniSetVariant");
  // Both addresses are checked before the clear, so a 0 storage leaves the old value of v in
  // place. Storage is not looked at when v is null, which keeps a second exception from being
  // raised over the first.
  VARIANT* cell = v ? need(env, storage, "jniSetVariant") : nullptr;
  if (!cell) return;
  bridgeClear(v);
  makeNested(env, v, cell, source);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniGetVariant(JNIEnv* env, jclass, jint storage, jint handle) {
  VARIANT* v = need(env, handle, "jniGetVariant");
  if (!v) return 0;
  if (v->vt != kRefVariant) {
    throwBadConversion(env, "jniGetVariant", v->vt);
    return 0;
  }
  // A nested VARIANT without a target is reported as 0 with no exception, unlike a wrong type.
  if (!v->pvarVal) return 0;
  VARIANT* h = vAlloc(env);
  if (!h) return 0;
  if (!bridgeCopy(env, v->pvarVal, h, fromJint<void>(storage))) {
    // The new handle has not reached Java yet, so it has to be freed here when the copy fails.
    vFree(h);
    return 0;
  }
  return toJint(h);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniGetRefVariant(JNIEnv* env, jclass, jint handle) {
  VARIANT* v = need(env, handle, "jniGetRefVariant");
  if (!v) return 0;
  // Returns the inner address itself and not a copy, so writes through it change the nested value.
  // A VARIANT that is not nested gives back its own handle.
  return v->vt == kRefVariant ? toJint(v->pvarVal) : handle;
}

JNIEXPORT void Java_com_vantel_comjni_Variant_jniSetRefVariant(JNIEnv* env, jclass, jint destination, jint source) {
  constexpr const char* kWhere = "Variant.jniSetRefVariant";
  VARIANT* d = need(env, destination, "jniSetRefVariant");
  if (!d) return;
  VARIANT* src = toVariant(source);
  // With a nested destination the value is written through pvarVal, so d keeps its tag and its
  // target; otherwise d itself is replaced. A 0 source means VT_NULL in the first case and is
  // refused in the second.
  if (d->vt == kRefVariant) {
    if (!d->pvarVal) return throwComJniException(env, kRefused, kWhere, 0, kBadConversion);
    if (src && src->vt == kRefVariant) src = src->pvarVal;
    if (!src) {
      d->pvarVal->vt = VT_NULL;
      return;
    }
    HRESULT hr = VariantCopy(d->pvarVal, src);
    if (FAILED(hr)) throwHResult(env, hr);
    return;
  }
  if (!src) return throwComJniException(env, kRefused, kWhere, 0, kBadConversion);
  VariantClear(d);
  HRESULT hr = VariantCopy(d, src);
  if (FAILED(hr)) throwHResult(env, hr);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreateGuid(JNIEnv* env, jclass, jint storage, jobject guid,
                                                            jboolean byref) {
  void* cell = need<void>(env, storage, "jniCreateGuid");
  if (!cell) return 0;
  GUID g{};
  if (guid) {
    g = JGuid::getGuid(env, guid);
    // The GUID is read into a local first, so an exception leaves storage unwritten and no VARIANT
    // allocated. A null guid skips this and stores the all-zero GUID.
    if (env->ExceptionCheck()) return 0;
  }
  VARIANT* v = vAlloc(env);
  if (!v) return 0;
  std::memcpy(cell, &g, sizeof g);
  // Both forms keep the address of storage in byref; only the tag differs. Storage must therefore
  // outlive the VARIANT in either case.
  v->vt = byref ? (VT_BYREF | VT_CLSID_) : VT_CLSID_;
  v->byref = cell;
  return toJint(v);
}

JNIEXPORT jobject Java_com_vantel_comjni_Variant_jniGetGuid(JNIEnv* env, jclass, jint handle) {
  VARIANT* v = need(env, handle, "jniGetGuid");
  if (!v) return nullptr;
  const bool byref = v->vt & VT_BYREF;
  const VARTYPE base = v->vt & ~VT_BYREF;
  // A GUID can arrive as text, as a pointer to its 16 bytes or as a byte array. A null string
  // gives null without an exception.
  if (base == VT_BSTR) {
    if (byref && !v->pbstrVal) return nullptr;
    BSTR b = byref ? *v->pbstrVal : v->bstrVal;
    if (!b) return nullptr;
    jstring text = newString(env, b, SysStringLen(b));
    if (!text) return nullptr;
    jobject r = JGuid::create(env, text);
    env->DeleteLocalRef(text);
    return r;
  }
  if (base == VT_CLSID_) {
    // The address is read the same way with or without VT_BYREF, matching what jniCreateGuid
    // stores.
    if (!v->byref) {
      throwNullVariant(env, "Variant.jniGetGuid");
      return nullptr;
    }
    GUID g;
    std::memcpy(&g, v->byref, sizeof g);
    return JGuid::create(env, g);
  }
  if (base == (VT_ARRAY | VT_UI1)) {
    if (byref && !v->pparray) return nullptr;
    return JGuid::create(env, byref ? *v->pparray : v->parray);
  }
  throwBadConversion(env, "jniGetGuid", v->vt);
  return nullptr;
}

JNIEXPORT void Java_com_vantel_comjni_Variant_jniSetRecord(JNIEnv* env, jclass, jint handle, jint recordInfo,
                                                           jint record, jboolean addRef) {
  VARIANT* v = need(env, handle, "jniSetRecord");
  if (!v) return;
  auto* ri = fromJint<IRecordInfo>(recordInfo);
  // The reference is taken before the clear, so if v already holds this same record info, clearing
  // v cannot give up the last reference. Without addRef the pointer is stored with no count added.
  if (addRef && ri) ri->AddRef();
  bridgeClear(v);
  v->vt = VT_RECORD;
  v->brecord.pvRecord = fromJint<void>(record);
  v->brecord.pRecInfo = ri;
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniGetRecordInfo(JNIEnv* env, jclass, jint handle) {
  VARIANT* v = need(env, handle, "jniGetRecordInfo");
  if (!v) return 0;
  if (v->vt != VT_RECORD) {
    throwBadConversion(env, "jniGetRecordInfo", v->vt);
    return 0;
  }
  // The pointer is returned without AddRef, so it is good only as long as the VARIANT's reference
  // lasts.
  return toJint(v->brecord.pRecInfo);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniGetRecord(JNIEnv* env, jclass, jint handle) {
  VARIANT* v = need(env, handle, "jniGetRecord");
  if (!v) return 0;
  if (v->vt != VT_RECORD) {
    throwBadConversion(env, "jniGetRecord", v->vt);
    return 0;
  }
  return toJint(v->brecord.pvRecord);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreateSA(JNIEnv* env, jclass, jint storage, jint array) {
  VARIANT* v = vAlloc(env);
  if (!v) return 0;
  if (!putSafeArray(env, v, storage, fromJint<SAFEARRAY>(array))) {
    vFree(v);
    return 0;
  }
  return toJint(v);
}

JNIEXPORT void Java_com_vantel_comjni_Variant_jniSetSA(JNIEnv* env, jclass, jint handle, jint storage, jint array) {
  VARIANT* v = need(env, handle, "jniSetSA");
  if (!v) return;
  // The old value is gone before the copy is tried, so a failed copy does not bring it back.
  bridgeClear(v);
  putSafeArray(env, v, storage, fromJint<SAFEARRAY>(array));
}

JNIEXPORT void Java_com_vantel_comjni_Variant_jniSetRefSA(JNIEnv* env, jclass, jint handle, jint array) {
  VARIANT* v = need(env, handle, "jniSetRefSA");
  if (!v) return;
  // Both flags are required: 0x6003 passes, while 0x2003 has no slot to write through and is
  // refused.
  if ((v->vt & (VT_BYREF | VT_ARRAY)) != (VT_BYREF | VT_ARRAY) || !v->pparray)
    return throwComJniException(env, kRefused, "Variant.jniSetRefSA", 0, kBadConversion);
  SAFEARRAY** cell = v->pparray;
  *cell = nullptr;
  auto* sa = fromJint<SAFEARRAY>(array);
  const VARTYPE et = elementType(sa);
  // The tag follows the new array's element type, not the old one. For a 0 array it becomes 0x6000
  // and the slot stays null.
  v->vt = VT_BYREF | VT_ARRAY | et;
  if (!sa) return;
  HRESULT hr = copySafeArray(env, sa, cell, et);
  if (FAILED(hr) && !env->ExceptionCheck()) throwHResult(env, hr);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniGetSA(JNIEnv* env, jclass, jint handle) {
  VARIANT* v = need(env, handle, "jniGetSA");
  if (!v) return 0;
  if (!(v->vt & VT_ARRAY)) {
    throwBadConversion(env, "jniGetSA", v->vt);
    return 0;
  }
  // A byref VARIANT needs one more step through its slot. A null slot and a null array both end as
  // 0 with no exception.
  SAFEARRAY* sa = (v->vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : v->parray;
  if (!sa) return 0;
  SAFEARRAY* copy = nullptr;
  // The element type is taken from the VARIANT's tag, so 0x6003 passes 3 (VT_I4), and not from the
  // array as in putSafeArray.
  HRESULT hr = copySafeArray(env, sa, &copy, v->vt & ~(VT_ARRAY | VT_BYREF));
  if (FAILED(hr)) {
    // The failure is reported as this native's own.
    env->ExceptionClear();
    throwComFailure(env, "Variant.getSafeArray Failed", "jniGetSA", hr);
    return 0;
  }
  // The caller receives its own copy and is responsible for destroying it.
  return toJint(copy);
}

}  // extern "C"
