// Test programs' paths into their trees, resolved from the folder of the module they run in.
#include "vorn_testing/tree_path.h"

#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace vorn::testing {
namespace {

struct Search {
  std::uintptr_t address;
  std::string name;
  bool found = false;
};

int findModule(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (search->address >= start && search->address < start + ph.p_memsz) {
      search->name = info->dlpi_name ? info->dlpi_name : "";
      search->found = true;
      return 1;
    }
  }
  return 0;
}

// The folder of the module holding this code: the program's own for an empty name.
std::filesystem::path moduleFolder() {
  Search search{reinterpret_cast<std::uintptr_t>(&findModule), {}};
  dl_iterate_phdr(findModule, &search);
  std::filesystem::path file = search.name;
  if (!search.found || search.name.empty()) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    file = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  return std::filesystem::absolute(file).parent_path();
}

}  // namespace

const char* treePath(const char* fromBin) {
  static std::mutex lock;
  static auto* paths = new std::map<std::string, std::string>;  // never freed: callers keep the texts
  static const std::filesystem::path folder = moduleFolder();
  std::lock_guard<std::mutex> guard(lock);
  auto [it, added] = paths->try_emplace(fromBin);
  if (added) it->second = (folder / fromBin).lexically_normal().string();
  return it->second.c_str();
}

}  // namespace vorn::testing
