// Folders (Windows, data, program, temporary), files in the temporary folder, and the clock.
#include "win/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vorn_testing/temp_dir.h"
#include "win/clock.h"
#include "win/heap.h"

using namespace win;
using vorn::testing::TempDir;

// While the TempDir lives, the Windows, temporary and program folders all resolve to its path, so
// one expected string with a trailing slash serves every check.
TEST(Paths, WindowsFolderProgramFolderAndTempPath) {
  TempDir dir;
  std::string expect = dir.path().string() + "/";
  char buf[4096];
  EXPECT_EQ(GetWindowsDirectory(buf, sizeof buf), expect.size());
  EXPECT_EQ(buf, expect);
  EXPECT_EQ(GetTempPath(sizeof buf, buf), expect.size());
  EXPECT_EQ(buf, expect);
  // The two results differ by the terminating null: a 20-character path returns 20 when it fits
  // and 21 when the buffer is too small.
  EXPECT_EQ(GetTempPath(3, buf), expect.size() + 1);  // too small: the size needed
  EXPECT_EQ(vorn::programDir(), expect);
  ASSERT_GT(GetModuleFileName(nullptr, buf, sizeof buf), 0u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(buf).rfind(expect, 0), 0u);
  EXPECT_EQ(vorn::windowsFilePath("qlink.ini"), expect + "qlink.ini");
  // A name that has a folder part is not placed under the Windows folder; only its backslashes are
  // turned.
  EXPECT_EQ(vorn::windowsFilePath("sub\\x.ini"), "sub/x.ini");

  // Without the overrides: the configuration folder and the executable's folder.
  unsetenv("VORN_WINDIR");
  setenv("XDG_CONFIG_HOME", dir.file("cfg").c_str(), 1);
  EXPECT_EQ(vorn::windowsDir(), dir.file("cfg") + "/vorn/");
  unsetenv("VORN_PROGDIR");
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(vorn::programDir(), exe.substr(0, exe.rfind('/') + 1));
}

TEST(Paths, PerUserTempFolderIsPrivate) {
  unsetenv("TMPDIR");
  std::string d = vorn::tempDir();
  ASSERT_EQ(d, "/tmp/vorn-" + std::to_string(getuid()) + "/");
  struct stat st;
  // The trailing slash is cut off because lstat would follow a symbolic link through it, and a
  // link to a folder would then pass as a real one.
  ASSERT_EQ(lstat(d.substr(0, d.size() - 1).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST(Paths, FixedNamesInTheTempFolderNeverFollowALink) {
  TempDir dir;
  std::string victim = dir.write("victim.txt", "keep");
  std::filesystem::create_symlink(victim, dir.file("level.out"));
  // Cleared first, so that the ELOOP below can only come from this open.
  errno = 0;
  EXPECT_EQ(vorn::tempFileOpen("level.out", "w"), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(TempDir::read(victim), "keep");
  // Names with a slash, the dot names and the empty name could lead out of the folder or name the
  // folder itself.
  for (const char* bad : {"../x", "a/b", "..", ".", ""}) EXPECT_EQ(vorn::tempFileOpen(bad, "w"), nullptr) << bad;

  std::FILE* f = vorn::tempFileOpen("nthwait.arg", "wt");
  ASSERT_NE(f, nullptr);
  std::fputs("abc\n", f);
  std::fclose(f);
  f = vorn::tempFileOpen("nthwait.arg", "a");
  std::fputs("def\n", f);
  std::fclose(f);
  EXPECT_EQ(TempDir::read(dir.file("nthwait.arg")), "abc\ndef\n");
  struct stat st;
  ASSERT_EQ(stat(dir.file("nthwait.arg").c_str(), &st), 0);
  // The mask covers the group and other bits only; the owner's bits are left unchecked.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(vorn::tempFileOpen("missing", "r"), nullptr);
}

TEST(Paths, DataFolderFromTheSettingOrTheUserDataHomeMadePrivate) {
  TempDir dir;
  // Gives -1 for a missing path, a link or a plain file, so comparing with a mode also proves that
  // a real folder is there.
  auto mode = [](const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? int(st.st_mode & 0777) : -1;
  };
  // The setting, missing folders made with mode 0700.
  setenv("VORN_DATADIR", dir.file("a/b").c_str(), 1);
  // This call makes the folders, so it has to come before the mode checks.
  EXPECT_EQ(vorn::dataDir(), dir.file("a/b") + "/");
  EXPECT_EQ(mode(dir.file("a")), 0700);
  EXPECT_EQ(mode(dir.file("a/b")), 0700);
  // Without it: $XDG_DATA_HOME/vorn, else ~/.local/share/vorn.
  unsetenv("VORN_DATADIR");
  setenv("XDG_DATA_HOME", dir.file("xdg").c_str(), 1);
  EXPECT_EQ(vorn::dataDir(), dir.file("xdg") + "/vorn/");
  EXPECT_EQ(mode(dir.file("xdg/vorn")), 0700);
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", dir.file("home").c_str(), 1);
  EXPECT_EQ(vorn::dataDir(), dir.file("home") + "/.local/share/vorn/");
  EXPECT_EQ(mode(dir.file("home/.local/share/vorn")), 0700);
  // An existing folder keeps its mode; a file in the folder's place is refused.
  ASSERT_EQ(chmod(dir.file("a/b").c_str(), 0750), 0);
  // The setting already ends in a slash, and the result must not get a second one.
  setenv("VORN_DATADIR", (dir.file("a/b") + "/").c_str(), 1);
  EXPECT_EQ(vorn::dataDir(), dir.file("a/b") + "/");
  EXPECT_EQ(mode(dir.file("a/b")), 0750);
  setenv("VORN_DATADIR", dir.write("plain", "x").c_str(), 1);
  // An empty string is how the refusal is reported.
  EXPECT_EQ(vorn::dataDir(), "");
  unsetenv("VORN_DATADIR");
}

TEST(Clock, VirtualTimeSleepAndLocalTime) {
  // The zone is fixed before any local time is taken; west of UTC the start instant would still
  // fall in the previous year.
  setenv("TZ", "UTC", 1);
  tzset();
  vorn::clock::VirtualClock vc(1767225600000LL);  // 2026-01-01 00:00:00 UTC
  EXPECT_TRUE(vorn::clock::isVirtual());
  EXPECT_EQ(win::time(nullptr), 1767225600);
  DWORD t0 = GetTickCount();
  Sleep(2500);  // no real waiting
  EXPECT_EQ(GetTickCount() - t0, 2500u);
  std::time_t now;
  win::time(&now);
  // 2.5 seconds have passed, but whole seconds are cut, not rounded: 2 are added here, and the
  // other 500 ms show up in wMilliseconds below.
  EXPECT_EQ(now, 1767225602);
  std::tm* tm = win::localtime(&now);
  ASSERT_NE(tm, nullptr);
  // tm_year counts from 1900, so 2026 gives 126, while wYear below holds the full year.
  EXPECT_EQ(tm->tm_year, 126);
  EXPECT_EQ(tm->tm_sec, 2);
  SYSTEMTIME st;
  GetLocalTime(&st);
  EXPECT_EQ(st.wYear, 2026);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wMilliseconds, 500);
  vorn::clock::useReal();
  EXPECT_FALSE(vorn::clock::isVirtual());
  EXPECT_GT(win::time(nullptr), 1700000000);
  EXPECT_GT(GlobalCompact(1000), 0u);
}
