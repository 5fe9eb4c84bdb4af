// Our compound files read by Debian's olefile and gsf, and gsf's files read by ours, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <cstring>

#include "stg_test_util.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace stgtest;
namespace fs = std::filesystem;

// Prints one tab-separated line per element: kind, path, size, CRC-32, class id. The root gets an
// empty path, storages carry zeros for size and checksum, and streams carry "-" for the class. The
// raw string passes each \t on as two characters, which Python then turns into a tab.
const char* kList = R"(
import sys, zlib, olefile
o = olefile.OleFileIO(sys.argv[1])
def cls(c): return c if c else '-'
print('D\t\t0\t0\t' + cls(o.root.clsid))
for p in o.listdir(streams=True, storages=True):
    name = '/'.join(p)
    if o.get_type(p) == olefile.STGTY_STREAM:
        data = o.openstream(p).read()
        print('F\t%s\t%d\t%d\t-' % (name, len(data), zlib.crc32(data)))
    else:
        print('D\t%s\t0\t0\t%s' % (name, cls(o.getclsid(p))))
)";

// One node of the expected tree. A storage has to come before its children in the vector, because
// writeOurs opens the parent path when it reaches a child. The class id is written and compared
// for storages alone.
struct Element {
  std::string path;  // '/'-separated, UTF-8
  bool storage;
  Bytes data;
  GUID clsid = GUID_NULL;
};

// Matches olefile's text form of a class id, upper-case hex in 8-4-4-4-12 groups, with "-" for the
// null id just as kList prints it. The text is 36 characters, so it fits the 40-byte buffer with
// its terminator.
std::string guidText(const GUID& g) {
  if (g == GUID_NULL) return "-";
  char b[40];
  std::snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

// The tree: every size class (mini stream, FAT chains, a DIFAT sector for 9 MiB), long and
// non-ASCII names, class ids, and a storage with many siblings.
std::vector<Element> sampleTree() {
  std::vector<Element> t;
  uint32_t seed = 1;
  // 4095, 4096 and 4097 straddle the format's 4096-byte cutoff, below which a stream lives in the
  // mini stream. With 512-byte sectors the header's 109 FAT sectors map 109 * 128 * 512 =
  // 7,143,424 bytes, so the 8 MiB stream alone goes past them.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1} << 20, size_t{8} << 20})
    t.push_back({"s" + std::to_string(n), false, pattern(n, seed++)});
  t.push_back({"Sub", true, {}, {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}}});
  // The last component has 31 characters, the longest name the format can hold.
  t.push_back({"Sub/ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", false, pattern(100, seed++)});
  t.push_back({"Sub/Größe€ñ", false, pattern(5000, seed++)});
  t.push_back({"Sub/Ünter Ωmega", true, {}, {0xCAFEBABE, 1, 2, {9, 9, 9, 9, 9, 9, 9, 9}}});
  t.push_back({"Sub/Ünter Ωmega/x", false, pattern(10, seed++)});
  t.push_back({"Many", true, {}});
  // Names run from m0 to m280 and so differ in length, which matters because directory entries
  // sort by length before their characters. Sizes run from 0 to 40 * 97 = 3880 bytes, under the
  // mini stream cutoff.
  for (int i = 0; i < 41; ++i) t.push_back({"Many/m" + std::to_string(i * 7), false, pattern(i * 97, seed++)});
  return t;
}

