// The sample program as a process, driven by the script form of the driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "vorn_testing/temp_dir.h"
#include "win/process.h"
#include "win/resources.h"

using vorn::testing::TempDir;

namespace {

// Puts the sample library in dir as SampleEnglish, names the script and the log through the
// environment, runs the sample program and returns its exit code. A non-zero rc from SpawnProgram
// becomes -100 - rc, so rc 2 gives -102, apart from the 0, 1 and 86 the tests expect.
int runScript(TempDir& dir, const std::string& script, std::vector<std::string> args = {}) {
  std::filesystem::copy_file(VORN_SAMPLE_LIB, dir.file(std::string("SampleEnglish") + win::kLibrarySuffix),
                             std::filesystem::copy_options::overwrite_existing);
  setenv("VORN_UI_SCRIPT", dir.write("run.script", script).c_str(), 1);
  setenv("VORN_UI_LOG", dir.file("ui.log").c_str(), 1);
  int code = -1;
  int rc = vorn::ui::SpawnProgram(VORN_SAMPLE_PROG, args, true, &code);
  // The variables belong to the whole test process, so they are cleared or a later child would
  // inherit this run's script.
  unsetenv("VORN_UI_SCRIPT");
  unsetenv("VORN_UI_LOG");
  return rc == 0 ? code : -100 - rc;
}

}  // namespace

TEST(Script, QuitFromInnermostDialogGivesExitCodeOne) {
  TempDir dir;
  EXPECT_EQ(runScript(dir, R"(# three levels down, then quit
clock virtual
wait 100
click 1001
wait 101
click 1101
wait 102
click 1201
wait 103
click 1301
)"),
            1);
}

TEST(Script, BoxesAreAnsweredAndLogged) {
  TempDir dir;
  EXPECT_EQ(runScript(dir, R"(clock virtual
box 2001 yes
wait 100
hover 1003
expect 1047 string 3011
expect 1047 text "Runs the step machine"
click 1007
)"),
            0);
  // 6 is IDYES, the answer the script's box line asked for.
  EXPECT_EQ(TempDir::read(dir.file("ui.log")), "box 2001 [Sample] \"Do you want to exit?\" -> 6\n");
}

TEST(Script, FailedExpectationEndsTheRun) {
  TempDir dir;
  EXPECT_EQ(runScript(dir, R"(clock virtual
wait 100
expect 1001 enabled 0
click 1007
)"),
            86);
  // The exit code only says that the run failed; the log names the expectation and the value
  // found.
  EXPECT_NE(TempDir::read(dir.file("ui.log")).find("script failure: expect 1001 enabled \"0\", found \"1\""),
            std::string::npos);
}

TEST(Script, MissingLanguageLibraryIsLoggedBeforeAnyDialog) {
  TempDir dir;
  // runScript copies only SampleEnglish into dir, so the language chosen here has no library to
  // load.
  dir.write("sample.ini", "[Languages]\nSelectedLanguage=German\n");
  EXPECT_EQ(runScript(dir, "box * ok\n"), 0);
  EXPECT_EQ(TempDir::read(dir.file("ui.log")),
            "box 0 [Error] \"The German library SampleGerman.so could not be loaded.\nThe application must "
            "terminate.\" -> 1\n");
}

TEST(Script, SavesDialogPicture) {
  TempDir dir;
  std::string png = dir.file("controls.png");
  EXPECT_EQ(runScript(dir, "clock virtual\nbox 2001 yes\nwait 100\nclick 1004\nwait 130\npng \"" + png +
                               "\"\nclick 1\nwait 100\nclick 1007\n"),
            0);
  // Fatal on purpose: file_size throws when the file is missing.
  ASSERT_TRUE(std::filesystem::exists(png));
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

TEST(Script, UntilWaitsForTheControlToBeEnabled) {
  TempDir dir;
  // 1203 is enabled only after the steps dialog has polled for half a second.
  EXPECT_EQ(runScript(dir, "clock virtual\nbox 2001 yes\nwait 100\nclick 1003\nwait 120\nuntil 1203 enabled\n"
                           "click 1203\nwait 100\nclick 1007\n"),
            0);
  EXPECT_EQ(TempDir::read(dir.file("ui.log")).find("script failure"), std::string::npos);
  // The same script without its until line must not end with 0, which shows that the wait made the
  // first run pass. A second folder keeps the two logs apart.
  TempDir dir2;
  EXPECT_NE(runScript(dir2, "clock virtual\nbox 2001 yes\nwait 100\nclick 1003\nwait 120\nclick 1203\nwait 100\n"
                            "click 1007\n"),
            0);
}
