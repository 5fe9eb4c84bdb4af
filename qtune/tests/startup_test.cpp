// Qtune's start-up run whole under the headless driver: cal.ini, language, tracker address.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "vorn/qtune/app.h"
#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/path_helper.h"
#include "vorn/qtune/program.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"
#include "win/resources.h"

namespace {

using namespace vorn::qtune;
using vorn::testing::TempDir;

// Qtune with the two dialogs after start-up replaced: the check records the state and cancels.
class StartupApp : public CPointApp {
 public:
  // Stands in for the start-up check. It copies the globals and a string while the language
  // library is loaded, then returns IDCANCEL so that the program ends without going on to the main
  // menu.
  win::INT_PTR RunStartupCheck() override {
    checked = true;
    settings = gQtuneSettings;
    address = gTrackerAddress;
    calIni = gCalIniPath;
    caption = vorn::ui::LoadStr(61274);
    return win::IDCANCEL;
  }
  // Stays false when start-up ends before the check, which is how tests recognise an early end.
  bool checked = false;
  QtuneSettings settings;
  std::string address, calIni, caption;
};

// Fixture for whole start-up runs in a temporary program folder. Both language libraries are
// linked there, and the tests write cal.ini and win.ini beside them.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    // Without a selected language the program goes by these variables, so the locale of the
    // machine running the tests must not leak in.
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(v);
    std::filesystem::create_symlink(QTUNE_ENGLISH_LIB, dir.file(std::string("QtuneEnglish") + win::kLibrarySuffix));
    std::filesystem::create_symlink(QTUNE_GERMAN_LIB, dir.file(std::string("QtuneGerman") + win::kLibrarySuffix));
  }
  // Runs Qtune with the parameters; returns its exit code.
  int run(std::vector<std::string> params = {}) {
    // args owns the characters that argv points to and must outlive the call. The null entry
    // closes the list and is left out of the count passed on.
    std::vector<std::string> args = {"Qtune"};
    args.insert(args.end(), params.begin(), params.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return vorn::ui::RunApp(app, static_cast<int>(args.size()), argv.data());
  }
  std::vector<std::string> boxTexts() const {
    std::vector<std::string> t;
    for (const auto& b : drv.boxes()) t.push_back(b.request.text);
    return t;
  }

  // Members are destroyed in reverse order, so the application goes first, then the driver, and
  // the folder last.
  TempDir dir;
  vorn::ui::Driver drv;
  StartupApp app;
};

TEST_F(StartupTest, LegLengthInRangeIsKeptOutsideIsResetAndRewritten) {
  struct Case {
    const char* value;
    bool reset;
  };
  // Both ends of the range belong to it: 3.5 and 6.0 are kept, while 3.49 and 6.01 are reset. Text
  // without a number is reset too.
  const Case cases[] = {{"3.5", false}, {"6.0", false}, {"4.25", false}, {"3.49", true}, {"6.01", true}, {"abc", true}};
  for (const Case& c : cases) {
    // The comment, the other section and the key after LegLength are there to show that rewriting
    // one line leaves its neighbours alone.
    const std::string before = std::string("; Qtune settings\n[Gen]\nUser=bob\n[SQ]\nLegLength=") + c.value +
                               "\nClosureTolerance=0.000007\n";
    dir.write("cal.ini", before);
    StartupApp a;
    std::vector<char*> argv = {const_cast<char*>("Qtune"), nullptr};
    // The driver collects boxes over all cases, so each case compares with the count before its
    // own run.
    const size_t boxes = drv.boxes().size();
    vorn::ui::RunApp(a, 1, argv.data());
    ASSERT_TRUE(a.checked) << c.value;
    const std::string after = TempDir::read(dir.file("cal.ini"));
    if (c.reset) {
      ASSERT_EQ(drv.boxes().size(), boxes + 1) << c.value;
      EXPECT_EQ(drv.boxes().back().request.text,
                "Error detected in cal.ini:  Invalid Squareness leg length.  Value must be in the range 3.5 to 6.0 "
                "meters.  Resetting to default value of 6.0 meters.");
      EXPECT_EQ(a.settings.legLength, 6.0);
      // The whole file is compared: the value is replaced and a unit comment added, and everything
      // else stays the same.
      EXPECT_EQ(after, "; Qtune settings\n[Gen]\nUser=bob\n[SQ]\nLegLength=6.0       ;meters\nClosureTolerance=0.000007\n");
    } else {
      EXPECT_EQ(drv.boxes().size(), boxes) << c.value;
      EXPECT_EQ(a.settings.legLength, std::atof(c.value));
      EXPECT_EQ(after, before);
    }
  }
  // The rewritten line reads back as 6.0.
  gCalIniPath = dir.file("cal.ini");
  // The file is still the one from the last case, "abc", so this reads the reset line and must
  // stop at the blanks and the unit comment.
  EXPECT_EQ(CalReal(calkey::kLegLength), 6.0);
}

