// The compound-file codec: the bounded reader and the version 3 writer.
#include "vorn/stg/codec.h"

#include <algorithm>
#include <cstring>

#include "win/storage.h"

namespace vorn::stg {
namespace {

// The top values of the FAT are marks, not sector numbers. kDifSect is the lowest of them, which
// is why the reader caps its sector count there.
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kDifSect = 0xFFFFFFFC;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
// A stream of 4095 bytes goes to the mini stream, one of exactly 4096 to ordinary sectors. Reader
// and writer must draw the line at the same place.
constexpr uint32_t kCutoff = 4096;
constexpr uint32_t kMini = 64;
constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Passed to chain() when the length is not known and the chain runs to its end mark.
constexpr uint64_t kUnbounded = UINT64_MAX;

// The numbers are put together byte by byte, so neither the alignment of p nor the byte order of
// the host matters.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return rd16(p) | static_cast<uint32_t>(rd16(p + 2)) << 16; }
uint64_t rd64(const uint8_t* p) { return rd32(p) | static_cast<uint64_t>(rd32(p + 4)) << 32; }
void wr16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF; p[1] = v >> 8; }
void wr32(uint8_t* p, uint32_t v) { wr16(p, v & 0xFFFF); wr16(p + 2, v >> 16); }
void wr64(uint8_t* p, uint64_t v) { wr32(p, static_cast<uint32_t>(v)); wr32(p + 4, static_cast<uint32_t>(v >> 32)); }

// The first three fields are little-endian numbers, the last eight bytes are copied as they stand.
win::GUID readGuid(const uint8_t* p) {
  win::GUID g;
  g.Data1 = rd32(p);
  g.Data2 = rd16(p + 4);
  g.Data3 = rd16(p + 6);
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}
void writeGuid(uint8_t* p, const win::GUID& g) {
  wr32(p, g.Data1);
  wr16(p + 4, g.Data2);
  wr16(p + 6, g.Data3);
  std::memcpy(p + 8, g.Data4, 8);
}

// Maps one code unit to one code unit, so lengths never change. The results are the keys of
// Node::children and decide the sibling order in written files, so a changed mapping changes both.
char16_t upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 32;
  // 0xF7 is the division sign, which would otherwise turn into the multiplication sign 0xD7. 0xFF
  // is handled apart because its upper case lies outside this block, at 0x178.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  if (c == 0xFF) return 0x178;
  // 0x3C2, the final sigma, is left as it is: 32 below it there is no letter.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

// Thrown by check() and turned into STG_E_DOCFILECORRUPT in read(), so the parsing code needs no
// error returns.
struct Corrupt {};

// Parses one file once; its tables are not reset for a second run. The steps depend on each other:
// the FAT must be complete before a chain can be followed, and the directory, mini FAT and mini
// stream must be loaded before the streams.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  win::HRESULT read(std::shared_ptr<Node>* out) {
    // The signature separates a foreign file from a damaged one: 300 bytes with the right
    // signature get past this line and fail in parse() as corrupt.
    if (n_ < sizeof kSignature || std::memcmp(p_, kSignature, sizeof kSignature) != 0) return win::STG_E_FILEALREADYEXISTS;
    try {
      *out = parse();
      return win::S_OK;
    } catch (const Corrupt&) {
      return win::STG_E_DOCFILECORRUPT;
    } catch (const std::bad_alloc&) {
      return win::STG_E_INSUFFICIENTMEMORY;
    }
  }

 private:
  static void check(bool ok) {
    if (!ok) throw Corrupt{};
  }

  // Copies sector s (zeros past the end of a short last sector).
  void copySector(uint32_t s, uint8_t* to, size_t bytes) const {
    // The header fills the place of one sector, so sector 0 starts at 512 in version 3 and at 4096
    // in version 4. The product is taken in 64 bits so that it cannot wrap.
    uint64_t at = static_cast<uint64_t>(s + 1) * ss_;
    size_t have = at >= n_ ? 0 : static_cast<size_t>(std::min<uint64_t>(bytes, n_ - at));
    if (have) std::memcpy(to, p_ + at, have);
    std::memset(to + have, 0, bytes - have);
  }
  uint32_t sectorWord(uint32_t s, uint32_t i) const {
    uint8_t w[4];
    uint64_t at = static_cast<uint64_t>(s + 1) * ss_ + i * 4;
    for (int k = 0; k < 4; ++k) w[k] = at + k < n_ ? p_[at + k] : 0;
    return rd32(w);
  }
  // Claims a sector for one owner. A chain that loops comes back to a claimed sector and fails
  // here, which is what ends the walk in chain().
  void take(uint32_t s) {
    check(s < nsec_ && !used_[s]);
    used_[s] = 1;
  }

  // The sectors of a chain: want of them, or all up to the end mark.
  std::vector<uint32_t> chain(uint32_t start, uint64_t want) {
    std::vector<uint32_t> out;
    uint32_t s = start;
    while (out.size() < want) {
      // With a fixed want the end mark is not accepted early: it fails the range check below, so a
      // chain too short for its stream counts as damage.
      if (s == kEnd && want == kUnbounded) break;
      // The FAT may cover fewer sectors than the file has, so the range is checked before fat_[s]
      // is read.
      check(s < fat_.size());
      take(s);
      out.push_back(s);
      s = fat_[s];
    }
    return out;
  }
  // The last sector is copied in part: 5000 bytes in 512-byte sectors take ten sectors, and the
  // tenth gives 392 bytes.
  Bytes load(const std::vector<uint32_t>& sectors, uint64_t size) {
    Bytes b(static_cast<size_t>(size));
    for (size_t i = 0; i < sectors.size() && i * ss_ < size; ++i)
      copySector(sectors[i], b.data() + i * ss_, static_cast<size_t>(std::min<uint64_t>(ss_, size - i * ss_)));
    return b;
  }
  // Follows the mini FAT through the loaded mini stream. 2000 bytes need 32 mini sectors, the last
  // giving 16 bytes. A size of zero needs none, so start is not looked at.
  Bytes loadMini(uint32_t start, uint64_t size) {
    uint64_t want = (size + kMini - 1) / kMini;
    Bytes b(static_cast<size_t>(size));
    uint32_t s = start;
    for (uint64_t i = 0; i < want; ++i) {
      check(s < minifat_.size() && s < miniUsed_.size() && !miniUsed_[s] &&
            static_cast<uint64_t>(s) * kMini < mini_.size());
      miniUsed_[s] = 1;
      uint64_t at = static_cast<uint64_t>(s) * kMini;
      size_t len = static_cast<size_t>(std::min<uint64_t>(kMini, size - i * kMini));
      // The mini stream may end inside its last mini sector, so the end of the piece is checked as
      // well as its start.
      check(at + len <= mini_.size());
      std::memcpy(b.data() + i * kMini, mini_.data() + at, len);
      s = minifat_[s];
    }
    return b;
  }

  std::shared_ptr<Node> parse() {
    check(n_ >= 512);
    check(rd16(p_ + 28) == 0xFFFE);
    uint16_t major = rd16(p_ + 26), shift = rd16(p_ + 30);
    // Version and sector size must agree: 3 goes with 512 bytes, 4 with 4096.
    check((major == 3 && shift == 9) || (major == 4 && shift == 12));
    check(rd16(p_ + 32) == 6 && rd32(p_ + 56) == kCutoff);
    v4_ = major == 4;
    ss_ = 1u << shift;
    // A short last sector counts as a sector: a version 3 file of 1000 bytes has 488 after the
    // header, which makes one.
    nsec_ = n_ > ss_ ? static_cast<uint32_t>(std::min<uint64_t>((n_ - ss_ + ss_ - 1) / ss_, kDifSect)) : 0;
    used_.assign(nsec_, 0);

    uint32_t numFat = rd32(p_ + 44), dirStart = rd32(p_ + 48), miniFatStart = rd32(p_ + 60);
    uint32_t difStart = rd32(p_ + 68), numDif = rd32(p_ + 72);
    // Limits both counts by the real file before memory is reserved from them.
    check(numFat <= nsec_ && numDif <= nsec_);
    std::vector<uint32_t> fatSectors;
    // The header holds the first 109 FAT sector numbers. Further ones come from DIFAT sectors,
    // whose last word links to the next: 127 numbers a sector in version 3, 1023 in version 4.
    for (uint32_t i = 0; i < 109 && fatSectors.size() < numFat; ++i) fatSectors.push_back(rd32(p_ + 76 + 4 * i));
    uint32_t perDif = ss_ / 4 - 1;
    uint32_t d = difStart;
    for (uint32_t k = 0; k < numDif && fatSectors.size() < numFat; ++k) {
      take(d);
      for (uint32_t i = 0; i < perDif && fatSectors.size() < numFat; ++i) fatSectors.push_back(sectorWord(d, i));
      d = sectorWord(d, perDif);
    }
    check(fatSectors.size() == numFat);
    fat_.reserve(static_cast<size_t>(numFat) * (ss_ / 4));
    for (uint32_t s : fatSectors) {
      take(s);
      for (uint32_t i = 0; i < ss_ / 4; ++i) fat_.push_back(sectorWord(s, i));
    }

    std::vector<uint32_t> dirSectors = chain(dirStart, kUnbounded);
    check(!dirSectors.empty());
    dir_ = load(dirSectors, static_cast<uint64_t>(dirSectors.size()) * ss_);
    entries_ = static_cast<uint32_t>(dir_.size() / 128);
    seen_.assign(entries_, 0);
    check(entry(0)[66] == 5);

    if (miniFatStart != kEnd) {
      std::vector<uint32_t> mf = chain(miniFatStart, kUnbounded);
      Bytes b = load(mf, static_cast<uint64_t>(mf.size()) * ss_);
      minifat_.resize(b.size() / 4);
      for (size_t i = 0; i < minifat_.size(); ++i) minifat_[i] = rd32(b.data() + 4 * i);
    }
    // The size and start in the root entry describe the mini stream, which holds the bytes of the
    // streams below the cutoff.
    uint64_t miniSize = sizeOf(entry(0));
    check(miniSize <= n_);
    if (miniSize) {
      mini_ = load(chain(rd32(entry(0) + 116), (miniSize + ss_ - 1) / ss_), miniSize);
      miniUsed_.assign(static_cast<size_t>((miniSize + kMini - 1) / kMini), 0);
    }

    auto root = std::make_shared<Node>();
    // Marks the root as visited, so that no link in the directory can lead back to it.
    seen_[0] = 1;
    fill(*root, entry(0));
    // The root's stored name is dropped; the writer puts its own there.
    root->name.clear();
    // Storages still to be read, on an explicit stack so that a deep tree does not use up the call
    // stack. node is borrowed: the tree under root owns it.
    struct Work {
      uint32_t child;
      Node* node;
      size_t depth;
    };
    std::vector<Work> work{{rd32(entry(0) + 76), root.get(), 0}};
    while (!work.empty()) {
      Work w = work.back();
      work.pop_back();
      // The root has depth 0, so a storage at depth 257 is refused. This also bounds the recursion
      // of cloneTree and sameTree over a tree that was read.
      check(w.depth <= kMaxDepth);
      std::vector<uint32_t> siblings;
      if (w.child != kNoStream) siblings.push_back(w.child);
      while (!siblings.empty()) {
        uint32_t id = siblings.back();
        siblings.pop_back();
        // An entry may be reached once; a second link to it means a loop or a shared child.
        check(id < entries_ && !seen_[id]);
        seen_[id] = 1;
        const uint8_t* e = entry(id);
        check(e[66] == 1 || e[66] == 2);
        auto node = std::make_shared<Node>();
        fill(*node, e);
        check(!node->name.empty());
        // The sibling order in the file is not relied on, as the map sorts the children anew. Two
        // names that differ only in case share a key and are refused.
        auto [it, fresh] = w.node->children.emplace(upperName(node->name), node);
        check(fresh);
        if (!node->storage) {
          uint64_t size = sizeOf(e);
          // Checked before the buffer is allocated, so a false size cannot ask for more memory
          // than the file's length.
          check(size <= n_);
          uint32_t start = rd32(e + 116);
          node->data = std::make_shared<Bytes>(size < kCutoff ? loadMini(start, size)
                                                              : load(chain(start, (size + ss_ - 1) / ss_), size));
        } else {
          work.push_back({rd32(e + 76), node.get(), w.depth + 1});
        }
        for (uint32_t next : {rd32(e + 68), rd32(e + 72)})
          if (next != kNoStream) siblings.push_back(next);
      }
    }
    return root;
  }

  const uint8_t* entry(uint32_t id) const {
    check(id < entries_);
    return dir_.data() + static_cast<size_t>(id) * 128;
  }
  // In version 3 just the low half counts; the high half of the field is ignored.
  uint64_t sizeOf(const uint8_t* e) const { return v4_ ? rd64(e + 120) : rd32(e + 120); }
  static void fill(Node& node, const uint8_t* e) {
    // The length is in bytes with the terminator: 64 stands for 31 characters and a NUL. A length
    // of 0 gives an empty name, which parse() refuses for all but the root.
    uint16_t len = rd16(e + 64);
    check(len <= 64 && len % 2 == 0);
    for (uint16_t i = 0; i + 1 < len / 2; ++i) {  // the last place holds the terminator
      char16_t c = rd16(e + 2 * i);
      if (!c) break;
      node.name.push_back(c);
    }
    node.storage = e[66] != 2;
    node.clsid = readGuid(e + 80);
    node.stateBits = rd32(e + 96);
    node.ctime = rd64(e + 100);
    node.mtime = rd64(e + 108);
  }

  const uint8_t* p_;
  size_t n_;
  bool v4_ = false;
  uint32_t ss_ = 512;
  uint32_t nsec_ = 0;
  // A byte for each sector, set once a chain or table owns it.
  std::vector<uint8_t> used_;
  std::vector<uint32_t> fat_;
  Bytes dir_;
  uint32_t entries_ = 0;
  std::vector<uint8_t> seen_;
  std::vector<uint32_t> minifat_;
  Bytes mini_;
  std::vector<uint8_t> miniUsed_;
};

