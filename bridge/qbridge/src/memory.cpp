// The natives of NativeMemory (values, arrays and strings at native addresses) and STGMEDIUM.jniRelease.
#include <cstring>
#include <string>

#include "support.h"
#include "vcopy.h"
#include "win/ole.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

void* addr(jint a) { return fromJint<void>(a); }

// The address a cell holds, or the address itself.
void* target(jint a, jboolean byRef) {
  // With byRef the cell is read at once, so the caller must have refused a null cell address
  // before.
  if (!byRef) return addr(a);
  void* p;
  // The copy through memcpy lets the cell sit at an unaligned address.
  std::memcpy(&p, addr(a), sizeof p);
  return p;
}

// A null address raises kind 3 with the native's where-name.
bool nonNull(JNIEnv* env, const void* p, const char* where) {
  // A false result means a Java exception is pending, so callers leave without further work.
  if (p) return true;
  throwNullVariant(env, where);
  return false;
}

// A cell of 0 given with byRef is refused before it is read.
void* targetOrRaise(JNIEnv* env, jint a, jboolean byRef, const char* where) {
  if (byRef && !nonNull(env, addr(a), where)) return nullptr;
  void* p = target(a, byRef);
  // This second check covers a null address given directly as well as a cell that holds null. In
  // both cases the caller receives null with the exception already raised and only has to return.
  nonNull(env, p, where);
  return p;
}

// Reads sizeof(J) bytes, aligned or not. A null address gives the zero value of J, which Java
// never sees because the exception is pending.
template <class J>
J load(JNIEnv* env, jint a, const char* where) {
  J v{};
  if (nonNull(env, addr(a), where)) std::memcpy(&v, addr(a), sizeof v);
  return v;
}

// The type of v decides how many bytes are written, so a caller must pass the native width:
// jniSetBoolean hands over a two-byte VARIANT_BOOL, not the one-byte jboolean.
template <class J>
bool store(JNIEnv* env, jint a, J v, const char* where) {
  if (!nonNull(env, addr(a), where)) return false;
  std::memcpy(addr(a), &v, sizeof v);
  return true;
}

