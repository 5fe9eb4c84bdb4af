// The natives of Variant: handles, typed values per Java type, copies and type changes.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "support.h"
#include "vcopy.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

// Builds the where-name, such as Variant.jniGetInt. Callers use c_str() on the temporary inside
// the raising call, which works because the string lives until that full expression ends.
std::string whereOf(const char* method) { return std::string("Variant.") + method; }


// The cell that holds a handle's value: the value area, or the byref storage.
void* cellOf(VARIANT* v) { return (v->vt & VT_BYREF) ? v->byref : static_cast<void*>(&v->lVal); }

// Only a null handle is caught here; liveness is tested in jniRelease alone. After a null result
// an exception is pending, so the caller must return without touching the variant.
VARIANT* handleOrRaise(JNIEnv* env, jint handle, const char* method) {
  VARIANT* v = toVariant(handle);
  if (!v) throwNullVariant(env, whereOf(method).c_str());
  return v;
}

// One Java type's family: its VARTYPEs, the target of To, and how a value sits in a cell.
struct ByteT {
  using J = jbyte;
  static constexpr VARTYPE kTarget = VT_UI1;
  static bool allowed(VARTYPE vt) { return inList(vt, {VT_UI1, VT_I1}); }
  // The signed and unsigned byte types share one bit pattern. Java's -1 is stored as 0xFF, which
  // COM reads as 255 in a VT_UI1 cell, and load turns it back into -1.
  static void store(JNIEnv*, void* cell, J v, VARTYPE) { *static_cast<BYTE*>(cell) = static_cast<BYTE>(v); }
  static J load(JNIEnv*, const void* cell, VARTYPE) { return static_cast<J>(*static_cast<const BYTE*>(cell)); }
};
struct ShortT {
  using J = jshort;
  static constexpr VARTYPE kTarget = VT_I2;
  static bool allowed(VARTYPE vt) { return inList(vt, {VT_I2, VT_UI2}); }
  // memcpy is used because the cell may be byref storage of any alignment. The sign is not
  // considered: 65535 in a VT_UI2 cell comes back as -1.
  static void store(JNIEnv*, void* cell, J v, VARTYPE) { std::memcpy(cell, &v, 2); }
  static J load(JNIEnv*, const void* cell, VARTYPE) {
    J v;
    std::memcpy(&v, cell, 2);
    return v;
  }
};
struct IntT {
  using J = jint;
  static constexpr VARTYPE kTarget = VT_I4;
  // VT_ERROR and VT_HRESULT cells pass as their raw 32-bit code, with no conversion in either
  // direction.
  static bool allowed(VARTYPE vt) { return inList(vt, {VT_I4, VT_ERROR, VT_UI4, VT_INT, VT_UINT, VT_HRESULT}); }
  static void store(JNIEnv*, void* cell, J v, VARTYPE) { std::memcpy(cell, &v, 4); }
  static J load(JNIEnv*, const void* cell, VARTYPE) {
    J v;
    std::memcpy(&v, cell, 4);
    return v;
  }
};
struct LongT {
  using J = jlong;
  static constexpr VARTYPE kTarget = VT_I8;
  // VT_CY is passed as its raw integer, which counts ten-thousandths: an amount of 1.5 is the long
  // 15000. Since VT_CY is allowed, jniToLong returns that scaled number too and does not round to
  // whole units.
  static bool allowed(VARTYPE vt) { return inList(vt, {VT_CY, VT_I8, VT_UI8}); }
  static void store(JNIEnv*, void* cell, J v, VARTYPE) { std::memcpy(cell, &v, 8); }
  static J load(JNIEnv*, const void* cell, VARTYPE) {
    J v;
    std::memcpy(&v, cell, 8);
    return v;
  }
};
struct FloatT {
  using J = jfloat;
  static constexpr VARTYPE kTarget = VT_R4;
  // A double is not accepted in place: jniGetFloat raises for VT_R8, while jniToFloat converts it.
  static bool allowed(VARTYPE vt) { return vt == VT_R4; }
  static void store(JNIEnv*, void* cell, J v, VARTYPE) { std::memcpy(cell, &v, 4); }
  static J load(JNIEnv*, const void* cell, VARTYPE) {
    J v;
    std::memcpy(&v, cell, 4);
    return v;
  }
};
struct DoubleT {
  using J = jdouble;
  static constexpr VARTYPE kTarget = VT_R8;
  // A VT_DATE is a double that counts days from 30 December 1899, so it needs no conversion; 1.5
  // is noon on the 31st.
  static bool allowed(VARTYPE vt) { return inList(vt, {VT_R8, VT_DATE}); }
  static void store(JNIEnv*, void* cell, J v, VARTYPE) { std::memcpy(cell, &v, 8); }
  static J load(JNIEnv*, const void* cell, VARTYPE) {
    J v;
    std::memcpy(&v, cell, 8);
    return v;
  }
};
struct BoolT {
  using J = jboolean;
  static constexpr VARTYPE kTarget = VT_BOOL;
  static bool allowed(VARTYPE vt) { return vt == VT_BOOL; }
  static void store(JNIEnv*, void* cell, J v, VARTYPE) {
    // VARIANT_TRUE is -1 in two bytes, so the jboolean 1 must be translated and not copied. When
    // reading, any nonzero value counts as true.
    VARIANT_BOOL b = v ? VARIANT_TRUE : VARIANT_FALSE;
    std::memcpy(cell, &b, 2);
  }
  static J load(JNIEnv*, const void* cell, VARTYPE) {
    VARIANT_BOOL b;
    std::memcpy(&b, cell, 2);
    return b != 0 ? JNI_TRUE : JNI_FALSE;
  }
};
struct BstrT {
  using J = jstring;
  static constexpr VARTYPE kTarget = VT_BSTR;
  static bool allowed(VARTYPE vt) { return inList(vt, {VT_BSTR, VT_LPSTR_, VT_LPWSTR_}); }
  // The cell holds only a pointer, and vt tells nativeString and javaString which kind of text it
  // points to. That is why the VARTYPE is passed to every store and load, though the other
  // families ignore it.
  static void store(JNIEnv* env, void* cell, J v, VARTYPE vt) { *static_cast<void**>(cell) = nativeString(env, v, vt); }
  static J load(JNIEnv* env, const void* cell, VARTYPE vt) { return javaString(env, *static_cast<void* const*>(cell), vt); }
};
struct DispatchT {
  using J = jint;
  static constexpr VARTYPE kTarget = VT_DISPATCH;
  static bool allowed(VARTYPE vt) { return vt == VT_DISPATCH; }
  // The pointer is written as it is, with no AddRef, and load takes none either. The caller has to
  // account for the reference that the variant now holds.
  static void store(JNIEnv*, void* cell, J v, VARTYPE) { *static_cast<void**>(cell) = fromJint<void>(v); }
  static J load(JNIEnv*, const void* cell, VARTYPE) { return toJint(*static_cast<void* const*>(cell)); }
};
// Store and load are inherited; the two redeclared members hide the base ones, which works because
// the templates name them through T. An IDispatch is also an IUnknown, so a VT_DISPATCH cell can
// be read directly here, while DispatchT needs a conversion for the reverse.
struct UnknownT : DispatchT {
  static constexpr VARTYPE kTarget = VT_UNKNOWN;
  static bool allowed(VARTYPE vt) { return inList(vt, {VT_UNKNOWN, VT_DISPATCH}); }
};

