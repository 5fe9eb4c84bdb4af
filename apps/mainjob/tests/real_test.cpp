// The main job against a controller of its own (the simulated one behind qlink.ini, as a real
// controller is reached): confirmation, dry run, the kept original configuration file, signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simtcu/controller.h"
#include "simtcu/instrument.h"
#include "vorn_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vorn::testing::TempDir;

constexpr const char* kOriginal =
    "; tracker configuration as the factory left it\nmodel = 7300\nazimuth_beam_tx = 0.0000000000\n"
    "level_scale = -0.0500000000\n";

struct Outcome {
  int status = -1;
  std::string out, err;
};

class RealController : public ::testing::Test {
 protected:
  RealController() {
    fs::create_directories(win);
    fs::create_directories(tmp);
    dir.write("win/tc7310.cfg", kOriginal);
    dir.write("win/qlink.ini", "[TRACKER]\nS10234=" + cfg + "\nTEMPCOMP_ON=1\n");
    vorn::simtcu::Options o;
    o.password = "s3cret";
    o.askPassword = true;
    tcu = std::make_unique<vorn::simtcu::Controller>(o);
    vorn::simtcu::InstrumentOptions h;
    h.truePrm[0] = 2e-5;  // one aim error, so that a write would change the model
    head = vorn::simtcu::attachInstrument(*tcu, h);
    EXPECT_TRUE(tcu->start()) << tcu->error();
  }

