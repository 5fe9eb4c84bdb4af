// A process killed at any point of Commit leaves the old tree or the new one, as olefile reads it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "stg_test_util.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace stgtest;

const char* kListMany = R"(
import sys, zlib, olefile
for f in sys.argv[1:]:
    try:
        o = olefile.OleFileIO(f)
        items = []
        for p in sorted(o.listdir(streams=True, storages=True)):
            if o.get_type(p) == olefile.STGTY_STREAM:
                d = o.openstream(p).read()
                items.append('%s %d %d' % ('/'.join(p), len(d), zlib.crc32(d)))
            else:
                items.append('/'.join(p) + '/')
        print(f + '\t' + ';'.join(items))
    except Exception as e:
        print(f + '\tERROR ' + str(e))
)";

// Turns the tree into A (which = 0) or B (which = 1).
HRESULT makeTree(IStorage* root, int which) {
  HRESULT hr = putStream(root, "doc", pattern(which ? 6000 : 5000, which + 1));
  if (FAILED(hr)) return hr;
  if (which) {
    root->DestroyElement(u"small");
    hr = putStream(root, "new", pattern(3, 9));
  } else {
    root->DestroyElement(u"new");
    hr = putStream(root, "small", pattern(100, 8));
  }
  if (FAILED(hr)) return hr;
  IStorage* s = nullptr;
  hr = root->CreateStorage(u"S", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s);
  if (hr == STG_E_FILEALREADYEXISTS) hr = root->OpenStorage(u"S", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &s);
  if (FAILED(hr)) return hr;
  hr = putStream(s, "x", pattern(which ? 20 : 10, which + 5));
  s->Release();
  return hr;
}

TEST(StgCommitKill, KilledCommitLeavesOldOrNewTree) {
  if (!haveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
  // In memory where there is such a folder: the commits' syncs then cost nothing.
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  vorn::testing::TempDir dir;
  std::vector<std::string> files;
  std::string references[2];
  for (int which : {0, 1}) {
    std::string path = dir.file("ref" + std::to_string(which) + ".stg");
    IStorage* root = nullptr;
    ASSERT_EQ(StgCreateDocfile(u16(path).c_str(), 0x11012, 0, &root), S_OK);
    ASSERT_EQ(makeTree(root, which), S_OK);
    ASSERT_EQ(root->Commit(STGC_OVERWRITE), S_OK);
    root->Release();
    files.push_back(path);
  }
  std::mt19937 rng(62);
  const int kRuns = sizeof(void*) == 4 ? 100 : 300;  // fewer in the i386 tree, which may run emulated
  for (int i = 0; i < kRuns; ++i) {
    std::string path = dir.file("run" + std::to_string(i) + ".stg");
    std::filesystem::copy_file(files[0], path);
    files.push_back(path);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      IStorage* stg = nullptr;
      if (StgOpenStorage(u16(path).c_str(), nullptr, 0x10022, nullptr, 0, &stg) != S_OK) _exit(1);
      (void)!write(fds[1], "r", 1);
      for (int which = 1;; which ^= 1) {
        if (makeTree(stg, which) != S_OK || stg->Commit(STGC_OVERWRITE) != S_OK) _exit(2);
        (void)!write(fds[1], "c", 1);
      }
    }
    close(fds[1]);
    // The kill falls after 0, 1 or 2 finished commits, then anywhere in the next ones: a slow
    // (loaded) host still gives both outcomes.
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    for (int commits = std::uniform_int_distribution<int>(0, 2)(rng); commits > 0; --commits)
      ASSERT_EQ(read(fds[0], &c, 1), 1);
    usleep(std::uniform_int_distribution<useconds_t>(0, 4000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
  }

  std::vector<std::string> argv{"/usr/bin/python3", "-c", kListMany};
  argv.insert(argv.end(), files.begin(), files.end());
  std::string out;
  ASSERT_EQ(run(argv, &out), 0);
  std::map<std::string, std::string> seen;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t tab = line.find('\t');
    seen[line.substr(0, tab)] = line.substr(tab + 1);
  }
  ASSERT_EQ(seen.size(), files.size());
  std::string a = seen[files[0]], b = seen[files[1]];
  ASSERT_NE(a, b);
  int counts[2] = {0, 0};
  for (size_t i = 2; i < files.size(); ++i) {
    const std::string& got = seen[files[i]];
    EXPECT_TRUE(got == a || got == b) << files[i] << ": " << got;
    ++counts[got == b];
  }
  // Both outcomes occur, so the kills fell on either side of a rename.
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
}

}  // namespace
