// Native window handles of AWT components through the running VM's AWT native interface.
#include <dlfcn.h>
#include <jawt.h>
#include <jawt_md.h>
#include <jni.h>

#include <string>

#include "support.h"
#include "win/message.h"
#ifdef QBRIDGE_HAVE_UI
#include "vorn/ui/backend.h"
#include "vorn/ui/display.h"
#include "win/dialog.h"
#endif

using namespace vorn::qbridge;

namespace {

// Finds the window handle behind an AWT component. componentWindow loads the AWT library that
// belongs to the running VM, locks the component's drawing surface just long enough to read its
// X11 drawable, and lets windowOf turn that into an HWND. paint passes the handle to the object's
// own callback method, while getComponentHWND returns it. A failed step raises a Java exception,
// but a missing X11 backend gives handle 0 without one.
constexpr char kPaint[] = "Java_com_vantel_axjni_JActiveXBase_paint";
constexpr char kComponentHwnd[] = "Java_com_vantel_win_NativeSurfaceHelper_getComponentHWND";

// The AWT native library of the VM this process runs: beside the folder of the VM's own library.
std::string jawtPath(JNIEnv* env) {
  // GetVersion's address lies inside the VM's library, so dladdr names the file that was really
  // loaded, with no need for a configured Java home.
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(env->functions->GetVersion), &info) || !info.dli_fname) return "";
  std::string vm = info.dli_fname;  // <java home>/lib/<kind>/libjvm.so
  size_t slash = vm.rfind('/');
  if (slash == std::string::npos) return "";
  // Drops two path parts: /jdk/lib/server/libjvm.so gives /jdk/lib/server here, then
  // /jdk/lib/libjawt.so as the result.
  std::string kindDir = vm.substr(0, slash);
  slash = kindDir.rfind('/');
  if (slash == std::string::npos) return "";
  return kindDir.substr(0, slash) + "/libjawt.so";
}

