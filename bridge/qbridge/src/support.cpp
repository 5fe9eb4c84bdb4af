// The support layer: module and thread state, class caches, raises, code pages, handles, GUIDs and decimals.
#include "support.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "win/codepage.h"

using namespace win;

namespace vorn::qbridge {
namespace {

// The thread's COM state.
struct ThreadState {
  // Bit 2 is set when threadCoInit got S_OK, bit 1 when it got any other result, and both after an
  // explicit jniCoInitializeEx. Either bit keeps threadCoInit from trying again on this thread.
  DWORD bits = 0;
  int joins = 0;  // successful CoInitializeEx calls qbridge made on this thread and has not undone
  HRESULT last = S_OK;
};
thread_local ThreadState tState;

// The thread-exit hook: leaves COM as often as qbridge joined. It is first touched after a join,
// so that it ends before the COM layer's own per-thread state does.
struct ExitHook {
  // Nothing reads this value. The write in joined() is the use that brings the thread's tExit into
  // being and so gets its destructor run at thread end.
  bool armed = false;
  ~ExitHook() {
    // A thread that already went through jniCoUninitialize has joins at 0, so nothing is undone
    // twice.
    for (; tState.joins > 0; --tState.joins) CoUninitialize();
  }
};
thread_local ExitHook tExit;

// Call this only after CoInitializeEx returned S_OK or S_FALSE, since each count is later paid
// back with one CoUninitialize.
void joined() {
  ++tState.joins;
  tExit.armed = true;
}

// The CoInitializeEx flags that threadCoInit uses; 0 is the multithreaded apartment.
std::atomic<DWORD> gConcurrencyModel{0};

// Recursive because classCache holds it while build takes it again on the same thread; a plain
// mutex would deadlock there.
std::recursive_mutex gCacheLock;
// This list owns the entries, and releaseClassCaches deletes them through it. gSlots only
// publishes the same pointers for lookup without the lock.
std::vector<JavaClassCache*> gCacheList;
std::atomic<JavaClassCache*> gSlots[kClassCount];
std::atomic<int> gBuilt{0};

std::mutex gHandleLock;
// Allocated once and not deleted, so the set stays usable while other statics are being destroyed
// at process exit.
std::unordered_set<const VARIANT*>* gHandles = new std::unordered_set<const VARIANT*>;

// One row per cached class. The position of a member in the row is its index in JavaClassCache::m,
// and a null name ends a row with fewer than four members.
struct ClassInfo {
  const char* name;
  bool vm;
  struct {
    const char* name;
    const char* sig;
  } members[4];
};
// Rows are indexed by CachedClass, so their order must match that enum. Callers use fixed member
// indexes: for BigDecimal, m[2] is scale and m[3] is movePointRight. Reordering members therefore
// means changing those callers too.
const ClassInfo kClasses[kClassCount] = {
    {"com/vantel/util/Guid", false, {{"<init>", "([B)V"}, {"getBytes", "()[B"}, {"setBytes", "([B)V"}}},
    {"java/lang/Integer", false, {{"<init>", "(I)V"}, {"intValue", "()I"}}},
    {"java/lang/String", false, {}},
    {"com/vantel/comjni/JDispEventHandler", true, {{"invoke", "(IIII[II[I)I"}}},
    {"com/vantel/axjni/OleVerb", false, {{"<init>", "(ILjava/lang/String;II)V"}}},
    {"java/math/BigInteger", false, {{"<init>", "(Ljava/lang/String;)V"}, {"toString", "()Ljava/lang/String;"}}},
    {"java/math/BigDecimal",
     false,
     {{"<init>", "(Ljava/math/BigInteger;I)V"},
      {"toString", "()Ljava/lang/String;"},
      {"scale", "()I"},
      {"movePointRight", "(I)Ljava/math/BigDecimal;"}}},
    {"com/vantel/comjni/ComJniException", false, {{"<init>", "(Ljava/lang/String;Ljava/lang/String;II)V"}}},
    {"java/lang/ClassCastException", false, {{"<init>", "()V"}}},
    {"java/lang/ArrayIndexOutOfBoundsException", false, {{"<init>", "()V"}, {"<init>", "(I)V"}}},
    {"java/lang/IllegalArgumentException", false, {}},
    {"com/vantel/winreg/WinRegException", false, {{"<init>", "(Ljava/lang/String;II)V"}}},
    {"java/lang/Runnable", true, {{"run", "()V"}}},
};

// Runs with gCacheLock held. A class that cannot be found leaves cls null, and classCache still
// publishes the entry, so callers must test cls before using it.
void build(JNIEnv* env, JavaClassCache* c, CachedClass which) {
  const ClassInfo& info = kClasses[which];
  c->global = false;
  // Listed before the lookup, so that releaseClassCaches frees the entry even when the lookup
  // fails.
  gCacheList.push_back(c);
  ++gBuilt;
  c->cls = env->FindClass(info.name);
  if (!env->ExceptionCheck() && c->cls) {
    std::lock_guard<std::recursive_mutex> g(gCacheLock);
    if (!c->global) {
      jclass local = c->cls;
      // FindClass returns a local reference that ends with the native call. The global one lets
      // the entry serve later calls and other threads, and keeps the class loaded so that the
      // method IDs stay valid.
      c->cls = static_cast<jclass>(env->NewGlobalRef(local));
      env->DeleteLocalRef(local);
      if (!env->ExceptionCheck() && c->cls) c->global = true;
    }
  }
  if (env->ExceptionCheck()) c->cls = nullptr;
  if (info.vm && !env->ExceptionCheck()) env->GetJavaVM(&c->vm);
  for (int i = 0; i < 4 && info.members[i].name; ++i) {
    if (!c->cls) break;
    if (env->ExceptionCheck() && which != kIndexOutOfBounds) break;
    c->m[i] = env->GetMethodID(c->cls, info.members[i].name, info.members[i].sig);
  }
}

// One iconv conversion; false when the code page is unknown or the text does not convert.
bool convert(const char* to, const char* from, const char* in, size_t inBytes, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  char buf[256];
  char* src = const_cast<char*>(in);
  bool ok = true;
  // iconv advances src and lowers inBytes itself. E2BIG only means that buf is full, so the loop
  // saves it and goes on: 300 ASCII characters to UTF-16LE make 600 bytes, taken as 256, 256 and
  // 88. Other errors stop the loop with the text converted so far in out. Empty input gives an
  // empty result and true.
  while (inBytes > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd, &src, &inBytes, &dst, &room);
    out.append(buf, dst - buf);
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  return ok;
}

std::string pageName(UINT cp) {
  char name[16];
  // Builds the iconv name of a code page, for example 1252 gives "CP1252".
  std::snprintf(name, sizeof name, "CP%u", cp);
  return name;
}

}  // namespace

DWORD threadComState() { return tState.bits; }

// For joins made outside this layer's own calls. It leaves the state bits alone, so threadCoInit
// may still make a join of its own.
void countJoin() { joined(); }

void threadCoInit(JNIEnv*) {
  ThreadState& s = tState;
  if (s.bits & 3) return;
  HRESULT hr = CoInitializeEx(nullptr, gConcurrencyModel.load());
  if (hr == S_OK) {
    s.bits |= 2;
    joined();
  } else {
    // A failed CoInitializeEx sets the bit but is not counted, because it must not be matched by a
    // CoUninitialize.
    s.bits |= 1;
    if (hr == S_FALSE) joined();  // counted too: undone at thread end
  }
}

// Kept per thread, so the value has to be read on the thread that made the call.
void setLastHResult(HRESULT hr) { tState.last = hr; }
HRESULT lastHResult() { return tState.last; }

bool narrowToWide(const char* text, std::u16string& out) {
  if (!text) return false;
  std::string bytes;
  // The explicit LE form keeps iconv from putting a byte order mark in front of the text. On
  // failure out is left unchanged.
  if (!convert("UTF-16LE", pageName(GetACP()).c_str(), text, std::strlen(text), bytes)) return false;
  out.assign(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
  return true;
}

// The length is in UTF-16 units, so text needs no terminator and may contain zero units. A
// character outside the ANSI code page can make the conversion fail.
bool wideToNarrow(const char16_t* text, size_t units, std::string& out) {
  if (!text) return false;
  return convert(pageName(GetACP()).c_str(), "UTF-16LE", reinterpret_cast<const char*>(text), units * 2, out);
}

bool wideToNarrowAcp(const char16_t* text, size_t units, std::string& out) { return wideToNarrow(text, units, out); }

JavaClassCache* classCache(JNIEnv* env, CachedClass which) {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the class and method IDs that build filled in.
  JavaClassCache* c = gSlots[which].load(std::memory_order_acquire);
  if (c) return c;
  std::lock_guard<std::recursive_mutex> g(gCacheLock);
  // Looked up again under the lock, since another thread may have built the entry while this one
  // waited.
  c = gSlots[which].load();
  if (!c) {
    c = new (std::nothrow) JavaClassCache;
    if (!c) return nullptr;
    build(env, c, which);
    gSlots[which].store(c, std::memory_order_release);
  }
  return c;
}

int classCachesBuilt() { return gBuilt.load(); }

// Pointers handed out by classCache dangle after this, so no other thread may still be using one.
// With a null env the entries are freed but their global references are not deleted.
void releaseClassCaches(JNIEnv* env) {
  std::lock_guard<std::recursive_mutex> g(gCacheLock);
  for (JavaClassCache* c : gCacheList) {
    if (env && c->global) {
      env->DeleteGlobalRef(c->cls);
      c->global = false;
    }
    delete c;
  }
  gCacheList.clear();
  // Empty slots make a later classCache call build a new entry instead of returning a deleted one.
  for (auto& s : gSlots) s.store(nullptr);
}

void throwComJniException(JNIEnv* env, const char* message, const char* where, jint code, jint kind) {
  // An exception already pending is kept, as it is the earlier cause, and most JNI calls are not
  // allowed while one is pending.
  if (env->ExceptionCheck()) return;
  JavaClassCache* c = classCache(env, kComJniException);
  if (!c || !c->cls || !c->m[0] || env->ExceptionCheck()) return;
  auto make = [&](const char* t) -> jstring {
    std::u16string w;
    // A null text, or one that does not convert, reaches the Java constructor as a null string.
    if (!t || !narrowToWide(t, w)) return nullptr;
    return newString(env, w.data(), w.size());
  };
  jstring m = make(message);
  jstring w = make(where);
  auto ex = static_cast<jthrowable>(env->NewObject(c->cls, c->m[0], m, w, code, kind));
  if (ex && !env->ExceptionCheck()) env->Throw(ex);
  if (ex) env->DeleteLocalRef(ex);
  if (m) env->DeleteLocalRef(m);
  if (w) env->DeleteLocalRef(w);
}

void throwHResult(JNIEnv* env, HRESULT hr) { throwComJniException(env, nullptr, nullptr, hr, kComCall); }

void throwErrorInfo(JNIEnv* env, IErrorInfo* info, HRESULT hr) {
  BSTR description = nullptr, source = nullptr;
  // If the description or the source cannot be fetched, the exception carries the HRESULT alone.
  if (FAILED(info->GetDescription(&description))) return throwHResult(env, hr);
  if (FAILED(info->GetSource(&source))) {
    SysFreeString(description);
    return throwHResult(env, hr);
  }
  std::string d, s;
  bool hasD = description && wideToNarrow(description, SysStringLen(description), d);
  bool hasS = source && wideToNarrow(source, SysStringLen(source), s);
  throwComJniException(env, hasD ? d.c_str() : nullptr, hasS ? s.c_str() : nullptr, hr, kComCall);
  SysFreeString(description);
  SysFreeString(source);
}

void throwComFailure(JNIEnv* env, const char* message, const char* where, jint code) {
  throwComJniException(env, message, where, code, kComCall);
}
void throwArrayCallFailed(JNIEnv* env, const char* message, const char* where, jint code) {
  throwComJniException(env, message, where, code, kArrayCall);
}
void throwNullVariant(JNIEnv* env, const char* where) {
  throwComJniException(env, "Can't convert NULLVariant", where, 0, kNullAddress);
}
void throwBadConversion(JNIEnv* env, const char* where, jint code) {
  throwComJniException(env, "Can't convert Variant to desired type", where, code, kBadConversion);
}
void throwBadConversion(JNIEnv* env, const char* where, const VARIANT* v, VARTYPE wanted) {
  char text[96];
  // The numbers are VARTYPE values: a VT_BSTR that will not become a VT_DECIMAL reads "type 8 to
  // desired type 14".
  std::snprintf(text, sizeof text, "Can't convert Variant of type %u to desired type %u", static_cast<unsigned>(v->vt),
                static_cast<unsigned>(wanted));
  throwComJniException(env, text, where, wanted, kBadConversion);
}
void throwGeneralError(JNIEnv* env, const char* message, const char* where, jint code) {
  throwComJniException(env, message, where, code, kGeneral);
}

// ctor is an index into the class's row in kClasses, and arg must be given exactly when that
// constructor takes an int.
static void throwNew(JNIEnv* env, CachedClass which, int ctor, const jint* arg) {
  if (env->ExceptionCheck()) return;
  JavaClassCache* c = classCache(env, which);
  if (!c || !c->cls || !c->m[ctor]) return;
  jobject ex = arg ? env->NewObject(c->cls, c->m[ctor], *arg) : env->NewObject(c->cls, c->m[ctor]);
  if (ex && !env->ExceptionCheck()) env->Throw(static_cast<jthrowable>(ex));
}
void throwClassCast(JNIEnv* env) { throwNew(env, kClassCastException, 0, nullptr); }
void throwIndexOutOfBounds(JNIEnv* env) { throwNew(env, kIndexOutOfBounds, 0, nullptr); }
void throwIndexOutOfBounds(JNIEnv* env, jint index) { throwNew(env, kIndexOutOfBounds, 1, &index); }

// Prefers the object's own error text, which counts only if the object vouches for it for this
// interface through ISupportErrorInfo. In all other cases the bare HRESULT is thrown.
void reportComFailure(JNIEnv* env, IUnknown* object, REFIID iid, HRESULT hr) {
  ISupportErrorInfo* support = nullptr;
  if (!object || FAILED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) || !support)
    return throwHResult(env, hr);
  HRESULT r = support->InterfaceSupportsErrorInfo(iid);
  if (r == S_OK) {
    IErrorInfo* info = nullptr;
    // This hands over the thread's current error object and clears it, so the reference must be
    // released here.
    r = GetErrorInfo(0, &info);
    if (r == S_OK && info) {
      throwErrorInfo(env, info, hr);
      info->Release();
    } else if (r == S_OK) {
      // Success without an object is turned into S_FALSE, so that the check at the end still
      // throws the plain HRESULT.
      r = S_FALSE;
    }
  }
  support->Release();
  if (r != S_OK) throwHResult(env, hr);
}

BSTR toBSTR(JNIEnv* env, jstring text) {
  if (!text) return nullptr;
  const jchar* chars = env->GetStringChars(text, nullptr);
  if (!chars) return nullptr;
  // The length is passed explicitly, so embedded zero characters survive. The caller owns the BSTR
  // and frees it with SysFreeString.
  BSTR b = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(chars), env->GetStringLength(text));
  env->ReleaseStringChars(text, chars);
  return b;
}

