// RegKey's natives: registry keys and values of the platform's file registry for Java.
#include <jni.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "regvalue.h"
#include "support.h"
#include "win/registry.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

// Lets Java open, list, read, write and delete registry keys and values through the ANSI registry
// calls. Names come in through Name or ansi and text goes out through fromAnsi; toObject turns
// value data into Java objects and jniSetValue does the reverse. Failed registry calls end in
// throwWinReg, and the native then returns 0, null or false where it returns something. Keys
// travel as 32-bit numbers, converted unsigned so that 0x80000002 is not sign-extended, and a key
// from jniOpen stays open until jniClose. Index and name lookups call queryInfo first, because its
// lengths size their buffers.
inline HKEY hkey(jint k) { return static_cast<HKEY>(static_cast<uint32_t>(k)); }

// WinRegException(the system's text, code, 2).
void throwWinReg(JNIEnv* env, LONG code) {
  // An exception that is already pending is kept, since it is the earlier cause and JNI allows few
  // calls while one is pending.
  if (env->ExceptionCheck()) return;
  JavaClassCache* c = classCache(env, kWinRegException);
  if (!c || !c->cls || !c->m[0]) return;
  const char* text = systemMessage(static_cast<uint32_t>(code));
  jstring message = nullptr;
  std::u16string w;
  // When the system has no text for the code, the message stays null and the exception still
  // carries the code.
  if (text && narrowToWide(text, w)) message = newString(env, w.data(), w.size());
  if (env->ExceptionCheck()) return;
  jobject ex = env->NewObject(c->cls, c->m[0], message, static_cast<jint>(code), static_cast<jint>(2));
  if (ex && !env->ExceptionCheck()) env->Throw(static_cast<jthrowable>(ex));
}

void throwIllegalArgument(JNIEnv* env, const char* message) {
  if (env->ExceptionCheck()) return;
  JavaClassCache* c = classCache(env, kIllegalArgument);
  if (c && c->cls) env->ThrowNew(c->cls, message);
}

// A Java string in the thread's ANSI code page; false for null (or text that does not convert).

// A name or sub-key: null stays null; text that does not convert raises (false) rather than
// becoming null, which would name the default value or the key itself.
struct Name {
  Name(JNIEnv* env, jstring s) {
    // A null string leaves ok true and ptr null, so callers test ok, not ptr, to detect a failure.
    if (!s) return;
    ok = ansi(env, s, text);
    if (!ok && !env->ExceptionCheck()) throwIllegalArgument(env, "Text not representable in the ANSI code page");
    // ptr points into this object's own text, so a copied Name would still point at the original's
    // buffer.
    if (ok) ptr = text.c_str();
  }
  std::string text;
  const char* ptr = nullptr;
  bool ok = true;
};

jstring fromAnsi(JNIEnv* env, const char* bytes, size_t n) {
  // The copy adds the terminator that narrowToWide needs, as the source bytes may lack one.
  // Conversion ends at the first zero byte.
  std::string text(bytes, n);
  std::u16string w;
  if (!narrowToWide(text.c_str(), w)) return nullptr;
  return newString(env, w.data(), w.size());
}

// The Java object of a value by the registry type.
jobject toObject(JNIEnv* env, DWORD type, const BYTE* data, DWORD size) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // Stored text may or may not carry its terminator. The text ends at the first zero byte, or
      // at size when there is none.
      const void* zero = std::memchr(data, 0, size);
      size_t n = zero ? static_cast<size_t>(static_cast<const BYTE*>(zero) - data) : size;
      return fromAnsi(env, reinterpret_cast<const char*>(data), n);
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      // Data shorter than four bytes is padded with zeros, and bytes beyond the fourth are
      // ignored.
      uint8_t b[4] = {};
      std::memcpy(b, data, size < 4 ? size : 4);
      // The bytes 01 02 00 00 give 0x0201 = 513 as REG_DWORD and 0x01020000 as big-endian. The top
      // byte is widened to uint32_t before its shift so that it cannot overflow a signed int.
      uint32_t v = type == REG_DWORD ? (b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24)
                                     : (uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
      JavaClassCache* c = classCache(env, kInteger);
      if (!c || !c->cls || !c->m[0]) return nullptr;
      return env->NewObject(c->cls, c->m[0], static_cast<jint>(v));
    }
    case REG_MULTI_SZ: {
      std::vector<std::string> texts = splitMultiSz(data, size);
      JavaClassCache* c = classCache(env, kString);
      if (!c || !c->cls) return nullptr;
      jobjectArray a = env->NewObjectArray(static_cast<jsize>(texts.size()), c->cls, nullptr);
      // The loop stops at the first pending exception, because the JNI calls in it must not run
      // with one.
      for (size_t i = 0; a && i < texts.size() && !env->ExceptionCheck(); ++i) {
        jstring s = fromAnsi(env, texts[i].data(), texts[i].size());
        env->SetObjectArrayElement(a, static_cast<jsize>(i), s);
        // Dropping each reference at once keeps a long list from filling the local reference
        // table.
        if (s) env->DeleteLocalRef(s);
      }
      return a;
    }
    // Every other type, REG_BINARY included, comes back as its raw bytes.
    default: {
      jbyteArray a = env->NewByteArray(static_cast<jsize>(size));
      if (a) env->SetByteArrayRegion(a, 0, static_cast<jsize>(size), reinterpret_cast<const jbyte*>(data));
      return a;
    }
  }
}

