// The tracker configuration file: reading, rewriting with backup, and failures part-way.
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "Qconf32.h"
#include "vorn_testing/temp_dir.h"

namespace {

using vorn::testing::TempDir;

// Exercises reading and rewriting of the configuration file against real files in a temporary
// directory. A test writes a file, reads it into a slot, usually rewrites some keys, and then
// compares whole file contents, the backup and the slot's values. The failure tests lower the
// process's file size limit or the folder's permissions and check that the old content survives.
// Values are fetched from the packed record by byte offset, so the helpers need an initialised
// library.
double aimOf(int slot, int i) {
  double v;
  std::memcpy(&v, reinterpret_cast<const char*>(&tracker[slot]) + offsetof(trackerStru, aim) + i * 8, 8);
  return v;
}
// The level array starts at byte 626, which is not a multiple of 8, so the value is copied out
// bytewise instead of being read through a double pointer.
double levelOf(int slot, int i) {
  double v;
  std::memcpy(&v, reinterpret_cast<const char*>(&tracker[slot]) + offsetof(trackerStru, level) + i * 8, 8);
  return v;
}

// The aim keys are the aim model's labels, lower-cased, blanks as underscores.
std::vector<std::string> aimKeys() {
  setModelGlobals(7300, nullptr);
  std::vector<std::string> keys;
  for (auto& tag : qamParameterTag) {
    std::string k = tag;
    for (char& c : k) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The order of the labels matters: the reading test takes a key's position in this list as its
    // index in the aim array.
    keys.push_back(k);
  }
  return keys;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives each test six fresh slots. The teardown is needed for that: without it the next initialise
// call would find the library already set up, return 0 and keep the records of the previous test.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tkr_initialize_library(6), 0); }
  void TearDown() override { tkr_uninitialize_library(); }
  TempDir dir;
};

// Writes each key of the table once, 67 aim keys, 4 level keys, model and configfile, and checks
// that each value lands at its own index.
TEST_F(ConfigFile, ReadsAll73KeysWithCaseAndSpacingVariants) {
  std::vector<std::string> keys = aimKeys();
  const char* levelKeys[4] = {"level_scale", "level_scale_coeffC", "level_scale_tempC", "level_resolution"};
  for (auto* k : levelKeys) keys.push_back(k);
  // 0x1c84 is 7300, accepted because integer keys are scanned with %i, which takes a hex prefix.
  // The configfile value here is overwritten by the path of the file being read, as the check on
  // configfile below shows.
  std::string text = "; tracker configuration\n\nMODEL = 0x1c84 ; hex model\nConfigFile = Some\\Other.CFG\n";
  for (size_t i = 0; i < keys.size(); ++i) {
    char value[32];
    // Each key gets a different value, from -0.03875 for the first upwards, so two swapped indices
    // would show. Seventeen significant digits bring a double back unchanged.
    std::snprintf(value, sizeof value, "%.17g", (i + 1) * 1.25e-3 - 0.04);
    const std::string& k = keys[i];
    // Rotates through the accepted spellings: equals sign or blanks as separator, tabs, other
    // letter case, carriage returns and empty lines. In case 2 the equals sign stands after the
    // semicolon and must not count, since the line is cut at the semicolon first.
    switch (i % 6) {
      case 0: text += k + " = " + value + " ; old\n"; break;
      case 1: text += upper(k) + "=" + value + "\n"; break;
      case 2: text += "  " + k + "\t\t" + value + "   ;x = 3\r\n"; break;
      case 3: text += k + "   " + value + "\n"; break;
      case 4: text += "\t" + upper(k.substr(0, 1)) + k.substr(1) + " =   " + value + ";comment; more\n"; break;
      case 5: text += k + "=\t" + value; text += "\n\n"; break;
    }
  }
  std::string path = dir.write("tc7310.cfg", text);
  ASSERT_EQ(tkr_read_config_file(2, path.c_str()), 0);
  EXPECT_EQ(int{tracker[2].model}, 7300);
  EXPECT_STREQ(tracker[2].configfile, path.c_str());
  for (int i = 0; i < 67; ++i) EXPECT_DOUBLE_EQ(aimOf(2, i), (i + 1) * 1.25e-3 - 0.04) << keys[i];
  // The level keys were appended after the 67 aim keys, hence the offset in the expected value.
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(levelOf(2, i), (67 + i + 1) * 1.25e-3 - 0.04) << levelKeys[i];
  // A successful read also copies the reference values into the active blocks, which are separate
  // memory, so the bytes must match.
  EXPECT_EQ(std::memcmp(aimPrmActive[2], &tracker[2].aim, 67 * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(levelPrmActive[2], &tracker[2].level, 4 * sizeof(double)), 0);
}

// An empty path opens no file: the slot gets model 7300 and zeros. A file without a model line
// differs from this and leaves the model at 0.
TEST_F(ConfigFile, EmptyPathGivesDefaults) {
  ASSERT_EQ(tkr_read_config_file(0, ""), 0);
  EXPECT_EQ(int{tracker[0].model}, 7300);
  EXPECT_STREQ(tracker[0].configfile, "");
  for (int i = 0; i < 67; ++i) EXPECT_EQ(aimOf(0, i), 0.0);
}

TEST_F(ConfigFile, LineForms) {
  struct Case {
    const char* text;
    int rc;
  };
  // The refused forms fail at different steps: "model = ; 7300" has no value left once the comment
  // is cut, "nan" converts but is not finite, and "20 5" makes two tokens.
  const Case cases[] = {
      {"Cal_Temp=20.5;old\n", 0},
      {"cal_temp   20.5\n", 0},
      {"; cal_temp = 1\ncal_temp 20.5 ; x\n", 0},
      {"model\n", -2},
      {"model =\n", -2},
      {"model = ; 7300\n", -2},
      {"cal_temp = abc\n", -2},
      {"cal_temp = nan\n", -2},
      {"no_such_key = 1\n", -2},
      // A value must be one token that scans whole.
      {"cal_temp = 20.5abc\n", -2},
      {"cal_temp = 20 5\n", -2},
      {"model = 7300x\n", -2},
      {"cal_temp = 20.5 ; 1 2\n", 0},
  };
  for (const Case& c : cases) {
    // Puts the slot back to model 7300 and an empty path, so that a refused file, which must leave
    // 7300, can be told from an accepted one, which gives 0.
    ASSERT_EQ(tkr_read_config_file(1, ""), 0);
    std::string path = dir.write("t.cfg", c.text);
    EXPECT_EQ(tkr_read_config_file(1, path.c_str()), c.rc) << c.text;
    if (c.rc == 0) {
      // 53 is the aim index of cal_temp in the key table.
      EXPECT_EQ(aimOf(1, 53), 20.5) << c.text;
      EXPECT_EQ(int{tracker[1].model}, 0) << "no model line gives 0";
    } else {
      // The slot is as it was before the call.
      EXPECT_EQ(int{tracker[1].model}, 7300) << c.text;
      EXPECT_STREQ(tracker[1].configfile, "");
    }
  }
}

TEST_F(ConfigFile, LinesAreReadWhole) {
  // Digits beyond character 132 count, and the tail of a long comment is no key line.
  std::string pad(120, ' ');
  // After 120 blanks and "cal_temp " the number starts at character 130, so a line cut after 132
  // would give 1.5 instead of 1.5e-5. The comment line likewise holds "model 1" far to the right,
  // where a reader working in pieces could take it for a setting.
  std::string path = dir.write("long.cfg", pad + "cal_temp 1.5e-5\n" +
                                               "; " + std::string(1500, 'x') + " model 1\nmodel 6300\n");
  ASSERT_EQ(tkr_read_config_file(0, path.c_str()), 0);
  EXPECT_EQ(aimOf(0, 53), 1.5e-5);
  EXPECT_EQ(int{tracker[0].model}, 6300);
}

TEST_F(ConfigFile, MissingFileAndOverlongPath) {
  EXPECT_EQ(tkr_read_config_file(0, dir.file("none.cfg").c_str()), -1);
  // The file name alone has 94 characters, more than the 85 that fit the record. The file does
  // exist, so the -1 comes from the length check and not from a failed open.
  std::string longPath = dir.path().string() + "/" + std::string(90, 'a') + ".cfg";
  dir.write(std::string(90, 'a') + ".cfg", "model 6300\n");
  EXPECT_EQ(tkr_read_config_file(0, longPath.c_str()), -1);
}

TEST_F(ConfigFile, OverlongConfigfileValueIsCut) {
  // The value has 128 characters where the field takes 85; the scan stops at 85, and the read
  // still succeeds with the real path stored.
  std::string path = dir.write("c.cfg", "configfile " + std::string(128, 'x') + "\nmodel 6300\n");
  ASSERT_EQ(tkr_read_config_file(0, path.c_str()), 0);
  EXPECT_STREQ(tracker[0].configfile, path.c_str());
  EXPECT_EQ(int{tracker[0].model}, 6300);
}

// ---------------------------------------------------------------------------------------
// Rewriting

TEST_F(ConfigFile, RewriteChangesExactlyTheChosenValues) {
  // Mixes line ends, letter case, comments and a repeated cal_temp. Lines whose key is not chosen
  // must come through byte for byte, including the carriage return of the first.
  const std::string original =
      "; Tracker TC7310\r\n"
      "Model = 7300 ; factory\n"
      "\n"
      "Cal_Temp = 20.0 ; x\n"
      "AXIS_OFFSET = 0\n"
      "tx=1.5e-05;note\n"
      "; two words\n"
      ";old\n"
      "level_scale 1.0\n"
      "cal_temp 19\n";
  std::string path = dir.write("tc7310.cfg", original);
  ASSERT_EQ(tkr_read_config_file(0, path.c_str()), 0);
  // The rewritten lines take the spelling given here, so "Cal_Temp" becomes "cal_temp" and the
  // missing key is appended as "RY".
  const char* names[] = {"cal_temp", "model", "axis_offset", "RY"};
  const double values[] = {21.25, 6300, 1.23456789e-5, 9};
  ASSERT_EQ(tkr_modify_config_file(0, 4, names, values), 0);
  // Both cal_temp lines get the new value, each keeping its own old one as comment, while the
  // former comments "factory" and "x" go. The appended line ends in a plain line feed because the
  // last ended line of the file does.
  EXPECT_EQ(TempDir::read(path),
            "; Tracker TC7310\r\n"
            "model = 6300 ; 7300\n"
            "\n"
            "cal_temp = 21.2500000000 ; 20.0\n"
            "axis_offset = 0.0000123457 ; 0\n"
            "tx=1.5e-05;note\n"
            "; two words\n"
            ";old\n"
            "level_scale 1.0\n"
            "cal_temp = 21.2500000000 ; 19\n"
            "RY = 9.0000000000\n");
  // The backup name replaces the last character of the extension with '0', so "cfg" becomes "cf0".
  EXPECT_EQ(TempDir::read(dir.file("tc7310.cf0")), original);
  // The slot itself is not changed, and the new file reads back.
  EXPECT_EQ(int{tracker[0].model}, 7300);
  ASSERT_EQ(tkr_read_config_file(1, path.c_str()), 0);
  EXPECT_EQ(int{tracker[1].model}, 6300);
  EXPECT_EQ(aimOf(1, 53), 21.25);
  // Doubles are written with ten decimals, so 1.23456789e-5 is stored as 0.0000123457, and an
  // exact comparison would fail.
  EXPECT_NEAR(aimOf(1, 18), 1.23456789e-5, 1e-10);
  EXPECT_EQ(aimOf(1, 23), 9.0);
}

TEST_F(ConfigFile, RewriteOfMissingKeyAppendsItAndKeepsBackupNames) {
  const std::string original = "Model = 7300\n\nCal_Temp = 20.0 ; x\n";
  std::string path = dir.write("tracker.cfg", original);
  // Without an extension the '0' is appended, so this file is backed up as "tracker0" and does not
  // collide with "tracker.cf0".
  std::string noExt = dir.write("tracker", original);
  ASSERT_EQ(tkr_read_config_file(0, path.c_str()), 0);
  const char* names[] = {"ry"};
  const double values[] = {1};
  ASSERT_EQ(tkr_modify_config_file(0, 1, names, values), 0);
  EXPECT_EQ(TempDir::read(path), original + "ry = 1.0000000000\n");
  EXPECT_EQ(TempDir::read(dir.file("tracker.cf0")), original);

  ASSERT_EQ(tkr_read_config_file(0, noExt.c_str()), 0);
  ASSERT_EQ(tkr_modify_config_file(0, 1, names, values), 0);
  EXPECT_EQ(TempDir::read(dir.file("tracker0")), original);
}

// Each file is rewritten with cal_temp = 21.25 (or the key named), then read back: the key
// holds the new value and every other byte of the file is as it was.
TEST_F(ConfigFile, RewriteSplitsLinesAsTheReaderDoes) {
  struct Case {
    const char* what;
    const char* file;
    std::string text;
    const char* key;
    int index;            // aim index of key
    int readBefore;       // tkr_read_config_file on the original
    std::string after;    // the whole file after the rewrite
    const char* backup;   // where the original is kept
  };
  const std::string pad(200, ' ');
  const std::string comment = "; " + std::string(1500, 'x') + " model 1";
  // The string literals are split after the byte escapes because a hex escape takes in all hex
  // digits that follow: unsplit, the "ca" of cal_temp or the "20" of the value would become part
  // of it.
  const Case cases[] = {
      {"byte-order mark", "bom.cfg", "\xEF\xBB\xBF" "cal_temp = 20.0\nmodel = 7300\n", "cal_temp", 53, 0,
       "\xEF\xBB\xBF" "cal_temp = 21.2500000000 ; 20.0\nmodel = 7300\n", "bom.cf0"},
      {"vertical tab", "vt.cfg", "model = 7300\n\vcal_temp\v20.0 ; x\n", "cal_temp", 53, 0,
       "model = 7300\n\vcal_temp = 21.2500000000 ; 20.0\n", "vt.cf0"},
      {"no-break space", "nbsp.cfg", "model = 7300\ncal_temp\xC2\xA0=\xC2\xA0" "20.0\r\n", "cal_temp", 53, 0,
       "model = 7300\ncal_temp = 21.2500000000 ; 20.0\r\n", "nbsp.cf0"},
      {"absent key", "absent.cfg", "model = 7300\r\n; end\r\n", "cal_temp", 53, 0,
       "model = 7300\r\n; end\r\ncal_temp = 21.2500000000\r\n", "absent.cf0"},
      {"absent key, no last line end", "open.cfg", "model = 7300", "cal_temp", 53, 0,
       "model = 7300\ncal_temp = 21.2500000000\n", "open.cf0"},
      {"long padding", "pad.cfg", "cal_temp =" + pad + "1.5e-5\n", "cal_temp", 53, 0,
       "cal_temp = 21.2500000000 ; 1.5e-5\n", "pad.cf0"},
      {"long comment", "comment.cfg", comment + "\ncal_temp 20\n", "cal_temp", 53, 0,
       comment + "\ncal_temp = 21.2500000000 ; 20\n", "comment.cf0"},
      {"trailing text", "trail.cfg", "model = 7300\ncal_temp = 1.5abc ; x\n", "cal_temp", 53, -2,
       "model = 7300\ncal_temp = 21.2500000000 ; 1.5abc\n", "trail.cf0"},
      {"two values", "two.cfg", "Ry = 1 2\n", "ry", 23, -2, "ry = 21.2500000000 ; 1 2\n", "two.cf0"},
      {"separator before the key", "sep.cfg", "\xEF\xBB=\xBF" "cal_temp 20\n= tx 1\n", "cal_temp", 53, 0,
       "\xEF\xBB\xBF" "cal_temp = 21.2500000000 ; 20\n= tx 1\n", "sep.cf0"},
      {"'0' extension", "tc7310.cf0", "cal_temp = 20.0\n", "cal_temp", 53, 0,
       "cal_temp = 21.2500000000 ; 20.0\n", "tc7310.cf00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.write(c.file, c.text);
    ASSERT_EQ(tkr_read_config_file(0, ""), 0);
    EXPECT_EQ(tkr_read_config_file(0, path.c_str()), c.readBefore);
    // Only the long padding row meets this condition; it shows that the reader, too, finds a value
    // 200 blanks further on.
    if (c.readBefore == 0 && c.text.find("1.5e-5") != std::string::npos) {
      EXPECT_EQ(aimOf(0, 53), 1.5e-5);
    }
    // The rewrite works on the slot's path also when the old file does not read.
    std::memset(tracker[0].configfile, 0, sizeof tracker[0].configfile);
    // After a refused read the slot still has the empty path set above, and a rewrite without a
    // path returns -1, so the path is placed in the record directly.
    std::memcpy(tracker[0].configfile, path.data(), path.size());
    const char* names[] = {c.key};
    const double values[] = {21.25};
    ASSERT_EQ(tkr_modify_config_file(0, 1, names, values), 0);
    EXPECT_EQ(TempDir::read(path), c.after);
    EXPECT_EQ(TempDir::read(dir.file(c.backup)), c.text);
    // Read into slot 1, so that the value checked below can come only from the rewritten file and
    // not from what slot 0 held before.
    ASSERT_EQ(tkr_read_config_file(1, path.c_str()), 0);
    EXPECT_EQ(aimOf(1, c.index), 21.25);
  }
}

TEST_F(ConfigFile, RewriteRemovesStaleTemporariesOfTheSameFile) {
  std::string path = dir.write("tc.cfg", "cal_temp = 20\n");
  // Left by rewrites killed part-way: of the file and of its backup.
  dir.write("tc.cfg.rewrite-Ab12Cd", "half");
  // Both leftovers go in a single call because a rewrite replaces two files, first the backup and
  // then the file itself, and clears the temporaries of each before writing it.
  dir.write("tc.cf0.rewrite-XyZ987", "half");
  // Not temporaries of this file.
  const char* others[] = {"tc.cfg.rewrite-notes", "tc.cfg.backup", "other.cfg.rewrite-Ab12Cd", "tc.cfg.rewrite-Ab12Cd0"};
  for (const char* o : others) dir.write(o, "keep");
  ASSERT_EQ(tkr_read_config_file(0, path.c_str()), 0);
  const char* names[] = {"cal_temp"};
  const double values[] = {21.25};
  ASSERT_EQ(tkr_modify_config_file(0, 1, names, values), 0);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.cfg.rewrite-Ab12Cd", "tc.cf0", "tc.cfg", "tc.cfg.backup",
                                            "tc.cfg.rewrite-Ab12Cd0", "tc.cfg.rewrite-notes"}));
}