// One library, closed when the call ends.
class LoadedLibrary {
 public:
  // An empty path, jawtPath's sign of failure, becomes a null module without calling dlopen, so
  // the caller has one test for both failures.
  explicit LoadedLibrary(const std::string& path)
      : module_(path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedLibrary() {
    if (module_) dlclose(module_);
  }
  // A copy would close the same handle twice.
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  void* get() const { return module_; }

 private:
  void* module_;
};

// The HWND that stands for an X window (0 without the layer's X11 backend).
jint windowOf(unsigned long xid) {
#ifdef QBRIDGE_HAVE_UI
  // The pointer form of the cast gives null for another backend instead of throwing, which leads
  // to the 0 below.
  if (auto* x11 = dynamic_cast<vorn::ui::X11Backend*>(&vorn::ui::CurrentBackend()))
    return toJint(x11->foreignWindow(xid));
#endif
  (void)xid;
  return 0;
}

// The component's window handle; raises with `where` and gives false after a failure.
bool componentWindow(JNIEnv* env, jobject component, const char* where, jint& hwnd) {
  // Declared first so that it is closed last: the functions in awt and ds need the library loaded
  // until the surface is freed.
  LoadedLibrary jawt(jawtPath(env));
  if (!jawt.get()) {
    throwGeneralError(env, "Failed to load dynamic link library 'jawt.dll'", where);
    return false;
  }
  using GetAwtFn = jboolean(JNICALL*)(JNIEnv*, JAWT*);
  auto getAwt = reinterpret_cast<GetAwtFn>(dlsym(jawt.get(), "JAWT_GetAWT"));
  if (!getAwt) {
    // where is compared by address, which works because both callers pass the arrays above; a
    // literal with the same text would pick the other message.
    throwGeneralError(env,
                      where == kPaint ? "Export function 'JAWT_GetAWT' not found in the dynamic link library 'jawt.dll'"
                                      : "Export function 'JAWT_GetAWT' not found in the dynamic link library jawt.dll",
                      where);
    return false;
  }
  JAWT awt{};
  // An input: JAWT_GetAWT reads the wanted version from the structure, so it must be set before
  // the call.
  awt.version = 0x00010003;
  if (!getAwt(env, &awt)) {
    throwGeneralError(env, "Call to JAWT_GetAWT from dynamic link Library [jawt.dll] failed", where);
    return false;
  }
  JAWT_DrawingSurface* ds = awt.GetDrawingSurface(env, component);
  if (!ds) {
    throwGeneralError(env, "Failed to get DrawingSurface", where);
    return false;
  }
  // Lock returns flags, and only the error bit matters, since the drawable is read afresh each
  // time. After an error there is no lock to undo, only the surface to free.
  if (ds->Lock(ds) & JAWT_LOCK_ERROR) {
    awt.FreeDrawingSurface(ds);
    throwGeneralError(env, "Failed to lock DrawingSurface", where);
    return false;
  }
  JAWT_DrawingSurfaceInfo* dsi = ds->GetDrawingSurfaceInfo(ds);
  if (!dsi) {
    ds->Unlock(ds);
    awt.FreeDrawingSurface(ds);
    throwGeneralError(env, "Invalid DrawingSurfaceInfo", where);
    return false;
  }
  auto* x11 = static_cast<JAWT_X11DrawingSurfaceInfo*>(dsi->platformInfo);
  if (!x11) {
    ds->FreeDrawingSurfaceInfo(dsi);
    ds->Unlock(ds);
    awt.FreeDrawingSurface(ds);
    throwGeneralError(env, "Platform information not found in DrawingSurfaceInfo", where);
    return false;
  }
  // Copied out first, because x11 points to data that belongs to dsi. The releases then run in the
  // reverse order of acquisition.
  unsigned long drawable = x11->drawable;
  ds->FreeDrawingSurfaceInfo(dsi);
  ds->Unlock(ds);
  awt.FreeDrawingSurface(ds);
  // A handle of 0 still counts as success, so paint hands it to callback like any other.
  hwnd = windowOf(drawable);
  return true;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_vantel_axjni_JActiveXBase_paint(JNIEnv* env, jobject self, jint) {
  jint hwnd = 0;
  if (!componentWindow(env, self, kPaint, hwnd)) return;
  jclass cls = env->GetObjectClass(self);
  // Looked up in the object's runtime class, so a subclass can supply it. If it is missing, the
  // call is skipped and the lookup's NoSuchMethodError reaches the Java caller.
  jmethodID callback = cls ? env->GetMethodID(cls, "callback", "(I)V") : nullptr;
  if (callback) env->CallVoidMethod(self, callback, hwnd);
  if (cls) env->DeleteLocalRef(cls);
}

JNIEXPORT jint JNICALL Java_com_vantel_win_NativeSurfaceHelper_getComponentHWND(JNIEnv* env, jclass,
                                                                                jobject component) {
  if (!component) {
    throwGeneralError(env, "InvalidArgException", kComponentHwnd);
    return 0;
  }
  jint hwnd = 0;
  // 0 can mean a failure, with an exception pending, or no window for the drawable, without one.
  return componentWindow(env, component, kComponentHwnd, hwnd) ? hwnd : 0;
}

JNIEXPORT jint JNICALL Java_com_vantel_win_NativeSurfaceHelper_getFocusOwnerHWND(JNIEnv*, jclass) {
#ifdef QBRIDGE_HAVE_UI
  return toJint(win::GetFocus());
#else
  return 0;
#endif
}

JNIEXPORT jboolean JNICALL Java_com_vantel_win_NativeSurfaceHelper_isChildHWND(JNIEnv*, jclass, jint parent,
                                                                           jint child) {
  // Only a result of exactly 1 becomes JNI_TRUE.
  return win::IsChild(fromJint<win::HWND__>(parent), fromJint<win::HWND__>(child)) == 1 ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
