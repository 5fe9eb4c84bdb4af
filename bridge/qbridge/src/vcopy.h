// The bridge's own clear and deep copy of a VARIANT and the deep copy and destruction of a SAFEARRAY.
#pragma once
#include "support.h"

namespace vorn::qbridge {

// VT_LPSTR and VT_LPWSTR, which the bridge keeps in a VARIANT.
inline constexpr win::VARTYPE VT_LPSTR_ = 30, VT_LPWSTR_ = 31, VT_CLSID_ = 72;

void bridgeClear(win::VARIANT* v);
// False (with the exception raised) when the copy fails; destination is cleared first.
bool bridgeCopy(JNIEnv* env, const win::VARIANT* source, win::VARIANT* destination, void* storage);
win::HRESULT copySafeArray(JNIEnv* env, win::SAFEARRAY* source, win::SAFEARRAY** cell, win::VARTYPE hint);
win::HRESULT destroySafeArray(win::SAFEARRAY* sa);

// String forms: a new native string of the VARTYPE from Java, and a Java String from one.
void* nativeString(JNIEnv* env, jstring text, win::VARTYPE vt);
jstring javaString(JNIEnv* env, const void* text, win::VARTYPE vt);

}  // namespace vorn::qbridge
