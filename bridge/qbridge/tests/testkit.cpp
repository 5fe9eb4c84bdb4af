// Natives of the Java tests' helper class: the test server's probe log, native memory and COM joins.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win/com.h"

namespace {
template <class T>
T* at(jint a) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(static_cast<uint32_t>(a)));
}
}  // namespace

extern "C" {

// The lines comsrv_auto logged since the last take ("" when it is not loaded).
JNIEXPORT jstring Java_com_vantel_qbtest_Native_probeLog(JNIEnv* env, jclass, jstring module) {
  const char* path = env->GetStringUTFChars(module, nullptr);
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  env->ReleaseStringUTFChars(module, path);
  if (!h) return env->NewStringUTF("");
  auto take = reinterpret_cast<char* (*)()>(dlsym(h, "comsrv_log_take"));
  char* s = take ? take() : nullptr;
  jstring r = env->NewStringUTF(s ? s : "");
  std::free(s);
  dlclose(h);
  return r;
}

JNIEXPORT jbyteArray Java_com_vantel_qbtest_Native_peek(JNIEnv* env, jclass, jint address, jint n) {
  jbyteArray a = env->NewByteArray(n);
  if (a) env->SetByteArrayRegion(a, 0, n, at<jbyte>(address));
  return a;
}

JNIEXPORT void Java_com_vantel_qbtest_Native_poke(JNIEnv* env, jclass, jint address, jbyteArray bytes) {
  env->GetByteArrayRegion(bytes, 0, env->GetArrayLength(bytes), at<jbyte>(address));
}

JNIEXPORT jint Java_com_vantel_qbtest_Native_malloc(JNIEnv*, jclass, jint n) {
  return static_cast<jint>(reinterpret_cast<uintptr_t>(std::calloc(1, static_cast<size_t>(n))));
}

JNIEXPORT void Java_com_vantel_qbtest_Native_free(JNIEnv*, jclass, jint a) { std::free(at<void>(a)); }

// What the calling thread's COM state is: the HRESULT of an apartment-threaded join, undone at once
// (S_OK: outside COM; RPC_E_CHANGED_MODE: in the multithreaded apartment).
JNIEXPORT jint Java_com_vantel_qbtest_Native_probeJoin(JNIEnv*, jclass) {
  win::HRESULT hr = win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
  if (hr == win::S_OK || hr == win::S_FALSE) win::CoUninitialize();
  return hr;
}

// Leaves COM once on the calling thread (to undo a join made outside qbridge).
JNIEXPORT void Java_com_vantel_qbtest_Native_leave(JNIEnv*, jclass) { win::CoUninitialize(); }

JNIEXPORT jint Java_com_vantel_qbtest_Native_join(JNIEnv*, jclass, jint model) {
  return win::CoInitializeEx(nullptr, static_cast<win::DWORD>(model));
}

JNIEXPORT void Java_com_vantel_qbtest_Native_setenv(JNIEnv* env, jclass, jstring name, jstring value) {
  const char* n = env->GetStringUTFChars(name, nullptr);
  const char* v = env->GetStringUTFChars(value, nullptr);
  ::setenv(n, v, 1);
  env->ReleaseStringUTFChars(name, n);
  env->ReleaseStringUTFChars(value, v);
}

// Sends the standard error stream to a file until stderrRestore (what the severe-error box wrote).
static int gSavedStderr = -1;
JNIEXPORT void Java_com_vantel_qbtest_Native_stderrTo(JNIEnv* env, jclass, jstring path) {
  const char* p = env->GetStringUTFChars(path, nullptr);
  int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  env->ReleaseStringUTFChars(path, p);
  if (fd < 0) return;
  std::fflush(stderr);
  gSavedStderr = dup(2);
  dup2(fd, 2);
  close(fd);
}

JNIEXPORT void Java_com_vantel_qbtest_Native_stderrRestore(JNIEnv*, jclass) {
  if (gSavedStderr < 0) return;
  std::fflush(stderr);
  dup2(gSavedStderr, 2);
  close(gSavedStderr);
  gSavedStderr = -1;
}

}  // extern "C"

extern "C" {

// Calls libqbridge's SafeArray.jniSetStringVector (create = false) or jniCreateStringVector (create = true)
// with an Object[], which Java's types would not let through. Gives the native's result in the low word and,
// in the high word 1 when it left a ClassCastException, 2 for another exception (both are cleared).
JNIEXPORT jlong Java_com_vantel_qbtest_Native_stringVectorOfObjects(JNIEnv* env, jclass, jboolean create,
                                                                    jint array, jobjectArray values) {
  void* h = dlopen("libqbridge.so", RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  jint result = 0;
  if (create) {
    auto f = reinterpret_cast<jint (*)(JNIEnv*, jclass, jobjectArray, jint)>(
        dlsym(h, "Java_com_vantel_comjni_SafeArray_jniCreateStringVector"));
    result = f(env, nullptr, values, 8);
  } else {
    auto f = reinterpret_cast<void (*)(JNIEnv*, jclass, jint, jobjectArray, jint, jint, jint, jboolean)>(
        dlsym(h, "Java_com_vantel_comjni_SafeArray_jniSetStringVector"));
    const jint n = env->GetArrayLength(values);
    f(env, nullptr, array, values, 0, n, 0, JNI_TRUE);
  }
  dlclose(h);
  jlong pending = 0;
  if (env->ExceptionCheck()) {
    jthrowable t = env->ExceptionOccurred();
    env->ExceptionClear();
    jclass cce = env->FindClass("java/lang/ClassCastException");
    pending = env->IsInstanceOf(t, cce) ? 1 : 2;
  }
  return (pending << 32) | static_cast<uint32_t>(result);
}

}  // extern "C"