// Puts a value into a variant that holds nothing to release: callers pass a new handle or one just
// cleared. With storage, the value goes into that memory and the variant only points to it, so
// VT_I4 (3) becomes 0x4003. The storage must be large enough for the type and must outlive the
// variant's use of it.
template <class T>
bool storeNew(JNIEnv* env, VARIANT* v, jint storage, typename T::J value, VARTYPE vt) {
  if (storage) {
    T::store(env, fromJint<void>(storage), value, vt);
    v->vt = vt | VT_BYREF;
    v->byref = fromJint<void>(storage);
  } else {
    T::store(env, &v->lVal, value, vt);
    v->vt = vt;
  }
  return true;
}

template <class T>
jint create(JNIEnv* env, jint storage, typename T::J value, jint vt, const char* method) {
  // The type is checked before the handle is allocated, so a refusal leaves nothing to free. vt
  // must come without VT_BYREF, since the lists hold bare types; a nonzero storage is what selects
  // byref.
  if (!T::allowed(static_cast<VARTYPE>(vt))) {
    throwBadConversion(env, whereOf(method).c_str());
    return 0;
  }
  VARIANT* v = vAlloc(env);
  if (!v) return 0;
  storeNew<T>(env, v, storage, value, static_cast<VARTYPE>(vt));
  return toJint(v);
}