jstring newString(JNIEnv* env, const char16_t* text, size_t units) {
  if (!text) return nullptr;
  return env->NewString(reinterpret_cast<const jchar*>(text), static_cast<jsize>(units));
}

VARIANT* vAlloc(JNIEnv* env) {
  auto* v = static_cast<VARIANT*>(std::calloc(1, sizeof(VARIANT)));
  if (v) {
    // The insert may throw for lack of memory. The block is then freed and reported as a Java
    // exception, so no C++ exception crosses into the VM.
    try {
      std::lock_guard<std::mutex> g(gHandleLock);
      gHandles->insert(v);
    } catch (...) {
      std::free(v);
      v = nullptr;
    }
  }
  if (!v) {
    throwComFailure(env, "out of memory", "vAlloc", E_OUTOFMEMORY);
    return nullptr;
  }
  VariantInit(v);
  return v;
}

bool vFree(VARIANT* v) {
  {
    std::lock_guard<std::mutex> g(gHandleLock);
    // Only a registered address is freed: a second call with the same pointer, or two racing
    // calls, finds it gone and returns false. The VARIANT's contents are not cleared here.
    if (gHandles->erase(v) == 0) return false;
  }
  std::free(v);
  return true;
}

bool isHandle(const VARIANT* v) {
  // Only the address is compared and v is not dereferenced, so any pointer value may be asked
  // about.
  std::lock_guard<std::mutex> g(gHandleLock);
  return gHandles->count(v) != 0;
}

