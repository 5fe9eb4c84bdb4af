// Folders: the Windows folder, the data folder, the folder beside the program and the temporary path.
//
// Windows folder: $VORN_WINDIR when set, else $XDG_CONFIG_HOME/vorn (default ~/.config/vorn).
// Data folder (the compensation programs' exchange files and logs): $VORN_DATADIR when set, else
// $XDG_DATA_HOME/vorn (default ~/.local/share/vorn); missing folders are made with mode 0700.
// Beside the program: $VORN_PROGDIR when set, else the directory of the running executable.
// Temporary path: $TMPDIR when set, else the per-user directory /tmp/vorn-<uid> (mode 0700,
// made when missing, refused when it is a link or not the user's own). Fixed file names in the
// temporary path are opened with tempFileOpen, which never follows a link.
#pragma once
#include <cstdio>
#include <string>

#include "win/types.h"

namespace win {

// Each copies the path with a trailing '/' and returns its length; when the buffer is too
// small it copies nothing and returns the size needed including the terminator; 0 on failure.
UINT GetWindowsDirectory(char* buf, UINT size);
DWORD GetTempPath(DWORD size, char* buf);
// The running program's path (a null module: the program; any module gives the same). With
// $VORN_PROGDIR the directory part is that folder. Cut at size - 1 like Win32.
DWORD GetModuleFileName(void* module, char* buf, DWORD size);
inline UINT GetWindowsDirectoryA(char* b, UINT n) { return GetWindowsDirectory(b, n); }
inline DWORD GetTempPathA(DWORD n, char* b) { return GetTempPath(n, b); }
inline DWORD GetModuleFileNameA(void* m, char* b, DWORD n) { return GetModuleFileName(m, b, n); }

}  // namespace win

namespace vorn {

// The folders with a trailing '/' ("" when the temporary path cannot be made safe, or when the
// data folder cannot be made or is no folder).
std::string windowsDir();
std::string dataDir();
std::string programDir();
std::string tempDir();
// A file name resolved as the profile functions do: a bare name in the Windows folder.
std::string windowsFilePath(const std::string& name);
// Opens the bare file name in the temporary path with a C mode ("r", "w", "a", "rb", "wb", "ab",
// "r+", "w+", "a+"...), new files mode 0600, never through a link. Null (errno set) when the name
// has a directory part, is "." or "..", or is a link.
std::FILE* tempFileOpen(const char* name, const char* mode);
// The same for any path: opens it without following a link in its last component.
std::FILE* fopenNoFollow(const char* path, const char* mode);

}  // namespace vorn
