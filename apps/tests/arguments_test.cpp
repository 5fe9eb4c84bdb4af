// Every program as built: --help and --version on stdout with 0; an unknown option or a surplus
// argument refused with 2 before any folder or file is made, read or removed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vorn::testing::TempDir;

struct Program {
  const char* name;
  const char* path;
  bool takesOperand;
};

const Program kPrograms[] = {
    {"Qtune", VORN_EXE_Qtune, true},     {"Qrange", VORN_EXE_Qrange, true}, {"Qsight", VORN_EXE_Qsight, true},
    {"qkine", VORN_EXE_qkine, false},    {"Qtherm", VORN_EXE_Qtherm, true}, {"qflash", VORN_EXE_qflash, false},
    {"Qspread", VORN_EXE_Qspread, false}, {"Qcyclic", VORN_EXE_Qcyclic, false},
    {"vorn-mainjob", VORN_EXE_mainjob, false},
#ifdef VORN_EXE_zeltview
    {"zeltview", VORN_EXE_zeltview, true},
#endif
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program in `home` (its current folder, HOME and every folder variable point there,
// no display), stdout and stderr into files outside it.
Outcome run(const Program& p, const std::vector<std::string>& args, const fs::path& home, const fs::path& logs) {
  const std::string out = (logs / "out").string(), err = (logs / "err").string();
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_DATA_HOME=" + (home / "share").string(),
                                  "VORN_WINDIR=" + (home / "win").string(),
                                  "VORN_DATADIR=" + (home / "data").string(),
                                  "TMPDIR=" + (home / "tmp").string(),
                                  "PATH=/usr/bin:/bin",
                                  "LD_LIBRARY_PATH=" + fs::path(p.path).parent_path().string()};
  std::vector<char*> envp, argv{const_cast<char*>(p.path)};
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0 || ::chdir(home.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(p.path, argv.data(), envp.data());
    ::_exit(127);
  }
  Outcome r;
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = TempDir::read(out);
  r.err = TempDir::read(err);
  return r;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  return names;
}

class Programs : public ::testing::Test {
 protected:
  TempDir root;
  fs::path home = root.path() / "home", logs = root.path() / "logs";
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(logs);
  }
};

TEST_F(Programs, HelpAndVersionPrintOnStdoutWithZero) {
  for (const Program& p : kPrograms) {
    for (const char* flag : {"--help", "-h"}) {
      const Outcome r = run(p, {flag}, home, logs);
      EXPECT_EQ(r.status, 0) << p.name << " " << flag << "\n" << r.err;
      EXPECT_EQ(r.out.rfind(std::string("usage: ") + p.name, 0), 0u) << p.name << "\n" << r.out;
      EXPECT_NE(r.out.find("VORN_"), std::string::npos) << p.name << ": no settings in the usage";
      EXPECT_TRUE(r.err.empty()) << p.name << "\n" << r.err;
    }
    const Outcome v = run(p, {"--version"}, home, logs);
    EXPECT_EQ(v.status, 0) << p.name;
    EXPECT_EQ(v.out.rfind(std::string(p.name) + " (vorn) ", 0), 0u) << v.out;
    EXPECT_TRUE(entries(home).empty()) << p.name << " made " << entries(home)[0];
  }
}

TEST_F(Programs, RefusedArgumentsExitTwoAndTouchNothing) {
  for (const Program& p : kPrograms) {
    std::vector<std::vector<std::string>> refused = {{"--bogus"}, {"-x"}, {"--help-me"}};
    refused.push_back(p.takesOperand ? std::vector<std::string>{"10.0.0.1", "10.0.0.2"}
                                     : std::vector<std::string>{"surplus"});
    for (const auto& args : refused) {
      const Outcome r = run(p, args, home, logs);
      EXPECT_EQ(r.status, 2) << p.name << " " << args[0] << "\n" << r.out << r.err;
      EXPECT_TRUE(r.out.empty()) << p.name << "\n" << r.out;
      EXPECT_NE(r.err.find(std::string(p.name) + ": "), std::string::npos) << r.err;
      const auto made = entries(home);
      EXPECT_TRUE(made.empty()) << p.name << " " << args[0] << " made " << made[0];
    }
  }
}

TEST_F(Programs, QcyclicHelpKeepsTheResultsFile) {
  const fs::path data = home / "data";
  fs::create_directories(data);
  {
    std::FILE* f = std::fopen((data / "results.adm").c_str(), "w");
    std::fputs("1\n", f);
    std::fclose(f);
  }
  for (const char* arg : {"--help", "--bogus"}) {
    run(kPrograms[7], {arg}, home, logs);
    EXPECT_EQ(TempDir::read((data / "results.adm").string()), "1\n") << arg;
  }
}

}  // namespace
