// Test programs' paths into their trees, resolved from the folder of the running program.
#include "vorn_testing/tree_path.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace vorn::testing {
namespace {

std::filesystem::path programFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::filesystem::path(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string()).parent_path();
}

}  // namespace

const char* treePath(const char* fromBin) {
  static std::mutex lock;
  static auto* paths = new std::map<std::string, std::string>;  // never freed: callers keep the texts
  static const std::filesystem::path folder = programFolder();
  std::lock_guard<std::mutex> guard(lock);
  auto [it, added] = paths->try_emplace(fromBin);
  if (added) it->second = (folder / fromBin).lexically_normal().string();
  return it->second.c_str();
}

}  // namespace vorn::testing
