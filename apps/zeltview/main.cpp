// zeltview: hosts the viewer control, connects it to a camera and shows it or renders pictures.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn/ui/backend.h"
#include "vorn/zeltview/zeltview.h"
#include "win/clock.h"
#include "win/com.h"

int main(int argc, char** argv) {
  const vorn::cli::Program program = vorn::zeltview::usage();
  if (const int rc = vorn::cli::checkArguments(program, argc, argv); rc >= 0) return rc;
  vorn::zeltview::Options o;
  const std::string err = vorn::zeltview::parseOptions(std::vector<std::string>(argv + 1, argv + argc),
                                                       [](const char* n) { return std::getenv(n); }, o);
  if (!err.empty()) {
    std::fprintf(stderr, "zeltview: %s (see zeltview --help)\n", err.c_str());
    return 2;
  }
  if (o.show) vorn::ui::RequireDisplay("zeltview");
  else vorn::ui::SetBackend(nullptr);  // pictures only: no display
  std::error_code ec;
  if (!o.show) std::filesystem::create_directories(o.outDir, ec);
  win::CoInitialize(nullptr);
  int rc = 0;
  {
    vorn::zeltview::Viewer viewer;
    if (const std::string e = viewer.open(o); !e.empty()) {
      std::fprintf(stderr, "zeltview: %s\n", e.c_str());
      rc = 1;
    } else {
      const long ret = viewer.connect();
      std::printf("connect %ld\n", ret);
      std::fflush(stdout);
      if (ret != 0) {
        std::fprintf(stderr, "zeltview: Connect gave %ld\n", ret);
        rc = 3;
      } else if (o.show && !o.endMs) {
        viewer.runShown();
      } else if (o.show) {
        viewer.runUntil(win::GetTickCount64() + o.endMs);
      } else {
        const uint64_t start = win::GetTickCount64();
        for (uint32_t at : o.atMs) {
          if (!viewer.runUntil(start + at)) break;
          const std::string path = o.outDir + "/zeltview-" + std::to_string(at) + ".png";
          if (viewer.savePng(path)) {
            std::printf("picture %s\n", path.c_str());
          } else {
            std::fprintf(stderr, "zeltview: cannot write %s\n", path.c_str());
            rc = 1;
          }
          std::fflush(stdout);
        }
        if (o.endMs) viewer.runUntil(start + o.endMs);
      }
    }
  }
  win::CoUninitialize();
  return rc;
}
