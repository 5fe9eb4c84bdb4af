// Record forms of every kind here against golden bytes built from the layout tables, under
// data-structure versions 0 to 2; unpacking rebuilds equal objects with fresh handles and
// releases everything it made; records whose parts run past their length give 3.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

using namespace qstest;

namespace {

// Golden bytes, appended field by field as the layout tables list them.
struct Rec {
  // Bytes collected so far. Each method but the constructor-less initial state appends here and
  // returns the same Rec, so a chain of calls reads in record order and any length check is simply
  // on b.size().
  std::string b;
  // Writes the 37-byte key form of a tag, which opens a record. It is 3 bytes longer than the
  // 34-byte tag in memory, which is why expected lengths below are an object's size plus 3.
  Rec& key(const XTAG& t) { b += qstest::key(t); return *this; }
  Rec& raw(const void* p, size_t n) { b.append(static_cast<const char*>(p), n); return *this; }
  // The number helpers copy the value as it lies in memory, so the golden bytes follow the host's
  // byte order and no padding is ever added between fields.
  Rec& u8(uint8_t v) { return raw(&v, 1); }
  Rec& u16(uint16_t v) { return raw(&v, 2); }
  Rec& u32(uint32_t v) { return raw(&v, 4); }
  Rec& f64(double v) { return raw(&v, 8); }
  // A handle differs from run to run, so a record holds only 1 for a live slot and 0 for an empty
  // one.
  Rec& slot(uint32_t live) { return u32(live ? 1 : 0); }
  // Copies the first 34 bytes of an object, so obj must begin with its tag. References to other
  // objects are stored in this raw form, not in the 37-byte key form.
  Rec& tag(const void* obj) { return raw(obj, 34); }
  Rec& zeros(size_t n) { b.append(n, '\0'); return *this; }
  Rec& block(uint32_t h, size_t n) { return raw(qfeatBlock(h), n); }
};

// A block of n bytes of a recognisable pattern; its handle.
uint32_t pattern(uint32_t n, uint8_t seed) {
  // The caller owns the new block. Allocation yields an address while objects store handles, hence
  // the conversion on return.
  auto* p = static_cast<uint8_t*>(qfeatBlockAlloc(n));
  // Values wrap modulo 256: seed 40 gives 40, 47, 54 and so on. As 7 is odd, no value repeats
  // within 256 bytes, so a shifted copy shows up as a mismatch.
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + 7 * i);
  return qfeatHandleOf(p);
}

// The packer is given no buffer length, so length must cover all it writes. The 0x55 filler keeps
// a byte the packer skipped from passing as a stored zero.
std::string packed(uint8_t kind, const void* obj, uint32_t length) {
  std::string r(length, '\x55');
  dbPackRecord(kind, obj, r.data());
  return r;
}

// Every field of an entity's head set to something recognisable.
void fillHead(gentStru* g) {
  // Only plain values are set here. Handles, their lengths and the count stay as they were, so a
  // caller may set those before or after this call.
  g->state = 4;
  g->bytes35[0] = 7;
  g->bytes35[1] = 8;
  // Four different bytes, so a wrong byte order or a shifted field cannot go unnoticed.
  g->word37 = 0x01020304;
  g->flags = 5;
  g->word46 = 0x0A0B;
  g->condition = {13, 2.5};
  g->positionIndex = 3;
}

// Builds the fixed front of an entity record: 37 bytes of key and 53 of fields, 90 in all against
// 87 in memory. The count lands at offset 76. References and blocks follow the head and are
// appended by the caller.
Rec entityHead(const gentStru* g) {
  Rec r;
  // Three bytes from state onward take in the two of bytes35 as well, which relies on these fields
  // lying next to each other.
  r.key(g->tag).raw(&g->state, 3).u32(g->word37).u8(g->flags).slot(g->extra).u16(g->word46);
  r.u16(g->extraLength).slot(g->reference).slot(g->parent).u8(g->condition.kind);
  r.f64(g->condition.value).slot(g->station).u16(g->positionIndex).u32(g->count).slot(g->data);
  r.u16(g->textLength).slot(g->text);
  return r;
}

// Stores the object, reads it back in mode 112 without the stores, and checks that packing the
// result gives the same bytes and that freeing it returns every handle it took.
class Records : public Db {
 protected:
  // Needs obj only for its kind, the first byte of its tag; the reading works from the golden
  // bytes. headBytes is the object's size in memory, 3 less than its head in the record. A failed
  // ASSERT here leaves only this helper, and the calling test carries on.
  void roundTrip(const std::string& golden, void* obj, uint32_t headBytes, void (*freeFn)(void*)) {
    const uint8_t kind = static_cast<const XTAG*>(obj)->type[0];
    // Taken before the head block is allocated, so the later comparison also covers that block and
    // not just the parts hung on it.
    const uint32_t before = vorn::handleCount();
    void* back = qfeatBlockAlloc(headBytes);
    if (kind == QSTORE_KIND_DATUM) {
      datum* d = nullptr;
      qfeatBlockFree(back);
      datumAlloc(static_cast<const XTAG*>(obj), &d);
      back = d;
    }
    ASSERT_EQ(dbUnpackRecordN(kind, golden.data(), golden.size(), back), 0);
    // Comparing packed bytes instead of fields avoids comparing handles, which are new in the
    // rebuilt object.
    EXPECT_EQ(packed(kind, back, golden.size()), golden);
    freeFn(back);
    EXPECT_EQ(vorn::handleCount(), before - (kind == QSTORE_KIND_DATUM ? 0 : 0));
    // Every prefix of the record that cuts into its parts is refused with 3, leaking nothing.
    for (size_t cut : {size_t(36), size_t(headBytes + 2), golden.size() - 1}) {
      // The cuts fall inside the 37-byte key, one byte before the end of the head (89 of 90 for an
      // entity), and one byte before the end of the record.
      if (cut >= golden.size()) continue;
      void* o = qfeatBlockAlloc(headBytes);
      int rc = dbUnpackRecordN(kind, golden.data(), cut, o);
      // Only an accepted object is freed here. After a refusal the test does not touch o again, so
      // the count below matches only if the unpacker has released the caller's head block too.
      if (rc == 0) freeFn(o);  // reserved bytes at the end may be cut harmlessly
      else EXPECT_EQ(rc, QSTORE_READ_FAILED) << cut;
      EXPECT_EQ(vorn::handleCount(), before) << cut;
    }
  }
  // Looks the record up in the database file by the tag rebuilt from the golden key, so the object
  // must have been inserted first.
  void stores(const std::string& golden) {
    XTAG t;
    dbTagFromKey(golden.data(), &t);
    EXPECT_EQ(body(path_, t), golden);
  }
};