// Written on the root by writeOurs and expected back on the line with the empty path, as
// 00020906-0000-0000-C000-000000000046.
const GUID kRootClass = {0x00020906, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Builds the text kList should print for the tree, keyed by path, so the order in which olefile
// walks the directory does not matter. Any change to the line format has to be made in both
// places.
std::map<std::string, std::string> expectedLines(const std::vector<Element>& tree, const GUID& root) {
  std::map<std::string, std::string> m;
  m[""] = "D\t\t0\t0\t" + guidText(root);
  for (const auto& e : tree)
    m[e.path] = e.storage ? "D\t" + e.path + "\t0\t0\t" + guidText(e.clsid)
                          : "F\t" + e.path + "\t" + std::to_string(e.data.size()) + "\t" +
                                std::to_string(crc32(e.data.data(), e.data.size())) + "\t-";
  return m;
}

// Runs kList on the file and keys each line by its second field. A failing script is recorded as a
// test failure, and the lines printed so far are still returned.
std::map<std::string, std::string> olefileLines(const std::string& file) {
  std::string out;
  EXPECT_EQ(run({"/usr/bin/python3", "-c", kList, file}, &out), 0);
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // For the root line "D\t\t0..." a is 1 and b is 2, so the key is empty, the same key
    // expectedLines uses for the root.
    size_t a = line.find('\t'), b = line.find('\t', a + 1);
    m[line.substr(a + 1, b - a - 1)] = line;
  }
  return m;
}

// Walks down one component at a time and returns the last storage. Each storage opened on the way
// goes into held, which owns the references: the caller releases those, not the returned pointer
// as well. An empty dir gives back root itself and adds nothing.
IStorage* openPath(IStorage* root, const std::string& dir, std::vector<IStorage*>* held) {
  IStorage* cur = root;
  std::istringstream in(dir);
  for (std::string part; std::getline(in, part, '/');) {
    IStorage* next = nullptr;
    EXPECT_EQ(cur->OpenStorage(u16(part).c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &next), S_OK) << dir;
    held->push_back(next);
    cur = next;
  }
  return cur;
}

// The root is transacted, so the elements collect in it and reach the file with the one Commit at
// the end.
void writeOurs(const std::string& file, const std::vector<Element>& tree) {
  IStorage* root = nullptr;
  ASSERT_EQ(StgCreateDocfile(u16(file).c_str(), 0x11012, 0, &root), S_OK);
  ASSERT_EQ(WriteClassStg(root, kRootClass), S_OK);
  for (const auto& e : tree) {
    // "Sub/Ünter Ωmega/x" splits into the parent "Sub/Ünter Ωmega" and the name "x"; a path
    // without a slash belongs to the root.
    size_t slash = e.path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : e.path.substr(0, slash);
    std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    std::vector<IStorage*> held;
    IStorage* parent = dir.empty() ? root : openPath(root, dir, &held);
    if (e.storage) {
      IStorage* s = nullptr;
      // The mode has no transaction bit, so the class id goes straight into the parent and s needs
      // no Commit of its own.
      ASSERT_EQ(parent->CreateStorage(u16(name).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s), S_OK);
      ASSERT_EQ(s->SetClass(e.clsid), S_OK);
      s->Release();
    } else {
      // Passing false leaves out STGM_CREATE, so a path listed twice in the tree fails here
      // instead of replacing the first stream.
      ASSERT_EQ(putStream(parent, name, e.data, false), S_OK) << e.path;
    }
    // Innermost first. The parents are opened exclusively, so they have to be let go before the
    // next element opens the same path again.
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->Release();
  }
  ASSERT_EQ(root->Commit(STGC_OVERWRITE), S_OK);
  root->Release();
}

