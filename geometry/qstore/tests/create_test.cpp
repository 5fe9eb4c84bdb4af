// Creating a database: never a half-made file under the real name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "fixture.h"

namespace vorn::qstore {
namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

TEST(Create, ScratchLeftByAKilledCreationIsReplacedAndNothingStaysBehind) {
  vorn::testing::TempDir dir;
  const std::string path = dir.file("made.db");
  // What a process killed while creating leaves: the scratch file and its journal, no real name.
  std::ofstream(path + ".new") << "half a database";
  std::ofstream(path + ".new-journal") << "half a journal";
  ASSERT_EQ(dBaseOpen(1, path.c_str(), "k.idx", "t"), 0);
  ASSERT_EQ(dBaseClose(), 0);
  EXPECT_TRUE(exists(path));
  EXPECT_FALSE(exists(path + ".new"));
  EXPECT_FALSE(exists(path + ".new-journal"));
  // The made file opens as an existing database.
  ASSERT_EQ(dBaseOpen(1, path.c_str(), "k.idx", "t"), 0);
  ASSERT_EQ(dBaseClose(), 0);
}

TEST(Create, AnEmptyFileUnderTheNameIsRefusedNotOverwritten) {
  vorn::testing::TempDir dir;
  const std::string path = dir.file("empty.db");
  std::ofstream(path).flush();
  EXPECT_EQ(dBaseOpen(1, path.c_str(), "k.idx", "t"), QSTORE_OPEN_FAILED);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace vorn::qstore
