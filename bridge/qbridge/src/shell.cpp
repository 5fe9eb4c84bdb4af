// Shell's native: the folder browse dialog on a thread of its own (none in a tree without a folder
// dialog: cancelled).
#include <jni.h>

#include <string>

#include "folderdlg.h"
#include "support.h"

using namespace vorn::qbridge;

namespace {
bool ansi(JNIEnv* env, jstring s, std::string& out) {
  if (!s) return false;
  const jchar* c = env->GetStringChars(s, nullptr);
  if (!c) return false;
  bool ok = wideToNarrow(reinterpret_cast<const char16_t*>(c), env->GetStringLength(s), out);
  env->ReleaseStringChars(s, c);
  return ok;
}

// The folder dialog of this tree: the dialog layer offers none yet, so the user cancels.
bool noFolderDialog(const BrowseInfo&, std::string&) { return false; }
}  // namespace

extern "C" JNIEXPORT jstring Java_com_vantel_winsh_Shell_jniBrowseForFolder(JNIEnv* env, jclass, jint owner,
                                                                            jstring title, jstring initialFolder) {
  std::string t, folder;
  bool hasTitle = ansi(env, title, t), hasFolder = ansi(env, initialFolder, folder);
  threadCoInit(env);
  FolderResult r = browseForFolder(static_cast<unsigned>(owner), hasTitle ? &t : nullptr, hasFolder ? &folder : nullptr,
                                   noFolderDialog);
  setLastHResult(r.hr);
  if (win::FAILED(r.hr)) {
    throwHResult(env, r.hr);
    return nullptr;
  }
  std::u16string w;
  if (!narrowToWide(r.path.c_str(), w)) return nullptr;
  return newString(env, w.data(), w.size());
}