// Counts 16-bit units before the NUL, so a surrogate pair counts as two, which is the unit Java
// string lengths use. The pointer must not be null.
size_t wideLength(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A Java String from a native string: BSTR and LPWSTR up to the first NUL, any other vt as ANSI text.
jstring readString(JNIEnv* env, const void* p, jint vt) {
  // A null string is a valid value here and becomes a Java null without an exception.
  if (!p) return nullptr;
  if (vt == VT_BSTR || vt == VT_LPWSTR_) {
    auto w = static_cast<const char16_t*>(p);
    // The length stored with a BSTR is not consulted, so text after an embedded NUL is dropped.
    // The string elements of SafeArray use SysStringLen instead and keep it.
    return newString(env, w, wideLength(w));
  }
  std::u16string w;
  if (!narrowToWide(static_cast<const char*>(p), w)) return nullptr;
  return newString(env, w.data(), w.size());
}

// Natives that index or replace strings test vt with this first, because freeString and readString
// would treat an unknown vt as one of their default cases.
bool stringForm(jint vt) { return vt == VT_BSTR || vt == VT_LPSTR_ || vt == VT_LPWSTR_; }

// The two allocators are not interchangeable: vt must name the form the string was allocated in,
// since a BSTR pointer lies behind its length prefix and is not the start of its block.
void freeString(void* p, jint vt) {
  if (!p) return;
  if (vt == VT_BSTR)
    SysFreeString(static_cast<BSTR>(p));
  else
    CoTaskMemFree(p);
}

void** pointerArray(jint a) { return static_cast<void**>(addr(a)); }

// Builds a block of pointers with one separately allocated string for each entry. The caller owns
// both levels and has to free the strings before the block, as freeEntries leaves the block itself
// alone. A null array is treated like an empty one.
jint allocStrings(JNIEnv* env, jobjectArray values, VARTYPE vt) {
  const jsize n = values ? env->GetArrayLength(values) : 0;
  // At least one slot is requested, so an empty list still asks for a block of nonzero size.
  auto** ptrs = static_cast<void**>(CoTaskMemAlloc(sizeof(void*) * (n ? n : 1)));
  if (!ptrs) return 0;
  for (jsize i = 0; i < n; ++i) {
    auto s = static_cast<jstring>(env->GetObjectArrayElement(values, i));
    ptrs[i] = s ? nativeString(env, s, vt) : nullptr;
    // Dropping each local reference inside the loop keeps a long array from filling the JNI local
    // reference table.
    if (s) env->DeleteLocalRef(s);
  }
  return toJint(ptrs);
}

// Frees the strings but not the pointer block. Each slot is cleared after its string is freed, so
// a second call over the same block finds nulls and skips them. A count of 0 or less frees
// nothing, though a null block address still raises.
void freeEntries(JNIEnv* env, jint a, jint count, jint vt, const char* where) {
  void** p = pointerArray(a);
  if (!nonNull(env, p, where)) return;
  for (jint i = 0; i < count; ++i) {
    if (!p[i]) continue;
    freeString(p[i], vt);
    p[i] = nullptr;
  }
}

// The Java array kinds: region copies and sizes.
template <class JA>
struct Region;
// The directions follow JNI's naming: get copies from the Java array to native memory, set copies
// from native memory into the Java array. toJava therefore calls set, and toNative calls get.
#define QB_REGION(JA, J, Name)                                                                               \
  template <>                                                                                                \
  struct Region<JA> {                                                                                        \
    using E = J;                                                                                             \
    static void get(JNIEnv* env, JA a, jsize n, J* to) { env->Get##Name##ArrayRegion(a, 0, n, to); }         \
    static void set(JNIEnv* env, JA a, jsize n, const J* from) { env->Set##Name##ArrayRegion(a, 0, n, from); } \
  };
QB_REGION(jbyteArray, jbyte, Byte)
QB_REGION(jshortArray, jshort, Short)
QB_REGION(jintArray, jint, Int)
QB_REGION(jlongArray, jlong, Long)
QB_REGION(jfloatArray, jfloat, Float)
QB_REGION(jdoubleArray, jdouble, Double)
#undef QB_REGION

template <class JA>
void toJava(JNIEnv* env, jint a, JA java, jboolean byRef, const char* where) {
  void* p = targetOrRaise(env, a, byRef, where);
  if (!p) return;
  // The length of the Java array alone decides how much is copied, so the native block must hold
  // at least that many elements: an int[3] reads 12 bytes.
  Region<JA>::set(env, java, env->GetArrayLength(java), static_cast<typename Region<JA>::E*>(p));
}

// The reverse of toJava, under the same rule: the whole Java array is written, and the native
// block must have room for it.
template <class JA>
void toNative(JNIEnv* env, jint a, JA java, jboolean byRef, const char* where) {
  void* p = targetOrRaise(env, a, byRef, where);
  if (!p) return;
  Region<JA>::get(env, java, env->GetArrayLength(java), static_cast<typename Region<JA>::E*>(p));
}

// The array must not be null; the natives test that before the call. The result is null when the
// allocation fails, and otherwise belongs to the caller.
template <class JA>
void* coAlloc(JNIEnv* env, JA java) {
  const jsize n = env->GetArrayLength(java);
  void* p = CoTaskMemAlloc(sizeof(typename Region<JA>::E) * (n ? n : 1));
  if (p) Region<JA>::get(env, java, n, static_cast<typename Region<JA>::E*>(p));
  return p;
}

// Booleans cannot use a region copy, because a jboolean has one byte and a VARIANT_BOOL two:
// {true, false} becomes the words -1 and 0, four bytes in all.
void* coAllocBooleans(JNIEnv* env, jbooleanArray java) {
  const jsize n = env->GetArrayLength(java);
  auto* p = static_cast<VARIANT_BOOL*>(CoTaskMemAlloc(sizeof(VARIANT_BOOL) * (n ? n : 1)));
  if (!p) return nullptr;
  jboolean* b = env->GetBooleanArrayElements(java, nullptr);
  // Nobody else knows the new block's address yet, so it has to be freed here.
  if (!b) {
    CoTaskMemFree(p);
    return nullptr;
  }
  for (jsize i = 0; i < n; ++i) p[i] = b[i] ? VARIANT_TRUE : VARIANT_FALSE;
  // The elements were only read, so JNI_ABORT drops the buffer without copying it back.
  env->ReleaseBooleanArrayElements(java, b, JNI_ABORT);
  return p;
}

// The ByRef allocation: optionally frees the cell's block, then stores a copy (0 for a null array).
template <class JA, class Alloc>
void coAllocByRef(JNIEnv* env, jint cell, JA java, jboolean freeOld, const char* where, Alloc alloc) {
  if (!nonNull(env, addr(cell), where)) return;
  void** c = static_cast<void**>(addr(cell));
  // Without freeOld the old pointer is simply overwritten, which suits a cell that was never
  // filled or whose block belongs to someone else. With freeOld the cell must hold null or a
  // CoTaskMemAlloc block.
  if (freeOld) {
    if (*c) CoTaskMemFree(*c);
    *c = nullptr;
  }
  *c = java ? alloc(env, java) : nullptr;
}

}  // namespace

#define QB_VALUE(Name, J)                                                                                   \
  JNIEXPORT J Java_com_vantel_comjni_NativeMemory_jniGet##Name(JNIEnv* env, jclass, jint a) {               \
    return load<J>(env, a, "jniGet" #Name);                                                                 \
  }
// Where is the singular form, so a null address given to jniGetInts is reported as "jniGetInt",
// while the ByRef allocation reports its full plural name.
#define QB_ARRAY(Name, JA, Where)                                                                            \
  JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniGet##Name(JNIEnv* env, jclass, jint a, JA java,      \
                                                                   jboolean byRef) {                         \
    toJava(env, a, java, byRef, "jniGet" Where);                                                             \
  }                                                                                                          \
  JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniSet##Name(JNIEnv* env, jclass, jint a, JA java,      \
                                                                   jboolean byRef) {                         \
    toNative(env, a, java, byRef, "jniSet" Where);                                                           \
  }                                                                                                          \
  JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniCoAlloc##Name(JNIEnv* env, jclass, JA java) {        \
    return java ? toJint(coAlloc(env, java)) : 0;                                                            \
  }                                                                                                          \
  JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniCoAlloc##Name##ByRef(JNIEnv* env, jclass, jint cell, \
                                                                            JA java, jboolean freeOld) {     \
    coAllocByRef(env, cell, java, freeOld, "jniCoAlloc" #Name "ByRef", coAlloc<JA>);                          \
  }

extern "C" {

QB_VALUE(Byte, jbyte)
QB_VALUE(Short, jshort)
QB_VALUE(Int, jint)
QB_VALUE(Long, jlong)
QB_VALUE(Float, jfloat)
QB_VALUE(Double, jdouble)

QB_ARRAY(Bytes, jbyteArray, "Byte")
QB_ARRAY(Shorts, jshortArray, "Short")
QB_ARRAY(Ints, jintArray, "Int")
QB_ARRAY(Longs, jlongArray, "Long")
QB_ARRAY(Floats, jfloatArray, "Float")
QB_ARRAY(Doubles, jdoubleArray, "Double")

JNIEXPORT jbyte Java_com_vantel_comjni_NativeMemory_jniSetByte(JNIEnv* env, jclass, jint a, jbyte v) {
  // The value is returned even when the store was refused; the pending exception is what tells
  // Java of the failure.
  store(env, a, v, "jniSetByte");
  return v;
}
JNIEXPORT jshort Java_com_vantel_comjni_NativeMemory_jniSetShort(JNIEnv* env, jclass, jint a, jshort v) {
  store(env, a, v, "jniSetShort");
  return v;
}
JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniSetInt(JNIEnv* env, jclass, jint a, jint v) {
  store(env, a, v, "jniSetInt");
}
JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniSetLong(JNIEnv* env, jclass, jint a, jlong v) {
  // The eight bytes are copied as they are, so the address needs no alignment.
  store(env, a, v, "jniSetLong");
}
JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniSetFloat(JNIEnv* env, jclass, jint a, jfloat v) {
  store(env, a, v, "jniSetFloat");
}
JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniSetDouble(JNIEnv* env, jclass, jint a, jdouble v) {
  store(env, a, v, "jniSetDouble");
}
JNIEXPORT jboolean Java_com_vantel_comjni_NativeMemory_jniGetBoolean(JNIEnv* env, jclass, jint a) {
  // Any nonzero word is true here, 1 as well as -1. The boolean elements of SafeArray are stricter
  // and accept VARIANT_TRUE only.
  return load<VARIANT_BOOL>(env, a, "jniGetBoolean") != 0 ? JNI_TRUE : JNI_FALSE;
}
JNIEXPORT jshort Java_com_vantel_comjni_NativeMemory_jniSetBoolean(JNIEnv* env, jclass, jint a, jboolean v) {
  const VARIANT_BOOL word = v ? VARIANT_TRUE : VARIANT_FALSE;
  store(env, a, word, "jniSetBoolean");
  // Java receives the word that was meant for memory, -1 or 0, rather than its own boolean.
  return word;
}

JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniMemCopy(JNIEnv* env, jclass, jint from, jint to, jint length) {
  // The short circuit stops at the first null address, so two nulls still raise a single
  // exception.
  if (!nonNull(env, addr(from), "jniMemCopy") || !nonNull(env, addr(to), "jniMemCopy")) return 0;
  // memmove allows the ranges to overlap. A negative length has to be kept out, since the cast to
  // size_t would make it enormous; it is still returned unchanged.
  if (length > 0) std::memmove(addr(to), addr(from), static_cast<size_t>(length));
  return length;
}

JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniGetBooleans(JNIEnv* env, jclass, jint a, jbooleanArray java,
                                                                  jboolean byRef) {
  void* p = targetOrRaise(env, a, byRef, "jniGetBooleans");
  if (!p) return;
  const jsize n = env->GetArrayLength(java);
  jboolean* b = env->GetBooleanArrayElements(java, nullptr);
  if (!b) return;
  for (jsize i = 0; i < n; ++i) {
    VARIANT_BOOL w;
    // Word i starts at byte 2 * i, so element 3 is read from offset 6, whatever the alignment of
    // the block.
    std::memcpy(&w, static_cast<char*>(p) + 2 * size_t(i), 2);
    b[i] = w != 0 ? JNI_TRUE : JNI_FALSE;
  }
  // Mode 0 copies the values back into the Java array when the VM handed out a copy, and then
  // frees that buffer.
  env->ReleaseBooleanArrayElements(java, b, 0);
}

JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniCoAllocBooleans(JNIEnv* env, jclass, jbooleanArray java) {
  return java ? toJint(coAllocBooleans(env, java)) : 0;
}

JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniCoAllocBooleansByRef(JNIEnv* env, jclass, jint cell,
                                                                           jbooleanArray java, jboolean freeOld) {
  // coAllocBooleans takes the place coAlloc has for the other kinds, so the freeing and storing
  // rules stay the same.
  coAllocByRef(env, cell, java, freeOld, "jniCoAllocBooleansByRef", coAllocBooleans);
}

// The result belongs to the caller and goes back through jniFreeBSTR, not through the CoTaskMem
// functions.
JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniSysAllocBSTR(JNIEnv* env, jclass, jstring s) {
  return toJint(nativeString(env, s, VT_BSTR));
}
// This form and LPSTR are paired with CoTaskMemFree in freeString, so neither may be passed to
// jniFreeBSTR.
JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniCoAllocLPWSTR(JNIEnv* env, jclass, jstring s) {
  return toJint(nativeString(env, s, VT_LPWSTR_));
}
JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniCoAllocLPSTR(JNIEnv* env, jclass, jstring s) {
  return toJint(nativeString(env, s, VT_LPSTR_));
}
JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniCoAllocBSTRs(JNIEnv* env, jclass, jobjectArray values) {
  return allocStrings(env, values, VT_BSTR);
}
JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniCoAllocLPWSTRs(JNIEnv* env, jclass, jobjectArray values) {
  return allocStrings(env, values, VT_LPWSTR_);
}
JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniCoAllocLPSTRs(JNIEnv* env, jclass, jobjectArray values) {
  return allocStrings(env, values, VT_LPSTR_);
}

JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniFreeBSTR(JNIEnv*, jclass, jint b) {
  // A zero is ignored without an exception, unlike the null block address in jniFreeBSTRs.
  if (b) SysFreeString(fromJint<char16_t>(b));
}
JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniFreeBSTRs(JNIEnv* env, jclass, jint a, jint count) {
  freeEntries(env, a, count, VT_BSTR, "jniFreeBSTRs");
}
JNIEXPORT void Java_com_vantel_comjni_NativeMemory_jniCoMemFreePtrs(JNIEnv* env, jclass, jint a, jint count) {
  // VT_LPWSTR_ only selects CoTaskMemFree in freeString; the text is never looked at, so entries
  // in LPSTR form are freed just as well.
  freeEntries(env, a, count, VT_LPWSTR_, "jniCoMemFreePtrs");
}

JNIEXPORT jstring Java_com_vantel_comjni_NativeMemory_jniGetString(JNIEnv* env, jclass, jint a, jboolean byRef,
                                                                  jint vt) {
  // Only a null cell is an error. A null string, given directly or held by the cell, comes back as
  // a Java null, which is why targetOrRaise is not used.
  if (byRef && !nonNull(env, addr(a), "jniGetString")) return nullptr;
  return readString(env, target(a, byRef), vt);
}

JNIEXPORT jstring Java_com_vantel_comjni_NativeMemory_jniGetStringAt(JNIEnv* env, jclass, jint a, jint index,
                                                                    jint vt) {
  void** p = pointerArray(a);
  if (!nonNull(env, p, "jniGetStringAt")) return nullptr;
  // An unknown vt gives null here, whereas jniGetString reads it as ANSI text.
  if (!stringForm(vt)) return nullptr;
  // The index is used as given, because the block does not record its own length; the caller has
  // to keep it in range.
  return readString(env, p[index], vt);
}

JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniGetStrings(JNIEnv* env, jclass, jint a, jobjectArray out,
                                                                 jboolean byRef, jint vt) {
  auto** p = static_cast<void**>(targetOrRaise(env, a, byRef, "jniGetLPWSTRs"));
  if (!p) return 0;
  const jsize n = env->GetArrayLength(out);
  for (jsize i = 0; i < n; ++i) {
    // With an unknown vt each slot of out is set to null and the full count is still returned.
    jstring s = stringForm(vt) ? readString(env, p[i], vt) : nullptr;
    // Stops at the first failed conversion; the entries stored before it stay in out.
    if (env->ExceptionCheck()) return 0;
    env->SetObjectArrayElement(out, i, s);
    if (s) env->DeleteLocalRef(s);
  }
  return n;
}

JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniReplaceString(JNIEnv* env, jclass, jint cell, jstring s,
                                                                    jint vt) {
  void** c = static_cast<void**>(addr(cell));
  if (!nonNull(env, c, "jniReplaceString")) return 0;
  // Tested before anything is freed, so an unknown vt leaves the cell as it was.
  if (!stringForm(vt)) return 0;
  // The old string is freed with the new string's vt, so the cell must hold null or a string of
  // that same form.
  freeString(*c, vt);
  *c = nativeString(env, s, static_cast<VARTYPE>(vt));
  return toJint(*c);
}

JNIEXPORT jint Java_com_vantel_comjni_NativeMemory_jniSetStringAt(JNIEnv* env, jclass, jint a, jint index, jstring s,
                                                                  jboolean freeOld, jint vt) {
  void** p = pointerArray(a);
  if (!nonNull(env, p, "jniSetStringAt")) return 0;
  if (!stringForm(vt)) return 0;
  // Without freeOld the previous string stays alive and remains its owner's to free.
  if (freeOld) {
    freeString(p[index], vt);
    // Cleared before the new string is made, so the slot does not point at freed memory in the
    // meantime.
    p[index] = nullptr;
  }
  p[index] = nativeString(env, s, static_cast<VARTYPE>(vt));
  return toJint(p[index]);
}

JNIEXPORT void Java_com_vantel_comjni_STGMEDIUM_jniRelease(JNIEnv*, jclass, jint medium) {
  // Releases what the medium holds; the memory of the STGMEDIUM structure itself stays with the
  // caller.
  ReleaseStgMedium(fromJint<STGMEDIUM>(medium));
}

}  // extern "C"
