// The natives of SafeArray: creation, shape, element access by linear and multi-dimensional index, vector copies.
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "support.h"
#include "vcopy.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

SAFEARRAY* arrayOf(jint a) { return fromJint<SAFEARRAY>(a); }


// Product of the element counts; an array without dimensions counts as `none`.
jlong totalOf(const SAFEARRAY* sa, jlong none = 1) {
  if (sa->cDims == 0) return none;
  // The 64-bit product keeps large shapes exact: 65536 by 65536 gives 4294967296, which would wrap
  // to 0 in 32 bits.
  jlong n = 1;
  for (USHORT i = 0; i < sa->cDims; ++i) n *= sa->rgsabound[i].cElements;
  return n;
}

// Meant for early returns: true says that the exception is already raised and the caller only has
// to leave.
bool failed(JNIEnv* env, HRESULT hr) {
  if (SUCCEEDED(hr)) return false;
  throwHResult(env, hr);
  return true;
}

// Fixed-width families: the Java value is the element's bytes.
template <class JT, class JAT, VARTYPE... Vts>
struct Plain {
  using J = JT;
  using JA = JAT;
  // Selects the branch in vectorCopy: false works on the pinned elements of a primitive Java
  // array, true fetches and stores objects one at a time.
  static constexpr bool kObjects = false;
  // Several types of the same width share a family, because their bytes are passed on without
  // conversion: a VT_DATE is handed to Java as its raw double.
  static bool allowed(VARTYPE vt) { return inList(vt, {Vts...}); }
  static bool toElem(JNIEnv*, void* elem, J v) {
    std::memcpy(elem, &v, sizeof v);
    return true;
  }
  static J fromElem(JNIEnv*, const void* elem) {
    J v;
    std::memcpy(&v, elem, sizeof v);
    return v;
  }
  // toPut, putArg and donePut serve setEx in that order: build a temporary, give
  // SafeArrayPutElement the pointer it expects, release the temporary. fromGot serves getEx and
  // turns what SafeArrayGetElement delivered into the Java value.
  static bool toPut(JNIEnv*, J v, J& put) {
    put = v;
    return true;
  }
  // For plain values SafeArrayPutElement expects the address of the value; the string and
  // interface families pass the pointer itself.
  static void* putArg(J& put) { return &put; }
  static void donePut(J&) {}
  static J fromGot(JNIEnv*, J& got) { return got; }
};
constexpr VARTYPE VT_FILETIME_ = 64;
using ByteF = Plain<jbyte, jbyteArray, VT_UI1, VT_I1>;
using ShortF = Plain<jshort, jshortArray, VT_UI2, VT_I2>;
using IntF = Plain<jint, jintArray, VT_I4, VT_ERROR, VT_UI4, VT_INT, VT_UINT, VT_HRESULT>;
using LongF = Plain<jlong, jlongArray, VT_CY, VT_I8, VT_UI8, VT_FILETIME_>;
using FloatF = Plain<jfloat, jfloatArray, VT_R4>;
using DoubleF = Plain<jdouble, jdoubleArray, VT_R8, VT_DATE>;

struct BooleanF {
  using J = jboolean;
  using JA = jbooleanArray;
  static constexpr bool kObjects = false;
  static bool allowed(VARTYPE vt) { return vt == VT_BOOL; }
  // Only the exact value 1 counts as true, so another nonzero jboolean is stored as VARIANT_FALSE.
  static VARIANT_BOOL word(J v) { return v == 1 ? VARIANT_TRUE : VARIANT_FALSE; }
  static bool toElem(JNIEnv*, void* elem, J v) {
    VARIANT_BOOL b = word(v);
    std::memcpy(elem, &b, 2);
    return true;
  }
  static J fromElem(JNIEnv*, const void* elem) {
    VARIANT_BOOL b;
    std::memcpy(&b, elem, 2);
    // Only VARIANT_TRUE (-1) reads as true; a word of 1 gives false, unlike jniGetBoolean of
    // NativeMemory.
    return b == VARIANT_TRUE ? JNI_TRUE : JNI_FALSE;
  }
  static bool toPut(JNIEnv*, J v, VARIANT_BOOL& put) {
    put = word(v);
    return true;
  }
  static void* putArg(VARIANT_BOOL& put) { return &put; }
  static void donePut(VARIANT_BOOL&) {}
  static J fromGot(JNIEnv*, VARIANT_BOOL& got) { return got == VARIANT_TRUE ? JNI_TRUE : JNI_FALSE; }
};