template <class T>
void set(JNIEnv* env, jint handle, jint storage, typename T::J value, jint vt, const char* method) {
  VARIANT* v = handleOrRaise(env, handle, method);
  if (!v) return;
  // The check comes before the clear, so a refused type leaves the old value untouched.
  if (!T::allowed(static_cast<VARTYPE>(vt))) return throwBadConversion(env, whereOf(method).c_str());
  // The old content must go first, because storeNew overwrites the type and the pointer needed to
  // release it.
  bridgeClear(v);
  storeNew<T>(env, v, storage, value, static_cast<VARTYPE>(vt));
}

// Writes through the variant's existing pointer, so everyone who shares that storage sees the new
// value. The type and the pointer stay as they are, which is why no vt is passed: it is read from
// the variant.
template <class T>
void setRef(JNIEnv* env, jint handle, typename T::J value, const char* method) {
  VARIANT* v = handleOrRaise(env, handle, method);
  if (!v) return;
  const VARTYPE base = v->vt & ~VT_BYREF;
  if (!(v->vt & VT_BYREF) || !T::allowed(base) || !v->byref)
    return throwBadConversion(env, whereOf(method).c_str(), v, T::kTarget);
  T::store(env, v->byref, value, base);
}

template <class T>
typename T::J get(JNIEnv* env, jint handle, const char* method) {
  VARIANT* v = handleOrRaise(env, handle, method);
  if (!v) return typename T::J{};
  const VARTYPE base = v->vt & ~VT_BYREF;
  // No conversion is tried here: a VT_I2 variant raises in jniGetInt but works in jniToInt. A
  // byref variant with a null pointer is refused before cellOf could hand that pointer to load.
  if (!T::allowed(base) || ((v->vt & VT_BYREF) && !v->byref)) {
    throwBadConversion(env, whereOf(method).c_str(), v, T::kTarget);
    return typename T::J{};
  }
  return T::load(env, cellOf(v), base);
}

template <class T>
typename T::J to(JNIEnv* env, jint handle, const char* method) {
  VARIANT* v = handleOrRaise(env, handle, method);
  if (!v) return typename T::J{};
  const VARTYPE base = v->vt & ~VT_BYREF;
  // A type the family already accepts is read as it is, with no conversion. Everything else goes
  // through a temporary below.
  if (T::allowed(base) && (!(v->vt & VT_BYREF) || v->byref)) return T::load(env, cellOf(v), base);
  VARIANT temp;
  VariantInit(&temp);
  // The result is converted to the family's target and held by value, so text "12" gives 12 in
  // jniToInt. A value out of range raises: jniToByte turns 200 into -56, since the target is an
  // unsigned byte, but fails for 300.
  if (FAILED(VariantChangeType(&temp, v, 0, T::kTarget))) {
    throwBadConversion(env, whereOf(method).c_str());
    return typename T::J{};
  }
  // The value must be read before VariantClear, which frees a converted BSTR.
  typename T::J r = T::load(env, &temp.lVal, T::kTarget);
  VariantClear(&temp);
  return r;
}

}  // namespace

