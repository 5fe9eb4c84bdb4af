// The argument check: help and version on stdout with 0, refusals on stderr with 2.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/cli/cli.h"

namespace {

using vorn::cli::checkArguments;
using vorn::cli::Program;

// Runs checkArguments on made-up command lines and compares its return code and what it wrote to
// both streams. The sample program has a flag, an option with a value and room for one operand;
// check builds argv, captures the streams around the call and hands back an Outcome. The three
// tests cover the results 0, 2 and -1.
Program sample() {
  Program p;
  p.name = "Qsample";
  p.synopsis = "[ADDRESS]";
  p.summary = "A sample program.";
  p.options = {{"-n", "", "no offer"}, {"--password-file", "FILE", "the password's file"}};
  p.maxOperands = 1;
  p.details = "Files: none.\n";
  return p;
}

struct Outcome {
  int rc;
  std::string out, err;
};

Outcome check(const Program& p, std::vector<std::string> args) {
  // argv points into the strings of args, which is taken by value so that they are writable and
  // live through the call.
  std::vector<char*> argv{const_cast<char*>("Qsample")};
  for (std::string& a : args) argv.push_back(a.data());
  // The closing null is in the vector but not in argc: one argument gives three entries and an
  // argc of 2.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = checkArguments(p, static_cast<int>(argv.size()) - 1, argv.data());
  // Fetching the text also ends the capture, so both streams are fetched even when a test looks at
  // one.
  Outcome o{rc, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return o;
}

TEST(Cli, HelpAndVersionGoToStdoutWithZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"10.0.0.1", "--help"}, {"--bogus", "--help"}}) {
    const Outcome o = check(sample(), args);
    EXPECT_EQ(o.rc, 0) << args[0];
    EXPECT_EQ(o.out.rfind("usage: Qsample [OPTIONS] [ADDRESS]\n", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("  --password-file FILE  the password's file\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Files: none."), std::string::npos);
    EXPECT_TRUE(o.err.empty());
  }
  const Outcome v = check(sample(), {"--version"});
  EXPECT_EQ(v.rc, 0);
  // Only the start is compared, so the test holds for any VORN_VERSION.
  EXPECT_EQ(v.out.rfind("Qsample (vorn) ", 0), 0u) << v.out;
}

TEST(Cli, RefusalsGoToStderrWithTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x", "-n"}, "unknown option '-x'"},
      {{"a", "b"}, "too many arguments ('b' is one more than 1)"},
      {{"--password-file"}, "option '--password-file' wants FILE"},
      {{"-n=1"}, "unknown option '-n=1'"},
  };
  for (const Case& c : cases) {
    const Outcome o = check(sample(), c.args);
    EXPECT_EQ(o.rc, 2) << c.reason;
    EXPECT_TRUE(o.out.empty()) << o.out;
    // The whole of stderr is compared, so a second reason would fail the test: "-x -n" has to stop
    // at "-x".
    EXPECT_EQ(o.err, std::string("Qsample: ") + c.reason + "\nTry 'Qsample --help' for the arguments, files and settings.\n");
  }
  Program none = sample();
  none.maxOperands = 0;
  EXPECT_NE(check(none, {"x"}).err.find("Qsample: takes no argument ('x' given)"), std::string::npos);
}

TEST(Cli, AcceptedArgumentsGoOn) {
  // In "--password-file f -n host" the f is a value, which leaves host as the one operand allowed;
  // after "--" the word "-weird" is an operand too.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"10.0.0.1"}, {"-n"}, {"--password-file", "f", "-n", "host"}, {"--password-file=f"}, {"--", "-weird"}}) {
    const Outcome o = check(sample(), args);
    EXPECT_EQ(o.rc, -1);
    EXPECT_TRUE(o.out.empty() && o.err.empty()) << o.err;
  }
}

}  // namespace
