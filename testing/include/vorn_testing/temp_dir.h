// A private folder for one test, removed afterwards. With isolate = true it also becomes
// $TMPDIR, $VORN_WINDIR and $VORN_PROGDIR for the process (tests run one per process).
#pragma once
#include <filesystem>
#include <string>

namespace vorn::testing {

class TempDir {
 public:
  explicit TempDir(bool isolate = true);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes text to a file in the folder and returns its path.
  std::string write(const std::string& name, const std::string& text) const;
  // Reads a whole file ("" when missing).
  static std::string read(const std::string& path);

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::testing
