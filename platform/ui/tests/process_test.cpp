// Starting programs: arguments as given, waiting, missing programs, ShellExecute and the opener.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vorn_testing/temp_dir.h"
#include "win/process.h"

using vorn::testing::TempDir;

namespace {

// Writes each argument as its byte length, a colon, the text and a newline, the form the tests
// expect back from the dump program: "x" becomes "1:x". The length keeps an empty argument visible
// as "0:" and an argument with a line break distinct from two arguments.
std::string dumpOf(const std::vector<std::string>& args) {
  std::string s;
  for (auto& a : args) s += std::to_string(a.size()) + ":" + a + "\n";
  return s;
}

// ShellExecute returns a number dressed as a handle: above 32 means started, anything lower is an
// error code.
intptr_t code(win::HINSTANCE h) { return reinterpret_cast<intptr_t>(h); }

}  // namespace

TEST(Process, ArgumentsArriveExactlyAsGiven) {
  TempDir dir;
  // With this variable unset the dump program takes its first argument as the output path and
  // dumps only the rest.
  unsetenv("ARGDUMP_OUT");
  std::string out = dir.file("args.txt");
  std::vector<std::string> args = {out,        "two words", "$(touch pwned)", "*",   "a;b|c&d>e",
                                   "\"quoted\"", "",          "line\nbreak",    "~", "'single'"};
  int exitCode = -1;
  ASSERT_EQ(vorn::ui::SpawnProgram(VORN_ARGDUMP, args, true, &exitCode), 0);
  // The exit code is the number of dumped arguments: ten are passed, the first is the path, so 9.
  EXPECT_EQ(exitCode, int(args.size()) - 1);
  EXPECT_EQ(TempDir::read(out), dumpOf({args.begin() + 1, args.end()}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
}

TEST(Process, StartWithoutWaitingThenWait) {
  TempDir dir;
  unsetenv("ARGDUMP_OUT");
  int pid = 0;
  ASSERT_EQ(vorn::ui::SpawnProgram(VORN_ARGDUMP, {dir.file("o.txt"), "x"}, false, nullptr, &pid), 0);
  ASSERT_GT(pid, 0);
  // Waiting comes before the read, so the file is complete; the result is the exit code, 1 for the
  // single "x".
  EXPECT_EQ(vorn::ui::WaitProgram(pid), 1);
  EXPECT_EQ(TempDir::read(dir.file("o.txt")), "1:x\n");
}

TEST(Process, MissingProgramFails) {
  // Under qemu-user the spawn's exec failure does not reach the parent (it emulates vfork by fork).
  if (!VORN_UNDER_EMULATOR) {
    EXPECT_EQ(vorn::ui::SpawnProgram("/nonexistent/program", {}, true), ENOENT);
    EXPECT_EQ(vorn::ui::SpawnProgram("no-such-program-here", {}, true), ENOENT);
  }
  EXPECT_EQ(code(win::ShellExecute(nullptr, "open", "/nonexistent/Qsight", "1.2.3.4", nullptr, 1)), win::SE_ERR_FNF);
}

// Blanks separate, quotes group and are dropped, and a backslashed quote stays as a character. A
// quoted nothing is one empty argument, while an empty string gives none.
TEST(Process, SplitParametersNeverExpands) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"192.168.0.1", {"192.168.0.1"}},
      {"  a   b ", {"a", "b"}},
      {"\"two words\" $HOME", {"two words", "$HOME"}},
      {"say \\\"hi\\\"", {"say", "\"hi\""}},
      {"\"\"", {""}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(vorn::ui::SplitParameters(c.in), c.out) << c.in;
}

TEST(Process, ShellExecuteStartsProgramWithParameters) {
  TempDir dir;
  std::string out = dir.file("se.txt");
  // Set before the start because the child inherits it; all parameters are then dumped, none being
  // taken as the path.
  setenv("ARGDUMP_OUT", out.c_str(), 1);
  intptr_t r = code(win::ShellExecute(nullptr, "open", VORN_ARGDUMP, "10.0.0.7 \"x y\"", nullptr, 1));
  EXPECT_GT(r, 32);
  // Not waited for: poll for the file.
  for (int i = 0; i < 500 && TempDir::read(out).empty(); ++i) usleep(2000);
  EXPECT_EQ(TempDir::read(out), "8:10.0.0.7\n3:x y\n");
  unsetenv("ARGDUMP_OUT");
}

TEST(Process, DocumentsGoToTheOpener) {
  TempDir dir;
  std::string doc = dir.write("result file.dat", "1 2 3\n");
  std::string out = dir.file("opened.txt");
  setenv("ARGDUMP_OUT", out.c_str(), 1);
  // The dump program stands in as opener, so the file shows that the path, blank included, arrives
  // as one argument.
  setenv("VORN_OPENER", VORN_ARGDUMP, 1);
  EXPECT_GT(code(win::ShellExecute(nullptr, "open", doc.c_str(), nullptr, nullptr, 1)), 32);
  // Gives the unwaited child at least a second, 500 sleeps of 2 ms, and stops at the first output.
  for (int i = 0; i < 500 && TempDir::read(out).empty(); ++i) usleep(2000);
  EXPECT_EQ(TempDir::read(out), std::to_string(doc.size()) + ":" + doc + "\n");
  // Help files open the same way; a missing one fails.
  EXPECT_FALSE(win::WinHelp(nullptr, dir.file("MISSING.HLP").c_str(), win::HELP_CONTENTS, 0));
  // Without any opener a document cannot be opened.
  unsetenv("VORN_OPENER");
  // Copied, since the pointer from getenv may not survive the setenv below.
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  // The directory holds only the document and the dump, so a search of PATH finds no opener.
  setenv("PATH", dir.path().c_str(), 1);
  EXPECT_EQ(code(win::ShellExecute(nullptr, "open", doc.c_str(), nullptr, nullptr, 1)), win::SE_ERR_NOASSOC);
  EXPECT_EQ(vorn::ui::OpenDocument(doc), ENOSYS);
  setenv("PATH", path.c_str(), 1);
  unsetenv("ARGDUMP_OUT");
}