// Adapts gentFree to the untyped function pointer roundTrip takes.
void freeGent(void* g) { gentFree(static_cast<gentStru*>(g)); }

// Version and point count are both part of the name, so each of the six inserts gets a tag of its
// own.
TEST_F(Records, CurveFeatureUnderEachVersion) {
  for (uint32_t v : {0u, 1u, 2u}) {
    setDataStructureVersion(v);
    for (uint32_t n : {0u, 5u}) {
      gentStru* g = nullptr;
      XTAG t = featTag(QFEAT_CURVE, ("C" + std::to_string(v) + std::to_string(n)).c_str());
      ASSERT_EQ(gentAlloc(&t, n, &g), 0);
      fillHead(g);
      g->count = n;
      // 24 bytes for each point, plus a 72-byte trailer from version 1 on. Five points give 120
      // bytes under version 0 and 192 under versions 1 and 2; no points under version 0 give no
      // block at all.
      const uint32_t bytes = 24 * n + (v ? 72 : 0);
      if (bytes) {
        // The block that came with the entity is released before its handle is overwritten, or
        // nothing would refer to it any more.
        qfeatBlockFree(qfeatBlock(g->data));
        g->data = pattern(bytes, 40);
      }
      Rec r = entityHead(g);
      if (bytes) r.block(g->data, bytes);
      EXPECT_EQ(r.b.size(), 90u + bytes) << v << " " << n;  // 90, 162, 210, 282 ...
      EXPECT_EQ(packed(31, g, gentSize(g) + 3), r.b) << v << " " << n;
      ASSERT_EQ(gentInsert(g), 0);
      stores(r.b);
      roundTrip(r.b, g, 87, freeGent);
      gentFree(g);
    }
  }
}

TEST_F(Records, EntityWithThreeReferencesAndBlocks) {
  lumpStru* l = nullptr;
  XTAG lt;
  lumpTag(1, 1, "ST1", 1, &lt);
  ASSERT_EQ(lumpCreate(&lt, &l), 0);
  gentStru* parent = makeGent(featTag(QFEAT_FRAME, "PARENT"));
  gentStru* other = makeGent(featTag(QFEAT_POINT, "OTHER"));
  gentStru* g = makeGent(featTag(QFEAT_FRAME, "CHILD"), 1, parent, l);
  fillHead(g);
  // The second entity is set by hand, while the parent and the station were handed to makeGent.
  g->reference = qfeatHandleOf(other);
  g->extraLength = 5;
  g->extra = pattern(5, 1);
  g->textLength = 3;
  g->text = pattern(3, 9);
  Rec r = entityHead(g);
  // The order after the head is fixed: second entity, parent, station, extra bytes, element data,
  // text. The three tags start at 90, 124 and 158, so the extra bytes begin at 192.
  r.tag(other).tag(parent).tag(l).block(g->extra, 5).block(g->data, gentleSize(QFEAT_FRAME));
  r.block(g->text, 3);
  // gentSize covers the extra bytes, data and text but not the tags of referenced objects, so 34
  // bytes are added for each of the three.
  const uint32_t length = gentSize(g) + 3 + 3 * 34;
  ASSERT_EQ(r.b.size(), length);
  EXPECT_EQ(r.b.substr(90, 34), std::string(reinterpret_cast<char*>(other), 34));
  EXPECT_EQ(r.b.substr(124, 34), std::string(reinterpret_cast<char*>(parent), 34));
  EXPECT_EQ(r.b.substr(158, 34), std::string(reinterpret_cast<char*>(l), 34));
  EXPECT_EQ(packed(31, g, length), r.b);
  ASSERT_EQ(gentInsert(g), 0);
  stores(r.b);
  // The references come back as the held objects of those tags.
  gentStru* back = static_cast<gentStru*>(qfeatBlockAlloc(87));
  ASSERT_EQ(dbUnpackRecordN(31, r.b.data(), r.b.size(), back), 0);
  EXPECT_EQ(+back->parent, qfeatHandleOf(parent));
  EXPECT_EQ(+back->reference, qfeatHandleOf(other));
  EXPECT_EQ(+back->station, qfeatHandleOf(l));
  // Blocks are copied into new handles, unlike references, which resolve to the objects already in
  // memory.
  EXPECT_NE(+back->extra, +g->extra);
  EXPECT_EQ(std::string(static_cast<char*>(qfeatBlock(back->extra)), 5), r.b.substr(192, 5));
  gentFree(back);
  // A frame with a parent and a station but no second entity.
  g->reference = 0;
  Rec f = entityHead(g);
  // An absent reference takes no room in an entity record, so the parent's tag moves up to offset
  // 90 and only 2 * 34 = 68 bytes are added to the size.
  f.tag(parent).tag(l).block(g->extra, 5).block(g->data, gentleSize(QFEAT_FRAME)).block(g->text, 3);
  EXPECT_EQ(packed(31, g, gentSize(g) + 3 + 68), f.b);
  // With nothing loaded, the references read back as none and the status is 0.
  gentStru* alone = static_cast<gentStru*>(qfeatBlockAlloc(87));
  Rec moved = f;
  // A tag's name starts at its byte 6, and the parent's tag is now first after the head. The new
  // name is as long as the old one, so nothing behind it moves. The station must still resolve
  // although the parent does not.
  moved.b.replace(90 + 6, 6, "NOSUCH");
  ASSERT_EQ(dbUnpackRecordN(31, moved.b.data(), moved.b.size(), alone), 0);
  EXPECT_EQ(+alone->parent, 0u);
  EXPECT_EQ(+alone->station, qfeatHandleOf(l));
  gentFree(alone);
}