struct StringF {
  using J = jstring;
  using JA = jobjectArray;
  static constexpr bool kObjects = true;
  static bool allowed(VARTYPE vt) { return vt == VT_BSTR; }
  static bool toElem(JNIEnv* env, void* elem, J v) {
    BSTR b = toBSTR(env, v);
    // The element is not touched when the conversion raised, so it keeps its former value.
    if (env->ExceptionCheck()) return false;
    // The array owns the new BSTR from here on, which is why it is not freed.
    std::memcpy(elem, &b, sizeof b);
    return true;
  }
  static J fromElem(JNIEnv* env, const void* elem) {
    BSTR b;
    std::memcpy(&b, elem, sizeof b);
    // SysStringLen takes the stored length, so embedded NULs survive. A null BSTR becomes a Java
    // null, not an empty string.
    return b ? newString(env, b, SysStringLen(b)) : nullptr;
  }
  static bool toPut(JNIEnv* env, J v, BSTR& put) {
    put = toBSTR(env, v);
    return !env->ExceptionCheck();
  }
  // For VT_BSTR, SafeArrayPutElement takes the BSTR itself rather than its address.
  static void* putArg(BSTR& put) { return put; }
  // SafeArrayPutElement stores its own copy of the string, so the temporary is freed whether or
  // not the call succeeded.
  static void donePut(BSTR& put) { SysFreeString(put); }
  static J fromGot(JNIEnv* env, BSTR& got) {
    J s = got ? newString(env, got, SysStringLen(got)) : nullptr;
    // SafeArrayGetElement hands out a copy that belongs to the caller, so it is freed once the
    // Java string exists.
    SysFreeString(got);
    return s;
  }
};

// The Java value is the address of a native VARIANT, so an int[] of this family is a list of such
// addresses, not of numbers.
struct VariantF {
  using J = jint;
  using JA = jintArray;
  static constexpr bool kObjects = false;
  static bool allowed(VARTYPE vt) { return vt == VT_VARIANT; }
  static bool toElem(JNIEnv* env, void* elem, J v) {
    // Address 0 is refused here because the copy would read through it.
    if (!v) {
      throwNullVariant(env, "SafeArray.jniSetVariant");
      return false;
    }
    return bridgeCopy(env, toVariant(v), static_cast<VARIANT*>(elem), nullptr);
  }
  // Java receives a newly allocated VARIANT with its own copy of the element, so it stays valid
  // after the array is destroyed and has to be freed separately.
  static J fromElem(JNIEnv* env, const void* elem) {
    VARIANT* h = vAlloc(env);
    if (!h) return 0;
    if (!bridgeCopy(env, static_cast<const VARIANT*>(elem), h, nullptr)) {
      // The handle never reaches Java on this path, so the allocation has to be undone here.
      vFree(h);
      return 0;
    }
    return toJint(h);
  }
  static bool toPut(JNIEnv* env, J v, VARIANT& put) {
    // Made a valid empty VARIANT before anything is copied into it.
    VariantInit(&put);
    if (!v) {
      throwNullVariant(env, "SafeArray.jniSetVariantEx");
      return false;
    }
    return bridgeCopy(env, toVariant(v), &put, nullptr);
  }
  static void* putArg(VARIANT& put) { return &put; }
  // The array holds its own copy after SafeArrayPutElement, so the contents of the temporary are
  // released here.
  static void donePut(VARIANT& put) { bridgeClear(&put); }
  static J fromGot(JNIEnv* env, VARIANT& got) {
    J h = fromElem(env, &got);
    // fromElem made an independent copy for Java, so the one SafeArrayGetElement delivered still
    // has to be released.
    bridgeClear(&got);
    return h;
  }
};

