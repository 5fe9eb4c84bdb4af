// Variable data of the feature types: sizes per data-structure version, deep copy and free of
// the data with its owned sub-blocks.
#include <vector>

#include "blocks.h"
#include "pbloid_data.h"

namespace {

using qfeat::rdU32;

struct SizeRow {
  uint8_t type;
  uint32_t v[3];
};

// Fixed size of one record (one element for 14 and 92) per version.
const SizeRow kSizes[] = {
    {8, {56, 232, 232}},         {14, {24, 24, 24}},       {28, {96, 100, 100}},
    {29, {10706, 10770, 10770}}, {40, {48, 216, 216}},     {63, {56, 254, 256}},
    {64, {3994, 4078, 4094}},    {66, {48, 240, 256}},     {69, {24, 140, 140}},
    {85, {32, 112, 128}},        {92, {32, 32, 32}},       {94, {56, 240, 256}},
    {99, {24, 24, 24}},          {112, {96, 284, 300}},    {113, {64, 224, 224}},
    {114, {32, 192, 192}},       {115, {8, 168, 168}},     {116, {28, 204, 220}},
    {117, {24, 200, 216}},       {118, {16, 192, 208}},    {119, {36, 212, 228}},
    {120, {56, 200, 272}},       {121, {32, 192, 192}},    {122, {24, 184, 184}},
    {123, {32, 192, 192}},       {124, {32, 32, 32}},      {125, {60, 176, 176}},
    {136, {96, 420, 420}},       {141, {64, 264, 264}},    {142, {64, 264, 264}},
};

uint32_t fixedSize(uint8_t type, uint32_t version) {
  for (const SizeRow& r : kSizes)
    if (r.type == type) return r.v[version > 2 ? 2 : version];
  return 0;
}

bool elementwise(uint8_t type) { return type == QFEAT_CURVE || type == QFEAT_VALUED_CURVE; }

uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Offset of the general-surface block in the data of a type, or 0 when it has none.
uint32_t gsurfaceOffset(uint8_t type) {
  switch (type) {
    case 112: return 192;
    case 116: return 124;
    case 117: return 120;
    case 118: return 112;
    case 119: return 132;
    default: return 0;
  }
}
constexpr uint32_t kGsurfaceFields = 60;  // the block's counts and slots end at +60

// An owned sub-block: a plain block, or a block of `rows` slots each to a block of `leaf`
// bytes, or a block of `rows` slots each to a block of `cols` slots each to `leaf` bytes.
struct Sub {
  enum Kind { Plain, Rows, Rows2 } kind;
  uint32_t off;
  uint64_t rows;  // Plain: bytes
  uint64_t cols;
  uint64_t leaf;
};

// The sub-blocks of one record whose slots lie within the first `avail` bytes of data.
std::vector<Sub> subsOf(uint8_t type, const void* data, uint32_t avail) {
  std::vector<Sub> s;
  auto have = [&](uint32_t end) { return end <= avail; };
  auto plain = [&](uint32_t off, uint64_t bytes) {
    if (have(off + 4)) s.push_back({Sub::Plain, off, bytes, 0, 0});
  };
  auto u = [&](uint32_t off) -> uint64_t { return have(off + 4) ? rdU32(data, off) : 0; };
  switch (type) {
    case 112: {
      uint64_t a = u(12), b = u(16), c = u(44), d = u(48);
      plain(36, 8 * (a + b + 1));
      plain(68, 8 * (c + d + 1));
      for (uint32_t off : {72u, 76u, 80u, 84u})
        if (have(off + 4)) s.push_back({Sub::Rows, off, b, 0, 8 * d});
      plain(88, 8 * (a + 1));
      plain(92, 8 * (c + 1));
      break;
    }
    case 113: {
      uint64_t a = u(16), b = u(20);
      plain(40, 8 * (a + b + 1));
      for (uint32_t off : {44u, 48u, 52u, 56u}) plain(off, 8 * b);
      plain(60, 8 * (a + 1));
      break;
    }
    case 114: {
      uint64_t n = u(12);
      plain(16, 8 * (n + 1));
      for (uint32_t off : {20u, 24u, 28u})
        if (have(off + 4)) s.push_back({Sub::Rows, off, n, 0, 32});
      break;
    }
    case 115:
      plain(4, 4 * u(0));
      break;
    case 119: {
      uint64_t m = u(8), n = u(12);
      plain(16, 8 * (m + 1));
      plain(20, 8 * (n + 1));
      for (uint32_t off : {24u, 28u, 32u})
        if (have(off + 4)) s.push_back({Sub::Rows2, off, m, n, 128});
      break;
    }
    case 124:
      plain(4, 34 * u(0));
      break;
    case 125: {
      uint64_t n = u(0);
      for (uint32_t off = 4; off <= 28; off += 4) plain(off, 8 * n);
      plain(32, 4 * n);
      break;
    }
    default:
      break;
  }
  if (uint32_t g = gsurfaceOffset(type); g && have(g + kGsurfaceFields)) {
    plain(g + 52, 4 * u(g + 44));
    plain(g + 56, 4 * u(g + 48));
  }
  return s;
}

// Bytes of the fixed part that can be read: the version's size, bounded by the block's own.
uint32_t readable(const void* data, uint32_t bytes) {
  uint32_t have = qfeat::blockSize(data);
  return have < bytes ? have : bytes;
}

// Frees the blocks behind a slot array of n entries (bounded by the array's block size), then
// the array itself; with cols > 0 each entry is itself an array of cols slots.
void freeSlotArray(uint32_t& slotValue, uint64_t n, uint64_t cols) {
  uint32_t* arr = qfeat::at<uint32_t>(slotValue);
  if (arr) {
    uint64_t cap = qfeat::blockSize(arr);
    if (cap != UINT32_MAX) n = n < cap / 4 ? n : cap / 4;
    for (uint64_t i = 0; i < n; ++i) {
      if (cols)
        freeSlotArray(arr[i], cols, 0);
      else
        qfeat::freeSlot(&arr[i]);
    }
  }
  qfeat::freeSlot(&slotValue);
}

void freeSubs(uint8_t type, void* data, uint32_t avail) {
  for (const Sub& s : subsOf(type, data, avail)) {
    uint32_t h = rdU32(data, s.off);
    switch (s.kind) {
      case Sub::Plain: qfeat::freeSlot(&h); break;
      case Sub::Rows: freeSlotArray(h, s.rows, 0); break;
      case Sub::Rows2: freeSlotArray(h, s.rows, s.cols); break;
    }
    qfeat::wrU32(data, s.off, 0);
  }
}

// A new block copied from the block behind src (size bytes); 0 in *ok on failure.
uint32_t dupSlot(uint32_t src, uint64_t size, bool& ok) {
  const void* from = qfeatBlock(src);
  if (!from) return 0;
  if (size > UINT32_MAX) {
    ok = false;
    return 0;
  }
  void* p = qfeat::blockDup(from, static_cast<uint32_t>(size));
  if (!p) {
    ok = false;
    return 0;
  }
  return qfeatHandleOf(p);
}

// A copy of a slot array of n entries whose entries are copied by `each`.
template <class Each>
uint32_t dupSlotArray(uint32_t src, uint64_t n, bool& ok, Each each) {
  const uint32_t* from = qfeat::at<uint32_t>(src);
  if (!from) return 0;
  uint64_t cap = qfeat::blockSize(from);
  if (cap != UINT32_MAX && n > cap / 4) n = cap / 4;  // no more entries than the source holds
  if (n > UINT32_MAX / 4) {
    ok = false;
    return 0;
  }
  uint32_t* arr = static_cast<uint32_t*>(qfeatBlockAlloc(static_cast<uint32_t>(4 * n)));
  if (!arr) {
    ok = false;
    return 0;
  }
  uint32_t h = qfeatHandleOf(arr);
  for (uint64_t i = 0; i < n && ok; ++i) arr[i] = each(from[i]);
  return h;
}

// Deep-copies the sub-blocks of src into dst, whose slots hold src's handles on entry.
bool copySubs(uint8_t type, const void* src, void* dst, uint32_t avail) {
  std::vector<Sub> subs = subsOf(type, src, avail);
  for (const Sub& s : subs) qfeat::wrU32(dst, s.off, 0);
  bool ok = true;
  for (const Sub& s : subs) {
    uint32_t from = rdU32(src, s.off), to = 0;
    switch (s.kind) {
      case Sub::Plain:
        to = dupSlot(from, s.rows, ok);
        break;
      case Sub::Rows:
        to = dupSlotArray(from, s.rows, ok, [&](uint32_t h) { return dupSlot(h, s.leaf, ok); });
        break;
      case Sub::Rows2:
        to = dupSlotArray(from, s.rows, ok, [&](uint32_t row) {
          return dupSlotArray(row, s.cols, ok, [&](uint32_t h) { return dupSlot(h, s.leaf, ok); });
        });
        break;
    }
    qfeat::wrU32(dst, s.off, to);
    if (!ok) break;
  }
  if (!ok) freeSubs(type, dst, avail);
  return ok;
}

uint32_t tailBytes(uint8_t type, uint32_t version) {
  if (version == 0) return 0;
  if (type == QFEAT_CURVE) return 72;
  if (validGraphicsCurve(type)) return 64;
  if (validGraphicsSurface(type)) return 96;
  return 0;
}

}  // namespace

