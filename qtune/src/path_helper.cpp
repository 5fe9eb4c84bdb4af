// Paths beside the program and the stamped file copy.
#include "vorn/qtune/path_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "win/clock.h"
#include "win/paths.h"

namespace vorn::qtune {

// Builds paths in the program's own folder and copies files by way of a temporary one. A path is
// the module path up to its last slash, backslash or colon, followed by the name. The copy reaches
// its destination only by a rename once all data is written, so a failed write leaves an existing
// destination as it was.
void CPathHelper::GetPathBesideProgram(const char* name, char out[kMaxPath]) {
  char module[kMaxPath] = "";
  win::GetModuleFileName(nullptr, module, kMaxPath);
  const char* cut = nullptr;
  for (const char* p = module; *p; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') cut = p;
  const size_t folder = cut ? static_cast<size_t>(cut - module) + 1 : 0;
  std::memcpy(out, module, folder);
  out[folder] = '\0';
  // A folder part that comes within 13 characters of kMaxPath gets "?" in place of the name. A
  // null name gives the folder alone.
  const char* tail = folder + 13 >= kMaxPath ? "?" : (name ? name : "");
  std::strncat(out, tail, kMaxPath - folder - 1);
}

std::string CPathHelper::GetPathBesideProgram(const char* name) {
  char out[kMaxPath];
  GetPathBesideProgram(name, out);
  return out;
}

int CPathHelper::CopyFileStamped(int stamp, const char* source, const char* destination) {
  if (!source || !destination) return 1;
  std::ifstream in(source, std::ios::binary);
  if (!in) return 1;
  const std::string temp = std::string(destination) + ".tmp~";
  {
    // The enclosing block closes this stream before the rename below.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return 1;
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out || in.bad()) {
      out.close();
      std::remove(temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), destination) != 0) {
    std::remove(temp.c_str());
    return 1;
  }
  if (stamp) {
    const int64_t ms = vorn::clock::epochMs();
    // Sets access and modification time alike: 1500 ms become 1 s and 500000000 ns. A failure here
    // does not change the result.
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    ::utimensat(AT_FDCWD, destination, times, 0);
  }
  return 0;
}

}  // namespace vorn::qtune