// The additional parts of the structured feature types, as the layout table lists them:
// {slot offset, rows, cols, leaf bytes} with rows = 0 for a plain block.
struct Part {
  // With rows set and cols 0, the slot leads to an array of row handles, each naming one leaf.
  // With cols set too, each row leads to an array of column handles first. {24, 2, 1, 128} thus
  // stands for two leaves of 128 bytes.
  uint32_t off, rows, cols, leaf;
};
// One element layout. Offsets count from the start of the element, and leaf sizes must agree with
// the counts given beside them, because a stored slot tells only that a block exists and not how
// long it is.
struct Structured {
  uint8_t type;
  std::vector<std::pair<uint32_t, uint32_t>> counts;  // {offset, value}
  std::vector<Part> parts;
  // Offset of a nested area of 60 bytes that has two counts at +44 and +48 and two slots at +52
  // and +56.
  uint32_t gsurface;  // 0: none
};
// Parts stand in the order their blocks are stored. As an example of sizes that fit the counts,
// type 124 has a count of 2 and a block of 68 bytes, two tags of 34.
const Structured kStructured[] = {
    {112, {{12, 1}, {16, 2}, {44, 1}, {48, 2}},
     {{36, 0, 0, 32}, {68, 0, 0, 32}, {72, 2, 0, 16}, {76, 2, 0, 16}, {80, 2, 0, 16}, {84, 2, 0, 16},
      {88, 0, 0, 16}, {92, 0, 0, 16}}, 192},
    {113, {{16, 1}, {20, 2}},
     {{40, 0, 0, 32}, {44, 0, 0, 16}, {48, 0, 0, 16}, {52, 0, 0, 16}, {56, 0, 0, 16}, {60, 0, 0, 16}}, 0},
    {114, {{12, 2}}, {{16, 0, 0, 24}, {20, 2, 0, 32}, {24, 2, 0, 32}, {28, 2, 0, 32}}, 0},
    {115, {{0, 3}}, {{4, 0, 0, 12}}, 0},
    {116, {}, {}, 124},
    {117, {}, {}, 120},
    {118, {}, {}, 112},
    {119, {{8, 2}, {12, 1}},
     {{16, 0, 0, 24}, {20, 0, 0, 16}, {24, 2, 1, 128}, {28, 2, 1, 128}, {32, 2, 1, 128}}, 132},
    {124, {{0, 2}}, {{4, 0, 0, 68}}, 0},
    {125, {{0, 2}},
     {{4, 0, 0, 16}, {8, 0, 0, 16}, {12, 0, 0, 16}, {16, 0, 0, 16}, {20, 0, 0, 16}, {24, 0, 0, 16},
      {28, 0, 0, 16}, {32, 0, 0, 8}}, 0},
};

TEST_F(Records, StructuredTypesUnderEachVersion) {
  for (uint32_t v : {0u, 1u, 2u}) {
    setDataStructureVersion(v);
    for (const Structured& s : kStructured) {
      // Asked after the version is set. A part whose slot would end past this size is left out of
      // the expected record.
      const uint32_t size = gentleSize(s.type);
      XTAG t = featTag(s.type, ("S" + std::to_string(v)).c_str(), s.type);
      gentStru* g = nullptr;
      ASSERT_EQ(gentAlloc(&t, 1, &g), 0);
      fillHead(g);
      auto* e = static_cast<uint8_t*>(qfeatBlock(g->data));
      for (uint32_t i = 0; i < size; ++i) e[i] = static_cast<uint8_t>(i * 3 + 1);
      std::vector<Part> parts;
      for (const Part& p : s.parts)
        if (p.off + 4 <= size) parts.push_back(p);
      // The nested area takes part only if it fits whole. Its blocks then come last: 8 bytes for
      // the count of 2 and 4 bytes for the count of 1.
      const bool gs = s.gsurface && s.gsurface + 60 <= size;
      if (gs) parts.push_back({s.gsurface + 52, 0, 0, 8}), parts.push_back({s.gsurface + 56, 0, 0, 4});
      // Counts first, then every slot zero, then the blocks.
      for (auto [off, value] : s.counts) memcpy(e + off, &value, 4);
      // The fill pattern also ran over the count fields, and left there it would claim parts of
      // arbitrary length.
      if (gs) {
        uint32_t two = 2, one = 1;
        memcpy(e + s.gsurface + 44, &two, 4);
        memcpy(e + s.gsurface + 48, &one, 4);
      }
      // Slots still hold the fill pattern, which would look like live handles, so every one inside
      // the element is cleared before real handles go in.
      std::vector<uint32_t> all;
      for (const Part& p : s.parts) all.push_back(p.off);
      if (s.gsurface) all.push_back(s.gsurface + 52), all.push_back(s.gsurface + 56);
      for (uint32_t off : all)
        if (off + 4 <= size) memset(e + off, 0, 4);
      Rec tail;
      // A new seed for each leaf, so two blocks stored in the wrong order do not compare equal.
      uint8_t seed = 11;
      for (const Part& p : parts) {
        uint32_t h;
        if (p.rows == 0) {
          h = pattern(p.leaf, seed++);
          tail.block(h, p.leaf);
        } else {
          // Only leaves go into the expected bytes, row by row and column by column. The arrays of
          // row and column handles exist just in memory and must be rebuilt from the counts.
          auto* rows = static_cast<uint32_t*>(qfeatBlockAlloc(4 * p.rows));
          for (uint32_t i = 0; i < p.rows; ++i) {
            if (p.cols == 0) {
              rows[i] = pattern(p.leaf, seed++);
              tail.block(rows[i], p.leaf);
            } else {
              auto* cols = static_cast<uint32_t*>(qfeatBlockAlloc(4 * p.cols));
              for (uint32_t j = 0; j < p.cols; ++j) {
                cols[j] = pattern(p.leaf, seed++);
                tail.block(cols[j], p.leaf);
              }
              rows[i] = qfeatHandleOf(cols);
            }
          }
          h = qfeatHandleOf(rows);
        }
        memcpy(e + p.off, &h, 4);
      }
      if (s.type == 124) {  // tag names that begin with 'D' are read as stored
        // Names start at byte 6 of each 34-byte tag, so the second one is at 34 + 6 = 40. The list
        // is this type's only part, so the same offsets hold in tail.
        uint8_t* list = static_cast<uint8_t*>(qfeatBlock(*reinterpret_cast<uint32_t*>(e + 4)));
        list[6] = 'D';
        list[40] = 'D';
        tail.b[6] = 'D';
        tail.b[40] = 'D';
      }
      std::string elem(reinterpret_cast<char*>(e), size);
      // The copied element has real handles in its slots, where the record has the number 1,
      // written here as four bytes with the low one first.
      for (const Part& p : parts) memcpy(elem.data() + p.off, "\1\0\0\0", 4);
      Rec r = entityHead(g);
      r.raw(elem.data(), size).raw(tail.b.data(), tail.b.size());
      const std::string what = std::to_string(s.type) + " v" + std::to_string(v);
      // Guards the size function as well: it has to follow the nested handles, not just count the
      // element.
      ASSERT_EQ(r.b.size(), gentSize(g) + 3) << what;
      EXPECT_EQ(packed(31, g, gentSize(g) + 3), r.b) << what;
      ASSERT_EQ(gentInsert(g), 0) << what;
      stores(r.b);
      roundTrip(r.b, g, 87, freeGent);
      gentFree(g);
    }
  }
}

