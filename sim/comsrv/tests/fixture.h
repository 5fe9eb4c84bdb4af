// A test's own registry (a temporary Windows folder) with the test servers registered in it.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "comsrv.h"
#include "win/oleauto.h"
#include "win/registry.h"

namespace comsrv_test {

}  // namespace comsrv_test

namespace comsrv {
inline long threadIdForTest() { return static_cast<long>(syscall(SYS_gettid)); }
}  // namespace comsrv

namespace comsrv_test {

inline int runRegister(const std::string& args) {
  // In the i386 tree under an emulator, the tool runs under it too.
  std::string emulator = COMSRV_EMULATOR;
  std::string cmd = (emulator.empty() ? "" : "'" + emulator + "' ") + "'" + COMSRV_REGISTER + "' " + args + " 2>/dev/null";
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline bool loaded(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

inline std::string logTake() {
  void* h = dlopen(COMSRV_AUTO, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return {};
  auto take = reinterpret_cast<comsrv::LogTakeFn>(dlsym(h, "comsrv_log_take"));
  char* s = take ? take() : nullptr;
  std::string r = s ? s : "";
  free(s);
  dlclose(h);
  return r;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/comsrv-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VORN_WINDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void registerAll() {
    ASSERT_EQ(runRegister(std::string("'") + COMSRV_AUTO + "' '" + COMSRV_LIC + "'"), 0);
  }
  std::string dir_;
};

}  // namespace comsrv_test
