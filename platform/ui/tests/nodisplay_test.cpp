// Dialog programs without a display and without a driver script: each says it cannot open the
// display (naming DISPLAY and VORN_UI_SCRIPT) and exits non-zero at once, whether DISPLAY is
// unset or names a display where no server answers. The built programs run as they are.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vorn/ui/backend.h"
#include "vorn_testing/temp_dir.h"
#include "vorn_testing/tree_path.h"

extern char** environ;

namespace {

std::vector<std::string> programs() {
  std::vector<std::string> out;
  std::string all = VORN_DIALOG_PROGRAMS;
  size_t s = 0;
  while (s < all.size()) {
    size_t e = all.find('|', s);
    if (e == std::string::npos) e = all.size();
    if (e > s) out.push_back(vorn::testing::treePath(all.substr(s, e - s).c_str()));
    s = e + 1;
  }
  return out;
}

struct Outcome {
  bool exited = false;  // on its own within the bound
  int status = 0;
  std::string err;
};

// Runs `exe` with no arguments in `dir`, DISPLAY as given (null: unset) and no driver script;
// a program still running after `bound` is killed.
Outcome runWithout(const std::string& exe, const char* display, const vorn::testing::TempDir& dir,
                   std::chrono::milliseconds bound) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("VORN_UI_SCRIPT=", 0) == 0 || v.rfind("VORN_UI_LOG=", 0) == 0 ||
        v.rfind("HOME=", 0) == 0)
      continue;
    env.push_back(v);
  }
  env.push_back("HOME=" + dir.path().string());
  if (display) env.push_back(std::string("DISPLAY=") + display);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};
  std::string errPath = dir.file("stderr.txt");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  Outcome o;
  if (rc != 0) {
    o.err = std::string("cannot start: ") + std::strerror(rc);
    return o;
  }
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    pid_t w = ::waitpid(pid, &o.status, WNOHANG);
    if (w == pid) {
      o.exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &o.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  o.err = vorn::testing::TempDir::read(errPath);
  return o;
}

}  // namespace

TEST(NoDisplay, EveryDialogProgramSaysSoAndExitsAtOnce) {
#ifdef VORN_NO_DIALOG_PROGRAMS_IN_TREE
  GTEST_SKIP() << "this tree builds no dialog programs";
#endif
  auto progs = programs();
  ASSERT_FALSE(progs.empty()) << "no dialog program in this build";
  // DISPLAY unset, and naming a display no server listens on.
  for (const char* display : {static_cast<const char*>(nullptr), ":999"}) {
    for (const auto& exe : progs) {
      SCOPED_TRACE(exe + (display ? std::string(" DISPLAY=") + display : std::string(" without DISPLAY")));
      vorn::testing::TempDir dir(false);
      Outcome o = runWithout(exe, display, dir, std::chrono::seconds(2));
      ASSERT_TRUE(o.exited) << "still running after 2 s; stderr: " << o.err;
      ASSERT_TRUE(WIFEXITED(o.status)) << "ended by signal " << WTERMSIG(o.status) << "; stderr: " << o.err;
      EXPECT_NE(WEXITSTATUS(o.status), 0) << o.err;
      EXPECT_NE(o.err.find("cannot open display"), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("DISPLAY"), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("VORN_UI_SCRIPT"), std::string::npos) << o.err;
      if (display) {
        EXPECT_NE(o.err.find(display), std::string::npos) << o.err;
      }
    }
  }
}

TEST(NoDisplay, MessageNamesTheDisplayAndTheWayOut) {
  std::string unset = vorn::ui::NoDisplayMessage("qkine", nullptr);
  EXPECT_EQ(unset.rfind("qkine: cannot open display", 0), 0u) << unset;
  EXPECT_NE(unset.find("DISPLAY is not set"), std::string::npos);
  std::string named = vorn::ui::NoDisplayMessage("Qtune", ":7");
  EXPECT_NE(named.find("\":7\""), std::string::npos) << named;
  EXPECT_NE(named.find("VORN_UI_SCRIPT"), std::string::npos);
}