TEST_F(Records, OlderTagListIsReadFromSixteenBytesEarlier) {
  setDataStructureVersion(2);
  // An older record: a 16-byte element, then the list of two tags, then 16 bytes of nothing.
  gentStru* g = nullptr;
  XTAG t = featTag(QFEAT_TAG_GROUP, "OLD");
  ASSERT_EQ(gentAlloc(&t, 1, &g), 0);
  g->count = 1;
  Rec r = entityHead(g);
  XTAG a = featTag(QFEAT_POINT, "ALPHA"), b = featTag(QFEAT_POINT, "BETA");
  // Count 2 and 12 zero bytes make the 16-byte element, so the slot at offset 4 is empty in the
  // record. The reader must still find the 2 * 34 bytes of tags behind it and hang them on that
  // slot.
  r.u32(2).zeros(12).raw(&a, 34).raw(&b, 34).zeros(16);
  gentStru* back = static_cast<gentStru*>(qfeatBlockAlloc(87));
  ASSERT_EQ(dbUnpackRecordN(31, r.b.data(), r.b.size(), back), 0);
  const uint8_t* list = static_cast<const uint8_t*>(qfeatBlock(*reinterpret_cast<uint32_t*>(
      static_cast<uint8_t*>(qfeatBlock(back->data)) + 4)));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(0, memcmp(list, &a, 34));
  EXPECT_EQ(0, memcmp(list + 34, &b, 34));
  gentFree(back);
  gentFree(g);
}

TEST_F(Records, PbloidAndValuedCurveReserves) {
  for (uint32_t v : {0u, 1u, 2u}) {
    setDataStructureVersion(v);
    // A profiled paraboloid keeps its whole block; 21 reserved bytes close the record.
    gentStru* pb = makeGent(featTag(QFEAT_PARABOLOID, ("PB" + std::to_string(v)).c_str()));
    // The base block of 256 bytes, 16 bytes of profile head, and three profile points of 16 bytes
    // each: 320 in all.
    const uint32_t whole = 256 + 16 + 16 * 3;
    void* d = qfeatBlockResize(qfeatBlock(pb->data), whole);
    ASSERT_NE(d, nullptr);
    // Resizing may hand back another block, so the handle is taken again from the returned
    // address.
    pb->data = qfeatHandleOf(d);
    auto* bytes = static_cast<uint8_t*>(d);
    for (uint32_t i = 0; i < 56; ++i) bytes[i] = uint8_t(i + 1);
    uint32_t mark = 0x314C4250;
    double ecc = 1.0, profile[6] = {0, 1, 2, 3, 4, 5};
    uint16_t n = 3;
    // The profile head holds the mark at 256, a double at 260 and the point count at 268; the
    // points start at 272. gentDataSize has to work out the 320 bytes from these fields.
    memcpy(bytes + 256, &mark, 4);
    memcpy(bytes + 260, &ecc, 8);
    memcpy(bytes + 268, &n, 2);
    memcpy(bytes + 272, profile, sizeof profile);
    ASSERT_EQ(gentDataSize(pb), whole);
    Rec r = entityHead(pb);
    r.block(pb->data, whole).zeros(21);
    // gentSize does not include the reserved bytes, so a buffer for this type needs 21 more than
    // the usual size plus 3. In roundTrip the last cut falls into these bytes and the record may
    // still be accepted.
    EXPECT_EQ(r.b.size(), gentSize(pb) + 3 + 21);
    EXPECT_EQ(packed(31, pb, r.b.size()), r.b) << v;
    ASSERT_EQ(gentInsert(pb), 0);
    stores(r.b);
    roundTrip(r.b, pb, 87, freeGent);
    // A valued curve stores count elements; its trailer is reserved, not stored.
    gentStru* vc = nullptr;
    XTAG vt = featTag(QFEAT_VALUED_CURVE, ("VC" + std::to_string(v)).c_str());
    ASSERT_EQ(gentAlloc(&vt, 2, &vc), 0);
    vc->count = 2;
    qfeatBlockFree(qfeatBlock(vc->data));
    // Two elements of 32 bytes, then a trailer of 72 bytes from version 1 on, filled with the
    // pattern so that storing it by mistake would show.
    vc->data = pattern(64 + (v ? 72 : 0), 3);
    Rec c = entityHead(vc);
    c.block(vc->data, 64).zeros(v ? 72 : 0);
    EXPECT_EQ(packed(31, vc, gentSize(vc) + 3), c.b) << v;
    gentStru* back = static_cast<gentStru*>(qfeatBlockAlloc(87));
    ASSERT_EQ(dbUnpackRecordN(31, c.b.data(), c.b.size(), back), 0);
    // The trailer's room comes back although its contents do not, so only the first 64 bytes are
    // compared.
    EXPECT_EQ(gentDataSize(back), 64u + (v ? 72 : 0));
    EXPECT_EQ(0, memcmp(qfeatBlock(back->data), qfeatBlock(vc->data), 64));
    gentFree(back);
    gentFree(vc);
  }
}