TEST(StgPeers, OursReadByOlefile) {
  if (!haveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
  vorn::testing::TempDir dir;
  auto tree = sampleTree();
  std::string file = dir.file("ours.stg");
  writeOurs(file, tree);
  // Comparing whole maps catches extra elements as well as missing or altered ones.
  EXPECT_EQ(olefileLines(file), expectedLines(tree, kRootClass));
}

TEST(StgPeers, OursReadByGsf) {
  if (!haveGsf()) GTEST_SKIP() << "libgsf-bin is not installed";
  vorn::testing::TempDir dir;
  auto tree = sampleTree();
  std::string file = dir.file("ours.stg");
  writeOurs(file, tree);
  std::string list;
  ASSERT_EQ(run({"/usr/bin/gsf", "list", file}, &list), 0);
  for (const auto& e : tree) {
    // Storages are passed over here, so their class ids are compared in the olefile test only.
    if (e.storage) continue;
    // The newline closes the path, so "1 s1" cannot be satisfied by a longer name that merely
    // begins with s1.
    std::string line = std::to_string(e.data.size()) + " " + e.path + "\n";
    EXPECT_NE(list.find(line), std::string::npos) << line << list;
    std::string bytes;
    ASSERT_EQ(run({"/usr/bin/gsf", "cat", file, e.path}, &bytes), 0) << e.path;
    // An empty vector may hand out a null data pointer, which memcmp must not be given even for
    // zero bytes; the empty() test skips the call.
    EXPECT_TRUE(bytes.size() == e.data.size() && (bytes.empty() || std::memcmp(e.data.data(), bytes.data(), bytes.size()) == 0)) << e.path;
  }
}

// Compares a folder with a storage, each file with its stream, byte for byte.
void expectSameAsFolder(IStorage* stg, const fs::path& folder, int* files) {
  // The element count is compared first and then each folder name is looked up in the storage.
  // Together they also rule out extra elements, which the lookups alone would not notice.
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(folder)) names.push_back(f.path().filename().string());
  IEnumSTATSTG* en = nullptr;
  ASSERT_EQ(stg->EnumElements(0, nullptr, 0, &en), S_OK);
  STATSTG st;
  size_t count = 0;
  while (en->Next(1, &st, nullptr) == S_OK) {
    ++count;
    // Next allocates the name for each element it returns, and the caller has to free it.
    CoTaskMemFree(st.pwcsName);
  }
  en->Release();
  EXPECT_EQ(count, names.size()) << folder;
  for (const auto& name : names) {
    fs::path p = folder / name;
    if (fs::is_directory(p)) {
      IStorage* sub = nullptr;
      ASSERT_EQ(stg->OpenStorage(u16(name).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub), S_OK) << p;
      expectSameAsFolder(sub, p, files);
      sub->Release();
    } else {
      std::ifstream in(p, std::ios::binary);
      Bytes want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Bytes got;
      ASSERT_EQ(getStream(stg, name, &got), S_OK) << p;
      EXPECT_TRUE(got == want) << p;
      // Reached only after the stream was read, so the total tells the caller how many files were
      // really compared.
      ++*files;
    }
  }
}

TEST(StgPeers, GsfWrittenReadByOurs) {
  if (!haveGsf()) GTEST_SKIP() << "libgsf-bin is not installed";
  vorn::testing::TempDir dir;
  fs::path top = dir.path() / "doc";
  fs::create_directories(top / "inner" / "deeper");
  uint32_t seed = 50;
  // Each file takes the next seed, so contents swapped between two files of the same size would
  // show.
  auto put = [&](const fs::path& p, size_t n) {
    Bytes b = pattern(n, seed++);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  // 63 bytes is one short of a 64-byte mini sector; the sizes around 4096 sit on either side of
  // the mini stream cutoff.
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1} << 20, size_t{8} << 20})
    put(top / ("f" + std::to_string(n)), n);
  put(top / "inner" / "Grüße", 777);
  put(top / "inner" / "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 3000);
  put(top / "inner" / "deeper" / "z", 70000);
  for (int i = 0; i < 30; ++i) put(top / "inner" / ("n" + std::to_string(i)), static_cast<size_t>(i) * 131);
  std::string file = dir.file("theirs.ole");
  ASSERT_EQ(run({"/usr/bin/gsf", "createole", file, top.string()}, nullptr), 0);

  IStorage* root = nullptr;
  ASSERT_EQ(StgOpenStorage(u16(file).c_str(), nullptr, 0x10020, nullptr, 0, &root), S_OK);
  IStorage* docStg = nullptr;
  // gsf stores the folder under its own name, so the tree starts one level below the root, in
  // "doc".
  ASSERT_EQ(root->OpenStorage(u"doc", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &docStg), S_OK);
  int files = 0;
  expectSameAsFolder(docStg, top, &files);
  // 8 sized files, 2 named ones in inner, 1 in deeper and 30 numbered ones make 41. The count
  // guards against a comparison that passes because it visited too little.
  EXPECT_EQ(files, 41);
  docStg->Release();
  root->Release();
}

}  // namespace
