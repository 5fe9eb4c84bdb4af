// The local port counter, and two processes drawing listening ports from the same counter
// values at once.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/tcp_socket.h"

extern char** environ;

using namespace qlink;

namespace {

constexpr int kPortsPerChild = 12;

// Child mode: listen on kPortsPerChild ports drawn from the counter starting at the given base,
// report them on stdout, hold them until stdin closes.
int runChild(const char* base) {
  winsockStart();
  setNextLocalPort(static_cast<uint16_t>(std::atoi(base)));
  std::vector<std::unique_ptr<TcpSocket>> held;
  for (int i = 0; i < kPortsPerChild; ++i) {
    auto s = std::make_unique<TcpSocket>();
    uint16_t port = nextLocalPort();
    if (s->listenOnFreePort(&port, 1) != 0) {
      std::printf("fail %d\n", win::WSAGetLastError());
      std::fflush(stdout);
      return 1;
    }
    std::printf("%d\n", port);
    held.push_back(std::move(s));
  }
  std::printf("end\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (auto& s : held) s->close();
  return 0;
}

[[maybe_unused]] const bool kChildMode = [] {
  if (const char* base = std::getenv("VORN_QLINK_PORT_CHILD")) std::_Exit(runChild(base));
  return false;
}();

struct Child {
  pid_t pid = -1;
  int out = -1;  // its stdout
  int in = -1;   // its stdin
};

Child spawnChild(uint16_t base) {
  int outPipe[2], inPipe[2];
  Child c;
  if (pipe(outPipe) != 0 || pipe(inPipe) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, inPipe[1]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("VORN_QLINK_PORT_CHILD=" + std::to_string(base));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv, envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(inPipe[0]);
  c.out = outPipe[0];
  c.in = inPipe[1];
  return c;
}

// Lines up to "end" (or up to a failure or end of output).
std::vector<std::string> readReport(int fd) {
  std::vector<std::string> lines;
  std::string cur;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c != '\n') {
      cur += c;
      continue;
    }
    lines.push_back(cur);
    if (cur == "end" || cur.rfind("fail", 0) == 0) break;
    cur.clear();
  }
  return lines;
}

}  // namespace

TEST(PortCounter, WrapsFrom2047To1125) {
  winsockStart();
  EXPECT_EQ(nextLocalPort(), 1125);
  EXPECT_EQ(nextLocalPort(), 1126);
  setNextLocalPort(2046);
  EXPECT_EQ(nextLocalPort(), 2046);
  EXPECT_EQ(nextLocalPort(), 2047);
  EXPECT_EQ(nextLocalPort(), 1125);
  setNextLocalPort(80);  // outside the range
  EXPECT_EQ(nextLocalPort(), 1125);
  setNextLocalPort(2047);
  winsockStart();  // starting WinSock sets the counter back
  EXPECT_EQ(nextLocalPort(), 1125);
  winsockCleanup();
}

// Both children start from the same counter value: the second finds the first's ports in use
// and moves on, so both end up listening on all their ports, none shared.
TEST(PortCounter, TwoProcessesDrawingTheSameValuesDoNotCollide) {
  const uint16_t base = static_cast<uint16_t>(1400 + (getpid() % 500));
  Child a = spawnChild(base);
  Child b = spawnChild(base);
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  const auto ra = readReport(a.out);
  const auto rb = readReport(b.out);
  close(a.in);
  close(b.in);
  int status = 0;
  waitpid(a.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  waitpid(b.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(a.out);
  close(b.out);
  ASSERT_EQ(ra.size(), kPortsPerChild + 1u);
  ASSERT_EQ(rb.size(), kPortsPerChild + 1u);
  std::set<int> ports;
  for (size_t i = 0; i < kPortsPerChild; ++i) {
    ports.insert(std::stoi(ra[i]));
    ports.insert(std::stoi(rb[i]));
  }
  EXPECT_EQ(ports.size(), 2u * kPortsPerChild);
  for (int p : ports) {
    EXPECT_GE(p, kFirstLocalPort);
    EXPECT_LE(p, kLastLocalPort);
  }
}