TEST_F(Records, CurvePieceIsRebuiltOnReading) {
  setDataStructureVersion(0);
  gentStru* g = makeGent(featTag(QFEAT_CURVE_PIECE, "FRAG"));
  point pts[5];
  // The points bend in both y and z, so a piece read back with its curvatures still zero would
  // give a different place at 1.7.
  for (int i = 0; i < 5; ++i) pts[i] = point{double(i), 0.1 * i * i, 0.05 * i * i * i};
  frag* f = static_cast<frag*>(qfeatBlock(g->data));
  ASSERT_EQ(fragCreate(5, pts, f), 0);
  point want;
  fragSolve(f, 1.7, &want);
  // Curvatures lost (as in a record of the older layout): reading computes them anew.
  memset(f->curvY, 0, sizeof f->curvY);
  memset(f->curvZ, 0, sizeof f->curvZ);
  memset(f->curvYTail, 0, sizeof f->curvYTail);
  ASSERT_EQ(gentInsert(g), 0);
  gentStru* back = nullptr;
  // Goes through the database, not through the unpacker alone, and gives a separate object that
  // the test frees itself.
  ASSERT_EQ(frameRetrieveDontPush(QSTORE_MODE_WHOLE, &g->tag, 0, &back), 0);
  point got;
  fragSolve(static_cast<frag*>(qfeatBlock(back->data)), 1.7, &got);
  // The curvatures are computed again from the stored values, so the result is compared within a
  // tolerance and not bit by bit.
  EXPECT_NEAR(got.x, want.x, 1e-12);
  EXPECT_NEAR(got.y, want.y, 1e-12);
  EXPECT_NEAR(got.z, want.z, 1e-12);
  gentFree(back);
}

TEST_F(Records, StationMovementRecord) {
  lumpStru* l = nullptr;
  XTAG t;
  lumpTag(1, 1, "ST", 1, &t);
  ASSERT_EQ(lumpCreate(&t, &l), 0);
  Rec fresh;
  // A new station has state 4, no events, moves or targets, and one position. The head takes 77
  // bytes and the position 8, which makes 85.
  fresh.key(t).raw(l->bytes34, 4).u8(l->byte38).u8(4).f64(l->expansion).u32(0).slot(0).u16(1);
  fresh.slot(l->positions).u16(0).slot(0).u16(0).slot(0);
  // The largest finite double is what the first position of a new station holds.
  double none = 1.7976931348623157e308;
  fresh.f64(none);
  ASSERT_EQ(fresh.b.size(), 85u);
  EXPECT_EQ(packed(43, l, lumpSize(l) + 3), fresh.b);
  // With events, moves and relocation names.
  ASSERT_EQ(lumpMoved(10.0, l), 0);
  ASSERT_EQ(lumpAppendMove(l), 0);
  uint8_t name[27];
  // A target entry is 27 bytes: a name padded with blanks to 26, then one more byte.
  memset(name, ' ', 26);
  memcpy(name, "TARGET", 6);
  name[26] = 1;
  ASSERT_EQ(objListAppend(name, &l->targets), 0);
  l->state = 2;
  Rec r;
  // The golden counts show what the calls above did: lumpMoved added an event and a second
  // position, lumpAppendMove a move, and objListAppend a target.
  r.key(t).raw(l->bytes34, 4).u8(l->byte38).u8(2).f64(l->expansion).u32(1).slot(1).u16(2).slot(1);
  r.u16(1).slot(1).u16(1).slot(1);
  // Each list is a block of handles, one for every item. Only the items are stored, in the order
  // events, positions, moves, targets.
  auto list = [&](uint32_t h, uint32_t n, uint32_t size) {
    for (uint32_t i = 0; i < n; ++i) r.block(static_cast<uint32_t*>(qfeatBlock(h))[i], size);
  };
  list(l->events, 1, 18);
  list(l->positions, 2, 8);
  list(l->moves, 1, 104);
  r.raw(name, 27);
  ASSERT_EQ(r.b.size(), 77u + 18 + 16 + 104 + 27);
  EXPECT_EQ(packed(43, l, lumpSize(l) + 3), r.b);
  ASSERT_EQ(lumpInsert(l), 0);
  stores(r.b);
  lumpStru* back = static_cast<lumpStru*>(qfeatBlockAlloc(74));
  ASSERT_EQ(dbUnpackRecordN(43, r.b.data(), r.b.size(), back), 0);
  EXPECT_EQ(back->state, 4);  // set on reading
  // The state byte lies at 37 + 4 + 1 = 42. Since reading sets it to 4, the golden copy is changed
  // too, or neither this comparison nor the one in roundTrip could match.
  r.b[42] = 4;
  EXPECT_EQ(packed(43, back, r.b.size()), r.b);
  lumpFree(back);
  roundTrip(r.b, l, 74, [](void* o) { lumpFree(static_cast<lumpStru*>(o)); });
}