// One directory entry in the making. left, right and child are indexes into the entry list; node
// points into the tree being written, which must outlive it.
struct Entry {
  const Node* node;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  bool red = false;
  uint32_t start = kEnd;
  uint64_t size = 0;
};

// A balanced tree of entries base+lo..base+hi; the nodes of the deepest level are red.
uint32_t buildTree(std::vector<Entry>& es, uint32_t base, int lo, int hi, int depth, int redDepth) {
  if (lo > hi) return kNoStream;
  // The middle becomes the root of the range. Five siblings give 2 at the top, 0 and 3 below it,
  // then 1 and 4, which are red as the deepest level; so each path crosses equally many black
  // nodes.
  int mid = (lo + hi) / 2;
  uint32_t id = base + mid;
  es[id].left = buildTree(es, base, lo, mid - 1, depth + 1, redDepth);
  es[id].right = buildTree(es, base, mid + 1, hi, depth + 1, redDepth);
  es[id].red = depth == redDepth && depth > 0;
  return id;
}

}  // namespace

std::u16string upperName(std::u16string_view name) {
  std::u16string u(name);
  for (auto& c : u) c = upper(c);
  return u;
}

// The length decides first, so "Z" comes before "AA". The children map sorts differently, by plain
// comparison of the keys, so the writer has to sort again with this.
int compareNames(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = upper(a[i]), y = upper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool validName(std::u16string_view name) {
  // 31 characters and the terminator fill the 64 bytes of the name field.
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char16_t c : name)
    if (c == u'/' || c == u'\\' || c == u':' || c == u'!' || c == 0) return false;
  return true;
}