void storeInt(JNIEnv* env, jintArray a, jint v) {
  // The type slot is optional: a null or empty array is skipped.
  if (a && env->GetArrayLength(a) > 0) env->SetIntArrayRegion(a, 0, 1, &v);
}

// The counts and longest lengths of a key; raises and gives false on failure.
struct KeyInfo {
  // The two name lengths leave out the terminator, which is why users of them add 1; maxValueLen
  // is in bytes of data.
  DWORD subKeys = 0, maxSubKeyLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0;
};
bool queryInfo(JNIEnv* env, jint key, KeyInfo& i) {
  LONG r = RegQueryInfoKeyA(hkey(key), nullptr, nullptr, nullptr, &i.subKeys, &i.maxSubKeyLen, nullptr, &i.values,
                            &i.maxValueNameLen, &i.maxValueLen, nullptr, nullptr);
  if (r != ERROR_SUCCESS) throwWinReg(env, r);
  return r == ERROR_SUCCESS;
}

// Looks for a value (or sub-key) named name, without case. An enumeration error other than a name
// longer than the room ends the search with that error.
template <class Enum>
jboolean findName(JNIEnv* env, jstring name, DWORD maxLen, Enum enumerate) {
  std::string wanted;
  // A name that ansi does not convert gives false, and this function raises nothing for it.
  if (!ansi(env, name, wanted)) return JNI_FALSE;
  std::vector<char> buf(maxLen + 1);
  LONG last = ERROR_SUCCESS;
  for (DWORD index = 0;; ++index) {
    // The call overwrites n with the length it found, so the full room has to be set again for
    // each entry.
    DWORD n = static_cast<DWORD>(buf.size());
    LONG r = enumerate(index, buf.data(), &n);
    if (r == ERROR_SUCCESS && strcasecmp(buf.data(), wanted.c_str()) == 0) return JNI_TRUE;
    if (r == ERROR_NO_MORE_ITEMS) break;
    // Only the latest result is kept. An entry too long for the buffer is passed over, and its
    // ERROR_MORE_DATA is raised only if no later entry replaces it before the end.
    last = r;
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) break;
  }
  if (last != ERROR_SUCCESS) throwWinReg(env, last);
  return JNI_FALSE;
}

}  // namespace