// A missing cal.ini is a normal start: each setting takes its default, no box appears and no file
// is created.
TEST_F(StartupTest, NoCalIniGivesTheDefaults) {
  run();
  ASSERT_TRUE(app.checked);
  EXPECT_TRUE(drv.boxes().empty()) << drv.report();
  const QtuneSettings& s = app.settings;
  EXPECT_EQ(s.metricUnit, 0);
  EXPECT_EQ(s.transverseAccuracy0, 0.000018);
  EXPECT_EQ(s.transverseAccuracyScale, 0.000004);
  EXPECT_EQ(s.transverseRepeatability0, 0.000003);
  EXPECT_EQ(s.transverseRepeatabilityScale, 0.000001);
  EXPECT_EQ(s.tNum, 0);
  // The user name is text, so its default is the string "0" and not an empty one.
  EXPECT_EQ(s.user, "0");
  EXPECT_EQ(s.promptUser, 0);
  EXPECT_EQ(s.mithCheck, 0);
  EXPECT_EQ(s.mithThreshold, 1.0e-6);
  EXPECT_EQ(s.colorGrid, 1);
  EXPECT_EQ(s.legLength, 6.0);
  EXPECT_EQ(app.calIni, dir.file("cal.ini"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("cal.ini")));  // nothing is written
}

TEST_F(StartupTest, StartupBlockReadsLeadingNumbersAndCutsAtTheBuffer) {
  // The values carry comments, trailing letters, too many characters or no number at all, each to
  // show one rule of reading.
  dir.write("cal.ini",
            "[Gen]\nMetricUnit=1 ;mm\nTransverseAccuracy0=0.000002   ;x\nTNum=42abc\nUser=" + std::string(50, 'u') +
                "\nPromptUser=yes\nMITHThreshold=2.5e-6;m\n[Pointing]\nColorGrid=0\n[SQ]\nLegLength=4.5 ; m\n");
  run();
  ASSERT_TRUE(app.checked);
  const QtuneSettings& s = app.settings;
  EXPECT_EQ(s.metricUnit, 1);
  EXPECT_EQ(s.transverseAccuracy0, 0.000002);
  // Reading stops at the first character that is not part of the number, so "42abc" gives 42.
  EXPECT_EQ(s.tNum, 42);
  // The 50 letters are cut to 39, which with the terminating null fills a buffer of 40.
  EXPECT_EQ(s.user, std::string(39, 'u'));
  // "yes" has no leading digits and so counts as 0, which leaves the prompt off.
  EXPECT_EQ(s.promptUser, 0);
  EXPECT_EQ(s.mithThreshold, 2.5e-6);
  EXPECT_EQ(s.colorGrid, 0);
  EXPECT_EQ(s.legLength, 4.5);
  EXPECT_EQ(s.transverseAccuracyScale, 0.000004);  // missing key: default
}

