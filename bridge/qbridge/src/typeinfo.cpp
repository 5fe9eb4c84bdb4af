// Type information from Java: the ITypeInfo, ITypeLib and ICreateTypeInfo wrappers, the descriptor accessors
// and the descriptor builders.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support.h"
#include "win/typeinfo.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

// A descriptor's address; 0 raises kind 3 with the native's where-name.
template <class R>
R* rec(JNIEnv* env, jint a, const char* where) {
  // fromJint widens through uint32_t, so an address above 2 GB, which Java holds as a negative
  // int, is not sign-extended: -16 becomes 0xFFFFFFF0. Zero is the one value tested here; anything
  // else has to be the address of a live record of type R.
  R* r = fromJint<R>(a);
  if (!r) throwNullVariant(env, where);
  return r;
}

// Stores the HRESULT; a failure raises and gives true.
bool failed(JNIEnv* env, HRESULT hr) {
  // The slot is written on success too, so it always tells of the latest call that came through
  // here and not of an older failure.
  setLastHResult(hr);
  // Any non-negative HRESULT counts as success. S_FALSE (1) therefore raises nothing and can be
  // seen only through the stored value.
  if (SUCCEEDED(hr)) return false;
  throwHResult(env, hr);
  return true;
}

// Takes ownership of b and frees it on each path, whether or not it reaches Java. A null BSTR
// leaves the array's slot as it was. A null or empty array means the caller does not want that
// string.
void putString(JNIEnv* env, jobjectArray out, BSTR b) {
  if (!b) return;
  // With an exception pending nothing more is stored, but the code still falls through to the
  // free. That is why documentation can call this three times in a row without checking in
  // between.
  if (out && env->GetArrayLength(out) > 0 && !env->ExceptionCheck()) {
    jstring s = newString(env, b, SysStringLen(b));
    if (s) {
      env->SetObjectArrayElement(out, 0, s);
      env->DeleteLocalRef(s);
    }
  }
  SysFreeString(b);
}

// Shared by the type info and type library wrappers, which differ only in the COM call they pass
// as get. The result is the help context; 0 can mean either no context or a failure, and only the
// pending exception tells the two apart.
template <class Get>
jint documentation(JNIEnv* env, jobjectArray name, jobjectArray doc, jobjectArray helpFile, Get get) {
  // The strings start as null because COM may leave out the ones a type does not have, and
  // putString skips those.
  BSTR n = nullptr, d = nullptr, h = nullptr;
  DWORD context = 0;
  if (failed(env, get(&n, &d, &context, &h))) return 0;
  putString(env, name, n);
  putString(env, doc, d);
  putString(env, helpFile, h);
  return static_cast<jint>(context);
}

// Copies a VARIANT that lies inside a descriptor into a new handle, so Java can keep the value
// after the descriptor is released. A null value gives 0 without raising. The caller owns the
// handle and gives it back through Variant.jniRelease.
jint copyVariant(JNIEnv* env, const VARIANT* value) {
  if (!value) return 0;
  VARIANT* h = vAlloc(env);
  if (!h) return 0;
  // VariantCopyInd follows VT_BYREF, so the handle holds the value itself and no pointer into
  // memory owned by the type library.
  HRESULT hr = VariantCopyInd(h, const_cast<VARIANT*>(value));
  if (FAILED(hr)) {
    vFree(h);
    throwHResult(env, hr);
    return 0;
  }
  return toJint(h);
}

// An empty vector gives a Java array of length 0, not null. Null means that the allocation failed
// and an exception is pending.
jintArray newInts(JNIEnv* env, const std::vector<jint>& v) {
  jintArray a = env->NewIntArray(static_cast<jsize>(v.size()));
  if (a && !v.empty()) env->SetIntArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
  return a;
}

}  // namespace