template <VARTYPE... Vts>
struct InterfaceF {
  using J = jint;
  using JA = jintArray;
  static constexpr bool kObjects = false;
  // DispatchF lists VT_UNKNOWN next to VT_DISPATCH, so the IDispatch natives also accept arrays of
  // IUnknown; UnknownF accepts VT_UNKNOWN only.
  static bool allowed(VARTYPE vt) { return inList(vt, {Vts...}); }
  static bool toElem(JNIEnv*, void* elem, J v) {
    IUnknown* p = fromJint<IUnknown>(v);
    std::memcpy(elem, &p, sizeof p);
    return true;
  }
  static J fromElem(JNIEnv*, const void* elem) {
    IUnknown* p;
    std::memcpy(&p, elem, sizeof p);
    // Java gets a reference of its own, next to the one the array keeps; a null element is passed
    // on as 0.
    if (p) p->AddRef();
    return toJint(p);
  }
  static bool toPut(JNIEnv*, J v, IUnknown*& put) {
    put = fromJint<IUnknown>(v);
    return true;
  }
  // As with a BSTR, SafeArrayPutElement expects the interface pointer itself, not its address.
  static void* putArg(IUnknown*& put) { return put; }
  // Nothing to release: toPut added no reference, and SafeArrayPutElement takes its own for the
  // array.
  static void donePut(IUnknown*&) {}
  // SafeArrayGetElement has already added a reference for the caller, so unlike in fromElem there
  // is no AddRef here.
  static J fromGot(JNIEnv*, IUnknown*& got) { return toJint(got); }
};
using UnknownF = InterfaceF<VT_UNKNOWN>;
using DispatchF = InterfaceF<VT_DISPATCH, VT_UNKNOWN>;

// What SafeArrayPutElement/GetElement take for a family.
template <class F>
struct Cell {
  using T = typename F::J;
};
// The Java type is one byte wide but the array element two, so both the stride and the put and get
// buffers need the native type.
template <>
struct Cell<BooleanF> {
  using T = VARIANT_BOOL;
};
template <>
struct Cell<StringF> {
  using T = BSTR;
};
// The Java value is only an address, while the array stores whole VARIANTs; a stride taken from
// jint would land inside the first element.
template <>
struct Cell<VariantF> {
  using T = VARIANT;
};
// The element is a native pointer, so its size is that of a pointer and not that of the jint Java
// uses.
template <>
struct Cell<UnknownF> {
  using T = IUnknown*;
};
template <>
struct Cell<DispatchF> {
  using T = IUnknown*;
};

// Has to pass before element data is touched: the stride comes from the family F, not from the
// array, so a VT_I2 array read as IntF would step 4 bytes over 2-byte elements and run past the
// end.
template <class F>
bool typeTest(JNIEnv* env, SAFEARRAY* sa) {
  VARTYPE vt = VT_EMPTY;
  HRESULT hr = SafeArrayGetVartype(sa, &vt);
  if (FAILED(hr)) {
    throwHResult(env, hr);
    return false;
  }
  if (!F::allowed(vt)) {
    throwGeneralError(env, "Type can't be converted.", "setVector", 0);
    return false;
  }
  return true;
}

// Runs body(data) between SafeArrayAccessData and SafeArrayUnaccessData.
template <class Body>
void withData(JNIEnv* env, SAFEARRAY* sa, Body body) {
  void* data = nullptr;
  if (failed(env, SafeArrayAccessData(sa, &data))) return;
  // A return inside the body leaves only the body, so the data is unlocked on its failure paths
  // too.
  body(static_cast<char*>(data));
  HRESULT hr = SafeArrayUnaccessData(sa);
  // An exception raised by the body takes precedence; throwing another while one is pending is not
  // allowed in JNI.
  if (FAILED(hr) && !env->ExceptionCheck()) throwHResult(env, hr);
}

// The distance between neighbouring elements in bytes, for example 2 for BooleanF and 8 for LongF.
template <class F>
constexpr size_t elemSize() {
  return sizeof(typename Cell<F>::T);
}

