// Private profile files: lookup rules, lists, writes that keep the file's other lines, and
// files that cannot be read.
#include "win/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "vorn_testing/temp_dir.h"
#include "win/error.h"

using namespace win;
using vorn::testing::TempDir;

namespace {

std::string get(const char* sec, const char* key, const char* file, const char* def = "DEF", DWORD size = 128) {
  char buf[256];
  GetPrivateProfileString(sec, key, def, buf, size, file);
  return buf;
}

// Runs fn on a thread that the file modes bind. Capabilities are per thread: for root the
// thread drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH; other users are bound anyway.
template <class F>
void withFileModesEnforced(F fn) {
  std::thread([&] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &head, caps) == 0) {
      caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      syscall(SYS_capset, &head, caps);
    }
    fn();
  }).join();
}

}  // namespace

TEST(Profile, LookupRules) {
  TempDir dir;  // the Windows folder of this test
  dir.write("qlink.ini",
            "; settings of the tracker library\n"
            "[Other]\n"
            "QUADCELL=7\n"
            "[ tracker ]\n"
            "DARKLEV_COMP_FREQ_SECS=300\n"
            "  QuadCell  =  1  \n"
            "quadcell=2\n"
            "TEMPCOMP_CHAN=66 ; a comment stays in the value\n"
            "ForceTCUKinematic=-1\n"
            "Junk=abc\n"
            "Empty=\n"
            "Quoted=\"  spaced  \"\n"
            "SN1234=C:\\trackers\\sn1234.cfg\n"
            "[TRACKER]\n"
            "LATE=1\n");
  // Sections and keys ignore case; blanks around keys are trimmed in the file and in the
  // lookup, so the library's key with its trailing blank finds the conventional line.
  EXPECT_EQ(GetPrivateProfileInt("TRACKER", "DARKLEV_COMP_FREQ_SECS ", 0, "qlink.ini"), 300u);
  EXPECT_EQ(GetPrivateProfileInt("TRACKER", "DARKLEV_COMP_FREQ_SECS", 0, "qlink.ini"), 300u);
  EXPECT_EQ(GetPrivateProfileInt("TRACKER", "QUADCELL", 0, "qlink.ini"), 1u);  // first match wins
  EXPECT_EQ(GetPrivateProfileInt("TRACKER", "TEMPCOMP_CHAN", 65, "qlink.ini"), 66u);
  EXPECT_EQ(static_cast<int>(GetPrivateProfileInt("TRACKER", "ForceTCUKinematic", 5, "qlink.ini")), -1);
  EXPECT_EQ(GetPrivateProfileInt("TRACKER", "Junk", 5, "qlink.ini"), 0u);
  EXPECT_EQ(GetPrivateProfileInt("TRACKER", "Empty", 5, "qlink.ini"), 5u);
  EXPECT_EQ(static_cast<int>(GetPrivateProfileInt("TRACKER", "TEMPCOMP_ON", -1, "qlink.ini")), -1);
  EXPECT_EQ(GetPrivateProfileInt("TRACKER", "LATE", 9, "qlink.ini"), 9u);  // only the first section
  EXPECT_EQ(get("TRACKER", "Quoted", "qlink.ini"), "  spaced  ");
  EXPECT_EQ(get("tracker", "sn1234", "qlink.ini"), "C:\\trackers\\sn1234.cfg");
  EXPECT_EQ(get("TRACKER", "missing", "qlink.ini", "dflt  "), "dflt");
  EXPECT_EQ(get("NoSection", "QUADCELL", "qlink.ini"), "DEF");
  // The value is cut at buffer - 1 and the count says how much was copied.
  char small[5];
  EXPECT_EQ(GetPrivateProfileString("TRACKER", "SN1234", "", small, sizeof small, "qlink.ini"), 4u);
  EXPECT_STREQ(small, "C:\\t");
  // A missing file gives the defaults.
  EXPECT_EQ(GetPrivateProfileInt("TRACKER", "TEMPCOMP_FREQ_SECS", 600, "none.ini"), 600u);
  EXPECT_EQ(get("TRACKER", "x", "none.ini", ""), "");
  // A name with a folder is used as given.
  std::string sub = dir.file("sub");
  std::filesystem::create_directory(sub);
  dir.write("sub/cal.ini", "[Parameters]\nN=4\n");
  EXPECT_EQ(GetPrivateProfileInt("Parameters", "N", 0, (sub + "/cal.ini").c_str()), 4u);
}