extern "C" {

JNIEXPORT jint Java_com_vantel_winreg_RegKey_jniOpen(JNIEnv* env, jclass, jint key, jstring subKey, jboolean create,
                                                     jint access) {
  Name sub(env, subKey);
  if (!sub.ok) return 0;
  const char* s = sub.ptr;
  HKEY out = 0;
  // With create set, an existing key is opened and a missing one is made; otherwise a missing key
  // is an error. A null sub-key is passed on as null.
  LONG r = create ? RegCreateKeyExA(hkey(key), s, 0, nullptr, REG_OPTION_NON_VOLATILE, static_cast<REGSAM>(access),
                                    nullptr, &out, nullptr)
                  : RegOpenKeyExA(hkey(key), s, 0, static_cast<REGSAM>(access), &out);
  if (r != ERROR_SUCCESS) {
    throwWinReg(env, r);
    return 0;
  }
  return static_cast<jint>(out);
}

JNIEXPORT void Java_com_vantel_winreg_RegKey_jniClose(JNIEnv* env, jclass, jint key) {
  LONG r = RegCloseKey(hkey(key));
  if (r != ERROR_SUCCESS) throwWinReg(env, r);
}

JNIEXPORT jint Java_com_vantel_winreg_RegKey_jniGetValueCount(JNIEnv* env, jclass, jint key) {
  KeyInfo i;
  return queryInfo(env, key, i) ? static_cast<jint>(i.values) : 0;
}

JNIEXPORT jint Java_com_vantel_winreg_RegKey_jniGetKeyCount(JNIEnv* env, jclass, jint key) {
  KeyInfo i;
  return queryInfo(env, key, i) ? static_cast<jint>(i.subKeys) : 0;
}

JNIEXPORT jobject Java_com_vantel_winreg_RegKey_jniGetValueS(JNIEnv* env, jclass, jint key, jstring name,
                                                             jintArray type) {
  Name n(env, name);
  if (!n.ok) return nullptr;
  const char* nm = n.ptr;
  std::vector<BYTE> data(512);
  DWORD t = 0;
  DWORD size = static_cast<DWORD>(data.size());
  LONG r;
  // On ERROR_MORE_DATA size holds the room needed, so a 600-byte value fails once with 512 and is
  // read on the second call. It is a loop because the value can grow between calls.
  while ((r = RegQueryValueExA(hkey(key), nm, nullptr, &t, data.data(), &size)) == ERROR_MORE_DATA) {
    data.resize(size);
  }
  if (r != ERROR_SUCCESS) {
    throwWinReg(env, r);
    return nullptr;
  }
  jobject v = toObject(env, t, data.data(), size);
  // The type is stored only after the conversion worked, so Java's array stays untouched on
  // failure.
  if (env->ExceptionCheck()) return nullptr;
  storeInt(env, type, static_cast<jint>(t));
  return v;
}

JNIEXPORT jobject Java_com_vantel_winreg_RegKey_jniGetValueI(JNIEnv* env, jclass, jint key, jint index,
                                                             jobjectArray name, jintArray type) {
  KeyInfo i;
  if (!queryInfo(env, key, i)) return nullptr;
  std::vector<char> nameBuf(i.maxValueNameLen + 1);
  // At least one byte is reserved so that data() is a real pointer even when the key's values are
  // all empty.
  std::vector<BYTE> data(i.maxValueLen ? i.maxValueLen : 1);
  DWORD nameSize = static_cast<DWORD>(nameBuf.size());
  DWORD size = static_cast<DWORD>(data.size());
  DWORD t = 0;
  LONG r = RegEnumValueA(hkey(key), static_cast<DWORD>(index), nameBuf.data(), &nameSize, nullptr, &t, data.data(),
                         &size);
  if (r != ERROR_SUCCESS) {
    throwWinReg(env, r);
    return nullptr;
  }
  jobject v = toObject(env, t, data.data(), size);
  if (env->ExceptionCheck()) return nullptr;
  storeInt(env, type, static_cast<jint>(t));
  if (name && env->GetArrayLength(name) > 0) {
    // nameSize now holds the length of the name that was read, without its terminator.
    jstring s = fromAnsi(env, nameBuf.data(), nameSize);
    if (env->ExceptionCheck()) return nullptr;
    env->SetObjectArrayElement(name, 0, s);
  }
  return v;
}

JNIEXPORT void Java_com_vantel_winreg_RegKey_jniSetValue(JNIEnv* env, jclass, jint key, jstring name, jobject value,
                                                         jint type) {
  Name n(env, name);
  if (!n.ok) return;
  const char* nm = n.ptr;
  // False for a null value too, so null ends in a ClassCastException instead of reaching a JNI
  // call.
  auto is = [&](CachedClass which) {
    JavaClassCache* c = classCache(env, which);
    return value && c && c->cls && env->IsInstanceOf(value, c->cls);
  };
  std::vector<BYTE> data;
  DWORD written = 0;
  switch (type) {
    // Both codes take a String and are stored as plain REG_SZ, so a value set with 8 reads back as
    // type 1.
    case 1:
    case 8: {
      if (!is(kString)) return throwClassCast(env);
      std::string text;
      if (!ansi(env, static_cast<jstring>(value), text))
        return throwIllegalArgument(env, "Text not representable in the ANSI code page");
      data.assign(text.begin(), text.end());
      // The terminator is part of the stored data: "ab" is written as 3 bytes.
      data.push_back(0);
      written = REG_SZ;
      break;
    }
    case 3: {
      jclass bytes = env->FindClass("[B");
      if (!bytes || !value || !env->IsInstanceOf(value, bytes)) return throwClassCast(env);
      auto a = static_cast<jbyteArray>(value);
      data.resize(env->GetArrayLength(a));
      env->GetByteArrayRegion(a, 0, static_cast<jsize>(data.size()), reinterpret_cast<jbyte*>(data.data()));
      written = REG_BINARY;
      break;
    }
    case 4:
    case 5: {
      if (!is(kInteger)) return throwClassCast(env);
      JavaClassCache* c = classCache(env, kInteger);
      auto v = static_cast<uint32_t>(env->CallIntMethod(value, c->m[1]));
      // The call into Java may have thrown, and then v is meaningless and must not be written.
      if (env->ExceptionCheck()) return;
      // On a little-endian host 0x01020304 lies in memory as 04 03 02 01; swapped, it is stored as
      // 01 02 03 04, the order toObject reads back for this type.
      if (type == 5) v = __builtin_bswap32(v);
      data.resize(4);
      std::memcpy(data.data(), &v, 4);
      written = type == 4 ? REG_DWORD : REG_DWORD_BIG_ENDIAN;
      break;
    }
    case 7: {
      jclass strings = env->FindClass("[Ljava/lang/String;");
      if (!strings || !value || !env->IsInstanceOf(value, strings)) return throwClassCast(env);
      auto a = static_cast<jobjectArray>(value);
      for (jsize i = 0, n = env->GetArrayLength(a); i < n; ++i) {
        auto s = static_cast<jstring>(env->GetObjectArrayElement(a, i));
        // Null elements are left out, so the stored list can be shorter than the array.
        if (!s) continue;
        std::string text;
        bool ok = ansi(env, s, text);
        env->DeleteLocalRef(s);
        if (!ok) return throwIllegalArgument(env, "Text not representable in the ANSI code page");
        data.insert(data.end(), text.begin(), text.end());
        data.push_back(0);
      }
      // An extra zero closes the list: "a" and "bc" become a 0 b c 0 0, 6 bytes. An empty array is
      // stored as a single zero.
      data.push_back(0);
      written = REG_MULTI_SZ;
      break;
    }
    default:
      return throwIllegalArgument(env, "Registry type unsupported");
  }
  LONG r = RegSetValueExA(hkey(key), nm, 0, written, data.data(), static_cast<DWORD>(data.size()));
  if (r != ERROR_SUCCESS) throwWinReg(env, r);
}

JNIEXPORT void Java_com_vantel_winreg_RegKey_jniDeleteValue(JNIEnv* env, jclass, jint key, jstring name) {
  Name n(env, name);
  // Returning here matters: going on with a null pointer would delete the default value instead.
  if (!n.ok) return;
  LONG r = RegDeleteValueA(hkey(key), n.ptr);
  if (r != ERROR_SUCCESS) throwWinReg(env, r);
}

JNIEXPORT jboolean Java_com_vantel_winreg_RegKey_jniHasValue(JNIEnv* env, jclass, jint key, jstring name) {
  KeyInfo i;
  // A failed query has already raised; a key without values gives a plain false.
  if (!queryInfo(env, key, i) || i.values == 0) return JNI_FALSE;
  return findName(env, name, i.maxValueNameLen, [&](DWORD index, char* buf, DWORD* n) {
    return RegEnumValueA(hkey(key), index, buf, n, nullptr, nullptr, nullptr, nullptr);
  });
}

JNIEXPORT jboolean Java_com_vantel_winreg_RegKey_jniHasKey(JNIEnv* env, jclass, jint key, jstring name) {
  KeyInfo i;
  if (!queryInfo(env, key, i) || i.subKeys == 0) return JNI_FALSE;
  // Searches direct sub-keys only, with the buffer sized by the longest sub-key name.
  return findName(env, name, i.maxSubKeyLen, [&](DWORD index, char* buf, DWORD* n) {
    return RegEnumKeyExA(hkey(key), index, buf, n, nullptr, nullptr, nullptr, nullptr);
  });
}

JNIEXPORT jstring Java_com_vantel_winreg_RegKey_jniGetKeyName(JNIEnv* env, jclass, jint key, jint index) {
  KeyInfo i;
  if (!queryInfo(env, key, i)) return nullptr;
  std::vector<char> buf(i.maxSubKeyLen + 1);
  DWORD n = static_cast<DWORD>(buf.size());
  LONG r = RegEnumKeyExA(hkey(key), static_cast<DWORD>(index), buf.data(), &n, nullptr, nullptr, nullptr, nullptr);
  if (r != ERROR_SUCCESS) {
    throwWinReg(env, r);
    return nullptr;
  }
  // On success n is the length of the name, which fromAnsi takes in place of the buffer's size.
  return fromAnsi(env, buf.data(), n);
}

JNIEXPORT void Java_com_vantel_winreg_RegKey_jniDeleteKey(JNIEnv* env, jclass, jint key, jstring subKey) {
  Name s(env, subKey);
  // Text that fails to convert stops here, before anything is deleted.
  if (!s.ok) return;
  LONG r = RegDeleteKeyA(hkey(key), s.ptr);
  if (r != ERROR_SUCCESS) throwWinReg(env, r);
}

}  // extern "C"