// The index counts elements in memory order from 0 and ignores lower bounds, so a 2 by 3 array
// takes 0 to 5. setEx is the counterpart that uses the array's own bounds.
template <class F>
void setLinear(JNIEnv* env, jint a, jint index, typename F::J value) {
  SAFEARRAY* sa = arrayOf(a);
  if (index < 0 || index >= totalOf(sa)) return throwIndexOutOfBounds(env);
  if (!typeTest<F>(env, sa)) return;
  withData(env, sa, [&](char* data) { F::toElem(env, data + size_t(index) * elemSize<F>(), value); });
}

template <class F>
typename F::J getLinear(JNIEnv* env, jint a, jint index) {
  SAFEARRAY* sa = arrayOf(a);
  // The zero value is what goes back with the exception on each failure path.
  typename F::J r{};
  if (index < 0 || index >= totalOf(sa)) {
    throwIndexOutOfBounds(env);
    return r;
  }
  if (!typeTest<F>(env, sa)) return r;
  withData(env, sa, [&](char* data) { r = F::fromElem(env, data + size_t(index) * elemSize<F>()); });
  return r;
}

bool readIndices(JNIEnv* env, SAFEARRAY* sa, jintArray indices, std::vector<LONG>& out) {
  jsize n = indices ? env->GetArrayLength(indices) : 0;
  // SafeArrayPutElement and SafeArrayGetElement read one index for each dimension, so a shorter
  // list would be read past its end. Surplus indices are copied but have no effect.
  if (n < sa->cDims) {
    throwIndexOutOfBounds(env);
    return false;
  }
  // The spare entry keeps the vector from being empty.
  out.resize(size_t(n) + 1);
  // Writing jint values into LONG storage relies on both being 32 bits wide.
  env->GetIntArrayRegion(indices, 0, n, reinterpret_cast<jint*>(out.data()));
  return !env->ExceptionCheck();
}

void elementFailure(JNIEnv* env, HRESULT hr) {
  // A bad multi-dimensional index raises the same Java exception as a bad linear one; other codes
  // go out as HRESULT errors.
  if (hr == DISP_E_BADINDEX) return throwIndexOutOfBounds(env);
  throwHResult(env, hr);
}

template <class F>
void setEx(JNIEnv* env, jint a, jintArray indices, typename F::J value) {
  SAFEARRAY* sa = arrayOf(a);
  if (!typeTest<F>(env, sa)) return;
  std::vector<LONG> idx;
  if (!readIndices(env, sa, indices, idx)) return;
  typename Cell<F>::T put{};
  // toPut has already raised when it fails, and the array is left unchanged.
  if (!F::toPut(env, value, put)) return;
  HRESULT hr = SafeArrayPutElement(sa, idx.data(), F::putArg(put));
  // Comes before the test of hr, so the temporary is released after a failed put as well.
  F::donePut(put);
  if (FAILED(hr)) elementFailure(env, hr);
}

template <class F>
typename F::J getEx(JNIEnv* env, jint a, jintArray indices) {
  SAFEARRAY* sa = arrayOf(a);
  if (!typeTest<F>(env, sa)) return {};
  std::vector<LONG> idx;
  if (!readIndices(env, sa, indices, idx)) return {};
  typename Cell<F>::T got{};
  // The destination has to be a valid VARIANT before the element is copied into it, because a
  // VARIANT copy first clears what is there.
  if constexpr (std::is_same_v<F, VariantF>) VariantInit(&got);
  HRESULT hr = SafeArrayGetElement(sa, idx.data(), &got);
  if (FAILED(hr)) {
    elementFailure(env, hr);
    return {};
  }
  return F::fromGot(env, got);
}