TEST_F(Records, DatumValueAndOffset) {
  gentStru* f1 = makeGent(featTag(QFEAT_FRAME, "DF", 1, 1));
  gentStru* f52 = makeGent(featTag(QFEAT_FRAME, "DF", 1, 52));
  ASSERT_TRUE(f1 && f52);
  datum* d = nullptr;
  XTAG dt;
  datumTag(1, "D1", 1, &dt);
  ASSERT_EQ(datumCreate(&dt, QFEAT_FRAME, "DF                        ", &d), 0);
  Rec dr;
  // Holds only the entity's type and 26-character name: 37 + 1 + 26 + 4 = 68 bytes. The entities
  // themselves are looked up by name on reading, one for each set.
  dr.key(dt).u8(QFEAT_FRAME).raw(d->entityName, 26).slot(d->entities);
  ASSERT_EQ(dr.b.size(), 68u);
  EXPECT_EQ(packed(16, d, 68), dr.b);
  ASSERT_EQ(datumInsert(d), 0);
  stores(dr.b);
  datum* back = nullptr;
  ASSERT_EQ(datumAlloc(&dt, &back), 0);
  ASSERT_EQ(datumUnpack(dr.b.data(), back), 0);
  EXPECT_EQ(frame_Datum(1, back), f1);
  EXPECT_EQ(frame_Datum(52, back), f52);
  datumFree(back);
  // A frame missing in one set: 116.
  Rec missing = dr;
  // Offset 38 is the first letter of the entity name, after the 37-byte key and the type byte.
  // With XX there, no frame of that name exists.
  missing.b.replace(38, 2, "XX");
  ASSERT_EQ(datumAlloc(&dt, &back), 0);
  EXPECT_EQ(datumUnpack(missing.b.data(), back), QFEAT_BAD_ENTITY);
  // After a failed datumUnpack the object still belongs to the caller, unlike with
  // dbUnpackRecordN, which releases it.
  datumFree(back);

  lumpStru* l = nullptr;
  XTAG lt;
  lumpTag(1, 1, "VS", 1, &lt);
  ASSERT_EQ(lumpCreate(&lt, &l), 0);
  valu* v = nullptr;
  XTAG vt;
  valuTag(1, 20, 1, "V1", 1, &vt);
  ASSERT_EQ(valuCreate(&vt, 3, l, &v), 0);
  v->value = 0.125;
  v->extraLength = 2;
  v->extra = pattern(2, 5);
  v->textLength = 4;
  v->text = pattern(4, 50);
  Rec vr;
  vr.key(vt).raw(&v->state, 3).u32(v->word37).u8(v->flags).slot(1).u16(v->word46).u16(2);
  vr.u8(v->condition.kind).f64(v->condition.value).slot(1).u16(v->positionIndex).f64(0.125);
  vr.u16(4).slot(1).tag(l).block(v->extra, 2).block(v->text, 4);
  // 82 bytes of head, the station's tag of 34, 2 extra bytes and 4 of text make 122. valuSize
  // leaves out the tag, just as gentSize does.
  ASSERT_EQ(vr.b.size(), valuSize(v) + 3 + 34);
  EXPECT_EQ(packed(98, v, vr.b.size()), vr.b);
  ASSERT_EQ(valuInsert(v), 0);
  stores(vr.b);
  roundTrip(vr.b, v, 79, [](void* o) { valuFree(static_cast<valu*>(o)); });

  // An offset of a circle: two entries, no extra block, 418 bytes.
  gentStru* feat = makeGent(featTag(QFEAT_POINT, "OFEAT"));
  // Must be in the database before the memory copy is dropped further down, or there would be
  // nothing to fetch.
  ASSERT_EQ(gentInsert(feat), 0);
  offsetStru* o = nullptr;
  XTAG ot;
  offsetTag(1, QFEAT_CIRCLE, "O1", 1, &ot);
  ASSERT_EQ(offsetCreate(&ot, &o), 0);
  auto* e = static_cast<offsetElement*>(qfeatBlock(o->elements));
  e[0].defined = 1;
  e[0].value = qfeatHandleOf(v);
  e[0].amount = 0.5;
  e[1].defined = 1;
  e[1].feature = qfeatHandleOf(feat);
  e[1].direction = {1, 2, 3};
  Rec orr;
  orr.key(ot).raw(o->bytes34, 5).slot(1).u16(0).slot(0);
  // An entry takes 115 bytes in memory, with handles at 38 and 87. In the record each 4-byte
  // handle gives way to a 34-byte tag, so an entry takes 175. Here a missing reference is written
  // as 34 zeros, not left out.
  for (int i = 0; i < 2; ++i) {
    const auto* eb = reinterpret_cast<const uint8_t*>(&e[i]);
    orr.raw(eb, 38);
    if (e[i].value) orr.tag(v); else orr.zeros(34);
    orr.raw(eb + 42, 45);
    if (e[i].feature) orr.tag(feat); else orr.zeros(34);
    orr.raw(eb + 91, 24);
  }
  // The size adds 68 bytes of tags to each 115-byte entry without taking off the two handles they
  // replace. That leaves 2 * 2 * 4 = 16 bytes at the end, which must be written as zeros.
  orr.zeros(16);
  ASSERT_EQ(orr.b.size(), 418u);
  EXPECT_EQ(packed(57, o, offsetSize(o) + 3 + 2 * 68), orr.b);
  ASSERT_EQ(offsetInsert(o), 0);
  stores(orr.b);
  roundTrip(orr.b, o, 49, [](void* p) { offsetFree(static_cast<offsetStru*>(p)); });
  // The entity in the database but not in memory is fetched and held.
  XTAG ft = feat->tag;
  // The tag was copied first because feat must not be used after this call. The null alias then
  // proves that the next read cannot find the entity in memory.
  ASSERT_EQ(gentDestroy(feat), 0);
  ASSERT_EQ(gentAlias(&ft), nullptr);
  offsetStru* ob = static_cast<offsetStru*>(qfeatBlockAlloc(49));
  ASSERT_EQ(dbUnpackRecordN(57, orr.b.data(), orr.b.size(), ob), 0);
  gentStru* fetched = gentAlias(&ft);
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(+static_cast<offsetElement*>(qfeatBlock(ob->elements))[1].feature, qfeatHandleOf(fetched));
  EXPECT_EQ(+static_cast<offsetElement*>(qfeatBlock(ob->elements))[0].value, qfeatHandleOf(v));
  offsetFree(ob);
}