// Makes five natives for each type. Create and Set take storage and vt, SetRef writes through an
// existing pointer, Get is strict and To converts. Name becomes part of both the JNI symbol and
// the where-name, so it must match the Java method exactly, as in jniGetBOOL.
#define QB_FAMILY(Name, Traits, JType)                                                                          \
  JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreate##Name(JNIEnv* env, jclass, jint storage, JType value, \
                                                                  jint vt) {                                     \
    return create<Traits>(env, storage, value, vt, "jniCreate" #Name);                                          \
  }                                                                                                              \
  JNIEXPORT void Java_com_vantel_comjni_Variant_jniSet##Name(JNIEnv* env, jclass, jint handle, jint storage,    \
                                                               JType value, jint vt) {                           \
    set<Traits>(env, handle, storage, value, vt, "jniSet" #Name);                                               \
  }                                                                                                              \
  JNIEXPORT void Java_com_vantel_comjni_Variant_jniSetRef##Name(JNIEnv* env, jclass, jint handle, JType value) { \
    setRef<Traits>(env, handle, value, "jniSetRef" #Name);                                                      \
  }                                                                                                              \
  JNIEXPORT JType Java_com_vantel_comjni_Variant_jniGet##Name(JNIEnv* env, jclass, jint handle) {               \
    return get<Traits>(env, handle, "jniGet" #Name);                                                            \
  }                                                                                                              \
  JNIEXPORT JType Java_com_vantel_comjni_Variant_jniTo##Name(JNIEnv* env, jclass, jint handle) {                \
    return to<Traits>(env, handle, "jniTo" #Name);                                                              \
  }

extern "C" {

// The third argument must be the same type as J in the traits. Dispatch and Unknown use jint
// because they carry interface addresses.
QB_FAMILY(Byte, ByteT, jbyte)
QB_FAMILY(Short, ShortT, jshort)
QB_FAMILY(Int, IntT, jint)
QB_FAMILY(Long, LongT, jlong)
QB_FAMILY(Float, FloatT, jfloat)
QB_FAMILY(Double, DoubleT, jdouble)
QB_FAMILY(BOOL, BoolT, jboolean)
QB_FAMILY(BSTR, BstrT, jstring)
QB_FAMILY(Dispatch, DispatchT, jint)
QB_FAMILY(Unknown, UnknownT, jint)

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreate(JNIEnv* env, jclass) { return toJint(vAlloc(env)); }

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreateNull(JNIEnv* env, jclass) {
  VARIANT* v = vAlloc(env);
  // VT_NULL is an explicit null value and differs from the VT_EMPTY that jniCreate's zeroed handle
  // holds.
  if (v) v->vt = VT_NULL;
  return toJint(v);
}

// Only a live handle is released; any other address is refused and nothing is freed.
JNIEXPORT void Java_com_vantel_comjni_Variant_jniRelease(JNIEnv* env, jclass, jint handle, jint storage) {
  if (handle) {
    VARIANT* v = toVariant(handle);
    // A handle that was already released fails this test too, as long as its address has not been
    // given out again. The return then skips the storage as well.
    if (!isHandle(v)) {
      throwGeneralError(env, "Can't release Variant. not a Variant handle", "Variant.jniRelease", handle);
      return;
    }
    // The content is released while the handle still exists, and its 16 bytes only after that.
    bridgeClear(v);
    vFree(v);
  }
  // The storage goes last, once no variant points to it. It must come from malloc, as
  // jniMemAllocByRef provides, and must not also be passed to jniMemFreeByRef. A zero handle with
  // storage frees just the storage.
  if (storage) std::free(fromJint<void>(storage));
}

JNIEXPORT void Java_com_vantel_comjni_Variant_jniClear(JNIEnv* env, jclass, jint handle) {
  if (VARIANT* v = handleOrRaise(env, handle, "jniClear")) bridgeClear(v);
}

JNIEXPORT void Java_com_vantel_comjni_Variant_jniSetNull(JNIEnv* env, jclass, jint handle) {
  if (VARIANT* v = handleOrRaise(env, handle, "jniSetNull")) {
    // Clearing comes before the new type is written, because the old type says what has to be
    // released.
    bridgeClear(v);
    v->vt = VT_NULL;
  }
}

JNIEXPORT jshort Java_com_vantel_comjni_Variant_jniGetVt(JNIEnv* env, jclass, jint handle) {
  VARIANT* v = handleOrRaise(env, handle, "jniGetVt");
  // The flags are included, so a byref int gives 0x4003 and Java must mask VT_BYREF to get the
  // base type. The 0 for a null handle equals VT_EMPTY, but comes with an exception.
  return v ? static_cast<jshort>(v->vt) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniGetByRef(JNIEnv* env, jclass, jint handle) {
  VARIANT* v = handleOrRaise(env, handle, "jniGetByRef");
  // The pointer and lVal overlap in the union, so for a byref variant this is the address of its
  // storage. For a by-value variant it is the first four bytes of the value.
  return v ? v->lVal : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniMemAllocByRef(JNIEnv*, jclass, jint size) {
  // The minimum of 16 bytes fits every type stored here, including the whole DECIMAL that
  // jniCreateDecimal copies. A size of 4, 0 or below all give 16 usable bytes.
  const size_t n = size > 16 ? static_cast<size_t>(size) : 16;
  void* p = std::malloc(n + 4);
  if (p) std::memset(p, 0, n);
  return toJint(p);
}

JNIEXPORT void Java_com_vantel_comjni_Variant_jniMemFreeByRef(JNIEnv*, jclass, jint address) {
  std::free(fromJint<void>(address));
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreateByRef(JNIEnv* env, jclass, jint address) {
  VARIANT* v = vAlloc(env);
  if (v) {
    // The bare VT_BYREF flag means a pointer to something of unknown type. The typed getters
    // refuse it because VT_EMPTY is in none of their lists; jniGetByRefContent reads it.
    v->vt = VT_BYREF | VT_EMPTY;
    v->byref = fromJint<void>(address);
  }
  return toJint(v);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreateByRefEx(JNIEnv* env, jclass, jint address, jint value) {
  // Unlike jniCreateByRef, a zero address is refused, because four bytes are written through it
  // below. The check precedes the allocation, so nothing has to be undone.
  if (!address) {
    throwNullVariant(env, "Variant.jniCreateByRefEx");
    return 0;
  }
  VARIANT* v = vAlloc(env);
  if (v) {
    v->vt = VT_BYREF | VT_EMPTY;
    v->byref = fromJint<void>(address);
    std::memcpy(v->byref, &value, 4);
  }
  return toJint(v);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniGetByRefContent(JNIEnv* env, jclass, jint handle) {
  VARIANT* v = handleOrRaise(env, handle, "jniGetByRefContent");
  if (!v) return 0;
  if (!v->byref) {
    throwNullVariant(env, "Variant.jniGetByRefContent");
    return 0;
  }
  jint r;
  // Four bytes are read whatever the type says, so this suits int-sized content and pointers. The
  // handle must be a byref one, since the value area is taken as an address.
  std::memcpy(&r, v->byref, 4);
  return r;
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniDetachUnknown(JNIEnv* env, jclass, jint handle) {
  VARIANT* v = handleOrRaise(env, handle, "jniDetachUnknown");
  if (!v) return 0;
  const VARTYPE base = v->vt & ~VT_BYREF;
  if ((base != VT_DISPATCH && base != VT_UNKNOWN) || ((v->vt & VT_BYREF) && !v->byref)) {
    throwBadConversion(env, "Variant.jniDetachUnknown", v, VT_UNKNOWN);
    return 0;
  }
  // The pointer is moved out without AddRef or Release, so the variant's reference passes to the
  // caller. The cell is then set to null, so that a later clear has nothing left to release; for a
  // byref variant that cell is the shared storage.
  void** cell = static_cast<void**>(cellOf(v));
  jint r = toJint(*cell);
  *cell = nullptr;
  return r;
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCopy(JNIEnv* env, jclass, jint storage, jint source) {
  // A zero source gives 0 without raising, while jniVariantCreateCopy raises for the same input.
  if (!source) return 0;
  VARIANT* v = vAlloc(env);
  if (!v) return 0;
  if (!bridgeCopy(env, toVariant(source), v, fromJint<void>(storage))) {
    vFree(v);
    return 0;
  }
  return toJint(v);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniChangeType(JNIEnv* env, jclass, jint storage, jint source, jshort vt) {
  VARIANT* src = handleOrRaise(env, source, "jniChangeType");
  if (!src) return 0;
  VARIANT* v = vAlloc(env);
  if (!v) return 0;
  const VARTYPE want = static_cast<VARTYPE>(vt);
  // The whole vt is compared, flags included. A byref int asked for as VT_I4 therefore goes to the
  // conversion below, which gives a by-value result and does not use storage.
  if (src->vt == want) {
    if (!bridgeCopy(env, src, v, fromJint<void>(storage))) {
      vFree(v);
      return 0;
    }
    return toJint(v);
  }
  if (FAILED(VariantChangeType(v, src, 0, want))) {
    throwBadConversion(env, "Variant.jniChangeType", src, want);
    // The new handle is the only thing to undo; the source keeps its value and type.
    VariantClear(v);
    vFree(v);
    return 0;
  }
  return toJint(v);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniVariantCreateCopy(JNIEnv* env, jclass, jint source) {
  VARIANT* src = handleOrRaise(env, source, "jniVariantCreateCopy");
  if (!src) return 0;
  VARIANT* v = vAlloc(env);
  if (!v) return 0;
  // VariantCopy duplicates a string and adds a reference to an interface, but for a byref source
  // it copies just the pointer, so both variants then share one storage.
  HRESULT hr = VariantCopy(v, src);
  if (FAILED(hr)) {
    throwComFailure(env, "VariantCopy Failed", "jniVariantCreateCopy", hr);
    vFree(v);
    return 0;
  }
  return toJint(v);
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniVariantCopy(JNIEnv* env, jclass, jint source, jint destination) {
  VARIANT* src = handleOrRaise(env, source, "jniVariantCopy");
  // The destination is checked only when the source passed, so at most one exception is raised.
  VARIANT* dst = src ? handleOrRaise(env, destination, "jniVariantCopy") : nullptr;
  if (!dst) return E_POINTER;
  // VariantCopy releases what the destination holds before copying, so the destination must be a
  // valid variant, even if empty. The HRESULT is returned as well as raised on failure.
  HRESULT hr = VariantCopy(dst, src);
  if (FAILED(hr)) throwComFailure(env, "VariantCopy Failed", "jniVariantCopy", hr);
  return hr;
}

JNIEXPORT jint Java_com_vantel_comjni_Variant_jniCreateDecimal(JNIEnv* env, jclass, jint storage, jobject value) {
  VARIANT d = JBigDecimal::getVariant(env, value);
  // getVariant marks failure by raising and returns an empty variant, so this check must come
  // before the copy.
  if (env->ExceptionCheck()) return 0;
  VARIANT* v = vAlloc(env);
  if (!v) return 0;
  if (storage) {
    // A DECIMAL fills all 16 bytes of a VARIANT, with its reserved first word lying under vt. The
    // storage therefore needs 16 bytes, and its first word receives the type tag, which readers of
    // a DECIMAL ignore.
    std::memcpy(fromJint<void>(storage), &d, 16);
    v->vt = VT_BYREF | VT_DECIMAL;
    v->byref = fromJint<void>(storage);
  } else {
    std::memcpy(v, &d, 16);
    // The type is set after the copy because the copy covers vt as well.
    v->vt = VT_DECIMAL;
  }
  return toJint(v);
}

JNIEXPORT jobject Java_com_vantel_comjni_Variant_jniGetDecimal(JNIEnv* env, jclass, jint handle) {
  VARIANT* v = handleOrRaise(env, handle, "jniGetDecimal");
  if (!v) return nullptr;
  // A byref decimal with a null pointer gives null without raising. All other variants are handed
  // over whole to JBigDecimal::Create.
  if (v->vt == (VT_BYREF | VT_DECIMAL)) return v->pdecVal ? JBigDecimal::Create(env, *v->pdecVal) : nullptr;
  return JBigDecimal::Create(env, v);
}

}  // extern "C"
