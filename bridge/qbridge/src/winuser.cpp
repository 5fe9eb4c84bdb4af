// WinUser's native: the pointer's screen position from the X display ($DISPLAY, libX11 loaded at
// first use).
#include <dlfcn.h>
#include <jni.h>

#include <mutex>

namespace {

// The few Xlib entries used, by their published signatures (XIDs and Bool as unsigned long and int).
using OpenDisplayFn = void* (*)(const char*);
using CloseDisplayFn = int (*)(void*);
using DefaultRootFn = unsigned long (*)(void*);
using QueryPointerFn = int (*)(void*, unsigned long, unsigned long*, unsigned long*, int*, int*, int*, int*,
                               unsigned*);
struct Xlib {
  OpenDisplayFn open = nullptr;
  CloseDisplayFn close = nullptr;
  DefaultRootFn root = nullptr;
  QueryPointerFn query = nullptr;
};

const Xlib* xlib() {
  static Xlib x;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    x.open = reinterpret_cast<OpenDisplayFn>(dlsym(h, "XOpenDisplay"));
    x.close = reinterpret_cast<CloseDisplayFn>(dlsym(h, "XCloseDisplay"));
    x.root = reinterpret_cast<DefaultRootFn>(dlsym(h, "XDefaultRootWindow"));
    x.query = reinterpret_cast<QueryPointerFn>(dlsym(h, "XQueryPointer"));
  });
  return x.open && x.close && x.root && x.query ? &x : nullptr;
}

// The pointer on the default display's root window; false without a display.
bool cursorPos(int& x, int& y) {
  const Xlib* xl = xlib();
  if (!xl) return false;
  void* d = xl->open(nullptr);
  if (!d) return false;
  unsigned long rootRet = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned mask = 0;
  bool ok = xl->query(d, xl->root(d), &rootRet, &child, &x, &y, &wx, &wy, &mask) != 0;
  xl->close(d);
  return ok;
}

}  // namespace

// x and y into elements 0 and 1; without a display the array is left as it is.
extern "C" JNIEXPORT void Java_com_vantel_winuser_WinUser_jniGetCursorPos(JNIEnv* env, jclass, jintArray point) {
  int xy[2] = {};
  if (!point || env->GetArrayLength(point) < 2 || !cursorPos(xy[0], xy[1])) return;
  jint v[2] = {xy[0], xy[1]};
  env->SetIntArrayRegion(point, 0, 2, v);
}