TEST(Profile, ListsOfSectionsAndKeys) {
  TempDir dir;
  dir.write("a.ini", "[One]\nk1=1\nk2=2\n[Two]\n");
  char buf[64];
  DWORD n = GetPrivateProfileString(nullptr, nullptr, "", buf, sizeof buf, "a.ini");
  EXPECT_EQ(std::string(buf, n), std::string("One\0Two\0", 8));
  n = GetPrivateProfileString("one", nullptr, "", buf, sizeof buf, "a.ini");
  EXPECT_EQ(std::string(buf, n), std::string("k1\0k2\0", 6));
  n = GetPrivateProfileString("one", nullptr, "", buf, 5, "a.ini");  // cut: size - 2
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(buf[3], 0);
  EXPECT_EQ(buf[4], 0);
}

TEST(Profile, WriteKeepsEveryOtherLineInPlace) {
  TempDir dir;
  std::string path = dir.write("cal.ini",
                               "; calibration settings\r\n"
                               "[Parameters]\r\n"
                               "; distance in mm\r\n"
                               "Dist = 100\r\n"
                               "Other=x\r\n"
                               "\r\n"
                               "[Next]\r\n"
                               "a=1\r\n");
  chmod(path.c_str(), 0640);
  EXPECT_TRUE(WritePrivateProfileString("parameters", "DIST", "250", "cal.ini"));
  EXPECT_TRUE(WritePrivateProfileString("Parameters", "Added", "yes", "cal.ini"));
  EXPECT_TRUE(WritePrivateProfileString("New", "k", "v", "cal.ini"));
  EXPECT_EQ(TempDir::read(path),
            "; calibration settings\r\n"
            "[Parameters]\r\n"
            "; distance in mm\r\n"
            "Dist=250\r\n"
            "Other=x\r\n"
            "Added=yes\r\n"
            "\r\n"
            "[Next]\r\n"
            "a=1\r\n"
            "\r\n"
            "[New]\r\n"
            "k=v\r\n");
  // Deleting a key, then a section.
  EXPECT_TRUE(WritePrivateProfileString("Parameters", "Other", nullptr, "cal.ini"));
  EXPECT_TRUE(WritePrivateProfileString("Next", nullptr, nullptr, "cal.ini"));
  EXPECT_EQ(TempDir::read(path),
            "; calibration settings\r\n"
            "[Parameters]\r\n"
            "; distance in mm\r\n"
            "Dist=250\r\n"
            "Added=yes\r\n"
            "\r\n"
            "[New]\r\n"
            "k=v\r\n");
  // The file was replaced whole: no temporary file is left, the mode is kept.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Texts that would add lines of their own are refused and change nothing.
  EXPECT_FALSE(WritePrivateProfileString("Parameters", "Dist", "1\n[Evil]", "cal.ini"));
  EXPECT_FALSE(WritePrivateProfileString("Parameters", "a=b", "1", "cal.ini"));
  EXPECT_FALSE(WritePrivateProfileString("Bad]", "k", "1", "cal.ini"));
  EXPECT_EQ(GetPrivateProfileInt("Parameters", "Dist", 0, "cal.ini"), 250u);
}

TEST(Profile, WriteMakesANewFileAndTheWinIniForms) {
  TempDir dir;
  EXPECT_TRUE(WritePrivateProfileString("TRACKER", "QUADCELL", "1", "qlink.ini"));
  EXPECT_EQ(TempDir::read(dir.file("qlink.ini")), "[TRACKER]\nQUADCELL=1\n");
  EXPECT_TRUE(WriteProfileString("Trackers", "Default", "10.0.0.5"));
  char buf[32];
  GetProfileString("trackers", "default", "", buf, sizeof buf);
  EXPECT_STREQ(buf, "10.0.0.5");
  EXPECT_EQ(GetProfileInt("trackers", "none", 17), 17u);
  EXPECT_FALSE(WritePrivateProfileString(nullptr, "k", "v", "qlink.ini"));
}

TEST(Profile, AWriteToAFileThatCannotBeReadFailsAndLeavesItAsItIs) {
  TempDir dir;
  const std::string text = "; calibration\n[Parameters]\nDist=100\nOther=x\n";
  std::string path = dir.write("cal.ini", text);
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);  // it exists, but only for writing
  withFileModesEnforced([&] {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
    ASSERT_LT(fd, 0) << "the test thread can still read a mode 0200 file";
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileString("Parameters", "Added", "yes", "cal.ini"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WritePrivateProfileString("Parameters", "Dist", nullptr, "cal.ini"));
    EXPECT_FALSE(WritePrivateProfileString("Parameters", nullptr, nullptr, "cal.ini"));
    // Reading it gives the defaults, as for a missing file.
    EXPECT_EQ(GetPrivateProfileInt("Parameters", "Dist", 7, "cal.ini"), 7u);
  });
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0200u);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(TempDir::read(path), text);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);  // no temporary file left behind
  // A folder in the file's place cannot be read either.
  std::filesystem::create_directory(dir.file("folder.ini"));
  EXPECT_FALSE(WritePrivateProfileString("S", "k", "v", "folder.ini"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder.ini")));
}
