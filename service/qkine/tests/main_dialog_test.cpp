// The main dialog run whole against the simulated controller: login, the model between the
// controller, the list and model files, the service lock, logout and quit.
#include <cmath>
#include <cstdio>

#include "kine_run.h"
#include "win/paths.h"
#include "win/profile.h"

namespace qkine_test {
namespace {

using vorn::qkine::kParamTable;
using vorn::qkine::kRows;

// The list lines the working model shows for controller values v (all loaded).
std::vector<std::string> listOf(const std::function<double(size_t)>& v) {
  // Built with the program's own ListLine, so a comparison with this proves values and row order;
  // the line format itself is pinned by literal strings in the edit tests.
  vorn::qkine::WorkingModel m;
  for (size_t k = 0; k < kRows; ++k) {
    m.value[k] = v(k);
    m.loaded[k] = true;
  }
  std::vector<std::string> lines;
  for (int i = 0; i < kRows; ++i) lines.push_back(vorn::qkine::ListLine(m, i));
  return lines;
}

// Answers the service lock with the four digits recovered from the key it shows.
std::string answerFromKey(const std::string& key) {
  char padded[8];
  // The key may be shown without its leading zeros, while the digit positions count from the left
  // of four digits.
  std::snprintf(padded, sizeof padded, "%04d", std::stoi(key));
  std::string a;
  // Undoes k = (7d + 3 + i) mod 10, since 3 * 7 = 21 leaves 1 mod 10. Digit 5 at place 0 gives key
  // digit 8, and 3 * (8 - 3) = 15 gives 5 back. The + 10 handles negative remainders: key digit 0
  // at place 3 gives -18, then -8, then 2.
  for (int i = 0; i < 4; ++i) a += static_cast<char>('0' + ((3 * (padded[i] - '0' - 3 - i)) % 10 + 10) % 10);
  return a;
}

using QkineMain = KineRun;

TEST_F(QkineMain, LoginWritesThePathAndReadTcuFillsTheList) {
  ini("[USER]\nSERIAL=S10234\n");
  const std::string path = modelFile();
  std::vector<std::string> shown, before;
  std::string loginText;
  // Taken before the login steps, so it shows the list of an empty model.
  drv.on(kMain, [&](DialogView& d) { before = d.items(kList); });
  login(path);
  drv.on(kMain, [&](DialogView& d) {
    loginText = d.text(kLoginText);
    d.click(kReadTcu);
  });
  drv.on(kMain, [&](DialogView& d) { shown = d.items(kList); });
  quit();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_TRUE(drv.boxes().empty()) << drv.boxes().front().request.caption;
  ASSERT_EQ(before.size(), 39u);
  EXPECT_EQ(before[0], "Az Beam TX\tNOT LOADED");
  EXPECT_EQ(loginText, "Logged in");
  char entry[512] = {};
  // The empty default makes a missing entry differ from the path, so the check passes only if
  // login wrote the entry under this serial.
  win::GetPrivateProfileString("TRACKER", kSerial, "", entry, sizeof entry, "qlink.ini");
  EXPECT_EQ(std::string(entry), path);
  // Controller values are compared without any conversion: the working model holds controller
  // units, and only model files use others.
  EXPECT_EQ(shown, listOf([&](size_t k) { return tcu.param(kParamTable[k].id)->asDouble(); }));
  EXPECT_EQ(seen("USER").size(), 1u);
  EXPECT_EQ(seen("QUIT").size(), 1u);
}

TEST_F(QkineMain, VersionBelow27LogsInWithTheWarningOnceTheModelFileLoads) {
  // 2.6 is just under the limit of 2.7, and at this version the session also needs a loadable
  // model file, hence modelFile() in the login.
  setVersion(2, 6);
  login(modelFile());
  quit();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(captions(), std::vector<std::string>{"Version Warning"});
  EXPECT_EQ(texts(), std::vector<std::string>{"TCU version is older than 2.7"});
  EXPECT_TRUE(tcu.loggedIn() || seen("QUIT").size() == 1u);
}

TEST_F(QkineMain, LoginWithoutALoadableModelFileFails) {
  setVersion(2, 6);  // the session needs the file
  // file() only builds the path here; nothing is created, so the session finds no model to load.
  login(dir.file("missing.cfg"));
  std::string loginText;
  // Starts as true so that the check below fails if the step that reads the button never runs.
  bool readEnabled = true;
  drv.on(kMain, [&](DialogView& d) {
    loginText = d.text(kLoginText);
    readEnabled = d.enabled(kReadTcu);
  });
  quit();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  // Two boxes in this order: first the session's own error, then the general advice on the
  // address.
  EXPECT_EQ(captions(), (std::vector<std::string>{"Login failed", "Login"}));
  EXPECT_EQ(texts()[0], "0015\n\nno usable configuration file for this tracker (see section TRACKER of qlink.ini) "
                       "(code 21)\nqlink.ini: " + vorn::windowsFilePath("qlink.ini"));
  EXPECT_NE(texts()[1].find("Make sure that the IP address is correct"), std::string::npos);
  EXPECT_EQ(loginText, "Not logged in");
  EXPECT_FALSE(readEnabled);
}

// Double-clicks row 11 and answers the lock with `answer` (nullptr: from the key).
void editRow11(vorn::ui::Driver& drv, const char* answer, const std::string& value) {
  // Selecting and double-clicking are separate steps; the double-click opens the editor for the
  // row selected before it.
  drv.on(kMain, [](DialogView& d) { d.select(kList, 11); });
  drv.on(kMain, [](DialogView& d) { d.dblclick(kList); });
  // The key is read while the lock is open, as it is not known when the step is queued. Only the
  // pointer `answer` is captured, so its string must live until run() ends, as a literal does.
  drv.on(kLock, [answer](DialogView& d) { d.type(kPassword, answer ? answer : answerFromKey(d.text(kKey))); });
  drv.on(kLock, [](DialogView& d) { d.click(win::IDOK); });
  drv.on(kModify, [value](DialogView& d) {
    EXPECT_EQ(d.text(kItem), "Upstream RZ");
    d.type(kValue, value);
  });
  drv.on(kModify, [](DialogView& d) { d.click(win::IDOK); });
}

TEST_F(QkineMain, EditBehindTheLockWithTheMasterCodeAfterAWrongEntry) {
  ini("[USER]\nMASTERCODE=8642\n");
  std::vector<std::string> shown;
  drv.on(kMain, [](DialogView& d) { d.select(kList, 11); });
  drv.on(kMain, [](DialogView& d) { d.dblclick(kList); });
  drv.on(kLock, [](DialogView& d) { d.type(kPassword, "5071"); });  // the default is no longer the code
  drv.on(kLock, [](DialogView& d) { d.click(win::IDOK); });
  bool pausing = false;
  // Runs after the rejected entry, while OK is still disabled; the password can be typed during
  // the pause.
  drv.on(kLock, [&](DialogView& d) {
    pausing = !d.enabled(win::IDOK);
    d.type(kPassword, "8642");
  });
  // Waits for the pause to end, because a click queued with plain on() could meet the button while
  // it is disabled.
  drv.onWhen(kLock, [](DialogView& d) { return d.enabled(win::IDOK); }, [](DialogView& d) { d.click(win::IDOK); });
  drv.on(kModify, [](DialogView& d) { d.type(kValue, "123.5"); });
  drv.on(kModify, [](DialogView& d) { d.click(win::IDOK); });
  // Unlocked for the rest of the run: the next edit asks no password.
  drv.on(kMain, [](DialogView& d) { d.select(kList, 0); });
  // No step for the lock follows, so a second password question would leave the script stuck at
  // the wrong dialog.
  drv.on(kMain, [](DialogView& d) { d.dblclick(kList); });
  drv.on(kModify, [](DialogView& d) { d.type(kValue, "-2"); });
  drv.on(kModify, [](DialogView& d) { d.click(win::IDOK); });
  drv.on(kMain, [&](DialogView& d) { shown = d.items(kList); });
  // The edits went neither to a file nor to the controller, so quitting has to ask.
  drv.answerBoxText("Quit anyway?", win::IDYES);
  quit();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_TRUE(pausing);
  EXPECT_EQ(captions(), (std::vector<std::string>{"ERROR", "Changes Not Written"}));
  EXPECT_EQ(texts()[0], "Invalid Password");
  ASSERT_EQ(shown.size(), 39u);
  EXPECT_EQ(shown[11], "Upstream RZ\t123.5000000000");
  EXPECT_EQ(shown[0], "Az Beam TX\t-2.0000000000");
  // Editing a row loads that row alone; its neighbour stays unloaded.
  EXPECT_EQ(shown[1], "Az Beam TY\tNOT LOADED");
}

TEST_F(QkineMain, EditUnlockedByTheDigitsRecoveredFromTheKey) {
  std::vector<std::string> shown;
  editRow11(drv, nullptr, "7");
  // The list is captured before the clear, which would otherwise wipe the edited value.
  drv.on(kMain, [&](DialogView& d) { shown = d.items(kList); });
  drv.on(kMain, [](DialogView& d) { d.click(kClearModel); });
  drv.answerBoxText("Continue clear?", win::IDYES);
  quit();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  // The only box is the one for the clear: once the model is empty, quitting has nothing left to
  // ask about.
  EXPECT_EQ(captions(), std::vector<std::string>{"Changes Not Written"});
  ASSERT_EQ(shown.size(), 39u);
  EXPECT_EQ(shown[11], "Upstream RZ\t7.0000000000");
}

TEST_F(QkineMain, WriteTcuSendsListsOf30And5AndLogoutAsksUntilSaved) {
  // A model file with 35 rows: the last four rows absent.
  std::string text;
  char line[128];
  for (int i = 0; i < 35; ++i) {
    // Rows 0 to 34 get file values 0.5 to 34.5, so each row can be told apart after the write.
    std::snprintf(line, sizeof line, "%s = %.10f\n", kParamTable[static_cast<size_t>(i)].key, 0.5 + i);
    text += line;
  }
  const std::string path = dir.write("m35.cfg", text);
  // Login uses a complete model file; the path is switched to the 35-row file only afterwards, so
  // that Read File takes its values from that one.
  login(modelFile());
  drv.on(kMain, [&](DialogView& d) { d.type(kPath, path); });
  drv.on(kMain, [](DialogView& d) { d.click(kReadFile); });
  drv.on(kMain, [](DialogView& d) { d.click(kWriteTcu); });
  drv.on(kMain, [](DialogView& d) { d.click(kLogout); });  // asked; No keeps the session
  drv.on(kMain, [](DialogView& d) { d.click(kSaveTcu); });
  drv.on(kMain, [](DialogView& d) { d.click(kLogout); });  // saved: no question
  std::string loginText;
  drv.on(kMain, [&](DialogView& d) { loginText = d.text(kLoginText); });
  drv.answerBoxText("Logout anyway?", win::IDNO);
  quit();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(captions(), std::vector<std::string>{"TCU Not Saved"});
  EXPECT_EQ(texts(), std::vector<std::string>{"Values written to TCU, but not saved.  Logout anyway?"});
  // One entry per list sent: the 35 loaded rows are split into a full list of 30 and a rest of 5,
  // and unloaded rows are not sent.
  EXPECT_EQ(inst->parameterWrites(), (std::vector<int>{30, 5}));
  for (size_t k = 0; k < 35; ++k) {
    // File values arrive converted: row 10 becomes 10.5 + 5.428 = 15.928, and row 11 about 11.5 *
    // 206264806.247 = 2.372e9. The tolerance is relative because the sizes differ this much.
    const double want = vorn::qkine::FileToController(kParamTable[k].conversion, 0.5 + static_cast<double>(k));
    EXPECT_NEAR(tcu.param(kParamTable[k].id)->asDouble(), want, 1e-9 * std::fabs(want)) << k;
  }
  EXPECT_EQ(seen("savecfg").size(), 1u);
  EXPECT_EQ(inst->saves(), 1);
  EXPECT_EQ(loginText, "Not logged in");
}

TEST_F(QkineMain, WriteFileThenReadFileGivesTheSameValues) {
  login(modelFile());
  const std::string out = dir.file("written.cfg");
  std::vector<std::string> shown;
  drv.on(kMain, [](DialogView& d) { d.click(kReadTcu); });
  drv.on(kMain, [&](DialogView& d) { d.type(kPath, out); });
  drv.on(kMain, [](DialogView& d) { d.click(kWriteFile); });
  // No question is expected here, unlike in the edit test, because the model has just been written
  // to a file.
  drv.on(kMain, [](DialogView& d) { d.click(kClearModel); });
  drv.on(kMain, [](DialogView& d) { d.click(kReadFile); });
  drv.on(kMain, [&](DialogView& d) { shown = d.items(kList); });
  quit();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_TRUE(drv.boxes().empty()) << drv.boxes().front().request.text;
  vorn::qkine::WorkingModel m;
  ASSERT_TRUE(vorn::qkine::ReadModelFile(out, m));
  // Rendering the reread model must give the same bytes, so a second write would not drift from
  // the first.
  EXPECT_EQ(vorn::testing::TempDir::read(out), vorn::qkine::ModelFileText(m));
  EXPECT_EQ(shown, listOf([&](size_t k) { return m.value[k]; }));
  for (size_t k = 0; k < kRows; ++k) {
    const double stored = tcu.param(kParamTable[k].id)->asDouble();
    // Files keep 10 decimals of the file value: 1e-10 rad is 0.0206 milli-arc-seconds.
    const double step = kParamTable[k].conversion == vorn::qkine::Conversion::Angle ? 0.011 : 1e-9;
    // Rounding is off by at most half a step: about 0.0103 for angle rows, just inside 0.011, and
    // 5e-11 for plain rows, well inside 1e-9.
    EXPECT_NEAR(m.value[k], stored, step) << kParamTable[k].key;
  }
}

TEST_F(QkineMain, FailedWriteShowsTheFailureAndKeepsTheOldFile) {
  // A folder where the file should go: the new file cannot replace it.
  const std::string target = dir.file("taken.cfg");
  std::filesystem::create_directory(target);
  // The parent folders do not exist, so nothing is there to overwrite and the write fails without
  // a question first.
  const std::string missing = dir.file("no/such/folder/m.cfg");
  drv.answerBoxText("Overwrite existing file?", win::IDYES);
  drv.on(kMain, [&](DialogView& d) { d.type(kPath, target); });
  drv.on(kMain, [](DialogView& d) { d.click(kWriteFile); });
  drv.on(kMain, [&](DialogView& d) { d.type(kPath, missing); });
  drv.on(kMain, [](DialogView& d) { d.click(kWriteFile); });
  drv.on(kMain, [](DialogView& d) { d.click(kReadFile); });
  quit();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  // The first two boxes belong to the folder target, the third to the write into the missing
  // folder, and the last to reading that same path, which becomes the caption.
  EXPECT_EQ(captions(), (std::vector<std::string>{"File Exists", "Write Failed", "Write Failed", missing}));
  EXPECT_EQ(texts()[1], "Failed while writing file to disk");
  EXPECT_EQ(texts()[3], "Could not open file");
  EXPECT_TRUE(std::filesystem::is_directory(target));
  // An empty folder shows that the failed write left no temporary inside it.
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST_F(QkineMain, FailedWriteIntoAReadOnlyFolderKeepsTheOldFile) {
  // Root ignores the folder's mode, so the write would succeed and the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const std::filesystem::path folder = dir.path() / "ro";
  std::filesystem::create_directory(folder);
  // The old file goes in before the folder turns read-only. The mode blocks creating or renaming
  // files there but not writing into the existing one, so a write in place would destroy "old" and
  // be caught below.
  const std::string path = dir.write("ro/tc7310.cfg", "old\n");
  ::chmod(folder.c_str(), 0555);
  drv.answerBoxText("Overwrite existing file?", win::IDYES);
  drv.on(kMain, [&](DialogView& d) { d.type(kPath, path); });
  drv.on(kMain, [](DialogView& d) { d.click(kWriteFile); });
  quit();
  // The folder's mode is restored right after the run, so that its contents can be deleted again
  // at cleanup.
  run();
  ::chmod(folder.c_str(), 0755);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(captions(), (std::vector<std::string>{"File Exists", "Write Failed"}));
  EXPECT_EQ(vorn::testing::TempDir::read(path), "old\n");
}

}  // namespace
}  // namespace qkine_test
