// The temporary folder of the reports and input archives.
#include "internal.h"

#ifdef QAIM_PLATFORM_PATHS
#include "win/paths.h"

namespace qaim {

std::string tempFolder() {
  char buf[260];
  win::DWORD n = win::GetTempPath(sizeof buf, buf);
  if (n == 0 || n >= sizeof buf) return {};
  return std::string(buf, n);
}

FILE* openTempFile(const char* name, const char* mode) { return vorn::tempFileOpen(name, mode); }

}  // namespace qaim

#else
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qaim {

// $TMPDIR when set, else a per-user 0700 folder under /tmp that must be our own directory.
std::string tempFolder() {
  const char* env = std::getenv("TMPDIR");
  std::string dir;
  if (env && *env) {
    dir = env;
  } else {
    dir = "/tmp/vorn-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
  }
  if (dir.size() >= 259) return {};
  if (dir.back() != '/') dir += '/';
  return dir;
}

FILE* openTempFile(const char* name, const char* mode) {
  std::string dir = tempFolder();
  if (dir.empty() || !name || std::strchr(name, '/')) return nullptr;
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
  int fd = open((dir + name).c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode[0] == 'a' ? "a" : "w");
  if (!f) close(fd);
  return f;
}

}  // namespace qaim
#endif