TEST_F(ConfigFile, RewriteRefusals) {
  const char* names[] = {"cal_temp"};
  const double values[] = {21};
  ASSERT_EQ(tkr_read_config_file(0, ""), 0);
  // The empty path read above left the slot without a file name, so there is nothing to rewrite.
  EXPECT_EQ(tkr_modify_config_file(0, 1, names, values), -1);  // no path
  std::string path = dir.write("a.cfg", "cal_temp 20\n");
  ASSERT_EQ(tkr_read_config_file(0, path.c_str()), 0);
  const double bad[] = {NAN};
  EXPECT_EQ(tkr_modify_config_file(0, 1, names, bad), -1);
  // Keys that cannot be written fail the whole call before anything is touched.
  struct Refused {
    const char* name;
    double value;
  };
  // One row for each reason: unknown key, null name, word key, fraction for an integer key, and an
  // integer beyond 32 bits.
  const Refused refused[] = {
      {"not_a_key", 1}, {nullptr, 1}, {"configfile", 1}, {"model", 6300.5}, {"model", 1e12},
  };
  for (const Refused& r : refused) {
    // The good key comes first, so a rewrite that handled names one at a time would already have
    // changed the file before meeting the bad one.
    const char* two[] = {"cal_temp", r.name};
    const double vals[] = {21, r.value};
    EXPECT_EQ(tkr_modify_config_file(0, 2, two, vals), -1) << (r.name ? r.name : "null");
  }
  EXPECT_EQ(TempDir::read(path), "cal_temp 20\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.cf0")));
  std::remove(path.c_str());
  EXPECT_EQ(tkr_modify_config_file(0, 1, names, values), -1);  // file gone
}

