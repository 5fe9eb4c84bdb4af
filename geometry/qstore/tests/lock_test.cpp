// One process at a time: a second process opening a held file gets 2 and changes nothing, so
// the holder's locations keep naming its records. A failed open leaves no file open and the
// file as it was. The second process is this program run again as a small helper.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace qstest;

namespace {

constexpr const char* kHelperVar = "QSTORE_SECOND_OPENER";

// The helper: "<mode>:<path>" in the variable; the exit status is the answer of the mode's call
// (dBaseOpen, dBaseSimpleOpen or dBaseCompress), after a close as a careless caller would.
int secondOpener(const std::string& spec) {
  const std::string mode = spec.substr(0, spec.find(':'));
  const std::string path = spec.substr(spec.find(':') + 1);
  int rc = 99;
  if (mode == "open") rc = dBaseOpen(1, path.c_str(), "track.idx", "vorn");
  if (mode == "simple") rc = dBaseSimpleOpen(path.c_str(), "track.idx", "vorn");
  if (mode == "compress") rc = dBaseCompress(path.c_str(), "track.idx", "vorn");
  dBaseClose();
  return rc;
}

[[maybe_unused]] const int g_helper = [] {
  if (const char* spec = std::getenv(kHelperVar)) std::_Exit(secondOpener(spec));
  return 0;
}();

// Runs this program as the helper in a process of its own; its exit status.
int runHelper(const std::string& mode, const std::string& path) {
  const std::string var = std::string(kHelperVar) + "=" + mode + ":" + path;
  pid_t pid = fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("qstore_second_opener"), nullptr};
    char* const envp[] = {const_cast<char*>(var.c_str()), nullptr};
    execve("/proc/self/exe", argv, envp);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string fileBytes(const std::string& path) { return vorn::testing::TempDir::read(path); }

class Lock : public Db {};

TEST_F(Lock, ASecondProcessGetsTwoAndTheHoldersLocationsStay) {
  // Groups stored before an entity whose key comes first: a compaction would renumber them all.
  std::vector<ogrStru*> groups;
  for (uint8_t seed : {1, 2, 3, 4}) {
    XTAG t;
    ogrTag(1, QFEAT_POINT, 1, "HELD", 1, &t);
    ogrStru* g = nullptr;
    ASSERT_EQ(ogrCreate(&t, 130, nullptr, 1, &g), 0);
    g->byte51 = seed;
    ASSERT_EQ(ogrInsert(g), 0);
    groups.push_back(g);
  }
  for (size_t i : {0, 1})  // a gap
    ASSERT_EQ(dBaseDELETE(key(groups[i]->tag).data(), groups[i]->location), 0);
  ASSERT_EQ(gentInsert(makeGent(featTag(QFEAT_POINT, "FIRST"))), 0);
  const std::string before = fileBytes(path_);
  ASSERT_FALSE(before.empty());
  for (const char* mode : {"open", "simple", "compress"}) EXPECT_EQ(runHelper(mode, path_), 2) << mode;
  EXPECT_EQ(fileBytes(path_), before);
  EXPECT_FALSE(std::ifstream(path_ + "-journal").good());
  // The holder's locations still name its groups: retrieve and delete by them.
  for (size_t i : {2, 3}) {
    ogrStru* g = nullptr;
    ASSERT_EQ(ogrRetrieve(QSTORE_MODE_WHOLE, &groups[i]->tag, groups[i]->location, &g), 0) << i;
    EXPECT_EQ(g->byte51, groups[i]->byte51) << i;
    ogrDestroy(g);
  }
  ASSERT_EQ(dBaseDELETE(key(groups[2]->tag).data(), groups[2]->location), 0);
  const auto left = bodies(path_, groups[3]->tag);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>(left[0][54]), 4);  // byte51 of the group
  for (ogrStru* g : groups) ogrFree(g);
  // Once the holder has closed, another process opens the file.
  ASSERT_EQ(dBaseClose(), 0);
  EXPECT_EQ(runHelper("simple", path_), 0);
  EXPECT_EQ(runHelper("open", path_), 0);
}

// Cuts the record of a tag short, through a connection of its own.
void damage(const std::string& path, const XTAG& t) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE records SET body = substr(body, 1, 60) WHERE key = ?1", -1,
                               &s, nullptr),
            SQLITE_OK);
  const std::string k = key(t);
  sqlite3_bind_blob(s, 1, k.data(), 37, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST_F(Lock, AFailedOpenLeavesNoFileOpenAndTheFileAsItWas) {
  struct Case {
    const char* what;
    XTAG damaged;
  };
  const Case cases[] = {
      {"feature", featTag(QFEAT_POINT, "BROKEN")},
      {"station", featTag(QFEAT_STATION, "STATION")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (dBaseClose() == 0) std::remove(path_.c_str());
    ASSERT_EQ(dBaseOpen(1, path_.c_str(), "track.idx", "vorn"), 0);
    ASSERT_EQ(gentInsert(makeGent(featTag(QFEAT_POINT, "GOOD"))), 0);
    ASSERT_EQ(gentInsert(makeGent(c.damaged)), 0);
    ASSERT_EQ(dBaseClose(), 0);
    damage(path_, c.damaged);
    const std::string before = fileBytes(path_);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a retry meets the same damage, not an open file
      EXPECT_EQ(dBaseOpen(1, path_.c_str(), "track.idx", "vorn"), QSTORE_READ_FAILED) << attempt;
      EXPECT_EQ(qfeat_numFeatures + qfeat_numStations, 0) << attempt;  // nothing stays loaded
    }
    EXPECT_EQ(dBaseClose(), 0);
    EXPECT_EQ(fileBytes(path_), before);  // no compaction
    EXPECT_EQ(runHelper("simple", path_), 0);  // no file left open: another process opens it
  }
}

TEST_F(Lock, ALoadGoesOnAfterAFailingRepairPass) {
  // Frames of set '4' are repaired before those of set 1; the group's code is the last pass's.
  const XTAG broken = featTag(QFEAT_FRAME, "F4", 1, '4'), kept = featTag(QFEAT_FRAME, "F1", 1, 1);
  ASSERT_EQ(gentInsert(makeGent(broken)), 0);
  ASSERT_EQ(gentInsert(makeGent(kept)), 0);
  ASSERT_EQ(dBaseClose(), 0);
  damage(path_, broken);
  ASSERT_EQ(dBaseSimpleOpen(path_.c_str(), "track.idx", "vorn"), 0);
  EXPECT_EQ(dBaseLoadDatabase(), QSTORE_READ_FAILED);  // from the features, which meet it again
  EXPECT_NE(gentAlias(&kept), nullptr);  // the frames of set 1 were loaded after the failing pass
}

}  // namespace