namespace JGuid {

jobject create(JNIEnv* env, const GUID& guid) {
  JavaClassCache* c = classCache(env, kGuid);
  if (!c || !c->cls || !c->m[0]) return nullptr;
  jbyteArray bytes = env->NewByteArray(16);
  if (!bytes) return nullptr;
  // The bytes go over in memory order, the same layout that getGuid copies back.
  env->SetByteArrayRegion(bytes, 0, 16, reinterpret_cast<const jbyte*>(&guid));
  jobject r = env->NewObject(c->cls, c->m[0], bytes);
  env->DeleteLocalRef(bytes);
  return r;
}

jobject create(JNIEnv* env, jstring text) {
  if (!text) return nullptr;
  BSTR b = toBSTR(env, text);
  GUID g{};
  HRESULT hr = CLSIDFromString(b, &g);
  if (FAILED(hr)) {
    std::string narrow;
    // The text for the message is taken before the BSTR is freed.
    if (b) wideToNarrow(b, SysStringLen(b), narrow);
    SysFreeString(b);
    std::string message = "Can't convert " + narrow + " to Guid";
    throwGeneralError(env, message.c_str(), "JGuid::create", hr);
    return nullptr;
  }
  SysFreeString(b);
  return create(env, g);
}

jobject create(JNIEnv* env, SAFEARRAY* sa) {
  void* data = nullptr;
  if (!sa || FAILED(SafeArrayAccessData(sa, &data))) return nullptr;
  GUID g;
  std::memcpy(&g, data, 16);
  SafeArrayUnaccessData(sa);
  return create(env, g);
}

GUID getGuid(JNIEnv* env, jobject guid) {
  // Starts as all zeros, which is also what comes back for a null object, a failed call or an
  // array under 16 bytes. From a longer array the first 16 bytes are used.
  GUID g{};
  if (!guid) return g;
  JavaClassCache* c = classCache(env, kGuid);
  if (!c || !c->cls || !c->m[1]) return g;
  auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(guid, c->m[1]));
  if (!bytes || env->ExceptionCheck()) return g;
  if (env->GetArrayLength(bytes) >= 16) env->GetByteArrayRegion(bytes, 0, 16, reinterpret_cast<jbyte*>(&g));
  env->DeleteLocalRef(bytes);
  return g;
}

}  // namespace JGuid