// Any write beyond the file size limit fails (EFBIG), also for root: a full disk in small.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process; once it is ignored, the write returns an
    // error that the code under test can handle. The signal stays ignored after the object is
    // gone.
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

TEST_F(ConfigFile, FailureOfTheBackupLeavesEverythingAsItWas) {
  const std::string original = "model = 7300\ncal_temp = 20.0 ; x\n";
  const std::string oldBackup = "model = 6300\n";
  std::string path = dir.write("tc.cfg", original);
  dir.write("tc.cf0", oldBackup);
  ASSERT_EQ(tkr_read_config_file(0, path.c_str()), 0);
  const char* names[] = {"cal_temp"};
  const double values[] = {21.25};
  {
    // Four bytes are less than the backup needs, so its temporary file cannot be completed and is
    // never renamed over the old backup. The block ends the limit before the checks.
    FileSizeLimit limit(4);
    EXPECT_EQ(tkr_modify_config_file(0, 1, names, values), -1);
  }
  EXPECT_EQ(TempDir::read(path), original);
  EXPECT_EQ(TempDir::read(dir.file("tc.cf0")), oldBackup);
  // No temporary files are left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  // Just tc.cfg and tc.cf0; a third file would be a temporary that was not removed.
  EXPECT_EQ(files, 2);
}

