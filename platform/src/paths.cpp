/*
 * Works out the per-user folders for settings, data, the program and temporary files, and opens
 * files without following a link at the end of their path. An environment variable wins over the
 * built-in choice for each folder, and each folder comes back ending in a slash, so callers append
 * a file name directly. The data and temporary folders are created on demand, and an empty string
 * means that they could not be made or did not pass the checks. The Win32-style functions at the
 * end copy these results into caller buffers.
 */
#include "win/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/error.h"

namespace {

// An empty path stays empty, so a missing value never turns into the root folder "/".
std::string withSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

// A variable that is set but empty counts as unset, so the callers need only one test.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

std::string homeDir() {
  std::string h = envOr("HOME");
  if (!h.empty()) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string exePath() {
  char buf[4096];
  // readlink writes no terminator, so one byte of the buffer is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = 0;
  return buf;
}

// Copies path into buf the Win32 way: the length on success, the size needed when too small.
unsigned copyPath(const std::string& path, char* buf, unsigned size) {
  if (path.empty()) return 0;
  // The size needed counts the terminator, the success length does not: "/tmp/" returns 5 with a
  // buffer of 6, but 6 with a buffer of 5.
  if (!buf || size < path.size() + 1) return static_cast<unsigned>(path.size() + 1);
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return static_cast<unsigned>(path.size());
}

// Turns an fopen mode into open flags, or -1 for an unknown first letter. "w+x" gives O_CREAT,
// O_TRUNC, O_RDWR and O_EXCL, and leaves "w+" in fdMode for fdopen.
int openFlags(const char* mode, std::string* fdMode) {
  int flags;
  switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return -1;
  }
  bool plus = std::strchr(mode, '+') != nullptr;
  flags |= plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
  if (std::strchr(mode, 'x')) flags |= O_EXCL;
  for (const char* p = mode; *p; ++p)
    if (*p != 't' && *p != 'x') *fdMode += *p;  // text mode is the only mode here
  // O_NOFOLLOW covers the last path component alone; folders above it may still be links.
  return flags | O_NOFOLLOW | O_CLOEXEC;
}

}  // namespace

namespace vorn {

// Only builds the path and creates nothing. With HOME=/home/u and no overrides it is
// /home/u/.config/vorn/.
std::string windowsDir() {
  std::string d = envOr("VORN_WINDIR");
  if (!d.empty()) return withSlash(d);
  std::string x = envOr("XDG_CONFIG_HOME");
  if (x.empty()) x = withSlash(homeDir()) + ".config";
  return withSlash(withSlash(x) + "vorn");
}

std::string dataDir() {
  std::string d = envOr("VORN_DATADIR");
  if (d.empty()) {
    std::string x = envOr("XDG_DATA_HOME");
    if (x.empty()) x = withSlash(homeDir()) + ".local/share";
    d = withSlash(x) + "vorn";
  }
  // The closing slash lets the loop below reach the last component too: "/a/b/" makes "/a", then
  // "/a/b".
  d = withSlash(d);
  // Each missing component is made private; existing ones are left as they are.
  for (size_t slash = d.find('/', 1); slash != std::string::npos; slash = d.find('/', slash + 1)) {
    std::string part = d.substr(0, slash);
    // EEXIST also comes back for a plain file, which is why the result is checked with stat after
    // the loop.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  }
  struct stat st;
  if (stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  return d;
}

std::string programDir() {
  std::string d = envOr("VORN_PROGDIR");
  if (!d.empty()) return withSlash(d);
  std::string exe = exePath();
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
}

std::string tempDir() {
  std::string d = envOr("TMPDIR");
  if (!d.empty()) return withSlash(d);
  uid_t uid = getuid();
  std::string p = "/tmp/vorn-" + std::to_string(uid);
  if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat st;
  // Someone else's folder, or a link planted in its place, is not used.
  if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return std::string();
  // A folder of this user's that is open to group or others is narrowed to 0700 before use.
  if ((st.st_mode & 077) != 0 && chmod(p.c_str(), 0700) != 0) return std::string();
  return p + "/";
}

std::string windowsFilePath(const std::string& name) {
  std::string n = name;
  for (char& c : n)
    if (c == '\\') c = '/';
  // Only a bare name lands in the settings folder; "sub\a.ini" becomes "sub/a.ini" and stays
  // relative to the current directory.
  if (n.find('/') != std::string::npos) return n;
  return windowsDir() + n;
}

std::FILE* fopenNoFollow(const char* path, const char* mode) {
  if (!path || !mode || !*mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::string fdMode;
  int flags = openFlags(mode, &fdMode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = ::open(path, flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, fdMode.c_str());
  // After a successful fdopen the stream owns the descriptor; on failure it is still ours to
  // close.
  if (!f) ::close(fd);
  return f;
}

std::FILE* tempFileOpen(const char* name, const char* mode) {
  if (!name || !*name || std::strchr(name, '/') || std::strchr(name, '\\') ||
      !std::strcmp(name, ".") || !std::strcmp(name, "..")) {
    errno = EINVAL;
    return nullptr;
  }
  std::string dir = tempDir();
  if (dir.empty()) {
    errno = EACCES;
    return nullptr;
  }
  return fopenNoFollow((dir + name).c_str(), mode);
}

}  // namespace vorn

namespace win {

UINT GetWindowsDirectory(char* buf, UINT size) { return copyPath(vorn::windowsDir(), buf, size); }

DWORD GetTempPath(DWORD size, char* buf) {
  std::string d = vorn::tempDir();
  if (d.empty()) SetLastError(ERROR_ACCESS_DENIED);
  return copyPath(d, buf, size);
}

DWORD GetModuleFileName(void*, char* buf, DWORD size) {
  if (!buf || size == 0) return 0;
  std::string exe = exePath();
  auto slash = exe.rfind('/');
  // The folder comes from programDir, so VORN_PROGDIR changes the reported path while the file
  // name stays that of the running executable.
  std::string path = vorn::programDir() + (slash == std::string::npos ? exe : exe.substr(slash + 1));
  if (path.size() + 1 > size) {
    std::memcpy(buf, path.data(), size - 1);
    buf[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

}  // namespace win
