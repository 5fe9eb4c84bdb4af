// The main job as a program: the whole compensation road against the embedded simulated
// controller, and the error when no controller answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "vorn_testing/temp_dir.h"

namespace {

using vorn::testing::TempDir;

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the main job with the arguments (single-quoted for the shell), stdout and stderr together.
Outcome runJob(const std::string& args) {
  Outcome o;
  const std::string cmd = std::string("'") + VORN_MAINJOB_EXE + "' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  const int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

double micrometres(const std::string& text, const std::string& label) {
  std::smatch m;
  const std::regex re(label + R"(\s+rms\s+([0-9.]+) um)");
  if (!std::regex_search(text, m, re)) return -1;
  return std::stod(m[1]);
}

TEST(MainJob, CompensatesTheSimulatedTrackerDownToTheNoise) {
  TempDir dir;
  const std::string work = dir.file("work");
  const Outcome r = runJob("--quiet --workdir '" + work + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  const double before = micrometres(r.out, "before compensation:"), after = micrometres(r.out, "after compensation:"),
               noise = micrometres(r.out, "noise level:");
  ASSERT_GT(noise, 0) << r.out;
  EXPECT_LE(after, 1.5 * noise) << r.out;
  EXPECT_GT(before, 20 * after) << r.out;
  EXPECT_NE(r.out.find("logged in: tracker TC7310, serial S10234"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("37 kinematic parameters written and read back, configuration saved"), std::string::npos);
  EXPECT_NE(r.out.find("controller saves: 1"), std::string::npos);
  EXPECT_NE(r.out.find("logged out"), std::string::npos);
  EXPECT_NE(r.out.find("result: after-compensation errors are at the noise level"), std::string::npos);

  // The configuration file holds the new values with the old ones as comments; the backup is
  // the nominal file as it was written.
  const std::string cfg = TempDir::read(work + "/tc7310.cfg"), backup = TempDir::read(work + "/tc7310.cf0");
  EXPECT_TRUE(std::regex_search(cfg, std::regex(R"(\nazimuth_beam_tx = -?0\.0000[0-9]{6} ; 0\.0000000000\n)"))) << cfg;
  EXPECT_EQ(cfg.find("azimuth_beam_tx = 0.0000000000 ; 0.0000000000"), std::string::npos);
  EXPECT_NE(backup.find("\nazimuth_beam_tx = 0.0000000000\n"), std::string::npos);
  EXPECT_NE(backup.find("; tracker configuration (nominal model)"), std::string::npos);
  EXPECT_FALSE(TempDir::read(work + "/tmp/aimcomp.out").empty());
}

TEST(MainJob, UnreachableControllerIsAClearError) {
  // A loopback port on which nothing listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  const int port = ntohs(sa.sin_port);

  TempDir dir;
  const Outcome r = runJob("--yes --host 127.0.0.1 --port " + std::to_string(port));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("vorn-mainjob: error: cannot log in to the tracker controller at 127.0.0.1:" +
                       std::to_string(port) + ": connection refused"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("(code 10061); check --host and --port (or VORN_TCU_PORT) and that the controller is on"),
            std::string::npos);
  EXPECT_EQ(r.out.find("terminate"), std::string::npos);

  const Outcome bad = runJob("--port 70000");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("vorn-mainjob: --port wants a number from 1 to 65535\nTry 'vorn-mainjob --help'"),
            std::string::npos)
      << bad.out;
}

}  // namespace