TEST_F(ConfigFile, FailurePartWayThroughTheRewriteKeepsTheOldFile) {
  const std::string original = "model = 7300\ncal_temp = 20\n";
  std::string path = dir.write("tc.cfg", original);
  ASSERT_EQ(tkr_read_config_file(0, path.c_str()), 0);
  const char* names[] = {"cal_temp"};
  const double values[] = {21.25};
  {
    // The backup (a copy of the file) fits; the longer new content does not.
    FileSizeLimit limit(original.size());
    EXPECT_EQ(tkr_modify_config_file(0, 1, names, values), -1);
  }
  EXPECT_EQ(TempDir::read(path), original);
  // The backup is already in place when the rewrite fails, and it holds the same content as the
  // untouched file.
  EXPECT_EQ(TempDir::read(dir.file("tc.cf0")), original);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

TEST_F(ConfigFile, UnwritableFolderKeepsTheFile) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root (the size-limit tests cover it)";
  const std::string original = "model = 7300\n";
  std::string path = dir.write("tc.cfg", original);
  ASSERT_EQ(tkr_read_config_file(0, path.c_str()), 0);
  // Read and execute still let the file be opened and read, but no new entry can be made in the
  // folder, so creating the backup's temporary file fails.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const char* names[] = {"model"};
  const double values[] = {6300};
  EXPECT_EQ(tkr_modify_config_file(0, 1, names, values), -1);
  // Full rights are given back before the test ends, since entries cannot be removed from a folder
  // without write permission.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(TempDir::read(path), original);
}

}  // namespace