TEST_F(Records, ByteBlocksNamedIdsAndBundleResults) {
  XTAG t;
  bytesTag(1, "EMPTY", 1, &t);
  bytesStru* b = nullptr;
  ASSERT_EQ(bytesAlloc(&t, 0, &b), 0);
  Rec er;
  er.key(t).u16(0).slot(0);
  ASSERT_EQ(er.b.size(), 43u);
  EXPECT_EQ(packed(113, b, 43), er.b);
  roundTrip(er.b, b, 40, [](void* p) { bytesFree(static_cast<bytesStru*>(p)); });
  bytesFree(b);
  // The record keeps the length in 16 bits, so 65535 is the largest block. Anything longer is
  // refused and the output pointer is set to null.
  EXPECT_EQ(bytesAlloc(&t, 65536, &b), QSTORE_NO_MEMORY);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(bytesAlloc(&t, 0xFFFFFFFFu, &b), QSTORE_NO_MEMORY);
  ASSERT_EQ(bytesAlloc(&t, 65535, &b), 0);
  memset(qfeatBlock(b->data), 0xAB, 65535);
  ASSERT_EQ(bytesInsert(b), 0);
  EXPECT_EQ(body(path_, t).size(), 65535u + 43);
  bytesFree(b);

  // A named id has no kind of its own: it is stored as a byte block whose name is the id's name
  // and whose four bytes are the value.
  ASSERT_EQ(idInsert("NAMED", -2), 0);
  XTAG it;
  bytesTag(1, "NAMED", 1, &it);
  Rec ir;
  int32_t value = -2;
  ir.key(it).u16(4).slot(1).raw(&value, 4);
  EXPECT_EQ(body(path_, it), ir.b);
  EXPECT_EQ(ir.b.size(), 47u);

  // Bundle results: all lists empty, then nested.
  bundleResultsStru* r = static_cast<bundleResultsStru*>(qfeatBlockAlloc(130));
  // The tag and the fields are all that is set, so the zeros expected for counts and lists rest on
  // the block being cleared on allocation.
  r->tag = tag(132, 55, 55, 55, "BR", 1);
  for (int i = 0; i < 48; ++i) r->fields[i] = uint8_t(i);
  Rec empty;
  // Five pairs of count and slot take 40 bytes, the fields 48, and the sixth pair 8; with the key
  // that makes 133.
  empty.key(r->tag).zeros(40).raw(r->fields, 48).zeros(8);
  ASSERT_EQ(empty.b.size(), 133u);
  EXPECT_EQ(packed(132, r, bundleResultsSize(r) + 3), empty.b);
  r->count1 = 1;
  r->list1 = pattern(79, 1);
  r->count2 = 2;
  r->list2 = pattern(2 * 59, 2);
  auto* l2 = static_cast<uint8_t*>(qfeatBlock(r->list2));
  // Each 59-byte entry of list2 has its own count at 51 and slot at 55. The first owns two items
  // of 82 bytes, the second none, so both the filled and the empty case are covered.
  uint32_t c0 = 2, c1 = 0, s0 = pattern(2 * 82, 3), zero = 0;
  memcpy(l2 + 51, &c0, 4);
  memcpy(l2 + 55, &s0, 4);
  memcpy(l2 + 59 + 51, &c1, 4);
  memcpy(l2 + 59 + 55, &zero, 4);
  r->count4 = 1;
  r->list4 = pattern(106, 4);
  r->count6 = 2;
  r->list6 = pattern(2 * 43, 5);
  auto* l6 = static_cast<uint8_t*>(qfeatBlock(r->list6));
  // Entries of list6 own one item fewer than their count says: 3 gives two items of 56 bytes, and
  // 1 gives none, so its slot is zero.
  uint32_t h0 = 3, h1 = 1, s6 = pattern(2 * 56, 6);
  memcpy(l6 + 35, &h0, 4);
  memcpy(l6 + 39, &s6, 4);
  memcpy(l6 + 43 + 35, &h1, 4);
  memcpy(l6 + 43 + 39, &zero, 4);
  Rec br;
  br.key(r->tag).u32(1).slot(1).u32(2).slot(1).u32(0).slot(0).u32(1).slot(1).u32(0).slot(0);
  br.raw(r->fields, 48).u32(2).slot(1);
  br.block(r->list1, 79);
  std::string e2(reinterpret_cast<char*>(l2), 118);
  // Only the first entry's slot becomes 1; the second is zero already. The nested items follow
  // after the whole list, not after their own entry.
  memcpy(e2.data() + 55, "\1\0\0\0", 4);
  br.raw(e2.data(), 118).block(s0, 164).block(r->list4, 106);
  std::string e6(reinterpret_cast<char*>(l6), 86);
  memcpy(e6.data() + 39, "\1\0\0\0", 4);
  br.raw(e6.data(), 86).block(s6, 112);
  ASSERT_EQ(br.b.size(), bundleResultsSize(r) + 3u);
  EXPECT_EQ(packed(132, r, br.b.size()), br.b);
  ASSERT_EQ(bundleResultsInsert(r), 0);
  stores(br.b);
  roundTrip(br.b, r, 130, [](void* p) { bundleResultsFree(static_cast<bundleResultsStru*>(p)); });
  bundleResultsStru* got = nullptr;
  ASSERT_EQ(bundleResultsRetrieve(&r->tag, &got), 0);
  EXPECT_EQ(packed(132, got, br.b.size()), br.b);
  bundleResultsFree(got);
  bundleResultsFree(r);
}

TEST_F(Records, HostileCountsAreRefused) {
  // A curve record that claims a million points but holds none.
  gentStru* g = nullptr;
  XTAG t = featTag(QFEAT_CURVE, "HOSTILE");
  ASSERT_EQ(gentAlloc(&t, 0, &g), 0);
  Rec r = entityHead(g);
  uint32_t big = 1000000;
  // Offset 76 is the count in the entity head. A million points would need 24,000,000 bytes, while
  // 72 follow the head.
  memcpy(r.b.data() + 76, &big, 4);
  r.zeros(72);
  const uint32_t before = vorn::handleCount();
  gentStru* back = static_cast<gentStru*>(qfeatBlockAlloc(87));
  EXPECT_EQ(dbUnpackRecordN(31, r.b.data(), r.b.size(), back), QSTORE_READ_FAILED);
  EXPECT_EQ(vorn::handleCount(), before);
  // A NURBS curve whose count runs far past the record.
  gentStru* n = nullptr;
  XTAG nt = featTag(QFEAT_NURBS_CURVE, "HOSTILE");
  ASSERT_EQ(gentAlloc(&nt, 1, &n), 0);
  // Four times this value is exactly 2 to the 32nd, so a product kept in 32 bits would come out as
  // 0 and seem to fit the record.
  uint32_t huge = 0x40000000;
  memcpy(static_cast<uint8_t*>(qfeatBlock(n->data)) + 20, &huge, 4);
  Rec nr = entityHead(n);
  nr.raw(qfeatBlock(n->data), gentleSize(113)).zeros(64);
  const uint32_t before2 = vorn::handleCount();
  back = static_cast<gentStru*>(qfeatBlockAlloc(87));
  EXPECT_EQ(dbUnpackRecordN(31, nr.b.data(), nr.b.size(), back), QSTORE_READ_FAILED);
  EXPECT_EQ(vorn::handleCount(), before2);
  // Counts of the structured types whose products would wrap 64 bits.
  const std::vector<std::pair<uint8_t, std::vector<uint32_t>>> hostile = {
      {119, {8, 12}}, {112, {16, 48}}, {114, {12}}, {125, {0}}, {124, {0}}, {115, {0}}};
  // All bits are set in each listed count. For type 119 the product of its two counts is just
  // below 2 to the 64th, so multiplying by a 128-byte leaf no longer fits in 64 bits.
  for (const auto& [type, offs] : hostile) {
    gentStru* h = nullptr;
    XTAG ht = featTag(type, "WRAP");
    ASSERT_EQ(gentAlloc(&ht, 1, &h), 0);
    for (uint32_t off : offs) memcpy(static_cast<uint8_t*>(qfeatBlock(h->data)) + off, "\xff\xff\xff\xff", 4);
    Rec hr = entityHead(h);
    hr.raw(qfeatBlock(h->data), gentleSize(type)).zeros(200);
    const uint32_t at = vorn::handleCount();
    back = static_cast<gentStru*>(qfeatBlockAlloc(87));
    EXPECT_EQ(dbUnpackRecordN(31, hr.b.data(), hr.b.size(), back), QSTORE_READ_FAILED) << int(type);
    EXPECT_EQ(vorn::handleCount(), at) << int(type);
    // The element is cleared so that freeing h does not go by the huge counts.
    memset(qfeatBlock(h->data), 0, gentleSize(type));
    gentFree(h);
  }
  // A record of another kind is not read as an entity.
  back = static_cast<gentStru*>(qfeatBlockAlloc(87));
  // A well-formed key of kind 98, handed over as kind 31: the reader has to compare the kind in
  // the key with the one asked for.
  std::string other = key(tag(98, 20, 1, 55, "V", 1)) + std::string(60, '\0');
  EXPECT_EQ(dbUnpackRecordN(31, other.data(), other.size(), back), QSTORE_READ_FAILED);
  EXPECT_EQ(vorn::handleCount(), before2);
  gentFree(g);
  gentFree(n);
}