// Pinned elements of a primitive Java array.
template <class JA>
struct Pinned;
// get and release must be paired on the same array. The release mode decides whether changes go
// back to Java: 0 writes them, JNI_ABORT discards them.
#define QB_PINNED(JA, J, Name)                                                                  \
  template <>                                                                                   \
  struct Pinned<JA> {                                                                           \
    static J* get(JNIEnv* env, JA a) { return env->Get##Name##ArrayElements(a, nullptr); }      \
    static void release(JNIEnv* env, JA a, J* p, jint mode) { env->Release##Name##ArrayElements(a, p, mode); } \
  };
QB_PINNED(jbooleanArray, jboolean, Boolean)
QB_PINNED(jbyteArray, jbyte, Byte)
QB_PINNED(jshortArray, jshort, Short)
QB_PINNED(jintArray, jint, Int)
QB_PINNED(jlongArray, jlong, Long)
QB_PINNED(jfloatArray, jfloat, Float)
QB_PINNED(jdoubleArray, jdouble, Double)
#undef QB_PINNED

// The vector copy between the Java array and the elements start.. of the array.
template <class F>
void vectorCopy(JNIEnv* env, SAFEARRAY* sa, typename F::JA java, jint start, jint count, jint javaStart,
                bool toArray) {
  const jlong length = java ? env->GetArrayLength(java) : 0;
  const jlong total = totalOf(sa);
  bool ok = false;
  // The Java array is always copied as a whole, so javaStart must be 0 and count its full length;
  // only start may vary. With 3 Java elements and 5 in the array, start 2 fits (2 + 3 = 5) and
  // start 3 is refused. The sum is formed in 64 bits so that it cannot overflow.
  if (length != 0)
    ok = javaStart == 0 && count == length && start >= 0 && jlong(start) + count <= total;
  else
    ok = count == 0 && javaStart == 0 && start == 0 && totalOf(sa) == 0;
  if (!ok) return throwIndexOutOfBounds(env);
  if (!typeTest<F>(env, sa)) return;
  // Placed after the type test, so an empty copy with the wrong element type still raises.
  if (count == 0) return;
  const size_t size = elemSize<F>();
  if constexpr (F::kObjects) {
    // The class is only needed for checking what is written into the array; reading creates the
    // strings itself.
    jclass stringClass = toArray ? env->FindClass("java/lang/String") : nullptr;
    if (toArray && !stringClass) return;
    withData(env, sa, [&](char* data) {
      for (jint i = 0; i < count; ++i) {
        jobject o = env->GetObjectArrayElement(java, javaStart + i);
        if (env->ExceptionCheck()) return;
        char* elem = data + size_t(start + i) * size;
        if (toArray) {
          // The Java array may be declared with a wider element type such as Object[], so each
          // entry is checked before the cast to jstring. Null entries skip the check and go on to
          // toElem.
          if (o && !env->IsInstanceOf(o, stringClass)) {
            env->DeleteLocalRef(o);
            // Leaves the body only; withData still unlocks the array, and the elements written
            // before this one stay.
            return throwClassCast(env);
          }
          bool good = F::toElem(env, elem, static_cast<jstring>(o));
          // References are dropped in each round so that a long vector does not use up the local
          // reference table.
          if (o) env->DeleteLocalRef(o);
          if (!good) return;
        } else {
          if (o) env->DeleteLocalRef(o);
          jstring s = F::fromElem(env, elem);
          if (env->ExceptionCheck()) return;
          env->SetObjectArrayElement(java, javaStart + i, s);
          if (s) env->DeleteLocalRef(s);
          if (env->ExceptionCheck()) return;
        }
      }
    });
    if (stringClass) env->DeleteLocalRef(stringClass);
  } else {
    auto* p = Pinned<typename F::JA>::get(env, java);
    if (!p) return;
    withData(env, sa, [&](char* data) {
      for (jint i = 0; i < count; ++i) {
        char* elem = data + size_t(start + i) * size;
        if (toArray) {
          if (!F::toElem(env, elem, p[javaStart + i])) return;
        } else {
          p[javaStart + i] = F::fromElem(env, elem);
          // Reading can raise too: for VariantF each element needs an allocation and a copy.
          if (env->ExceptionCheck()) return;
        }
      }
    });
    // Also runs after a failed copy, as releasing elements is permitted while an exception is
    // pending. Nothing is written back when the Java array was only the source.
    Pinned<typename F::JA>::release(env, java, p, toArray ? JNI_ABORT : 0);
  }
}

// The choice depends on the Java array type and not on the family, so VariantF and the interface
// families get an int[] of addresses. The last branch is String[].
template <class F>
typename F::JA newJavaArray(JNIEnv* env, jsize n) {
  if constexpr (std::is_same_v<typename F::JA, jbooleanArray>) return env->NewBooleanArray(n);
  else if constexpr (std::is_same_v<typename F::JA, jbyteArray>) return env->NewByteArray(n);
  else if constexpr (std::is_same_v<typename F::JA, jshortArray>) return env->NewShortArray(n);
  else if constexpr (std::is_same_v<typename F::JA, jintArray>) return env->NewIntArray(n);
  else if constexpr (std::is_same_v<typename F::JA, jlongArray>) return env->NewLongArray(n);
  else if constexpr (std::is_same_v<typename F::JA, jfloatArray>) return env->NewFloatArray(n);
  else if constexpr (std::is_same_v<typename F::JA, jdoubleArray>) return env->NewDoubleArray(n);
  else {
    jclass c = env->FindClass("java/lang/String");
    if (!c) return nullptr;
    jobjectArray a = env->NewObjectArray(n, c, nullptr);
    env->DeleteLocalRef(c);
    return a;
  }
}

template <class F>
jint createVector(JNIEnv* env, typename F::JA java, jint vt) {
  // A null Java array is treated like an empty one and gives a vector with no elements, which
  // vectorCopy accepts because the total is 0 as well.
  const jsize n = java ? env->GetArrayLength(java) : 0;
  SAFEARRAYBOUND bound{static_cast<ULONG>(n), 0};
  SAFEARRAY* sa = SafeArrayCreate(static_cast<VARTYPE>(vt), 1, &bound);
  if (!sa) {
    throwArrayCallFailed(env, "Can't create SAFEARRAY", "JNIArray::create", 0);
    return 0;
  }
  // The vt given by the caller is checked against the family in here, after the array has been
  // created with it.
  vectorCopy<F>(env, sa, java, 0, n, 0, true);
  if (env->ExceptionCheck()) {
    // A half-filled array is of no use to the caller, who gets no handle to free it.
    destroySafeArray(sa);
    return 0;
  }
  return toJint(sa);
}

// A count of 0 asks for everything from start on: with 5 elements and start 2, count becomes 3.
// Any other count is taken as given and checked by vectorCopy.
template <class F>
typename F::JA getVector(JNIEnv* env, jint a, jint count, jint start) {
  SAFEARRAY* sa = arrayOf(a);
  constexpr bool kString = std::is_same_v<F, StringF>;
  if (count == 0) {
    // The argument 0 makes an array without dimensions count as empty instead of as one element.
    const jlong total = totalOf(sa, 0);
    // An empty array gives an empty Java array for the other families, whatever start is. For
    // strings the range test below still runs, and with a total of 0 it refuses each start.
    if (total != 0 || kString) {
      if (start < 0 || start >= total) {
        throwIndexOutOfBounds(env);
        return nullptr;
      }
      count = static_cast<jint>(total - start);
    }
  }
  typename F::JA java = newJavaArray<F>(env, count);
  if (!java) return nullptr;
  // A refused range leaves its exception pending, so Java does not receive the new array.
  if (count != 0 || kString) vectorCopy<F>(env, sa, java, start, count, 0, false);
  return java;
}

}  // namespace

// Generates the seven natives of one element family. Despite its name, jniSet...Vector copies in
// both directions: toArray true writes the SAFEARRAY, false fills the Java array.
#define QB_SA(Name, F)                                                                                       \
  JNIEXPORT void Java_com_vantel_comjni_SafeArray_jniSet##Name(JNIEnv* env, jclass, jint a, jint i, F::J v) { \
    setLinear<F>(env, a, i, v);                                                                              \
  }                                                                                                          \
  JNIEXPORT void Java_com_vantel_comjni_SafeArray_jniSet##Name##Ex(JNIEnv* env, jclass, jint a, jintArray i,  \
                                                                    F::J v) {                                \
    setEx<F>(env, a, i, v);                                                                                  \
  }                                                                                                          \
  JNIEXPORT F::J Java_com_vantel_comjni_SafeArray_jniGet##Name(JNIEnv* env, jclass, jint a, jint i) {        \
    return getLinear<F>(env, a, i);                                                                          \
  }                                                                                                          \
  JNIEXPORT F::J Java_com_vantel_comjni_SafeArray_jniGet##Name##Ex(JNIEnv* env, jclass, jint a, jintArray i) { \
    return getEx<F>(env, a, i);                                                                              \
  }                                                                                                          \
  JNIEXPORT jint Java_com_vantel_comjni_SafeArray_jniCreate##Name##Vector(JNIEnv* env, jclass, F::JA j,       \
                                                                         jint vt) {                          \
    return createVector<F>(env, j, vt);                                                                      \
  }                                                                                                          \
  JNIEXPORT F::JA Java_com_vantel_comjni_SafeArray_jniGet##Name##Vector(JNIEnv* env, jclass, jint a,          \
                                                                       jint count, jint start) {             \
    return getVector<F>(env, a, count, start);                                                               \
  }                                                                                                          \
  JNIEXPORT void Java_com_vantel_comjni_SafeArray_jniSet##Name##Vector(                                      \
      JNIEnv* env, jclass, jint a, F::JA j, jint start, jint count, jint javaStart, jboolean toArray) {      \
    vectorCopy<F>(env, arrayOf(a), j, start, count, javaStart, toArray);                                     \
  }

