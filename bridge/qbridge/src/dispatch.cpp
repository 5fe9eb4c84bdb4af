// The natives of IDispatchJCW and IUnknownJCW: late-bound Invoke, vtable calls, QueryInterface and the holders.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "box.h"
#include "engine.h"
#include "support.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

// The ints of a Java array (empty for null); false with an exception when one is 0.
bool copyAddresses(JNIEnv* env, jintArray args, std::vector<jint>& out, const char* where) {
  // A null array and an empty one both succeed with an empty list; only a 0 element is an error.
  out.clear();
  if (!args) return true;
  const jsize n = env->GetArrayLength(args);
  out.resize(static_cast<size_t>(n));
  if (n) env->GetIntArrayRegion(args, 0, n, out.data());
  for (jint a : out)
    if (a == 0) {
      throwNullVariant(env, where);
      return false;
    }
  return true;
}

// Makes no null check, and the natives call through the result at once, so dispatch must be a live
// interface pointer.
IDispatch* dispatchOf(jint p) { return fromJint<IDispatch>(p); }

}  // namespace

extern "C" {

JNIEXPORT jint Java_com_vantel_comjni_jcw_IDispatchJCW_jniGetTypeInfoCount(JNIEnv* env, jclass, jint dispatch) {
  threadCoInit(env);
  UINT count = 0;
  HRESULT hr = dispatchOf(dispatch)->GetTypeInfoCount(&count);
  // The result is recorded on success as well as failure, and before any exception is raised, so
  // it always describes this call.
  setLastHResult(hr);
  if (FAILED(hr)) {
    reportComFailure(env, dispatchOf(dispatch), IID_IDispatch, hr);
    return 0;
  }
  return static_cast<jint>(count);
}

JNIEXPORT jint Java_com_vantel_comjni_jcw_IDispatchJCW_jniGetTypeInfo(JNIEnv* env, jclass, jint dispatch, jint lcid) {
  threadCoInit(env);
  ITypeInfo* info = nullptr;
  // Index 0 asks for the type information of the dispatch interface itself. The returned pointer
  // carries a reference that the caller must release.
  HRESULT hr = dispatchOf(dispatch)->GetTypeInfo(0, static_cast<LCID>(lcid), &info);
  setLastHResult(hr);
  if (FAILED(hr)) {
    reportComFailure(env, dispatchOf(dispatch), IID_IDispatch, hr);
    return 0;
  }
  return toJint(info);
}

JNIEXPORT jintArray Java_com_vantel_comjni_jcw_IDispatchJCW_jniGetIDsOfNames(JNIEnv* env, jclass, jint dispatch,
                                                                             jobjectArray names, jint lcid) {
  const jsize n = names ? env->GetArrayLength(names) : 0;
  // The vectors run in parallel: ids[i] answers names[i]. By the GetIDsOfNames contract the first
  // name is the member and the rest are its parameter names.
  std::vector<BSTR> bstrs(static_cast<size_t>(n), nullptr);
  std::vector<DISPID> ids(static_cast<size_t>(n), 0);
  for (jsize i = 0; i < n; ++i) {
    auto s = static_cast<jstring>(env->GetObjectArrayElement(names, i));
    bstrs[i] = toBSTR(env, s);
    if (s) env->DeleteLocalRef(s);
  }
  threadCoInit(env);
  HRESULT hr = dispatchOf(dispatch)->GetIDsOfNames(GUID_NULL, bstrs.data(), static_cast<UINT>(n),
                                                    static_cast<LCID>(lcid), ids.data());
  setLastHResult(hr);
  jintArray result = nullptr;
  if (FAILED(hr)) {
    reportComFailure(env, dispatchOf(dispatch), IID_IDispatch, hr);
  } else {
    result = env->NewIntArray(n);
    if (result) env->SetIntArrayRegion(result, 0, n, reinterpret_cast<const jint*>(ids.data()));
  }
  // Runs after success and failure alike, since the strings are needed only for the call.
  // SysFreeString accepts null entries.
  for (BSTR b : bstrs) SysFreeString(b);
  return result;
}

JNIEXPORT jint Java_com_vantel_comjni_jcw_IDispatchJCW_jniInvoke(JNIEnv* env, jclass, jint dispatch, jint dispid,
                                                                 jint lcid, jint wFlags, jintArray args,
                                                                 jintArray namedArgs) {
  std::vector<jint> handles;
  if (!copyAddresses(env, args, handles, "IDispatch.jniInvoke")) return 0;
  std::vector<VARIANT> rgvarg(handles.size());
  // Invoke needs the arguments in one contiguous block, so the VARIANTs are copied bit by bit. The
  // copies take no references of their own and must never be cleared; the handles remain the
  // owners. Order is kept, so args must already be in rgvarg order, last parameter first.
  for (size_t i = 0; i < handles.size(); ++i) std::memcpy(&rgvarg[i], toVariant(handles[i]), sizeof(VARIANT));
  std::vector<DISPID> named;
  if (namedArgs) {
    named.resize(static_cast<size_t>(env->GetArrayLength(namedArgs)));
    if (!named.empty()) env->GetIntArrayRegion(namedArgs, 0, static_cast<jsize>(named.size()), reinterpret_cast<jint*>(named.data()));
  }
  VARIANT* result = vAlloc(env);
  if (!result) return 0;
  EXCEPINFO info;
  std::memset(&info, 0, sizeof info);
  // Index 0 is a real argument position, so all bits set marks "not reported by the callee".
  UINT argErr = 0xFFFFFFFFu;
  const HRESULT init = CoInitializeEx(nullptr, 0 /* COINIT_MULTITHREADED */);
  DISPPARAMS params = {rgvarg.empty() ? nullptr : rgvarg.data(), named.empty() ? nullptr : named.data(),
                       static_cast<UINT>(rgvarg.size()), static_cast<UINT>(named.size())};
  const HRESULT hr = dispatchOf(dispatch)->Invoke(dispid, GUID_NULL, static_cast<LCID>(lcid),
                                                  static_cast<WORD>(wFlags), &params, result, &info, &argErr);
  setLastHResult(hr);
  jint out = 0;
  if (SUCCEEDED(hr)) {
    // The callee may have changed its arguments, so the bits go back to the handles. After a
    // failure the handles keep the bits they had before the call.
    for (size_t i = 0; i < handles.size(); ++i) std::memcpy(toVariant(handles[i]), &rgvarg[i], sizeof(VARIANT));
    out = toJint(result);
  } else {
    VariantClear(result);
    vFree(result);
    // Invoke defines argErr only for these two results. It is a zero-based index into rgvarg, so
    // argErr 1 gives "Parm problem at position(1)".
    if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) && argErr != 0xFFFFFFFFu) {
      char text[64];
      std::snprintf(text, sizeof text, "Parm problem at position(%d)", static_cast<int>(argErr));
      throwComFailure(env, text, "IDispatch.jniInvoke", hr);
    } else if (hr == DISP_E_EXCEPTION) {
      // A callee may put off filling in the error texts; this callback has to run before they are
      // read.
      if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
      std::string d, s;
      bool hasD = info.bstrDescription && wideToNarrow(info.bstrDescription, SysStringLen(info.bstrDescription), d);
      bool hasS = info.bstrSource && wideToNarrow(info.bstrSource, SysStringLen(info.bstrSource), s);
      // The exception carries the callee's scode, not DISP_E_EXCEPTION. Missing or unconvertible
      // texts are passed as null.
      throwComFailure(env, hasD ? d.c_str() : nullptr, hasS ? s.c_str() : nullptr, info.scode);
    } else {
      throwHResult(env, hr);
    }
    // The caller of Invoke owns these strings. They were converted to narrow copies above, and the
    // memset makes unused ones null, which SysFreeString accepts.
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
  }
  // S_FALSE means the thread was already initialized, so the extra count is given back. A failed
  // CoInitializeEx added no count and needs no matching call.
  if (init == S_FALSE) CoUninitialize();
  else if (init == S_OK) countJoin();  // the thread stays in the multithreaded apartment until it ends
  return out;
}

