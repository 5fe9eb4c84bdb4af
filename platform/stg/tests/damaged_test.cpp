// Damaged compound files: each gives its code, in bounded time and memory, through the codec and the root.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fstream>
#include <functional>

#include "stg_test_util.h"
#include "vorn/stg/codec.h"
#include "vorn_testing/temp_dir.h"

// Live heap bytes and their high-water mark, counted by this program's operator new (the
// sanitizer builds keep their own allocator and count nothing).
#ifndef VORN_ENABLE_ASSERT
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Both are atomic because operator new and delete may run on several threads at once.
std::atomic<size_t> gLive{0}, gPeak{0};
// Each block starts with a header that holds its size. The header is as long as the strictest
// ordinary alignment, so the pointer after it stays aligned for whatever the caller stores there.
constexpr size_t kHead = alignof(std::max_align_t);
}  // namespace

// Array new reaches this by default, so containers and strings are counted too. Only the requested
// n bytes count, not the header.
void* operator new(std::size_t n) {
  auto* p = static_cast<char*>(std::malloc(n + kHead));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = n;
  const size_t live = gLive += n;
  // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
  // another has stored one at least as high.
  for (size_t peak = gPeak; live > peak && !gPeak.compare_exchange_weak(peak, live);) {
  }
  return p + kHead;
}
// Takes only pointers from the operator new above: it steps back over the header to find the size
// and the address malloc gave. Null returns first, as it has no header.
void operator delete(void* q) noexcept {
  if (!q) return;
  char* p = static_cast<char*>(q) - kHead;
  gLive -= *reinterpret_cast<size_t*>(p);
  std::free(p);
}
// The size comes from the header here too, so both forms subtract exactly what was added.
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }
constexpr bool kCountsHeap = true;
#else
namespace {
// These stay zero here and exist so that the test below compiles; kCountsHeap turns its memory
// check off.
std::atomic<size_t> gLive{0}, gPeak{0};
}  // namespace
constexpr bool kCountsHeap = false;
#endif