namespace JBigDecimal {

jobject Create(JNIEnv* env, const VARIANT* v) {
  VARIANT copy;
  VariantInit(&copy);
  if (v->vt != VT_DECIMAL) {
    // Converts into a copy, so the caller's VARIANT keeps its type. A decimal holds no resources,
    // so copy needs no VariantClear.
    if (FAILED(VariantChangeType(&copy, v, 0, VT_DECIMAL))) {
      throwComJniException(env, "Can't convert Java to variant type", "JBigDecimal::Create", 0, kToVariant);
      return nullptr;
    }
  } else {
    std::memcpy(&copy, v, sizeof copy);
  }
  return Create(env, V_DECIMAL(&copy));
}

jobject Create(JNIEnv* env, const DECIMAL& d) {
  VARIANT copy;
  std::memcpy(&copy, &d, sizeof copy);
  // vt shares its place with the reserved first field of DECIMAL, so setting it does not disturb
  // the number.
  copy.vt = VT_DECIMAL;
  const int scale = V_DECIMAL(&copy).scale;
  // With scale 0 the text is a plain integer without a decimal separator. 123.45 is 12345 at scale
  // 2: the text is "12345", and BigDecimal(12345, 2) restores the value. Trailing zeros survive
  // too, as 1.50 is 150 at scale 2.
  V_DECIMAL(&copy).scale = 0;
  VARIANT text;
  VariantInit(&text);
  if (FAILED(VariantChangeType(&text, &copy, 0, VT_BSTR))) {
    throwComJniException(env, "Can't convert Java to variant type", "JBigDecimal::Create", 0, kToVariant);
    return nullptr;
  }
  JavaClassCache* bi = classCache(env, kBigInteger);
  JavaClassCache* bd = classCache(env, kBigDecimal);
  jobject result = nullptr;
  if (bi && bi->cls && bd && bd->cls) {
    jstring s = newString(env, text.bstrVal, SysStringLen(text.bstrVal));
    jobject integer = s ? env->NewObject(bi->cls, bi->m[0], s) : nullptr;
    if (integer && !env->ExceptionCheck()) result = env->NewObject(bd->cls, bd->m[0], integer, static_cast<jint>(scale));
  }
  VariantClear(&text);
  return result;
}

VARIANT getVariant(JNIEnv* env, jobject bigDecimal) {
  VARIANT result;
  VariantInit(&result);
  JavaClassCache* bd = classCache(env, kBigDecimal);
  if (!bd || !bd->cls || !bigDecimal) {
    throwBadConversion(env, "JBigDecimal::getVariant", &result, VT_DECIMAL);
    return result;
  }
  jint scale = env->CallIntMethod(bigDecimal, bd->m[2]);
  if (env->ExceptionCheck()) return result;
  // A negative scale (1E+5) is the integer itself at scale 0: movePointRight(0) writes it out.
  if (scale < 0) scale = 0;
  // Shifts the fraction away, so 123.45 at scale 2 becomes 12345, which is then passed on as text.
  jobject unscaled = env->CallObjectMethod(bigDecimal, bd->m[3], scale);
  if (!unscaled || env->ExceptionCheck()) return result;
  auto text = static_cast<jstring>(env->CallObjectMethod(unscaled, bd->m[1]));
  if (env->ExceptionCheck()) return result;
  VARIANT temp;
  VariantInit(&temp);
  temp.vt = VT_BSTR;
  temp.bstrVal = toBSTR(env, text);
  // A scale above 28 cannot be held by a DECIMAL.
  if (scale > 28 || FAILED(VariantChangeType(&result, &temp, 0, VT_DECIMAL))) {
    // Raised while temp still holds its type, which the message names. The result goes back to
    // empty.
    throwBadConversion(env, "JBigDecimal::getVariant", &temp, VT_DECIMAL);
    VariantInit(&result);
  } else {
    // Puts the decimal point back: 12345 with scale 2 is 123.45 again.
    V_DECIMAL(&result).scale = static_cast<BYTE>(scale);
  }
  VariantClear(&temp);
  return result;
}

}  // namespace JBigDecimal

}  // namespace vorn::qbridge

