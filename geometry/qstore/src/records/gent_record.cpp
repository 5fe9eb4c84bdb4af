// Entity records (kind 31): head, the three reference tags, the extra block, the element part
// with the additional parts of the structured feature types, and the second block.
#include <cstring>
#include <vector>

#include "Qshape32.h"
#include "records/records.h"

namespace vorn::qstore {
namespace {

constexpr uint32_t kPbloidTailAt = 256;        // the entity model keeps a pbloid behind byte 256
constexpr uint32_t kPbloidMark = 0x314C4250;   // "PBL1"
constexpr uint32_t kType63Reserve = 21;

// One sub-block of the element data, in record order: a plain block of `leaf` bytes, a table
// of `rows` slots to `leaf`-byte blocks, or a table of `rows` slots to tables of `cols` slots.
struct Sub {
  enum Kind { Plain, Rows, Rows2 } kind;
  uint32_t off;
  uint64_t rows, cols, leaf;
};

uint32_t gsurfaceAt(uint8_t type) {
  switch (type) {
    case 112: return 192;
    case 116: return 124;
    case 117: return 120;
    case 118: return 112;
    case 119: return 132;
    default: return 0;
  }
}

// Every slot offset inside one element of a type (those within `size` bytes).
std::vector<uint32_t> slotsOf(uint8_t type, uint32_t size) {
  std::vector<uint32_t> s;
  switch (type) {
    case 112: s = {36, 68, 72, 76, 80, 84, 88, 92}; break;
    case 113: s = {40, 44, 48, 52, 56, 60}; break;
    case 114: s = {16, 20, 24, 28}; break;
    case 115: case 124: s = {4}; break;
    case 119: s = {16, 20, 24, 28, 32}; break;
    case 125: s = {4, 8, 12, 16, 20, 24, 28, 32}; break;
    default: break;
  }
  if (uint32_t g = gsurfaceAt(type)) {
    s.push_back(g + 52);
    s.push_back(g + 56);
  }
  std::vector<uint32_t> in;
  for (uint32_t o : s)
    if (o + 4 <= size) in.push_back(o);
  return in;
}

// The additional parts of one element `e` (size bytes) in record order, from its counts.
std::vector<Sub> partsOf(uint8_t type, const uint8_t* e, uint32_t size) {
  std::vector<Sub> s;
  auto u = [&](uint32_t off) -> uint64_t { return off + 4 <= size ? rd32(e, off) : 0; };
  auto plain = [&](uint32_t off, uint64_t bytes) {
    if (off + 4 <= size) s.push_back({Sub::Plain, off, 0, 0, bytes});
  };
  switch (type) {
    case 112:
      if (uint64_t p = u(16), q = u(48); p && q) {
        plain(36, 8 * (p + u(12) + 1));
        plain(68, 8 * (q + u(44) + 1));
        for (uint32_t off : {72u, 76u, 80u, 84u})
          if (off + 4 <= size) s.push_back({Sub::Rows, off, p, 0, 8 * q});
        plain(88, 8 * (u(12) + 1));
        plain(92, 8 * (u(44) + 1));
      }
      break;
    case 113:
      if (uint64_t n = u(20)) {
        plain(40, 8 * (u(16) + n + 1));
        for (uint32_t off : {44u, 48u, 52u, 56u}) plain(off, 8 * n);
        plain(60, 8 * (u(16) + 1));
      }
      break;
    case 114:
      if (uint64_t n = u(12)) {
        plain(16, 8 * (n + 1));
        for (uint32_t off : {20u, 24u, 28u})
          if (off + 4 <= size) s.push_back({Sub::Rows, off, n, 0, 32});
      }
      break;
    case 115: plain(4, 4 * u(0)); break;
    case 119:
      if (uint64_t m = u(8), n = u(12); m && n) {
        plain(16, 8 * (m + 1));
        plain(20, 8 * (n + 1));
        for (uint32_t off : {24u, 28u, 32u})
          if (off + 4 <= size) s.push_back({Sub::Rows2, off, m, n, 128});
      }
      break;
    case 124:
      if (uint64_t n = u(0)) plain(4, 34 * n);
      break;
    case 125:
      if (uint64_t n = u(0)) {
        for (uint32_t off = 4; off <= 28; off += 4) plain(off, 8 * n);
        plain(32, 4 * n);
      }
      break;
    default: break;
  }
  if (uint32_t g = gsurfaceAt(type); g && g + 60 <= size) {
    if (uint64_t n = u(g + 44)) plain(g + 52, 4 * n);
    if (uint64_t n = u(g + 48)) plain(g + 56, 4 * n);
  }
  return s;
}

bool elementwise(uint8_t type) { return type == QFEAT_CURVE || type == QFEAT_VALUED_CURVE; }
uint32_t trailer(uint8_t type) {
  return type == QFEAT_CURVE && getDataStructureVersion() != 0 ? 72 : 0;
}

// Bytes of the single element written for a non-elementwise type (type 63 with its pbloid).
uint32_t elementBytes(uint8_t type, uint32_t count, const void* data) {
  if (type != QFEAT_PARABOLOID) return gentleSize(type);
  gentStru probe{};
  probe.tag.type[1] = type;
  probe.count = count;
  probe.data = qfeatHandleOf(data);
  return gentDataSize(&probe);
}

void writeElements(Writer& w, uint8_t type, uint32_t count, const void* data) {
  const auto* d = static_cast<const uint8_t*>(data);
  if (elementwise(type)) {
    w.bytes(d, static_cast<uint64_t>(count) * gentleSize(type) + trailer(type));
    return;
  }
  uint32_t size = elementBytes(type, count, data);
  std::vector<uint8_t> e(size);
  if (d && size) std::memcpy(e.data(), d, size);
  uint32_t fixed = gentleSize(type);
  for (uint32_t o : slotsOf(type, fixed)) wr32(e.data(), o, storedSlot(rd32(e.data(), o)));
  w.bytes(e.data(), size);
  if (!d) return;
  for (const Sub& s : partsOf(type, d, fixed)) {
    uint32_t h = rd32(d, s.off);
    switch (s.kind) {
      case Sub::Plain: w.block(h, s.leaf); break;
      case Sub::Rows: {
        const auto* rows = static_cast<const uint32_t*>(qfeatBlock(h));
        for (uint64_t i = 0; i < s.rows; ++i) w.block(rows ? rows[i] : 0, s.leaf);
        break;
      }
      case Sub::Rows2: {
        const auto* rows = static_cast<const uint32_t*>(qfeatBlock(h));
        for (uint64_t i = 0; i < s.rows; ++i) {
          const auto* cols = static_cast<const uint32_t*>(qfeatBlock(rows ? rows[i] : 0));
          for (uint64_t j = 0; j < s.cols; ++j) w.block(cols ? cols[j] : 0, s.leaf);
        }
        break;
      }
    }
  }
}

// A table of n slots, each filled by `each` (which may fail); its handle in *slot.
template <class Each>
Got readTable(uint64_t n, uint32_t* slot, Each each) {
  *slot = 0;  // slots of tables and locals: aligned
  if (n == 0) return Got::Ok;
  if (n > UINT32_MAX / 4) return Got::Short;
  auto* t = static_cast<uint32_t*>(qfeatBlockAlloc(static_cast<uint32_t>(4 * n)));
  if (!t) return Got::NoMemory;
  *slot = qfeatHandleOf(t);
  for (uint64_t i = 0; i < n; ++i)
    if (Got g = each(&t[i]); g != Got::Ok) return g;
  return Got::Ok;
}

Got readParts(Reader& r, uint8_t type, uint8_t* e, uint32_t fixed) {
  for (const Sub& s : partsOf(type, e, fixed)) {
    uint32_t slot = 0;
    Got g = Got::Ok;
    // Checked before any table is made: the counts come from the file (128 bits: no wrap).
    using Wide = unsigned __int128;
    const Wide leaf = s.leaf ? s.leaf : 1;
    const Wide total = s.kind == Sub::Plain ? Wide(s.leaf)
                     : s.kind == Sub::Rows  ? Wide(s.rows) * leaf
                                            : Wide(s.rows) * s.cols * leaf;
    if (total > Wide(r.end - r.pos) || !r.ok) return Got::Short;
    switch (s.kind) {
      case Sub::Plain: g = readBlock(r, s.leaf, &slot); break;
      case Sub::Rows:
        g = readTable(s.rows, &slot, [&](uint32_t* c) { return readBlock(r, s.leaf, c); });
        break;
      case Sub::Rows2:
        g = readTable(s.rows, &slot, [&](uint32_t* row) {
          return readTable(s.cols, row, [&](uint32_t* c) { return readBlock(r, s.leaf, c); });
        });
        break;
    }
    wr32(e, s.off, slot);  // set even on failure so that the free walks what was made
    if (g != Got::Ok) return g;
  }
  return Got::Ok;
}

// Reads the element part into a fresh block. `room` is what the record holds for it.
Got readElements(Reader& r, uint8_t type, uint32_t count, uint64_t room, void** out) {
  *out = nullptr;
  const uint32_t ver = getDataStructureVersion();
  if (elementwise(type)) {
    uint64_t stored = static_cast<uint64_t>(count) * gentleSize(type) + trailer(type);
    uint64_t whole = static_cast<uint64_t>(count) * gentleSize(type) + (ver ? 72 : 0);
    if (!r.has(stored) || whole > UINT32_MAX) return Got::Short;
    if (whole == 0) return Got::Ok;  // no extent: no block
    void* d = qfeatBlockAlloc(static_cast<uint32_t>(whole));
    if (!d) return Got::NoMemory;
    r.copy(d, stored);  // a type-92 trailer is not stored: its bytes stay zero
    *out = d;
    return Got::Ok;
  }
  uint32_t fixed = gentleSize(type);
  uint64_t size = fixed;
  if (type == QFEAT_PARABOLOID && room >= kPbloidTailAt + 16 && r.has(kPbloidTailAt + 16)) {
    uint32_t mark = rd32(r.pos, kPbloidTailAt);
    uint16_t n = rd16(r.pos, kPbloidTailAt + 12);
    uint64_t whole = kPbloidTailAt + 16 + 16ull * n;
    if (mark == kPbloidMark && whole == room) size = whole;
  }
  if (!r.has(size)) return Got::Short;
  auto* e = static_cast<uint8_t*>(qfeatBlockAlloc(static_cast<uint32_t>(size ? size : 1)));
  if (!e) return Got::NoMemory;
  *out = e;
  const uint8_t* start = r.pos;
  r.copy(e, size);
  for (uint32_t o : slotsOf(type, fixed)) wr32(e, o, 0);  // stored slot values mean nothing
  Got g = readParts(r, type, e, fixed);
  if (g == Got::Ok && type == QFEAT_TAG_GROUP && rd32(e, 0)) {
    // Older tag lists had 16-byte shorter elements: their list starts 16 bytes earlier.
    const auto* list = static_cast<const uint8_t*>(qfeatBlock(rd32(e, 4)));
    if (list && list[offsetof(XTAG, name)] != 'D') {
      uint64_t n = 34ull * rd32(e, 0);
      Reader old{start + fixed - 16, r.end};
      if (!old.has(n)) return Got::Short;
      old.copy(qfeatBlock(rd32(e, 4)), n);
      r.pos = old.pos;
    }
  }
  if (g == Got::Ok && type == QFEAT_CURVE_PIECE && size >= sizeof(frag))
    fragRebuild(static_cast<frag*>(static_cast<void*>(e)));  // repairs the older layout
  return g;
}

uint32_t refCount(const gentStru* g) {
  return (g->reference ? 1 : 0) + (g->parent ? 1 : 0) + (g->station ? 1 : 0);
}

uint32_t gentLength(const void* obj) {
  const auto* g = static_cast<const gentStru*>(obj);
  uint64_t n = static_cast<uint64_t>(gentSize(g)) + 3 + 34 * refCount(g) +
               (g->tag.type[1] == QFEAT_PARABOLOID ? kType63Reserve : 0);
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

void gentPackTo(const void* obj, Writer& w) {
  const auto& g = *static_cast<const gentStru*>(obj);
  gentStru h = storedHead(g, {&gentStru::extra, &gentStru::reference, &gentStru::parent,
                              &gentStru::station, &gentStru::data, &gentStru::text});
  packHeadTo(&h, w);
  if (g.reference) w.tagOf(g.reference);
  if (g.parent) w.tagOf(g.parent);
  if (g.station) w.tagOf(g.station);
  w.block(g.extra, g.extraLength);
  uint8_t type = g.tag.type[1];
  if (g.count || type == QFEAT_CURVE) writeElements(w, type, g.count, qfeatBlock(g.data));
  w.block(g.text, g.textLength);
}

int gentUnpackN(const uint8_t* rec, uint32_t len, void* obj) {
  auto* g = static_cast<gentStru*>(obj);
  if (!unpackHeadFrom(rec, len, QSTORE_KIND_GENT, g)) {
    std::memset(g, 0, sizeof *g);
    gentFree(g);
    return QSTORE_READ_FAILED;
  }
  const bool hasRef = g->reference, hasParent = g->parent, hasStation = g->station;
  const uint16_t extraLength = g->extraLength, textLength = g->textLength;
  g->reference = g->parent = g->station = g->extra = g->data = g->text = 0;
  g->extraLength = g->textLength = 0;
  Reader r{rec + 90, rec + len};
  Got got = Got::Ok;
  auto resolve = [&](bool present, auto alias) -> uint32_t {
    if (!present) return 0;
    XTAG t;
    if (!r.copy(&t, sizeof t)) return 0;
    return qfeatHandleOf(alias(&t));
  };
  g->reference = resolve(hasRef, gentAlias);
  g->parent = resolve(hasParent, gentAlias);
  g->station = resolve(hasStation, lumpAlias);
  if (!r.ok) got = Got::Short;
  if (got == Got::Ok && (got = readBlock(r, extraLength, &g->extra)) == Got::Ok)
    g->extraLength = extraLength;
  const uint8_t type = g->tag.type[1];
  if (got == Got::Ok && (g->count || type == QFEAT_CURVE)) {
    uint64_t tail = textLength + (type == QFEAT_PARABOLOID ? kType63Reserve : 0);
    uint64_t left = static_cast<uint64_t>(r.end - r.pos);
    void* data = nullptr;
    got = readElements(r, type, g->count, left >= tail ? left - tail : 0, &data);
    if (got == Got::Ok && data && !elementwise(type)) {
      // The size function also counts parts the record stores only for non-zero counts (a
      // surface without rows): counts that describe more than the record holds are refused.
      gentStru probe{};
      probe.tag.type[1] = type;
      probe.count = g->count;
      probe.data = qfeatHandleOf(data);
      if (gentDataSize(&probe) > left) got = Got::Short;
    }
    if (got != Got::Ok) {
      gentFreeData(type, data);
      data = nullptr;
      g->count = 0;
    }
    g->data = qfeatHandleOf(data);
  }
  if (got == Got::Ok && (got = readBlock(r, textLength, &g->text)) == Got::Ok)
    g->textLength = textLength;
  if (got != Got::Ok) {
    gentFree(g);
    return codeOf(got);
  }
  return QSTORE_OK;
}

}  // namespace

void registerGentRecord() {
  registerKind(QSTORE_KIND_GENT, {gentLength, gentPackTo, gentUnpackN,
                                  [](void* o) { gentFree(static_cast<gentStru*>(o)); }});
}

}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

uint32_t gentSize(const gentStru* g) {
  if (!g) return 0;
  uint64_t n = 87ull + g->extraLength + gentDataSize(g) + g->textLength;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

void gentPack(const gentStru* g, void* record) { dbPackRecord(QSTORE_KIND_GENT, g, record); }

int gentUnpack(const void* record, gentStru* g) {
  return dbUnpackRecord(QSTORE_KIND_GENT, record, g);
}

uint8_t* gentElementsPack(uint8_t type, uint32_t count, const void* data, uint8_t* pos) {
  Writer w{pos, pos + (UINT32_MAX >> 1)};
  writeElements(w, type, count, data);
  return w.pos;
}

const uint8_t* gentElementsUnpack(uint8_t type, uint32_t count, const uint8_t* pos, void** data) {
  Reader r{pos, pos + (UINT32_MAX >> 1)};
  Got g = readElements(r, type, count, 0, data);
  if (g != Got::Ok) {
    gentFreeData(type, *data);
    *data = nullptr;
    return nullptr;
  }
  return r.pos;
}

}  // extern "C"