// Java binds natives by symbol name, so both arguments must match the Java side letter for letter.
// QB_WRAP(ITypeInfo, GetNames) ends in jcw_ITypeInfoJCW_jniGetNames.
#define QB_WRAP(Cls, Name) Java_com_vantel_comjni_jcw_##Cls##JCW_jni##Name
// The accessor classes sit one package higher and have no JCW suffix: QB_ACC(FuncDesc, GetMemid)
// ends in FuncDesc_jniGetMemid.
#define QB_ACC(Cls, Name) Java_com_vantel_comjni_##Cls##_jni##Name
// A getter of one field: JT the Java type, R the record, expr over r.
#define QB_GET(Cls, R, Name, JT, expr)                              \
  JNIEXPORT JT QB_ACC(Cls, Name)(JNIEnv * env, jclass, jint a) {    \
    R* r = rec<R>(env, a, #Cls ".jni" #Name);                       \
    if (!r) return JT{};                                            \
    return static_cast<JT>(expr);                                   \
  }
// T is pasted in as (T)(v), so it may be a type, which makes a cast, or a function such as
// fromJint<TYPEDESC>, which makes a call. A null address raises and writes nothing.
#define QB_SET(Cls, R, Name, JT, field, T)                                  \
  JNIEXPORT void QB_ACC(Cls, Name)(JNIEnv * env, jclass, jint a, JT v) {    \
    if (R* r = rec<R>(env, a, #Cls ".jni" #Name)) r->field = (T)(v);        \
  }

extern "C" {

// ITypeInfo.
JNIEXPORT jint QB_WRAP(ITypeInfo, GetTypeAttr)(JNIEnv* env, jclass, jint ti) {
  // Each wrapper joins COM first, because a Java thread may make its first COM call here.
  threadCoInit(env);
  TYPEATTR* attr = nullptr;
  // The TYPEATTR stays the property of the type info. Java must hand it back through
  // jniReleaseTypeAttr on the same interface, and must not use it or any address taken from inside
  // it afterwards.
  if (failed(env, fromJint<ITypeInfo>(ti)->GetTypeAttr(&attr))) return 0;
  return toJint(attr);
}
// The result goes back through jniReleaseFuncDesc. It must not go to FuncDesc.jniDeleteFuncDesc,
// which frees calloc memory.
JNIEXPORT jint QB_WRAP(ITypeInfo, GetFuncDesc)(JNIEnv* env, jclass, jint ti, jint index) {
  threadCoInit(env);
  FUNCDESC* d = nullptr;
  if (failed(env, fromJint<ITypeInfo>(ti)->GetFuncDesc(static_cast<UINT>(index), &d))) return 0;
  return toJint(d);
}
JNIEXPORT jint QB_WRAP(ITypeInfo, GetVarDesc)(JNIEnv* env, jclass, jint ti, jint index) {
  threadCoInit(env);
  VARDESC* d = nullptr;
  if (failed(env, fromJint<ITypeInfo>(ti)->GetVarDesc(static_cast<UINT>(index), &d))) return 0;
  return toJint(d);
}
JNIEXPORT jobjectArray QB_WRAP(ITypeInfo, GetNames)(JNIEnv* env, jclass, jint ti, jint memid, jint maxNames) {
  threadCoInit(env);
  // There is at least one slot, so data() is a real pointer even when maxNames is 0 or negative;
  // COM is still told 0 in that case.
  std::vector<BSTR> names(maxNames > 0 ? static_cast<size_t>(maxNames) : 1, nullptr);
  UINT count = 0;
  if (failed(env, fromJint<ITypeInfo>(ti)->GetNames(memid, names.data(), maxNames > 0 ? maxNames : 0, &count)))
    return nullptr;
  jobjectArray out = nullptr;
  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass) out = env->NewObjectArray(static_cast<jsize>(count), stringClass, nullptr);
  // The loop runs even when the array could not be made, because the BSTRs belong to this caller
  // and each must be freed. The Java array has count entries, which may be fewer than maxNames.
  for (UINT i = 0; i < count; ++i) {
    if (out && names[i] && !env->ExceptionCheck()) {
      jstring s = newString(env, names[i], SysStringLen(names[i]));
      if (s) {
        env->SetObjectArrayElement(out, static_cast<jsize>(i), s);
        // Dropping each local reference at once keeps a long list of names from filling the JNI
        // local reference table.
        env->DeleteLocalRef(s);
      }
    }
    SysFreeString(names[i]);
  }
  if (stringClass) env->DeleteLocalRef(stringClass);
  return out;
}
// The result is a reference that has meaning only to this same type info; pass it to
// jniGetRefTypeInfo on the same ti. An index of -1 reaches COM as 0xFFFFFFFF, which asks for the
// other half of a dual interface.
JNIEXPORT jint QB_WRAP(ITypeInfo, GetRefTypeOfImplType)(JNIEnv* env, jclass, jint ti, jint index) {
  threadCoInit(env);
  HREFTYPE ref = 0;
  if (failed(env, fromJint<ITypeInfo>(ti)->GetRefTypeOfImplType(static_cast<UINT>(index), &ref))) return 0;
  return static_cast<jint>(ref);
}
JNIEXPORT jint QB_WRAP(ITypeInfo, GetImplTypeFlags)(JNIEnv* env, jclass, jint ti, jint index) {
  threadCoInit(env);
  INT flags = 0;
  if (failed(env, fromJint<ITypeInfo>(ti)->GetImplTypeFlags(static_cast<UINT>(index), &flags))) return 0;
  return flags;
}
JNIEXPORT jint QB_WRAP(ITypeInfo, GetRefTypeInfo)(JNIEnv* env, jclass, jint ti, jint ref) {
  threadCoInit(env);
  ITypeInfo* info = nullptr;
  if (failed(env, fromJint<ITypeInfo>(ti)->GetRefTypeInfo(static_cast<HREFTYPE>(ref), &info))) return 0;
  // COM has already added a reference for the caller, so the Java side owns one Release on this
  // pointer.
  return toJint(info);
}
JNIEXPORT jint QB_WRAP(ITypeInfo, GetDocumentation)(JNIEnv* env, jclass, jint ti, jint memid, jobjectArray name,
                                                    jobjectArray doc, jobjectArray helpFile) {
  threadCoInit(env);
  // A memid of -1 (MEMBERID_NIL) asks for the documentation of the type itself instead of one
  // member.
  return documentation(env, name, doc, helpFile, [&](BSTR* n, BSTR* d, DWORD* c, BSTR* h) {
    return fromJint<ITypeInfo>(ti)->GetDocumentation(memid, n, d, c, h);
  });
}
JNIEXPORT jint QB_WRAP(ITypeInfo, GetContainingTypeLib)(JNIEnv* env, jclass, jint ti, jintArray index) {
  threadCoInit(env);
  ITypeLib* lib = nullptr;
  UINT i = 0;
  if (failed(env, fromJint<ITypeInfo>(ti)->GetContainingTypeLib(&lib, &i))) return 0;
  // The position within the library is optional output: with a null or empty array it is dropped
  // and the library pointer is still returned, with a reference that the caller must release.
  if (index && env->GetArrayLength(index) > 0) {
    const jint v = static_cast<jint>(i);
    env->SetIntArrayRegion(index, 0, 1, &v);
  }
  return toJint(lib);
}
JNIEXPORT void QB_WRAP(ITypeInfo, ReleaseTypeAttr)(JNIEnv* env, jclass, jint ti, jint attr) {
  threadCoInit(env);
  fromJint<ITypeInfo>(ti)->ReleaseTypeAttr(fromJint<TYPEATTR>(attr));
  // ReleaseTypeAttr returns no HRESULT, so S_OK is stored by hand; otherwise the slot would still
  // show the result of an earlier call.
  setLastHResult(S_OK);
}
JNIEXPORT void QB_WRAP(ITypeInfo, ReleaseFuncDesc)(JNIEnv* env, jclass, jint ti, jint d) {
  threadCoInit(env);
  fromJint<ITypeInfo>(ti)->ReleaseFuncDesc(fromJint<FUNCDESC>(d));
  setLastHResult(S_OK);
}
JNIEXPORT void QB_WRAP(ITypeInfo, ReleaseVarDesc)(JNIEnv* env, jclass, jint ti, jint d) {
  threadCoInit(env);
  fromJint<ITypeInfo>(ti)->ReleaseVarDesc(fromJint<VARDESC>(d));
  setLastHResult(S_OK);
}

// ITypeLib.
JNIEXPORT jint QB_WRAP(ITypeLib, GetTypeInfoCount)(JNIEnv* env, jclass, jint tl) {
  threadCoInit(env);
  // The count comes back directly and not through an HRESULT, so this call has no failure path and
  // failed() is not used.
  const UINT n = fromJint<ITypeLib>(tl)->GetTypeInfoCount();
  setLastHResult(S_OK);
  return static_cast<jint>(n);
}
JNIEXPORT jint QB_WRAP(ITypeLib, GetTypeInfo)(JNIEnv* env, jclass, jint tl, jint index) {
  threadCoInit(env);
  ITypeInfo* info = nullptr;
  if (failed(env, fromJint<ITypeLib>(tl)->GetTypeInfo(static_cast<UINT>(index), &info))) return 0;
  return toJint(info);
}
JNIEXPORT jint QB_WRAP(ITypeLib, GetTypeInfoType)(JNIEnv* env, jclass, jint tl, jint index) {
  threadCoInit(env);
  TYPEKIND kind{};
  if (failed(env, fromJint<ITypeLib>(tl)->GetTypeInfoType(static_cast<UINT>(index), &kind))) return 0;
  return static_cast<jint>(kind);
}
JNIEXPORT jint QB_WRAP(ITypeLib, GetTypeInfoOfGuid)(JNIEnv* env, jclass, jint tl, jobject guid) {
  threadCoInit(env);
  const GUID g = JGuid::getGuid(env, guid);
  // getGuid returns a plain GUID with no failure mark, so the pending exception is what stops the
  // lookup from running with a meaningless id.
  if (env->ExceptionCheck()) return 0;
  ITypeInfo* info = nullptr;
  if (failed(env, fromJint<ITypeLib>(tl)->GetTypeInfoOfGuid(g, &info))) return 0;
  return toJint(info);
}
JNIEXPORT jint QB_WRAP(ITypeLib, GetLibAttr)(JNIEnv* env, jclass, jint tl) {
  threadCoInit(env);
  TLIBATTR* attr = nullptr;
  if (failed(env, fromJint<ITypeLib>(tl)->GetLibAttr(&attr))) return 0;
  return toJint(attr);
}
JNIEXPORT jint QB_WRAP(ITypeLib, GetDocumentation)(JNIEnv* env, jclass, jint tl, jint index, jobjectArray name,
                                                   jobjectArray doc, jobjectArray helpFile) {
  threadCoInit(env);
  // Here an index of -1 asks for the documentation of the library itself.
  return documentation(env, name, doc, helpFile, [&](BSTR* n, BSTR* d, DWORD* c, BSTR* h) {
    return fromJint<ITypeLib>(tl)->GetDocumentation(index, n, d, c, h);
  });
}
JNIEXPORT void QB_WRAP(ITypeLib, ReleaseTLibAttr)(JNIEnv* env, jclass, jint tl, jint attr) {
  threadCoInit(env);
  fromJint<ITypeLib>(tl)->ReleaseTLibAttr(fromJint<TLIBATTR>(attr));
  setLastHResult(S_OK);
}

// ICreateTypeInfo.
JNIEXPORT void QB_WRAP(ICreateTypeInfo, SetNames)(JNIEnv* env, jclass, jint cti, jint index, jobjectArray names) {
  threadCoInit(env);
  const jsize n = names ? env->GetArrayLength(names) : 0;
  // The spare slot keeps data() non-null for an empty list. COM is given n, not the vector's size,
  // so it does not see the extra null.
  std::vector<BSTR> b(static_cast<size_t>(n) + 1, nullptr);
  for (jsize i = 0; i < n && !env->ExceptionCheck(); ++i) {
    auto s = static_cast<jstring>(env->GetObjectArrayElement(names, i));
    b[i] = toBSTR(env, s);
    if (s) env->DeleteLocalRef(s);
  }
  // If a string could not be read or converted, COM is not called at all, so a partial list of
  // names is not set. The result of failed() can be ignored because it has already raised.
  if (!env->ExceptionCheck())
    failed(env, fromJint<ICreateTypeInfo>(cti)->SetFuncAndParamNames(static_cast<UINT>(index), b.data(),
                                                                      static_cast<UINT>(n)));
  // This runs on every outcome. Slots that were not filled are null, which SysFreeString ignores.
  for (BSTR s : b) SysFreeString(s);
}

// TypeAttr.
JNIEXPORT jobject QB_ACC(TypeAttr, GetGuid)(JNIEnv* env, jclass, jint a) {
  TYPEATTR* r = rec<TYPEATTR>(env, a, "TypeAttr.jniGetGuid");
  return r ? JGuid::create(env, r->guid) : nullptr;
}
// Word-sized counts are returned as signed shorts, so 40000 functions would read as -25536 until
// Java masks with 0xFFFF. The flags are widened to int and stay positive. jniGetTDescAlias gives
// an address inside the TYPEATTR: it dies with that record and must not be freed on its own.
QB_GET(TypeAttr, TYPEATTR, GetLCID, jint, r->lcid)
QB_GET(TypeAttr, TYPEATTR, GetMemIdConstructor, jint, r->memidConstructor)
QB_GET(TypeAttr, TYPEATTR, GetMemIdDestructor, jint, r->memidDestructor)
QB_GET(TypeAttr, TYPEATTR, GetInstanceSize, jint, r->cbSizeInstance)
QB_GET(TypeAttr, TYPEATTR, GetTypeKind, jint, r->typekind)
QB_GET(TypeAttr, TYPEATTR, GetCFuncs, jshort, r->cFuncs)
QB_GET(TypeAttr, TYPEATTR, GetCVars, jshort, r->cVars)
QB_GET(TypeAttr, TYPEATTR, GetCImplTypes, jshort, r->cImplTypes)
QB_GET(TypeAttr, TYPEATTR, GetCbSizeVft, jshort, r->cbSizeVft)
QB_GET(TypeAttr, TYPEATTR, GetCbAlignment, jshort, r->cbAlignment)
QB_GET(TypeAttr, TYPEATTR, GetTypeFlags, jint, r->wTypeFlags)
QB_GET(TypeAttr, TYPEATTR, GetMajorVerNum, jshort, r->wMajorVerNum)
QB_GET(TypeAttr, TYPEATTR, GetMinorVerNum, jshort, r->wMinorVerNum)
QB_GET(TypeAttr, TYPEATTR, GetTDescAlias, jint, toJint(&r->tdescAlias))

// TLibAttr.
JNIEXPORT jobject QB_ACC(TLibAttr, GetGuid)(JNIEnv* env, jclass, jint a) {
  TLIBATTR* r = rec<TLIBATTR>(env, a, "TLibAttr.jniGetGuid");
  return r ? JGuid::create(env, r->guid) : nullptr;
}
QB_GET(TLibAttr, TLIBATTR, GetLCID, jint, r->lcid)
QB_GET(TLibAttr, TLIBATTR, GetMajorVerNum, jshort, r->wMajorVerNum)
QB_GET(TLibAttr, TLIBATTR, GetMinorVerNum, jshort, r->wMinorVerNum)
QB_GET(TLibAttr, TLIBATTR, GetLibFlags, jshort, r->wLibFlags)

// FuncDesc.
QB_GET(FuncDesc, FUNCDESC, GetMemid, jint, r->memid)
QB_SET(FuncDesc, FUNCDESC, SetMemid, jint, memid, MEMBERID)
QB_GET(FuncDesc, FUNCDESC, GetFuncKind, jint, r->funckind)
QB_SET(FuncDesc, FUNCDESC, SetFuncKind, jint, funckind, FUNCKIND)
QB_GET(FuncDesc, FUNCDESC, GetInvKind, jint, r->invkind)
QB_SET(FuncDesc, FUNCDESC, SetInvKind, jint, invkind, INVOKEKIND)
QB_GET(FuncDesc, FUNCDESC, GetCallConv, jint, r->callconv)
QB_SET(FuncDesc, FUNCDESC, SetCallConv, jint, callconv, CALLCONV)
QB_GET(FuncDesc, FUNCDESC, GetCParams, jshort, r->cParams)
QB_GET(FuncDesc, FUNCDESC, GetCParamsOpt, jshort, r->cParamsOpt)
QB_GET(FuncDesc, FUNCDESC, GetOVft, jshort, r->oVft)
QB_GET(FuncDesc, FUNCDESC, GetFuncFlags, jint, r->wFuncFlags)
QB_GET(FuncDesc, FUNCDESC, GetElemDescFunc, jint, toJint(&r->elemdescFunc))

JNIEXPORT jintArray QB_ACC(FuncDesc, GetElemDescParam)(JNIEnv* env, jclass, jint a) {
  FUNCDESC* r = rec<FUNCDESC>(env, a, "FuncDesc.jniGetElemDescParam");
  if (!r) return nullptr;
  // A count of zero or below gives an empty array, and the parameter list is then not touched.
  std::vector<jint> v(r->cParams > 0 ? static_cast<size_t>(r->cParams) : 0);
  // These are addresses inside the descriptor's own list, one ELEMDESC apart, and not copies. They
  // are valid only while the FUNCDESC lives, and writing through them changes it.
  for (size_t i = 0; i < v.size(); ++i) v[i] = toJint(r->lprgelemdescParam + i);
  return newInts(env, v);
}

JNIEXPORT void QB_ACC(FuncDesc, SetElemDescParam)(JNIEnv* env, jclass, jint a, jintArray elemDescs) {
  FUNCDESC* r = rec<FUNCDESC>(env, a, "FuncDesc.jniSetElemDescParam");
  if (!r) return;
  const jsize n = elemDescs ? env->GetArrayLength(elemDescs) : 0;
  std::vector<jint> from(static_cast<size_t>(n));
  if (n) env->GetIntArrayRegion(elemDescs, 0, n, from.data());
  if (env->ExceptionCheck()) return;
  // All entries are checked before anything is allocated or written, so a null entry leaves the
  // descriptor as it was.
  for (jint p : from)
    if (!p) return throwNullVariant(env, "FuncDesc.jniSetElemDescParam");
  if (n >= 1) {
    auto* list = static_cast<ELEMDESC*>(std::calloc(static_cast<size_t>(n), sizeof(ELEMDESC)));
    if (!list) return throwHResult(env, E_OUTOFMEMORY);
    // The copy is shallow. Java may delete its ElemDesc afterwards, but whatever the copied tdesc
    // or pparamdescex points to is still shared and must outlive this descriptor.
    for (jsize i = 0; i < n; ++i) std::memcpy(&list[i], fromJint<ELEMDESC>(from[i]), sizeof(ELEMDESC));
    r->lprgelemdescParam = list;
  }
  // The count is set after the list is in place, so a failed allocation returns above with the old
  // count and list still matching. An empty input changes only the count.
  r->cParams = static_cast<SHORT>(n);
}

JNIEXPORT jint QB_ACC(FuncDesc, CreateFuncDesc)(JNIEnv*, jclass) {
  // Zeroed memory gives a null parameter list, which jniDeleteFuncDesc can free without a test.
  // Out of memory gives 0 and raises nothing.
  return toJint(std::calloc(1, sizeof(FUNCDESC)));
}
JNIEXPORT void QB_ACC(FuncDesc, DeleteFuncDesc)(JNIEnv*, jclass, jint a) {
  auto* r = fromJint<FUNCDESC>(a);
  if (!r) return;
  // The list is the block that jniSetElemDescParam made with calloc, so it is freed here along
  // with the record. Type descriptors that its entries point to are not followed.
  std::free(r->lprgelemdescParam);
  std::free(r);
}

// VarDesc.
QB_GET(VarDesc, VARDESC, GetMemid, jint, r->memid)
QB_GET(VarDesc, VARDESC, GetOInst, jint, r->oInst)
QB_GET(VarDesc, VARDESC, GetElemDesc, jint, toJint(&r->elemdescVar))
QB_GET(VarDesc, VARDESC, GetVarFlags, jshort, r->wVarFlags)
QB_GET(VarDesc, VARDESC, GetVarKind, jint, r->varkind)
JNIEXPORT jint QB_ACC(VarDesc, GetVarValue)(JNIEnv* env, jclass, jint a) {
  VARDESC* r = rec<VARDESC>(env, a, "VarDesc.jniGetVarValue");
  // lpvarValue shares its storage with oInst and is a pointer only for a constant, so Java should
  // call this only when jniGetVarKind says VAR_CONST. The result is a separate handle that the
  // caller releases.
  return r ? copyVariant(env, r->lpvarValue) : 0;
}

// ElemDesc.
QB_GET(ElemDesc, ELEMDESC, GetTDesc, jint, toJint(&r->tdesc))
QB_GET(ElemDesc, ELEMDESC, GetParamFlags, jshort, r->paramdesc.wParamFlags)
QB_SET(ElemDesc, ELEMDESC, SetParamFlags, jshort, paramdesc.wParamFlags, USHORT)
JNIEXPORT jint QB_ACC(ElemDesc, GetDefaultValue)(JNIEnv* env, jclass, jint a) {
  ELEMDESC* r = rec<ELEMDESC>(env, a, "ElemDesc.jniGetDefaultValue");
  // A parameter without a default, or a fresh record from jniCreateElemDesc, has no pparamdescex.
  // That gives 0 without raising, unlike a null descriptor.
  if (!r || !r->paramdesc.pparamdescex) return 0;
  return copyVariant(env, &r->paramdesc.pparamdescex->varDefaultValue);
}
JNIEXPORT jint QB_ACC(ElemDesc, CreateElemDesc)(JNIEnv*, jclass) {
  return toJint(std::calloc(1, sizeof(ELEMDESC)));
}
JNIEXPORT void QB_ACC(ElemDesc, DeleteElemDesc)(JNIEnv*, jclass, jint a) { std::free(fromJint<ELEMDESC>(a)); }

// TypeDesc: the three union members are one word.
QB_GET(TypeDesc, TYPEDESC, GetVt, jshort, r->vt)
QB_SET(TypeDesc, TYPEDESC, SetVt, jshort, vt, VARTYPE)
QB_GET(TypeDesc, TYPEDESC, GetPtrTypeDesc, jint, toJint(r->lptdesc))
QB_SET(TypeDesc, TYPEDESC, SetPtrTypeDesc, jint, lptdesc, fromJint<TYPEDESC>)
QB_GET(TypeDesc, TYPEDESC, GetArrayDesc, jint, toJint(r->lpadesc))
QB_GET(TypeDesc, TYPEDESC, GetHRefType, jint, r->hreftype)
QB_SET(TypeDesc, TYPEDESC, SetHRefType, jint, hreftype, HREFTYPE)
JNIEXPORT jint QB_ACC(TypeDesc, CreateTypeDesc)(JNIEnv*, jclass) {
  // A new record is VT_EMPTY with a null union word. Because the setters for the pointer and the
  // type reference write the same word, the last one called wins, and vt must be set to match it.
  return toJint(std::calloc(1, sizeof(TYPEDESC)));
}
// Only this record is freed. A TypeDesc that it points to through lptdesc has to be deleted
// separately.
JNIEXPORT void QB_ACC(TypeDesc, DeleteTypeDesc)(JNIEnv*, jclass, jint a) { std::free(fromJint<TYPEDESC>(a)); }

// ArrayDesc.
QB_GET(ArrayDesc, ARRAYDESC, GetTDesc, jint, toJint(&r->tdescElem))
QB_GET(ArrayDesc, ARRAYDESC, GetCDims, jint, toJint(&r->cDims))
JNIEXPORT void QB_ACC(ArrayDesc, GetBounds)(JNIEnv* env, jclass, jint a, jobjectArray out) {
  ARRAYDESC* r = rec<ARRAYDESC>(env, a, "ArrayDesc.jniGetBounds");
  if (!r) return;
  std::vector<jint> lower(r->cDims), counts(r->cDims);
  // Each dimension gives a lower bound and an element count, not an upper bound: an array running
  // from 1 to 5 gives lower 1 and count 5.
  for (USHORT i = 0; i < r->cDims; ++i) {
    lower[i] = r->rgbounds[i].lLbound;
    counts[i] = static_cast<jint>(r->rgbounds[i].cElements);
  }
  jintArray l = newInts(env, lower);
  // The second array is tried only after the first succeeded, because a failed one leaves an
  // exception pending.
  jintArray c = l ? newInts(env, counts) : nullptr;
  if (!c) return;
  // The caller supplies an array with at least two slots: 0 takes the lower bounds and 1 the
  // counts. If the first store raises, the second is skipped.
  env->SetObjectArrayElement(out, 0, l);
  if (!env->ExceptionCheck()) env->SetObjectArrayElement(out, 1, c);
}

}  // extern "C"