using namespace vorn::qbridge;

extern "C" {

JNIEXPORT jint JNI_OnLoad(JavaVM*, void*) { return JNI_VERSION_1_2; }

JNIEXPORT void JNI_OnUnload(JavaVM* vm, void*) {
  JNIEnv* env = nullptr;
  // The unload may come on a thread the VM does not know, and deleting global references needs a
  // valid env.
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) == JNI_OK && env) {
    releaseClassCaches(env);
    vm->DetachCurrentThread();
  }
}

JNIEXPORT jint Java_com_vantel_comjni_ComLib_getLastHResult(JNIEnv*, jclass) { return lastHResult(); }

JNIEXPORT void Java_com_vantel_comjni_ComLib_jniCoInitializeEx(JNIEnv* env, jclass, jint coInit) {
  HRESULT hr = CoInitializeEx(nullptr, static_cast<DWORD>(coInit));
  if (hr == S_OK || hr == S_FALSE) {
    // Both bits mark the thread as set up, so threadCoInit will not join again. S_FALSE is counted
    // like S_OK because it needs its own CoUninitialize.
    tState.bits |= 3;
    joined();
  } else {
    throwHResult(env, hr);
  }
}

// Leaves COM exactly as often as qbridge joined this thread.
JNIEXPORT void Java_com_vantel_comjni_ComLib_jniCoUninitialize(JNIEnv*, jclass) {
  for (; tState.joins > 0; --tState.joins) CoUninitialize();
  // Cleared so that the next threadCoInit on this thread joins afresh.
  tState.bits = 0;
}

JNIEXPORT void Java_com_vantel_comjni_Dll_jniSetTM(JNIEnv*, jclass, jint model) {
  // Affects only later joins through threadCoInit; threads that have already joined keep their
  // apartment.
  gConcurrencyModel.store(static_cast<DWORD>(model));
}

}  // extern "C"
