// The COM library calls of ComLib, Api, IClassFactoryJCW, IClassFactory2JCW and IRecordInfoJCW.
#include <cstring>

#include "support.h"
#include "win/ole.h"
#include "win/olectl.h"
#include "win/typeinfo.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

// The common ending: store hr, raise on failure; true on success.
bool done(JNIEnv* env, HRESULT hr) {
  setLastHResult(hr);
  if (FAILED(hr)) {
    throwHResult(env, hr);
    return false;
  }
  return true;
}

// A BSTR that frees itself.
struct Bstr {
  BSTR b = nullptr;
  Bstr(JNIEnv* env, jstring s) : b(toBSTR(env, s)) {}
  ~Bstr() { SysFreeString(b); }
};

jint createEx(JNIEnv* env, jobject clsid, jint outer, jobject iid, DWORD context, COSERVERINFO* server) {
  threadCoInit(env);
  const GUID c = JGuid::getGuid(env, clsid);
  const GUID i = iid ? JGuid::getGuid(env, iid) : IID_IUnknown;
  MULTI_QI qi = {&i, nullptr, S_OK};
  HRESULT hr = CoCreateInstanceEx(c, fromJint<IUnknown>(outer), context, server, 1, &qi);
  return done(env, hr) ? toJint(qi.pItf) : 0;
}

jint createExNamed(JNIEnv* env, jobject clsid, jint outer, jobject iid, DWORD context, jstring server) {
  Bstr name(env, server);
  COSERVERINFO info;
  std::memset(&info, 0, sizeof info);
  info.pwszName = name.b;
  return createEx(env, clsid, outer, iid, context, &info);
}

}  // namespace

