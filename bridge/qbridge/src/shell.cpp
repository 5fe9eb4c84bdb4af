// Shell's native: the folder browse dialog of the dialog layer on a thread of its own (a tree
// without the layer: cancelled).
#include <jni.h>

#include <cstdint>
#include <string>

#include "folderdlg.h"
#include "support.h"
#ifdef QBRIDGE_HAVE_UI
#include "vorn/ui/backend.h"
#endif

using namespace vorn::qbridge;

namespace {

// The dialog layer's folder dialog; its initial selection comes from the request's callback.
bool folderDialog(const BrowseInfo& info, std::string& path) {
#ifdef QBRIDGE_HAVE_UI
  vorn::ui::FolderDialogRequest r;
  r.owner = reinterpret_cast<win::HWND>(static_cast<uintptr_t>(info.owner));
  r.title = info.title ? info.title : "";
  r.flags = info.flags;
  if (info.initialized) info.initialized(info.data, [&r](const std::string& p) { r.initialFolder = p; });
  return vorn::ui::CurrentBackend().folderDialog(r, path);
#else
  (void)info, (void)path;
  return false;
#endif
}
}  // namespace

extern "C" JNIEXPORT jstring Java_com_vantel_winsh_Shell_jniBrowseForFolder(JNIEnv* env, jclass, jint owner,
                                                                            jstring title, jstring initialFolder) {
  std::string t, folder;
  bool hasTitle = ansi(env, title, t), hasFolder = ansi(env, initialFolder, folder);
  threadCoInit(env);
  FolderResult r = browseForFolder(static_cast<unsigned>(owner), hasTitle ? &t : nullptr, hasFolder ? &folder : nullptr,
                                   folderDialog);
  setLastHResult(r.hr);
  if (win::FAILED(r.hr)) {
    throwHResult(env, r.hr);
    return nullptr;
  }
  std::u16string w;
  if (!narrowToWide(r.path.c_str(), w)) return nullptr;
  return newString(env, w.data(), w.size());
}
