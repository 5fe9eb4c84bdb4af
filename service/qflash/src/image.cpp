// The firmware image: its buffer, its revision text, and the hand-off to Qtherm.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "loader_dlg.h"

namespace vorn::qflash {

namespace {
// Supplies the dialog with one shared image buffer, reads a revision from the first bytes of an
// image, and starts the follow-up program through an installed function or execv.
constexpr size_t kRevisionTextBytes = 19;

HandOff& installedHandOff() {
  static HandOff h;
  return h;
}
}  // namespace

char* ImageBuffer() {
  // Allocated on the first call and kept until the process ends, so callers must not delete it.
  static char* const buffer = new char[kImageBufferSize];
  return buffer;
}

ImageRevision ParseImageRevision(const char* image, size_t size) {
  ImageRevision r;
  std::string t(image, std::min(size, kRevisionTextBytes));
  t = t.substr(0, t.find('\0'));
  r.text = t.substr(0, t.find_last_not_of(' ') + 1);
  auto digit = [&](size_t i) { return i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); };
  if (digit(0)) {
    int numbers[3] = {0, 0, 0};
    size_t at = 0;
    for (int k = 0; k < 3; ++k) {
      int v = 0;
      while (digit(at) && v < 1000) v = v * 10 + (t[at++] - '0');
      numbers[k] = v;
      while (at < t.size() && (t[at] == '.' || t[at] == ' ')) ++at;
      // "2.6" stops here after two numbers and leaves the third 0; "2 6 1 B" fills all three.
      if (!digit(at)) break;  // what follows (a letter token, or nothing) ends the numbers
    }
    r.major = numbers[0];
    r.minor = numbers[1];
    r.third = numbers[2];
  } else if (!t.empty() && t[0] == 'A') {
    r.major = 1;
    r.minor = digit(1) ? t[1] - '0' : 0;
    // "A5.2" gives 1.5.2: the third digit counts only after a dot at index 2.
    r.third = t.size() > 3 && t[2] == '.' && digit(3) ? t[3] - '0' : 0;
  }
  return r;
}

void SetHandOff(HandOff handOff) { installedHandOff() = std::move(handOff); }

void RunHandOff(const std::string& path, const std::vector<std::string>& argv) {
  if (installedHandOff()) {
    installedHandOff()(path, argv);
    return;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A successful execv discards the process's memory, and with it any output still buffered in
  // stdio.
  std::fflush(nullptr);
  ::execv(path.c_str(), args.data());
  std::fprintf(stderr, "qflash: cannot start %s: %s\n", path.c_str(), std::strerror(errno));
}

}  // namespace vorn::qflash