namespace {

using namespace stgtest;
using vorn::stg::Node;

// Reads little-endian, without a bounds check. The top byte is cast before its shift because it
// would otherwise be a signed int, which a value of 0x80 or more overflows.
uint32_t rd32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void wr32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
// Sector 0 follows the 512-byte header, so sector 3 starts at 512 + 3 * 512 = 2048.
size_t sectorAt(uint32_t s) { return 512 + static_cast<size_t>(s) * 512; }
// Where FAT entry i lies (the first FAT sector holds entries 0 to 127).
size_t fatEntry(const Bytes& b, uint32_t i) { return sectorAt(rd32(b, 76 + 4 * (i / 128))) + 4 * (i % 128); }
// Offset 48 of the header names the first directory sector. The chain is not followed, so this is
// sure only for ids 0 to 3, which fill that sector at 128 bytes each.
size_t dirEntry(const Bytes& b, uint32_t id) { return sectorAt(rd32(b, 48)) + 128 * id; }

// Root with "big" (5000 bytes: FAT sectors 0 to 9) and "small" (100 bytes: mini sectors 0, 1);
// directory entries 1 and 2, in that order.
Bytes sample() {
  Node root;
  // The sizes fall on either side of the format's 4096-byte cutoff, so one stream uses the FAT and
  // the other the mini FAT.
  for (auto [name, size] : {std::pair{u"big", 5000}, std::pair{u"small", 100}}) {
    auto n = std::make_shared<Node>();
    n->name = name;
    n->storage = false;
    *n->data = pattern(size, size);
    // The key is the upper-case name, while the node keeps its own spelling.
    root.children.emplace(vorn::stg::upperName(name), n);
  }
  return vorn::stg::writeCompoundFile(root);
}

struct Damage {
  const char* what;
  std::function<void(Bytes&)> apply;
  HRESULT code;
};

TEST(StgDamaged, EachGivesItsCode) {
  // The intact row shows that the other rows fail through their damage alone. In a directory
  // entry, 64 is the name length, 66 the type, 68 and 72 the siblings, 76 the child and 120 the
  // size. A size of 6000 needs 12 sectors where the chain has 10.
  const Damage table[] = {
      {"intact", [](Bytes&) {}, S_OK},
      {"bad signature", [](Bytes& b) { b[0] = 0; }, STG_E_FILEALREADYEXISTS},
      {"shorter than the signature", [](Bytes& b) { b.resize(5); }, STG_E_FILEALREADYEXISTS},
      {"signature only", [](Bytes& b) { b.resize(100); }, STG_E_DOCFILECORRUPT},
      {"FAT loop", [](Bytes& b) { wr32(b, fatEntry(b, 5), 2); }, STG_E_DOCFILECORRUPT},
      {"FAT chain onto itself", [](Bytes& b) { wr32(b, fatEntry(b, 0), 0); }, STG_E_DOCFILECORRUPT},
      {"chain past the end", [](Bytes& b) { wr32(b, fatEntry(b, 4), 0x00FFFFFF); }, STG_E_DOCFILECORRUPT},
      {"chain into a free sector", [](Bytes& b) { wr32(b, fatEntry(b, 4), 0xFFFFFFFF); }, STG_E_DOCFILECORRUPT},
      {"directory chain loop", [](Bytes& b) { wr32(b, fatEntry(b, rd32(b, 48)), rd32(b, 48)); }, STG_E_DOCFILECORRUPT},
      {"sibling cycle", [](Bytes& b) { wr32(b, dirEntry(b, 2) + 68, 1); }, STG_E_DOCFILECORRUPT},
      {"sibling onto itself", [](Bytes& b) { wr32(b, dirEntry(b, 1) + 72, 1); }, STG_E_DOCFILECORRUPT},
      {"child is the root", [](Bytes& b) { wr32(b, dirEntry(b, 0) + 76, 0); }, STG_E_DOCFILECORRUPT},
      {"sibling out of range", [](Bytes& b) { wr32(b, dirEntry(b, 1) + 68, 5000); }, STG_E_DOCFILECORRUPT},
      {"mini FAT out of range", [](Bytes& b) { wr32(b, sectorAt(rd32(b, 60)), 5000); }, STG_E_DOCFILECORRUPT},
      {"mini chain loop", [](Bytes& b) { wr32(b, sectorAt(rd32(b, 60)), 0); }, STG_E_DOCFILECORRUPT},
      {"stream larger than the file", [](Bytes& b) { wr32(b, dirEntry(b, 1) + 120, 0x7FFFFFFF); }, STG_E_DOCFILECORRUPT},
      {"stream longer than its chain", [](Bytes& b) { wr32(b, dirEntry(b, 1) + 120, 6000); }, STG_E_DOCFILECORRUPT},
      {"mini stream larger than the file", [](Bytes& b) { wr32(b, dirEntry(b, 0) + 120, 0x7FFFFFFF); }, STG_E_DOCFILECORRUPT},
      {"FAT count beyond the file", [](Bytes& b) { wr32(b, 44, 0x10000000); }, STG_E_DOCFILECORRUPT},
      {"DIFAT sectors beyond the file", [](Bytes& b) { wr32(b, 72, 0x10000000); wr32(b, 44, 200); }, STG_E_DOCFILECORRUPT},
      {"FAT sector number out of range", [](Bytes& b) { wr32(b, 76, 0x01000000); }, STG_E_DOCFILECORRUPT},
      {"no root entry", [](Bytes& b) { b[dirEntry(b, 0) + 66] = 1; }, STG_E_DOCFILECORRUPT},
      {"unallocated entry in the tree", [](Bytes& b) { b[dirEntry(b, 2) + 66] = 0; }, STG_E_DOCFILECORRUPT},
      {"name length odd", [](Bytes& b) { b[dirEntry(b, 1) + 64] = 7; }, STG_E_DOCFILECORRUPT},
      {"wrong byte order", [](Bytes& b) { b[28] = 0; }, STG_E_DOCFILECORRUPT},
      {"wrong sector size", [](Bytes& b) { b[30] = 10; }, STG_E_DOCFILECORRUPT},
      {"cut in the middle", [](Bytes& b) { b.resize(b.size() / 2); }, STG_E_DOCFILECORRUPT},
  };
  vorn::testing::TempDir dir;
  for (const auto& d : table) {
    Bytes b = sample();
    d.apply(b);
    std::shared_ptr<Node> root;
    // Taken after the sample is built and damaged, so its own bytes are not charged to the reader.
    const size_t before = gLive;
    gPeak = before;
    EXPECT_EQ(vorn::stg::readCompoundFile(b.data(), b.size(), &root), d.code) << d.what;
    // Whatever sizes the file claims, reading it takes no more than a few times its own size.
    if (kCountsHeap) {
      // The fixed part covers small inputs: the 5-byte row may use 4 * 5 + 65536 = 65556 bytes.
      EXPECT_LE(gPeak - before, 4 * b.size() + 64 * 1024) << d.what;
    }
    std::string path = dir.file("damaged.stg");
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before it is opened below. Truncation keeps the tail of a longer earlier row out.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    IStorage* stg = nullptr;
    EXPECT_EQ(StgOpenStorage(u16(path).c_str(), nullptr, 0x10020, nullptr, 0, &stg), d.code) << d.what;
    // Released before the next row rewrites the same path.
    if (stg) stg->Release();
  }
}

// Storages nested past the limit are refused rather than walked.
TEST(StgDamaged, DeepNestingIsRefused) {
  auto top = std::make_shared<Node>();
  Node* cur = top.get();
  // Runs kMaxDepth + 2 times, so a limit of 10 would give 12 storages below the root. The raw cur
  // stays valid because each parent's map owns its child.
  for (size_t i = 0; i <= vorn::stg::kMaxDepth + 1; ++i) {
    auto n = std::make_shared<Node>();
    n->name = u"d";
    cur->children.emplace(u"D", n);
    cur = n.get();
  }
  Bytes b = vorn::stg::writeCompoundFile(*top);
  std::shared_ptr<Node> root;
  EXPECT_EQ(vorn::stg::readCompoundFile(b.data(), b.size(), &root), STG_E_DOCFILECORRUPT);
}

}  // namespace