extern "C" {

QB_SA(Boolean, BooleanF)
QB_SA(Byte, ByteF)
QB_SA(Short, ShortF)
QB_SA(Int, IntF)
QB_SA(Long, LongF)
QB_SA(Float, FloatF)
QB_SA(Double, DoubleF)
QB_SA(String, StringF)
QB_SA(Variant, VariantF)
QB_SA(IUnknown, UnknownF)
QB_SA(IDispatch, DispatchF)

JNIEXPORT jint Java_com_vantel_comjni_SafeArray_jniCreate(JNIEnv* env, jclass, jintArray counts, jintArray lbounds,
                                                          jint vt) {
  const jsize dims = counts ? env->GetArrayLength(counts) : 0;
  if (dims == 0) {
    throwHResult(env, E_INVALIDARG);
    return 0;
  }
  // The list of lower bounds may be longer than that of the counts; the surplus is ignored.
  if (!lbounds || env->GetArrayLength(lbounds) < dims) {
    throwIndexOutOfBounds(env);
    return 0;
  }
  std::vector<jint> c(dims), l(dims);
  env->GetIntArrayRegion(counts, 0, dims, c.data());
  env->GetIntArrayRegion(lbounds, 0, dims, l.data());
  if (env->ExceptionCheck()) return 0;
  std::vector<SAFEARRAYBOUND> bounds(dims);
  // Pairs count and lower bound by position, dimension 0 first. SafeArrayCreate stores the bounds
  // in reverse, which jniGetSize and jniGetBounds undo.
  for (jsize i = 0; i < dims; ++i) bounds[i] = {static_cast<ULONG>(c[i]), static_cast<LONG>(l[i])};
  SAFEARRAY* sa = SafeArrayCreate(static_cast<VARTYPE>(vt), static_cast<UINT>(dims), bounds.data());
  if (!sa) {
    // SafeArrayCreate gives no reason for a null result, so each failure is reported as lack of
    // memory.
    throwHResult(env, E_OUTOFMEMORY);
    return 0;
  }
  return toJint(sa);
}

JNIEXPORT void Java_com_vantel_comjni_SafeArray_jniDestroy(JNIEnv* env, jclass, jint a) {
  failed(env, destroySafeArray(arrayOf(a)));
}

JNIEXPORT jshort Java_com_vantel_comjni_SafeArray_jnigetvt(JNIEnv* env, jclass, jint a) {
  VARTYPE vt = VT_EMPTY;
  if (failed(env, SafeArrayGetVartype(arrayOf(a), &vt))) return 0;
  return static_cast<jshort>(vt);
}

JNIEXPORT jint Java_com_vantel_comjni_SafeArray_jnigetDim(JNIEnv*, jclass, jint a) {
  return static_cast<jint>(SafeArrayGetDim(arrayOf(a)));
}

JNIEXPORT jint Java_com_vantel_comjni_SafeArray_jnigetLBound(JNIEnv* env, jclass, jint a, jint dim) {
  LONG b = 0;
  // Java counts dimensions from 0 and the SafeArray functions from 1, so dim 0 is asked for as 1.
  if (failed(env, SafeArrayGetLBound(arrayOf(a), static_cast<UINT>(dim + 1), &b))) return 0;
  return b;
}

JNIEXPORT jint Java_com_vantel_comjni_SafeArray_jnigetUBound(JNIEnv* env, jclass, jint a, jint dim) {
  LONG b = 0;
  // The upper bound is inclusive: a lower bound of 1 with 3 elements gives 3.
  if (failed(env, SafeArrayGetUBound(arrayOf(a), static_cast<UINT>(dim + 1), &b))) return 0;
  return b;
}

JNIEXPORT jint Java_com_vantel_comjni_SafeArray_jniGetSize(JNIEnv* env, jclass, jint a, jint dim) {
  SAFEARRAY* sa = arrayOf(a);
  // The descriptor is read directly below, so the range has to be checked here; no API call does
  // it.
  if (dim < 0 || dim >= sa->cDims) {
    throwIndexOutOfBounds(env, dim);
    return 0;
  }
  // rgsabound holds the last dimension first: with two dimensions, dim 0 is entry 1.
  return static_cast<jint>(sa->rgsabound[sa->cDims - 1 - dim].cElements);
}

JNIEXPORT jintArray Java_com_vantel_comjni_SafeArray_jniGetBounds(JNIEnv* env, jclass, jint a) {
  SAFEARRAY* sa = arrayOf(a);
  const jsize dims = sa->cDims;
  jintArray r = env->NewIntArray(dims * 2);
  if (!r) {
    // A failed NewIntArray normally leaves its own exception, which must not be thrown over.
    if (!env->ExceptionCheck()) throwArrayCallFailed(env, "NewIntArray call failed.", "SafeArray.jniGetBounds", 0);
    return nullptr;
  }
  std::vector<jint> v(size_t(dims) * 2);
  for (jsize d = 0; d < dims; ++d) {
    const SAFEARRAYBOUND& b = sa->rgsabound[dims - 1 - d];
    // Each dimension takes two slots, lower bound and then element count: counts {2, 3} with lower
    // bounds {0, 1} give {0, 2, 1, 3}.
    v[2 * d] = b.lLbound;
    v[2 * d + 1] = static_cast<jint>(b.cElements);
  }
  env->SetIntArrayRegion(r, 0, dims * 2, v.data());
  return r;
}

JNIEXPORT jint Java_com_vantel_comjni_SafeArray_jniCreateVectorFromString(JNIEnv* env, jclass, jstring text) {
  BSTR b = toBSTR(env, text);
  if (env->ExceptionCheck()) return 0;
  SAFEARRAY* sa = nullptr;
  // The vector holds the raw bytes of the text, two for each UTF-16 unit, so "ab" gives four
  // elements.
  HRESULT hr = VectorFromBstr(b, &sa);
  // The vector has its own copy of the bytes, so the BSTR is freed before hr is examined, on
  // success and failure alike.
  SysFreeString(b);
  if (failed(env, hr)) return 0;
  return toJint(sa);
}

JNIEXPORT jstring Java_com_vantel_comjni_SafeArray_jniGetStringFromVector(JNIEnv* env, jclass, jint a) {
  BSTR b = nullptr;
  if (failed(env, BstrFromVector(arrayOf(a), &b))) return nullptr;
  // A null BSTR is the valid form of an empty string in COM, but it reaches Java as null.
  if (!b) return nullptr;
  jstring s = newString(env, b, SysStringLen(b));
  // The Java string is an independent copy, so the BSTR is no longer needed even if newString
  // failed.
  SysFreeString(b);
  return s;
}

}  // extern "C"