TEST_F(StartupTest, KeysReadWithTheirBufferSizes) {
  dir.write("cal.ini",
            "[R0]\nAxofTolerance=0.0000123456\nR0Tolerance=0.00002549999\n[Pointing]\nITMeasureNumber=3   ; n\n"
            "[TRACKER]\nS10234=tc7311.cfg\n[USER_IT]\nHor1=1.0 2.0 3.0\n");
  gCalIniPath = dir.file("cal.ini");
  // The text is cut to 9 characters before any conversion, so "0.0000123456" becomes "0.0000123".
  EXPECT_EQ(CalText(calkey::kR0AxofTolerance), "0.0000123");
  EXPECT_EQ(CalReal(calkey::kR0AxofTolerance), 0.0000123);
  // Cutting is not rounding: "0.00002549999" keeps its first 9 characters and gives 0.0000254,
  // where rounding would give 0.0000255.
  EXPECT_EQ(CalReal(calkey::kR0R0Tolerance), 0.0000254);
  EXPECT_EQ(CalInt(calkey::kITMeasureNumber), 3);
  EXPECT_EQ(CalInt(calkey::kITMeasureNumberLong), 3);
  // None of the keys read in the next four lines is in the file, so their defaults come back. The
  // position tolerance has one default for the procedure, 0.4, and another for the set-up, 0.1.
  EXPECT_EQ(CalReal(calkey::kSqPositionToleranceProcedure), 0.4);
  EXPECT_EQ(CalReal(calkey::kSqPositionToleranceSetUp), 0.1);
  EXPECT_EQ(CalText(calkey::kSupervisorUser), "SUPERVIS");
  EXPECT_EQ(CalText(calkey::kSupervisorPassword), "");
  // The tracker's name is itself the key in the [TRACKER] section. One that is not listed gets the
  // default file name.
  EXPECT_EQ(CalTrackerConfigName("S10234"), "tc7311.cfg");
  EXPECT_EQ(CalTrackerConfigName("S99999"), "tc7310.cfg");
  EXPECT_EQ(CalPositionText("USER_IT", "Hor1"), "1.0 2.0 3.0");
  EXPECT_EQ(CalPositionText("USER_IT", "Hor2"), "0.0");
  // An integer beyond the int range is held at its end, not wrapped into another number.
  dir.write("cal.ini", "[Pointing]\nITMeasureNumber=99999999999\n[Gen]\nTNum= -4294967298 ;n\n");
  EXPECT_EQ(CalInt(calkey::kITMeasureNumber), INT_MAX);
  // Cut to 32 bits, -4294967298 would turn into -2, a believable number. Holding it at INT_MIN
  // keeps the sign and shows that it was out of range.
  EXPECT_EQ(CalInt(calkey::kTNum), INT_MIN);
  // The path is global and points into a folder that is removed with this fixture, so it is not
  // left for later tests.
  gCalIniPath.clear();
}

TEST_F(StartupTest, TrackerAddressFromTheCommandLineElseWinIni) {
  struct Case {
    std::vector<std::string> params;
    std::optional<std::string> winIni;
    std::string address;
  };
  const Case cases[] = {
      {{"10.1.2.3"}, std::nullopt, "10.1.2.3"},
      {{"192.168.100.200X"}, std::nullopt, "192.168.100.200"},
      {{"10.0.0.1", "10.0.0.2"}, "10.9.9.9", "10.0.0.2"},
      {{}, "10.9.9.9", "10.9.9.9"},
      {{}, std::nullopt, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    // The folder is shared by all cases, so a win.ini from an earlier one must be removed where
    // none is wanted.
    if (c.winIni) dir.write("win.ini", "[VornKestrova]\nIP=" + *c.winIni + "\n");
    else std::filesystem::remove(dir.file("win.ini"));
    StartupApp a;
    std::vector<std::string> args = {"Qtune"};
    args.insert(args.end(), c.params.begin(), c.params.end());
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    vorn::ui::RunApp(a, static_cast<int>(args.size()), argv.data());
    ASSERT_TRUE(a.checked);
    EXPECT_EQ(a.address, c.address) << c.params.size();
  }
}

TEST_F(StartupTest, LocaleLanguageLoadsItsLibraryWithoutABox) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  run();
  ASSERT_TRUE(app.checked);
  EXPECT_TRUE(drv.boxes().empty()) << drv.report();
  // The caption is a string resource, so the German text proves which library was loaded.
  EXPECT_EQ(app.caption, "Qtune (Deutsch)");
}

TEST_F(StartupTest, LanguageChoiceTable) {
  struct Case {
    const char* selected;  // [Languages] SelectedLanguage
    const char* lcAll;
    std::string box;       // "" for none
    bool runs;
    std::string caption;
  };
  // A selected language beats the locale, and its name is case-sensitive: "english" is refused
  // with a box although English then loads. An empty selection goes by the locale, where Dutch
  // falls back with a box and "C" gives English without one. French is a known language whose
  // library is absent, which ends the program.
  const Case cases[] = {
      {"German", nullptr, "", true, "Qtune (Deutsch)"},
      {"English", "de_DE", "", true, "Qtune"},
      {"english", nullptr,
       "The english language is not supported.\nThe default language, English, will be loaded instead.", true, "Qtune"},
      {"", "nl_NL.UTF-8", "The Dutch language is not supported.\nThe default language, English, will be loaded instead.",
       true, "Qtune"},
      {"", "C", "", true, "Qtune"},
      {"French", nullptr,
       std::string("The French library QtuneFrench") + win::kLibrarySuffix +
           " could not be loaded.\nThe application must terminate.",
       false, ""},
  };
  for (const Case& c : cases) {
    dir.write("cal.ini", std::string("[Languages]\nSelectedLanguage=") + c.selected + "\n");
    // The variable outlives a case, so it is set or cleared each time.
    if (c.lcAll) ::setenv("LC_ALL", c.lcAll, 1);
    else ::unsetenv("LC_ALL");
    StartupApp a;
    std::vector<char*> argv = {const_cast<char*>("Qtune"), nullptr};
    const size_t boxes = drv.boxes().size();
    vorn::ui::RunApp(a, 1, argv.data());
    EXPECT_EQ(a.checked, c.runs) << c.selected;
    if (c.box.empty()) {
      EXPECT_EQ(drv.boxes().size(), boxes) << c.selected;
    } else {
      ASSERT_EQ(drv.boxes().size(), boxes + 1) << c.selected;
      EXPECT_EQ(drv.boxes().back().request.text, c.box);
    }
    if (c.runs) {
      EXPECT_EQ(a.caption, c.caption) << c.selected;
    }
  }
}