JNIEXPORT jint Java_com_vantel_comjni_jcw_IUnknownJCW_jniQI(JNIEnv* env, jclass, jint object, jobject iid) {
  threadCoInit(env);
  const GUID g = JGuid::getGuid(env, iid);
  void* out = nullptr;
  HRESULT hr = fromJint<IUnknown>(object)->QueryInterface(g, &out);
  setLastHResult(hr);
  if (FAILED(hr)) {
    throwHResult(env, hr);
    return 0;
  }
  // QueryInterface has already added a reference, which passes to the caller and is given up with
  // jniRelease.
  return toJint(out);
}

JNIEXPORT jint Java_com_vantel_comjni_jcw_IUnknownJCW_jniAddRef(JNIEnv* env, jclass, jint object) {
  threadCoInit(env);
  ULONG n = fromJint<IUnknown>(object)->AddRef();
  setLastHResult(S_OK);
  return static_cast<jint>(n);
}

JNIEXPORT void Java_com_vantel_comjni_jcw_IUnknownJCW_jniRelease(JNIEnv* env, jclass, jint object) {
  threadCoInit(env);
  fromJint<IUnknown>(object)->Release();
  setLastHResult(S_OK);
}

JNIEXPORT jint Java_com_vantel_comjni_jcw_IUnknownJCW_jniCreateVTblVArg(JNIEnv* env, jclass, jint variant) {
  threadCoInit(env);
  setLastHResult(S_OK);
  VARIANT* h = vAlloc(env);
  if (!h) return 0;
  // The holder only borrows the caller's VARIANT: the address goes into byref and nothing is
  // copied, so the VARIANT must outlive the holder.
  h->vt = VT_VARIANT;
  h->byref = fromJint<void>(variant);
  return toJint(h);
}