  // Starts the job with stdin from /dev/null, stdout and stderr into files; returns its pid.
  pid_t start(std::vector<std::string> args, const std::string& password = "s3cret") {
    args.insert(args.begin(), {VORN_MAINJOB_EXE, "--host", "127.0.0.1", "--port", std::to_string(tcu->port())});
    std::vector<std::string> env = {"VORN_WINDIR=" + win.string(), "TMPDIR=" + tmp.string(),
                                    "HOME=" + dir.path().string(), "VORN_PASSWORD=" + password,
                                    "LD_LIBRARY_PATH=" + fs::path(VORN_MAINJOB_EXE).parent_path().string()};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = dir.file("out"), err = dir.file("err");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || o < 0 || e < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  Outcome finish(pid_t pid) {
    Outcome r;
    int st = 0;
    if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = TempDir::read(dir.file("out"));
    r.err = TempDir::read(dir.file("err"));
    return r;
  }

  Outcome job(const std::vector<std::string>& args, const std::string& password = "s3cret") {
    return finish(start(args, password));
  }

  std::vector<std::string> files(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  bool sawCommand(const std::string& verb) const {
    for (const std::string& l : tcu->log())
      if (l.rfind(verb, 0) == 0) return true;
    return false;
  }

  TempDir dir;
  fs::path win = dir.path() / "win", tmp = dir.path() / "tmp";
  std::string cfg = (win / "tc7310.cfg").string();
  std::unique_ptr<vorn::simtcu::Controller> tcu;
  std::shared_ptr<vorn::simtcu::Instrument> head;
};

TEST_F(RealController, RefusesWithoutYesAndTouchesNothing) {
  const Outcome r = job({"--quiet"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("refusing to move the tracker at 127.0.0.1:" + std::to_string(tcu->port()) +
                       " and write its parameters without a confirmation: give --yes"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tcu->sessions(), 0);
  EXPECT_EQ(files(win), (std::vector<std::string>{"qlink.ini", "tc7310.cfg"}));
  EXPECT_EQ(TempDir::read(cfg), kOriginal);
  EXPECT_TRUE(files(tmp).empty());
}

TEST_F(RealController, DryRunMeasuresAndFitsButWritesNothing) {
  const auto before = tcu->params();
  const Outcome r = job({"--dry-run", "--yes", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("write nothing (--dry-run)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("with the fitted model:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("logged out"), std::string::npos);
  EXPECT_TRUE(sawCommand("moveto")) << "the dry run measures";
  EXPECT_EQ(head->saves(), 0);
  EXPECT_FALSE(sawCommand("savecfg"));
  // The kinematic parameters (292..327, 369) are as they were.
  const auto after = tcu->params();
  for (uint32_t id = 292; id <= 369; ++id) {
    const auto b = before.find(id), a = after.find(id);
    ASSERT_EQ(b == before.end(), a == after.end()) << id;
    if (b != before.end()) {
      EXPECT_TRUE(b->second.value == a->second.value && b->second.type == a->second.type) << id;
    }
  }
  EXPECT_EQ(files(win), (std::vector<std::string>{"qlink.ini", "tc7310.cfg"}));
  EXPECT_EQ(TempDir::read(cfg), kOriginal);
  EXPECT_TRUE(files(tmp).empty()) << files(tmp)[0];
}

TEST_F(RealController, TwoRunsKeepTheOriginalFileAmongTheDatedCopies) {
  // Each run names the copy it kept; two runs within one second keep two names.
  std::vector<std::string> kept;
  for (int run = 1; run <= 2; ++run) {
    const Outcome r = job({"--yes", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("configuration saved"), std::string::npos) << r.out;
    const std::string said = "configuration file as it was kept as ";
    const size_t at = r.out.find(said);
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t from = at + said.size();
    kept.push_back(r.out.substr(from, r.out.find('\n', from) - from));
  }
  EXPECT_EQ(head->saves(), 2);
  std::vector<std::string> dated;
  for (const std::string& f : files(win))
    if (f.rfind("tc7310-", 0) == 0 && f.size() > 4 && f.substr(f.size() - 4) == ".cf0") dated.push_back(f);
  ASSERT_EQ(dated.size(), 2u) << ::testing::PrintToString(files(win));
  ASSERT_NE(kept[0], kept[1]);
  const std::string first = TempDir::read(kept[0]), second = TempDir::read(kept[1]);
  EXPECT_EQ(first, kOriginal);
  EXPECT_NE(second, kOriginal);
  // The rewrite's own backup holds the file of the first run, the configuration the second's.
  EXPECT_EQ(TempDir::read((win / "tc7310.cf0").string()), second);
  EXPECT_NE(TempDir::read(cfg), second);
  EXPECT_TRUE(files(tmp).empty());
}

TEST_F(RealController, InterruptAfterLoginLogsOutAndRemovesTheWorkingFolder) {
  tcu->setReply("moveto", vorn::simtcu::Reply::hold());
  const pid_t pid = start({"--yes"});
  ASSERT_TRUE(tcu->waitUntil([&] { return sawCommand("moveto"); }, std::chrono::seconds(20)));
  EXPECT_TRUE(tcu->loggedIn());
  EXPECT_EQ(files(tmp).size(), 1u);  // the job's working folder
  ::kill(pid, SIGINT);
  tcu->clearReplies();
  tcu->releaseHeld();
  const Outcome r = finish(pid);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_NE(r.err.find("stopped by signal 2"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("logged out"), std::string::npos) << r.out;
  EXPECT_TRUE(sawCommand("QUIT") || sawCommand("quit")) << ::testing::PrintToString(tcu->log());
  EXPECT_TRUE(tcu->waitUntil([&] { return !tcu->loggedIn(); }));
  EXPECT_TRUE(files(tmp).empty()) << files(tmp)[0];
  EXPECT_EQ(head->saves(), 0);
  EXPECT_EQ(TempDir::read(cfg), kOriginal);
}

TEST_F(RealController, LoginFailuresSayWhatToChange) {
  const Outcome wrong = job({"--yes"}, "guess");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("the controller refused the password of user SUPERVIS (code 4); give the right one "
                           "with --password-file FILE, VORN_PASSWORD or at the prompt"),
            std::string::npos)
      << wrong.err;
  EXPECT_EQ(wrong.err.find("guess"), std::string::npos);
  const Outcome user = job({"--yes", "--user", "nobody"});
  EXPECT_EQ(user.status, 1);
  EXPECT_NE(user.err.find("the controller does not accept the user nobody (controller error 530, code 1529); give "
                          "the supervisor account with --user NAME"),
            std::string::npos)
      << user.err;
  const std::string pw = dir.write("pw", "s3cret\n");
  const Outcome file = job({"--dry-run", "--yes", "--quiet", "--password-file", pw}, "wrong");
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(files(tmp).size(), 0u);
}

}  // namespace