// The leg length of 9 would normally cause a box and a rewrite. Exactly one box and an unchanged
// file show that the language library is loaded before the settings are read.
TEST_F(StartupTest, MissingLibraryEndsBeforeAnythingElseIsRead) {
  std::filesystem::remove(dir.file(std::string("QtuneEnglish") + win::kLibrarySuffix));
  dir.write("cal.ini", "[SQ]\nLegLength=9\n");
  run({"10.1.1.1"});
  EXPECT_FALSE(app.checked);
  ASSERT_EQ(drv.boxes().size(), 1u);
  EXPECT_NE(drv.boxes()[0].request.text.find("The English library QtuneEnglish"), std::string::npos);
  EXPECT_EQ(TempDir::read(dir.file("cal.ini")), "[SQ]\nLegLength=9\n");  // no leg-length reset
}

TEST_F(StartupTest, PathBesideProgram) {
  CPathHelper helper;
  EXPECT_EQ(helper.GetPathBesideProgram("cal.ini"), dir.file("cal.ini"));
  // A folder too long for a 12-character name gives a path ending in "?".
  const std::string deep = "/" + std::string(250, 'd');
  ::setenv("VORN_PROGDIR", deep.c_str(), 1);
  char out[kMaxPath];
  // The room is judged for a 12-character name and not for the actual one. This folder has 251
  // characters and would need 264 with the separator and such a name; the 241 characters further
  // down need 254 and fit.
  helper.GetPathBesideProgram("cal.ini", out);
  EXPECT_EQ(std::string(out).back(), '?');
  EXPECT_LT(std::strlen(out), kMaxPath);
  // When the path does not fit, no part of the file name may appear, so the result cannot be
  // mistaken for a usable path.
  EXPECT_EQ(std::string(out).find("cal.ini"), std::string::npos);
  const std::string fits = "/" + std::string(240, 'f');
  ::setenv("VORN_PROGDIR", fits.c_str(), 1);
  helper.GetPathBesideProgram("cal.ini", out);
  EXPECT_EQ(std::string(out), fits + "/cal.ini");
  ::setenv("VORN_PROGDIR", dir.path().c_str(), 1);
}

TEST_F(StartupTest, CopyFileStamped) {
  CPathHelper helper;
  const std::string src = dir.write("ITBks.txt", "line 1\nline 2\n");
  const std::string dst = dir.file("copy.txt");
  // The destination already exists with other contents, so the copy must replace them completely.
  dir.write("copy.txt", "old contents\n");
  EXPECT_EQ(helper.CopyFileStamped(1, src.c_str(), dst.c_str()), 0);
  EXPECT_EQ(TempDir::read(dst), "line 1\nline 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  // The copy is stamped with the program's clock, converted from milliseconds to whole seconds,
  // and not with the time of the source.
  EXPECT_EQ(st.st_mtime, static_cast<time_t>(vorn::clock::epochMs() / 1000));  // the virtual now
  // An empty source copies as an empty file.
  const std::string empty = dir.write("empty.txt", "");
  EXPECT_EQ(helper.CopyFileStamped(0, empty.c_str(), dst.c_str()), 0);
  EXPECT_EQ(TempDir::read(dst), "");
  // A missing source fails and leaves the destination as it was.
  dir.write("copy.txt", "kept\n");
  EXPECT_NE(helper.CopyFileStamped(1, dir.file("missing.txt").c_str(), dst.c_str()), 0);
  EXPECT_EQ(TempDir::read(dst), "kept\n");
  // A destination in a folder that does not exist must also be reported as a nonzero result.
  EXPECT_NE(helper.CopyFileStamped(0, src.c_str(), dir.file("no/such/folder.txt").c_str()), 0);
}

}  // namespace