JNIEXPORT jint Java_com_vantel_comjni_jcw_IUnknownJCW_jniCreateVTblRArg(JNIEnv* env, jclass, jint record, jint size) {
  threadCoInit(env);
  setLastHResult(S_OK);
  VARIANT* h = vAlloc(env);
  if (!h) return 0;
  h->vt = VT_RECORD;
  // The mark distinguishes this holder from an ordinary record. Its pRecInfo slot carries the size
  // number instead of a pointer, so it must not be used as an IRecordInfo.
  h->wReserved1 = h->wReserved2 = h->wReserved3 = kRecordMark;
  h->brecord.pvRecord = fromJint<void>(record);
  h->brecord.pRecInfo = fromJint<IRecordInfo>(size);
  return toJint(h);
}

JNIEXPORT jint Java_com_vantel_comjni_jcw_IUnknownJCW_jniCreateVTblSAArg(JNIEnv* env, jclass, jint safeArray) {
  threadCoInit(env);
  setLastHResult(S_OK);
  VARIANT* h = vAlloc(env);
  if (!h) return 0;
  // VT_ARRAY is stored without an element type, and the array is borrowed, not copied.
  h->vt = VT_ARRAY;
  h->parray = fromJint<SAFEARRAY>(safeArray);
  return toJint(h);
}

JNIEXPORT void Java_com_vantel_comjni_jcw_IUnknownJCW_jniClearVTblVArg(JNIEnv* env, jclass, jint holder) {
  threadCoInit(env);
  setLastHResult(S_OK);
  VARIANT* h = toVariant(holder);
  if (!h) return throwNullVariant(env, "IUnknown.jniClearVTblVArg");
  // The tag is reset directly instead of through VariantClear, because the holder does not own
  // what it points to. Writing llVal wipes the stored address.
  h->vt = VT_EMPTY;
  h->llVal = 0;
}

JNIEXPORT void Java_com_vantel_comjni_jcw_IUnknownJCW_jniClearVTblSAArg(JNIEnv* env, jclass, jint holder) {
  threadCoInit(env);
  setLastHResult(S_OK);
  VARIANT* h = toVariant(holder);
  if (!h) return throwNullVariant(env, "IUnknown.jniClearVTblSAArg");
  // As above, only the holder is emptied; the array stays with its owner.
  h->vt = VT_EMPTY;
}

JNIEXPORT void Java_com_vantel_comjni_jcw_IUnknownJCW_jniVtblCall(JNIEnv* env, jclass, jint object, jint vtblOffset,
                                                                  jintArray args, jobject iid) {
  std::vector<jint> handles;
  if (!copyAddresses(env, args, handles, "IUnknown.jniVtblCall")) return;
  // The offset is in bytes and a slot is four bytes wide: 12 selects the fourth slot, the first
  // after the three of IUnknown, while 6 falls between slots and is refused.
  if (vtblOffset < 0 || vtblOffset % 4 != 0) {
    setLastHResult(E_INVALIDARG);
    return throwGeneralError(env, "Bad vtable offset", "IUnknown.jniVtblCall", vtblOffset);
  }
  threadCoInit(env);
  std::vector<VARIANT*> argv(handles.size());
  // Unlike jniInvoke, this passes pointers to the handles' own VARIANTs, so there is nothing to
  // copy back afterwards.
  for (size_t i = 0; i < handles.size(); ++i) argv[i] = toVariant(handles[i]);
  Refusal refusal;
  bool stackBad = false;
  const HRESULT hr = vtblCall(fromJint<IUnknown>(object), vtblOffset, argv.data(), static_cast<int>(argv.size()),
                              &refusal, &stackBad);
  setLastHResult(hr);
  // A refused argument type is reported first and ends the native, so hr raises no second
  // exception.
  if (refusal.where) return throwBadConversion(env, refusal.where, refusal.vt);
  if (stackBad)
    showSevereBox("Something has gone wrong with vtable call. Stack is corrupted. Please report to Corvale",
                  "Severe error");
  // Without an iid a failed call raises nothing; the failure is then visible only through the
  // recorded HRESULT.
  if (FAILED(hr) && iid) reportComFailure(env, fromJint<IUnknown>(object), JGuid::getGuid(env, iid), hr);
}

}  // extern "C"