win::HRESULT readCompoundFile(const uint8_t* bytes, size_t size, std::shared_ptr<Node>* root) {
  return Reader(bytes, size).read(root);
}

// Works in two passes: first it gives every entry, chain and table its place, then it allocates
// the file once and fills it in.
Bytes writeCompoundFile(const Node& root) {
  std::vector<Entry> es{{&root}};
  // The list grows inside the loop, so it is walked by index, and nd points to the node rather
  // than to an Entry that may move. The children of one storage lie next to each other from base
  // on.
  for (size_t i = 0; i < es.size(); ++i) {
    const Node* nd = es[i].node;
    if (!nd->storage || nd->children.empty()) continue;
    std::vector<const Node*> kids;
    for (const auto& kv : nd->children) kids.push_back(kv.second.get());
    std::sort(kids.begin(), kids.end(),
              [](const Node* a, const Node* b) { return compareNames(a->name, b->name) < 0; });
    uint32_t base = static_cast<uint32_t>(es.size());
    for (const Node* k : kids) es.push_back({k});
    int n = static_cast<int>(kids.size()), redDepth = 0;
    while ((2 << redDepth) <= n) ++redDepth;  // floor(log2 n)
    es[i].child = buildTree(es, base, 0, n - 1, 0, redDepth);
  }

  // Sectors after the header: big streams, the mini stream, the mini FAT, the directory, the FAT
  // and the DIFAT.
  std::vector<uint32_t> fat;
  uint32_t cur = 0;
  // Reserves count sectors in a row and appends their links: from cur = 10 a count of 3 adds 11,
  // 12 and kEnd and returns 10. It relies on the FAT having exactly cur entries. A count of zero
  // takes no sector and gives kEnd.
  auto chainOf = [&](uint32_t count) {
    uint32_t start = cur;
    for (uint32_t k = 0; k < count; ++k) fat.push_back(k + 1 < count ? cur + k + 1 : kEnd);
    cur += count;
    return count ? start : kEnd;
  };
  Bytes mini;
  std::vector<uint32_t> minifat;
  for (auto& e : es) {
    if (e.node->storage) continue;
    const Bytes& d = *e.node->data;
    e.size = d.size();
    if (d.size() >= kCutoff) {
      e.start = chainOf(static_cast<uint32_t>((d.size() + 511) / 512));
    } else if (!d.empty()) {
      uint32_t first = static_cast<uint32_t>(minifat.size()), count = static_cast<uint32_t>((d.size() + kMini - 1) / kMini);
      for (uint32_t k = 0; k < count; ++k) minifat.push_back(k + 1 < count ? first + k + 1 : kEnd);
      e.start = first;
      mini.insert(mini.end(), d.begin(), d.end());
      // Pads to a full mini sector, so that the next stream begins at minifat.size() * 64.
      mini.resize(static_cast<size_t>(minifat.size()) * kMini, 0);
    }
  }
  es[0].size = mini.size();
  es[0].start = chainOf(static_cast<uint32_t>((mini.size() + 511) / 512));
  uint32_t miniFatCount = static_cast<uint32_t>((minifat.size() * 4 + 511) / 512);
  uint32_t miniFatStart = chainOf(miniFatCount);
  uint32_t dirCount = static_cast<uint32_t>((es.size() * 128 + 511) / 512);
  uint32_t dirStart = chainOf(dirCount);
  uint32_t fatCount = 1, difCount = 0;
  // The FAT has to describe its own sectors and those of the DIFAT too, so its size is found by
  // trying. With 127 sectors before it one FAT sector is enough (128 entries); with 128 it takes
  // two.
  for (;; ++fatCount) {
    // Rounds up the numbers that do not fit in the header: 110 to 236 FAT sectors need one DIFAT
    // sector, 237 need two.
    difCount = fatCount > 109 ? (fatCount - 109 + 126) / 127 : 0;
    if (static_cast<uint64_t>(fatCount) * 128 >= static_cast<uint64_t>(cur) + fatCount + difCount) break;
  }
  uint32_t fatStart = cur;
  for (uint32_t k = 0; k < fatCount; ++k) fat.push_back(kFatSect);
  cur += fatCount;
  uint32_t difStart = difCount ? cur : kEnd;
  for (uint32_t k = 0; k < difCount; ++k) fat.push_back(kDifSect);
  cur += difCount;
  fat.resize(static_cast<size_t>(fatCount) * 128, kFree);

  Bytes out(512 + static_cast<size_t>(cur) * 512, 0);
  auto sector = [&](uint32_t s) { return out.data() + 512 + static_cast<size_t>(s) * 512; };
  uint8_t* h = out.data();
  std::memcpy(h, kSignature, 8);
  wr16(h + 24, 0x3E);
  wr16(h + 26, 3);
  wr16(h + 28, 0xFFFE);
  wr16(h + 30, 9);
  wr16(h + 32, 6);
  wr32(h + 44, fatCount);
  wr32(h + 48, dirStart);
  wr32(h + 56, kCutoff);
  wr32(h + 60, miniFatCount ? miniFatStart : kEnd);
  wr32(h + 64, miniFatCount);
  wr32(h + 68, difStart);
  wr32(h + 72, difCount);
  for (uint32_t i = 0; i < 109; ++i) wr32(h + 76 + 4 * i, i < fatCount ? fatStart + i : kFree);
  for (uint32_t k = 0; k < difCount; ++k) {
    uint8_t* s = sector(difStart + k);
    for (uint32_t i = 0; i < 127; ++i) {
      uint32_t f = 109 + k * 127 + i;
      wr32(s + 4 * i, f < fatCount ? fatStart + f : kFree);
    }
    wr32(s + 508, k + 1 < difCount ? difStart + k + 1 : kEnd);
  }
  for (uint32_t i = 0; i < fat.size(); ++i) wr32(sector(fatStart + i / 128) + 4 * (i % 128), fat[i]);
  for (size_t i = 0; i < minifat.size(); ++i) wr32(sector(miniFatStart + static_cast<uint32_t>(i / 128)) + 4 * (i % 128), minifat[i]);
  // Marks the rest of the last mini FAT sector as free; the zeros already there would read as
  // links to mini sector 0.
  for (uint32_t i = miniFatCount * 128; i-- > minifat.size();) wr32(sector(miniFatStart + i / 128) + 4 * (i % 128), kFree);
  if (!mini.empty()) std::memcpy(sector(es[0].start), mini.data(), mini.size());
  for (const auto& e : es)
    if (!e.node->storage && e.size >= kCutoff) std::memcpy(sector(e.start), e.node->data->data(), e.size);

  for (uint32_t i = 0; i < dirCount * 4; ++i) {
    uint8_t* d = sector(dirStart + i / 4) + 128 * (i % 4);
    // Unused slots of the last directory sector. Their links must be set, because 0 is the index
    // of the root entry.
    if (i >= es.size()) {
      wr32(d + 68, kNoStream);
      wr32(d + 72, kNoStream);
      wr32(d + 76, kNoStream);
      continue;
    }
    const Entry& e = es[i];
    const Node& nd = *e.node;
    size_t len = i == 0 ? 10 : std::min(nd.name.size(), kMaxNameLength);
    std::u16string_view name = i == 0 ? std::u16string_view(u"Root Entry") : std::u16string_view(nd.name);
    for (size_t k = 0; k < len; ++k) wr16(d + 2 * k, name[k]);
    wr16(d + 64, static_cast<uint16_t>((len + 1) * 2));
    d[66] = i == 0 ? 5 : nd.storage ? 1 : 2;
    d[67] = e.red ? 0 : 1;
    wr32(d + 68, e.left);
    wr32(d + 72, e.right);
    wr32(d + 76, e.child);
    // Class id, state bits and times are written for storages; for streams the fields stay zero.
    if (nd.storage) {
      writeGuid(d + 80, nd.clsid);
      wr32(d + 96, nd.stateBits);
      wr64(d + 100, nd.ctime);
      wr64(d + 108, nd.mtime);
    }
    // The root's start and size are those of the mini stream; other storages have no data of their
    // own.
    bool hasData = i == 0 || !nd.storage;
    wr32(d + 116, hasData ? e.start : 0);
    wr64(d + 120, hasData ? e.size : 0);
  }
  return out;
}

// Stream bytes are shared until mutableData() sees the second owner and copies them, so cloning
// costs little even for large streams. reverted and opens start afresh in the copy.
std::shared_ptr<Node> cloneTree(const Node& node) {
  auto c = std::make_shared<Node>();
  c->name = node.name;
  c->storage = node.storage;
  c->clsid = node.clsid;
  c->stateBits = node.stateBits;
  c->ctime = node.ctime;
  c->mtime = node.mtime;
  c->data = node.data;
  for (const auto& [k, v] : node.children) c->children.emplace(k, cloneTree(*v));
  return c;
}

bool sameTree(const Node& a, const Node& b) {
  if (a.storage != b.storage || a.name != b.name) return false;
  if (!a.storage) return *a.data == *b.data;
  if (!(a.clsid == b.clsid) || a.stateBits != b.stateBits || a.children.size() != b.children.size()) return false;
  // Both maps are sorted by key and equal in size, so they can be walked in step. Names are
  // compared exactly, case included.
  for (auto i = a.children.begin(), j = b.children.begin(); i != a.children.end(); ++i, ++j)
    if (i->first != j->first || !sameTree(*i->second, *j->second)) return false;
  return true;
}

}  // namespace vorn::stg
