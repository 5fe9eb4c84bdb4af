// WinGdi's natives: metafile copies and deletes over the OLE layer's metafile handles.
#include <jni.h>

#include <string>

#include "support.h"
#include "win/metafile.h"

using namespace win;
using namespace vorn::qbridge;

namespace {
// A terminated UTF-16 copy of a Java string; false for null.
bool wide(JNIEnv* env, jstring s, std::u16string& out) {
  if (!s) return false;
  const jchar* c = env->GetStringChars(s, nullptr);
  // GetStringChars returns null when it runs out of memory, and the caller then sees the same
  // false as for a null string.
  if (!c) return false;
  out.assign(reinterpret_cast<const char16_t*>(c), env->GetStringLength(s));
  env->ReleaseStringChars(s, c);
  return true;
}
}  // namespace

extern "C" {

JNIEXPORT jboolean Java_com_vantel_wingdi_WinGdi_deleteEnhMetaFile(JNIEnv*, jclass, jint handle) {
  // On success the handle is dead, so Java must not use the number again.
  return DeleteEnhMetaFile(fromJint<HENHMETAFILE__>(handle)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean Java_com_vantel_wingdi_WinGdi_deleteMetaFile(JNIEnv*, jclass, jint handle) {
  return DeleteMetaFile(fromJint<HMETAFILE__>(handle)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint Java_com_vantel_wingdi_WinGdi_copyEnhMetaFile(JNIEnv* env, jclass, jint handle, jstring file) {
  std::u16string f;
  bool named = wide(env, file, f);
  // Without a file name the copy is kept in memory. Either way the result is a new handle that
  // Java has to delete with deleteEnhMetaFile.
  return toJint(CopyEnhMetaFileW(fromJint<HENHMETAFILE__>(handle), named ? f.c_str() : nullptr));
}

JNIEXPORT jint Java_com_vantel_wingdi_WinGdi_copyMetaFile(JNIEnv* env, jclass, jint handle, jstring file) {
  std::u16string f;
  bool named = wide(env, file, f);
  // The same rule holds here, but this handle belongs to deleteMetaFile, as the two metafile kinds
  // are not interchangeable.
  return toJint(CopyMetaFileW(fromJint<HMETAFILE__>(handle), named ? f.c_str() : nullptr));
}

}  // extern "C"