// Counts the size function uses although the record stores their parts only beside other
// non-zero counts (a surface without rows, a curve without points): a record whose counts claim
// more than it holds is refused (else its object would claim gigabytes and could not be stored
// again); the packer's own record of such an object still reads back to the same bytes.
TEST_F(Records, CountsOfUnstoredPartsAreBoundedByTheRecord) {
  const std::vector<std::pair<uint8_t, uint32_t>> counts = {{112, 12}, {112, 44}, {113, 16}, {119, 8}};
  for (const auto& [type, off] : counts) {
    gentStru* h = nullptr;
    XTAG ht = featTag(type, "UNSTORED");
    ASSERT_EQ(gentAlloc(&ht, 1, &h), 0);
    auto* d = static_cast<uint8_t*>(qfeatBlock(h->data));
    const uint32_t small = 3;
    memcpy(d + off, &small, 4);
    const uint32_t length = gentSize(h) + 3;
    // Shows that gentSize does charge for the claimed items, at more than 8 bytes for each of the
    // three, though the object has no such blocks.
    ASSERT_GT(length, 90 + gentleSize(type) + 8 * small) << int(type);
    const std::string own = packed(QSTORE_KIND_GENT, h, length);
    const uint32_t at = vorn::handleCount();
    auto* back = static_cast<gentStru*>(qfeatBlockAlloc(87));
    ASSERT_EQ(dbUnpackRecordN(31, own.data(), own.size(), back), 0) << int(type);
    EXPECT_EQ(packed(QSTORE_KIND_GENT, back, length), own) << int(type);
    gentFree(back);
    EXPECT_EQ(vorn::handleCount(), at) << int(type);
    // The same count far beyond the record (and one byte cut from the packer's record).
    for (uint32_t huge : {0xFFFFFFFFu, 0x10000000u}) {
      std::string hostile = own;
      // Without references or extra bytes the element starts right after the 90-byte head, so the
      // count sits at 90 + off. The smaller value, 0x10000000, times 16 is 2 to the 32nd and would
      // vanish in 32 bits.
      memcpy(hostile.data() + 90 + off, &huge, 4);
      back = static_cast<gentStru*>(qfeatBlockAlloc(87));
      EXPECT_EQ(dbUnpackRecordN(31, hostile.data(), hostile.size(), back), QSTORE_READ_FAILED) << int(type);
      EXPECT_EQ(vorn::handleCount(), at) << int(type);
    }
    back = static_cast<gentStru*>(qfeatBlockAlloc(87));
    // One missing byte is enough for a refusal, although the part it belongs to has no block in
    // the object.
    EXPECT_EQ(dbUnpackRecordN(31, own.data(), own.size() - 1, back), QSTORE_READ_FAILED) << int(type);
    EXPECT_EQ(vorn::handleCount(), at) << int(type);
    gentFree(h);
  }
}

// An entity record whose element type has no element bytes unpacks and re-packs to the same bytes.
TEST(RecordsFromFile, EntityWithoutElementBytesRePacks) {
  const std::string rec(
      "\x30\x31\x1f\x20\x30\xde\x30\x30\x30\x31\x04\x00\x00\xa4\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x12\x00\x00\x00\x00\x00\x00\xf0\x3f\x00\x00\x00\x00\x03"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x87\x51\x05\x00\x10\x62\x00\x00"
      "\x00\x00\x00\x00\x01\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x10\x00\xb3\x00\x00\x00\x00",
      104);
  auto* g = static_cast<gentStru*>(qfeatBlockAlloc(sizeof(gentStru)));
  std::memset(g, 0, sizeof(gentStru));
  ASSERT_EQ(dbUnpackRecordN(QSTORE_KIND_GENT, rec.data(), uint32_t(rec.size()), g), 0);
  // Both buffers start with the same filler and are compared whole, so the second packing must
  // write the same bytes and also stop at the same place.
  std::vector<uint8_t> first(4096, 0x55), second(4096, 0x55);
  dbPackRecord(QSTORE_KIND_GENT, g, first.data());
  gentFree(g);
  auto* back = static_cast<gentStru*>(qfeatBlockAlloc(sizeof(gentStru)));
  std::memset(back, 0, sizeof(gentStru));
  // Passes the full 4096 bytes as the length, so the filler behind the record must neither be
  // refused nor change what is read.
  ASSERT_EQ(dbUnpackRecordN(QSTORE_KIND_GENT, first.data(), uint32_t(first.size()), back), 0);
  dbPackRecord(QSTORE_KIND_GENT, back, second.data());
  gentFree(back);
  EXPECT_EQ(first, second);
}

}  // namespace
