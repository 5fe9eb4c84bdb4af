// Metafiles as bytes: read back, copied to memory and to a file, deleted once, kinds kept apart.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/metafile.h"

namespace {

using namespace win;

// Asks twice: a null buffer gives the size, then the second call fills a vector of that size and
// must report the same number.
std::vector<uint8_t> bitsOf(HENHMETAFILE h) {
  std::vector<uint8_t> out(GetEnhMetaFileBits(h, 0, nullptr));
  EXPECT_EQ(out.size(), GetEnhMetaFileBits(h, static_cast<UINT>(out.size()), out.data()));
  return out;
}

TEST(Metafile, CopiedToMemoryAndFileThenDeletedOnce) {
  const std::vector<uint8_t> bytes = {1, 0, 0, 0, 'E', 'M', 'F', 0, 9};
  HENHMETAFILE h = SetEnhMetaFileBits(static_cast<UINT>(bytes.size()), bytes.data());
  ASSERT_NE(h, nullptr);
  HENHMETAFILE mem = CopyEnhMetaFileW(h, nullptr);
  ASSERT_NE(mem, nullptr);
  // The copy has a handle of its own, so mem outlives h and needs its own delete.
  EXPECT_NE(mem, h);
  EXPECT_EQ(bytes, bitsOf(mem));

  char dir[] = "/tmp/metafile-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/copy.emf";
  std::u16string wide(path.begin(), path.end());
  // The returned handle and the file are separate things: the handle is deleted below, and the
  // test removes the file itself, before the directory that has to be empty.
  HENHMETAFILE onDisk = CopyEnhMetaFileW(h, wide.c_str());
  ASSERT_NE(onDisk, nullptr);
  std::ifstream f(path, std::ios::binary);
  EXPECT_EQ(bytes, std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}));
  std::u16string missing = u"/nonexistent-folder/x.emf";
  EXPECT_EQ(CopyEnhMetaFileW(h, missing.c_str()), nullptr);

  // Runs while h is still live. The refusal must leave h untouched, or the proper delete on the
  // next line would fail.
  EXPECT_FALSE(DeleteMetaFile(reinterpret_cast<HMETAFILE>(h)));  // another kind
  EXPECT_TRUE(DeleteEnhMetaFile(h));
  EXPECT_FALSE(DeleteEnhMetaFile(h));
  EXPECT_EQ(CopyEnhMetaFileW(h, nullptr), nullptr);
  EXPECT_EQ(0u, GetEnhMetaFileBits(h, 0, nullptr));
  EXPECT_TRUE(DeleteEnhMetaFile(mem));
  EXPECT_TRUE(DeleteEnhMetaFile(onDisk));
  std::remove(path.c_str());
  std::remove(dir);

  // Only the first three bytes, 1, 0, 0, are taken, hence the 0 expected at back[1]. A length of
  // zero yields no handle.
  HMETAFILE w = SetMetaFileBitsEx(3, bytes.data());
  ASSERT_NE(w, nullptr);
  HMETAFILE wc = CopyMetaFileW(w, nullptr);
  uint8_t back[3] = {};
  EXPECT_EQ(3u, GetMetaFileBitsEx(wc, 3, back));
  EXPECT_EQ(0, back[1]);
  EXPECT_TRUE(DeleteMetaFile(w));
  EXPECT_TRUE(DeleteMetaFile(wc));
  EXPECT_EQ(SetMetaFileBitsEx(0, bytes.data()), nullptr);
}

}  // namespace
