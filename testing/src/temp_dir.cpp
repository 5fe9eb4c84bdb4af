/*
 * Makes a uniquely named folder per object, optionally points the process environment at it, and
 * deletes the whole tree on destruction.
 */
#include "vorn_testing/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace vorn::testing {

static const std::filesystem::path& baseDir() {
  // Taken once, before any TempDir points $TMPDIR at itself.
  static const std::filesystem::path base = std::filesystem::temp_directory_path();
  return base;
}

TempDir::TempDir(bool isolate) {
  std::string tmpl = (baseDir() / "vorn-test-XXXXXX").string();
  // mkdtemp replaces the X characters in tmpl itself, so path_ can only be taken afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (isolate) {
    setenv("TMPDIR", path_.c_str(), 1);
    setenv("VORN_WINDIR", path_.c_str(), 1);
    setenv("VORN_PROGDIR", path_.c_str(), 1);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::string p = file(name);
  // The temporary stream closes at the end of this statement, before the path is returned.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::string TempDir::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vorn::testing
