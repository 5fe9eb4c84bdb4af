// ComDlg's native: the open-file dialog of the dialog layer (none in a tree without it: null).
#include <jni.h>

#include <string>
#include <type_traits>

#include "filedlg.h"
#include "support.h"
#ifdef QBRIDGE_HAVE_UI
#include "win/msgbox.h"
#endif

using namespace vorn::qbridge;

namespace {
// A Java string in the thread's ANSI code page; false for null or text that does not convert.
}  // namespace

extern "C" JNIEXPORT jstring Java_com_vantel_windlg_ComDlg_jniGetOpenFileName1(JNIEnv* env, jclass, jint owner,
                                                                               jstring title, jstring initialDir,
                                                                               jstring filterName,
                                                                               jstring filterPattern) {
  std::string t, dir, name, pattern, filter;
  bool hasTitle = ansi(env, title, t), hasDir = ansi(env, initialDir, dir);
  bool hasName = ansi(env, filterName, name), hasPattern = ansi(env, filterPattern, pattern);
  if ((filterName && !hasName) || (filterPattern && !hasPattern)) return nullptr;  // not in the code page
  if (!openFilter(hasName ? &name : nullptr, hasPattern ? &pattern : nullptr, filter)) return nullptr;
#ifdef QBRIDGE_HAVE_UI
  char file[512] = {};
  win::OPENFILENAME ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = fromJint<std::remove_pointer_t<win::HWND>>(owner);
  ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrInitialDir = hasDir ? dir.c_str() : nullptr;
  ofn.lpstrTitle = hasTitle ? t.c_str() : nullptr;
  ofn.Flags = win::OFN_PATHMUSTEXIST | win::OFN_FILEMUSTEXIST;
  if (!win::GetOpenFileName(&ofn)) return nullptr;
  std::u16string w;
  if (!narrowToWide(file, w)) return nullptr;
  return newString(env, w.data(), w.size());
#else
  (void)owner, (void)hasTitle, (void)hasDir;
  return nullptr;  // no dialog layer in this tree: as cancelled
#endif
}