extern "C" {

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniCC(JNIEnv* env, jclass, jobject clsid, jint outer, jobject iid) {
  threadCoInit(env);
  const GUID c = JGuid::getGuid(env, clsid);
  const GUID i = iid ? JGuid::getGuid(env, iid) : IID_IUnknown;
  void* out = nullptr;
  HRESULT hr = CoCreateInstance(c, fromJint<IUnknown>(outer), CLSCTX_SERVER, i, &out);
  return done(env, hr) ? toJint(out) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniCCCtx(JNIEnv* env, jclass, jobject clsid, jint outer, jobject iid,
                                                     jshort context) {
  threadCoInit(env);
  const GUID c = JGuid::getGuid(env, clsid);
  const GUID i = iid ? JGuid::getGuid(env, iid) : IID_IUnknown;
  void* out = nullptr;
  HRESULT hr = CoCreateInstance(c, fromJint<IUnknown>(outer), static_cast<DWORD>(static_cast<int32_t>(context)), i, &out);
  return done(env, hr) ? toJint(out) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniCCEx1(JNIEnv* env, jclass, jobject clsid, jint outer, jobject iid,
                                                     jshort context, jstring server) {
  return createExNamed(env, clsid, outer, iid, static_cast<DWORD>(static_cast<int32_t>(context)), server);
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniCCEx2(JNIEnv* env, jclass, jobject clsid, jint outer, jobject iid,
                                                     jint context, jstring server) {
  return createExNamed(env, clsid, outer, iid, static_cast<DWORD>(context), server);
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniCCEx3(JNIEnv* env, jclass, jobject clsid, jint outer, jobject iid,
                                                     jint context, jint serverInfo) {
  return createEx(env, clsid, outer, iid, static_cast<DWORD>(context), fromJint<COSERVERINFO>(serverInfo));
}

JNIEXPORT jint Java_com_vantel_com_Api_jniCreateBindCtx(JNIEnv* env, jclass) {
  threadCoInit(env);
  IBindCtx* out = nullptr;
  HRESULT hr = CreateBindCtx(0, &out);
  return done(env, hr) ? toJint(out) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniGetActiveObject(JNIEnv* env, jclass, jobject clsid) {
  threadCoInit(env);
  IUnknown* out = nullptr;
  HRESULT hr = GetActiveObject(JGuid::getGuid(env, clsid), nullptr, &out);
  return done(env, hr) ? toJint(out) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniGetClassObject(JNIEnv* env, jclass, jobject clsid, jshort context,
                                                              jobject iid) {
  threadCoInit(env);
  void* out = nullptr;
  HRESULT hr = CoGetClassObject(JGuid::getGuid(env, clsid), static_cast<DWORD>(static_cast<int32_t>(context)), nullptr,
                                JGuid::getGuid(env, iid), &out);
  return done(env, hr) ? toJint(out) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniGetErrorInfo(JNIEnv* env, jclass, jint reserved) {
  threadCoInit(env);
  IErrorInfo* info = nullptr;
  HRESULT hr = GetErrorInfo(static_cast<ULONG>(reserved), &info);
  return done(env, hr) ? toJint(info) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniGetRecordInfoFromTypeInfo(JNIEnv* env, jclass, jint typeInfo) {
  threadCoInit(env);
  ITypeInfo* info = nullptr;
  HRESULT hr = fromJint<IUnknown>(typeInfo)->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&info));
  IRecordInfo* out = nullptr;
  if (SUCCEEDED(hr)) {
    hr = GetRecordInfoFromTypeInfo(info, &out);
    info->Release();
  }
  return done(env, hr) ? toJint(out) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniGetRecordInfoFromGuids(JNIEnv* env, jclass, jobject libid, jint major,
                                                                      jint minor, jint lcid, jobject typeGuid) {
  threadCoInit(env);
  IRecordInfo* out = nullptr;
  HRESULT hr = GetRecordInfoFromGuids(JGuid::getGuid(env, libid), static_cast<ULONG>(major), static_cast<ULONG>(minor),
                                      static_cast<LCID>(lcid), JGuid::getGuid(env, typeGuid), &out);
  return done(env, hr) ? toJint(out) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniCoTaskMemAlloc(JNIEnv* env, jclass, jint size, jboolean zero) {
  threadCoInit(env);
  void* p = CoTaskMemAlloc(static_cast<size_t>(static_cast<uint32_t>(size)));
  if (p && zero == JNI_TRUE) std::memset(p, 0, static_cast<size_t>(static_cast<uint32_t>(size)));
  setLastHResult(S_OK);
  return toJint(p);
}

JNIEXPORT void Java_com_vantel_comjni_ComLib_coTaskMemFree(JNIEnv* env, jclass, jint address) {
  threadCoInit(env);
  CoTaskMemFree(fromJint<void>(address));
  setLastHResult(S_OK);
}

JNIEXPORT void Java_com_vantel_comjni_ComLib_jniCoInitializeSecurity(JNIEnv* env, jclass, jint sd, jint authCount,
                                                                    jint authServices, jint reserved1, jint authnLevel,
                                                                    jint impLevel, jint authList, jint capabilities,
                                                                    jint reserved3) {
  threadCoInit(env);
  HRESULT hr = CoInitializeSecurity(fromJint<void>(sd), authCount, fromJint<void>(authServices), fromJint<void>(reserved1),
                                    static_cast<DWORD>(authnLevel), static_cast<DWORD>(impLevel), fromJint<void>(authList),
                                    static_cast<DWORD>(capabilities), fromJint<void>(reserved3));
  done(env, hr);
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniCreatePictureIndirect(JNIEnv* env, jclass, jint type, jint handle,
                                                                     jboolean own) {
  threadCoInit(env);
  PICTDESC desc;
  std::memset(&desc, 0, sizeof desc);
  desc.cbSizeofstruct = sizeof desc;
  desc.picType = static_cast<UINT>(type);
  void* h = fromJint<void>(handle);
  std::memcpy(&desc.bmp, &h, sizeof h);
  void* out = nullptr;
  HRESULT hr = OleCreatePictureIndirect(&desc, IID_IPicture, own == JNI_TRUE, &out);
  return done(env, hr) ? toJint(out) : 0;
}

JNIEXPORT jbyteArray Java_com_vantel_comjni_ComLib_jniCCGuid(JNIEnv* env, jclass) {
  GUID g{};
  CoCreateGuid(&g);
  jbyteArray a = env->NewByteArray(16);
  if (a) env->SetByteArrayRegion(a, 0, 16, reinterpret_cast<const jbyte*>(&g));
  return a;
}

JNIEXPORT jobject Java_com_vantel_comjni_ComLib_classIdFromProgId(JNIEnv* env, jclass, jstring progId) {
  threadCoInit(env);
  Bstr name(env, progId);
  CLSID c{};
  HRESULT hr = CLSIDFromProgID(name.b, &c);
  return done(env, hr) ? JGuid::create(env, c) : nullptr;
}

JNIEXPORT jstring Java_com_vantel_comjni_ComLib_progIdFromClsId(JNIEnv* env, jclass, jobject clsid) {
  threadCoInit(env);
  LPOLESTR text = nullptr;
  HRESULT hr = ProgIDFromCLSID(JGuid::getGuid(env, clsid), &text);
  jstring r = nullptr;
  if (done(env, hr) && text) {
    size_t n = 0;
    while (text[n]) ++n;
    r = newString(env, text, n);
  }
  CoTaskMemFree(text);
  return r;
}

JNIEXPORT jstring Java_com_vantel_comjni_ComLib_queryPathOfRegTypeLib(JNIEnv* env, jclass, jobject libid, jint major,
                                                                     jint minor, jint lcid) {
  threadCoInit(env);
  BSTR path = nullptr;
  HRESULT hr = QueryPathOfRegTypeLib(JGuid::getGuid(env, libid), static_cast<USHORT>(major), static_cast<USHORT>(minor),
                                     static_cast<LCID>(lcid), &path);
  jstring r = done(env, hr) && path ? newString(env, path, SysStringLen(path)) : nullptr;
  SysFreeString(path);
  return r;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniLoadTypeLib(JNIEnv* env, jclass, jstring file) {
  threadCoInit(env);
  Bstr name(env, file);
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLib(name.b, &lib);
  return done(env, hr) ? toJint(lib) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniLoadTypeLibEx(JNIEnv* env, jclass, jstring file, jint regKind) {
  threadCoInit(env);
  Bstr name(env, file);
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLibEx(name.b, static_cast<REGKIND>(regKind), &lib);
  return done(env, hr) ? toJint(lib) : 0;
}

JNIEXPORT void Java_com_vantel_comjni_ComLib_jniRegisterTypeLib(JNIEnv* env, jclass, jint typeLib, jstring fullPath) {
  threadCoInit(env);
  Bstr path(env, fullPath);
  done(env, RegisterTypeLib(fromJint<ITypeLib>(typeLib), path.b, nullptr));
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniCreateTypeLib(JNIEnv* env, jclass, jstring file) {
  threadCoInit(env);
  Bstr name(env, file);
  ICreateTypeLib* lib = nullptr;
  HRESULT hr = CreateTypeLib(SYS_WIN32, name.b, &lib);
  return done(env, hr) ? toJint(lib) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniCreateTypeLib2(JNIEnv* env, jclass, jstring file) {
  threadCoInit(env);
  Bstr name(env, file);
  ICreateTypeLib2* lib = nullptr;
  HRESULT hr = CreateTypeLib2(SYS_WIN32, name.b, &lib);
  return done(env, hr) ? toJint(lib) : 0;
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_jniLHashValOfName(JNIEnv* env, jclass, jint lcid, jstring name) {
  Bstr text(env, name);
  if (!text.b) {
    throwGeneralError(env, "Insufficient memory.", "Java_com_vantel_comjni_ComLib_jniLHashValOfName");
    return 0;
  }
  return static_cast<jint>(LHashValOfNameSys(SYS_WIN32, static_cast<LCID>(lcid), text.b));
}

JNIEXPORT void Java_com_vantel_comjni_jcw_IClassFactoryJCW_jniLockServer(JNIEnv* env, jclass, jint factory,
                                                                         jboolean lock) {
  threadCoInit(env);
  auto* f = fromJint<IClassFactory>(factory);
  HRESULT hr = f->LockServer(lock == JNI_TRUE);
  setLastHResult(hr);
  if (FAILED(hr)) reportComFailure(env, f, IID_IClassFactory, hr);
}

JNIEXPORT jint Java_com_vantel_comjni_jcw_IClassFactoryJCW_jniCreateInstance(JNIEnv* env, jclass, jint factory,
                                                                             jobject iid) {
  threadCoInit(env);
  auto* f = fromJint<IClassFactory>(factory);
  void* out = nullptr;
  HRESULT hr = f->CreateInstance(nullptr, JGuid::getGuid(env, iid), &out);
  setLastHResult(hr);
  if (FAILED(hr)) {
    reportComFailure(env, f, IID_IClassFactory, hr);
    return 0;
  }
  return toJint(out);
}

JNIEXPORT jint Java_com_vantel_comjni_jcw_IClassFactory2JCW_jniGetLicInfo(JNIEnv* env, jclass, jint factory) {
  threadCoInit(env);
  auto* f = fromJint<IClassFactory2>(factory);
  LICINFO info;
  std::memset(&info, 0, sizeof info);
  info.cbLicInfo = sizeof info;
  HRESULT hr = f->GetLicInfo(&info);
  setLastHResult(hr);
  if (FAILED(hr)) {
    reportComFailure(env, f, IID_IClassFactory2, hr);
    return 0;
  }
  return (info.fRuntimeKeyAvail ? 1 : 0) | (info.fLicVerified ? 2 : 0);
}

JNIEXPORT jstring Java_com_vantel_comjni_jcw_IClassFactory2JCW_jniRequestLicKey(JNIEnv* env, jclass, jint factory) {
  threadCoInit(env);
  auto* f = fromJint<IClassFactory2>(factory);
  BSTR key = nullptr;
  HRESULT hr = f->RequestLicKey(0, &key);
  setLastHResult(hr);
  jstring r = nullptr;
  if (FAILED(hr)) reportComFailure(env, f, IID_IClassFactory2, hr);
  else if (key) r = newString(env, key, SysStringLen(key));
  SysFreeString(key);
  return r;
}

JNIEXPORT jint Java_com_vantel_comjni_jcw_IClassFactory2JCW_jniCreateInstanceLic(JNIEnv* env, jclass, jint factory,
                                                                                 jobject iid, jstring key) {
  threadCoInit(env);
  auto* f = fromJint<IClassFactory2>(factory);
  Bstr k(env, key);
  void* out = nullptr;
  HRESULT hr = f->CreateInstanceLic(nullptr, nullptr, JGuid::getGuid(env, iid), k.b, &out);
  setLastHResult(hr);
  if (FAILED(hr)) {
    reportComFailure(env, f, IID_IClassFactory2, hr);
    return 0;
  }
  return toJint(out);
}

JNIEXPORT jint Java_com_vantel_comjni_jcw_IRecordInfoJCW_jniRecordCreate(JNIEnv* env, jclass, jint recordInfo) {
  threadCoInit(env);
  void* r = fromJint<IRecordInfo>(recordInfo)->RecordCreate();
  setLastHResult(S_OK);
  return toJint(r);
}

}  // extern "C"