namespace qfeat {
uint32_t dataBytes(uint8_t type, uint32_t count) {
  uint64_t n = static_cast<uint64_t>(count) * gentleSize(type);
  if (elementwise(type) && version() != 0) n += 72;
  return clamp32(n);
}
}  // namespace qfeat

extern "C" {

uint32_t gentleSize(uint8_t type) { return fixedSize(type, qfeat::version()); }

uint32_t gentElements(uint8_t type) {
  switch (type) {
    case 8: return 7;
    case 14: return 3;
    case 40: return 6;
    case 63: return 7;
    case 66: return 6;
    case 69: return 3;
    case 85: return 4;
    case 94: return 7;
    case 120: return 7;
    case 121: return 4;
    case 122: return 3;
    case 123: return 4;
    case 141: return 8;
    case 142: return 8;
    default: return 0;
  }
}

uint32_t NurbsSurfaceSize(const void* d) {
  if (!d) return 0;
  uint64_t a = rdU32(d, 12), b = rdU32(d, 16), c = rdU32(d, 44), e = rdU32(d, 48);
  return clamp32(8 * ((a + b + 1) + (c + e + 1) + 4 * b * e + (a + 1) + (c + 1)));
}
uint32_t NurbsCurveSize(const void* d) {
  if (!d) return 0;
  uint64_t a = rdU32(d, 16), b = rdU32(d, 20);
  return clamp32(8 * ((a + b + 1) + 4 * b + (a + 1)));
}
uint32_t SplineCurveSize(const void* d) {
  if (!d) return 0;
  uint64_t n = rdU32(d, 12);
  return clamp32(8 * (13 * n + 1));
}
uint32_t SplineSurfaceSize(const void* d) {
  if (!d) return 0;
  uint64_t m = rdU32(d, 8), n = rdU32(d, 12);
  return clamp32(8 * (m + n + 2 + 48 * m * n));
}
uint32_t CompositeCurveSize(const void* d) { return d ? clamp32(4ull * rdU32(d, 0)) : 0; }
uint32_t DeviationGroupSize(const void* d) { return d ? clamp32(60ull * rdU32(d, 0)) : 0; }
uint32_t GsurfaceSize(const void* b) {
  if (!b) return 0;
  return clamp32(4 * (static_cast<uint64_t>(rdU32(b, 44)) + rdU32(b, 48)));
}

uint32_t gentDataSize(const gentStru* g) {
  if (!g) return 0;
  uint8_t type = g->tag.type[1];
  if (elementwise(type)) return qfeat::dataBytes(type, g->count);
  uint64_t size = gentleSize(type);
  const uint8_t* d = qfeat::at<uint8_t>(g->data);
  if (!d) return clamp32(size);
  uint32_t avail = readable(d, static_cast<uint32_t>(size));
  auto gs = [&](uint32_t off) -> uint64_t {
    return off + kGsurfaceFields <= avail ? GsurfaceSize(d + off) : 0;
  };
  switch (type) {
    case 112: size += NurbsSurfaceSize(d) + gs(192); break;
    case 113: size += NurbsCurveSize(d); break;
    case 114: size += SplineCurveSize(d); break;
    case 115: size += CompositeCurveSize(d); break;
    case 116: size += gs(124); break;
    case 117: size += gs(120); break;
    case 118: size += gs(112); break;
    case 119: size += SplineSurfaceSize(d) + gs(132); break;
    case 124: size += 34ull * rdU32(d, 0); break;
    case 125: size += DeviationGroupSize(d); break;
    case 63:  // a profiled paraboloid keeps its tail and profile behind the fixed part
      if (uint32_t whole = qfeat::pbloidDataBytes(d); whole > size) size = whole;
      break;
    default: break;
  }
  return clamp32(size);
}

void gentFreeData(uint8_t type, void* data) {
  if (!data) return;
  uint32_t have = qfeat::blockSize(data);
  // A block of ours is walked by its real size (it may have been made under another version).
  uint32_t avail = have != UINT32_MAX ? have : gentleSize(type);
  freeSubs(type, data, avail);
  qfeatBlockFree(data);
}

int gentDataCopy(uint8_t type, int mode, uint32_t count, const void* src, void** dst) {
  if (!src || !dst) return QFEAT_BAD_ARGUMENT;
  uint32_t ver = qfeat::version();
  uint32_t size = qfeat::dataBytes(type, count);
  if (size == 0) return QFEAT_OK;
  uint32_t bytes = size;
  if (mode != 1) {
    // Without the graphics representation; never less than the geometric data itself.
    uint32_t floor = clamp32(static_cast<uint64_t>(count) * fixedSize(type, 0));
    uint32_t tail = tailBytes(type, ver);
    bytes = size > tail ? size - tail : 0;
    if (bytes < floor) bytes = floor < size ? floor : size;
  }
  bool allocated = false;
  const uint32_t whole = type == QFEAT_PARABOLOID ? qfeat::pbloidDataBytes(src) : 0;
  if (!*dst) {
    *dst = qfeatBlockAlloc(whole > size ? whole : size);
    if (!*dst) return QFEAT_NO_MEMORY;
    allocated = true;
  }
  uint32_t have = qfeat::blockSize(src);
  uint32_t n = have < bytes ? have : bytes;
  std::memcpy(*dst, src, n);
  if (whole) qfeat::pbloidCopyTail(src, *dst);
  // Sub-blocks of the first record whose slots were copied become the copy's own.
  if (type >= 112 && type <= 125 && !copySubs(type, src, *dst, n)) {
    if (allocated) {
      qfeatBlockFree(*dst);
      *dst = nullptr;
    }
    return QFEAT_NO_MEMORY;
  }
  return QFEAT_OK;
}

}  // extern "C"
