// Whole stores written, closed (compacted) and opened again under each data-structure version:
// every loaded object packs to the same record as before, so its fields, blocks, parent,
// second entity and station are rebuilt; datums and offsets read back the same.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"

using namespace qstest;

namespace {

// Sizes the buffer exactly from the kind in type[0] before dbPackRecord fills it. Only the five
// kinds listed may be passed; any other would leave n at 0 and hand over an empty buffer.
std::string packOf(const void* obj) {
  const uint8_t kind = static_cast<const XTAG*>(obj)->type[0];
  uint32_t n = 0;
  switch (kind) {
    case 31: n = gentSize(static_cast<const gentStru*>(obj)) + 3; {
      const auto* g = static_cast<const gentStru*>(obj);
      // Each nonzero handle adds 34 bytes to the record, so a feature with a parent and a station
      // but no reference gets 68 more, and one with all three gets 102.
      n += 34 * ((g->reference != 0) + (g->parent != 0) + (g->station != 0));
      if (g->tag.type[1] == QFEAT_PARABOLOID) n += 21;
    } break;
    case 43: n = lumpSize(static_cast<const lumpStru*>(obj)) + 3; break;
    // A value's record is 34 bytes longer when it has a station. The test stores values of both
    // sorts, so both lengths are packed.
    case 98: n = valuSize(static_cast<const valu*>(obj)) + 3 +
                 (static_cast<const valu*>(obj)->station ? 34 : 0); break;
    case 16: n = 68; break;
    // The second table column gives the element count for the offset's type, and 68 bytes are
    // reserved for each element whether or not it is defined.
    case 57: n = offsetSize(static_cast<const offsetStru*>(obj)) + 3 +
                 68 * qfeat_offset_table[offsetTblIndex(static_cast<const XTAG*>(obj)->type[1])][1];
      break;
  }
  // The zero fill gives any byte the packer leaves alone the same value in both snapshots.
  std::string r(n, '\0');
  dbPackRecord(kind, obj, r.data());
  return r;
}

template <class T>
void snapshot(T** items, int32_t n, std::map<std::string, std::string>& out) {
  // Records are filed under the tag's key rather than the array index, so the order in which
  // objects are loaded again does not matter to the comparison.
  for (int32_t i = 0; i < n; ++i) out[key(items[i]->tag)] = packOf(items[i]);
}

// Covers the five stores that are compared as a whole. Datums and offsets are not among them, so
// the test packs those one by one.
std::map<std::string, std::string> stores() {
  std::map<std::string, std::string> m;
  snapshot(qfeat_feature, qfeat_numFeatures, m);
  snapshot(qfeat_frame, qfeat_numFrames, m);
  snapshot(qfeat_station, qfeat_numStations, m);
  snapshot(qfeat_lump, qfeat_numLumps, m);
  snapshot(qfeat_valu, qfeat_numValus, m);
  return m;
}

const uint8_t kTypes[] = {8, 14, 29, 40, 63, 64, 66, 69, 85, 92, 94, 99, 112, 113, 114, 115,
                          116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 141, 142};

class Reload : public Db {};

TEST_F(Reload, StoresComeBackEqual) {
  for (uint32_t v : {0u, 1u, 2u}) {
    setDataStructureVersion(v);
    // A fixed seed for each version (1234, 1235, 1236) gives the same random sequence on every
    // run, so a failure can be repeated.
    std::mt19937 rng(1234 + v);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto name = [](const char* p, int i) { return std::string(p) + std::to_string(i); };

    // Stations with their movement records and some moves.
    std::vector<lumpStru*> lumps;
    std::vector<gentStru*> stations;
    for (int i = 0; i < 3; ++i) {
      XTAG lt;
      lumpTag(1, 1, name("ST", i).c_str(), 1, &lt);
      lumpStru* l = nullptr;
      ASSERT_EQ(lumpCreate(&lt, &l), 0);
      // Station i gets i moves, so the records cover none, one and two.
      for (int m = 0; m < i; ++m) {
        ASSERT_EQ(lumpMoved(100.0 + m, l), 0);
        ASSERT_EQ(lumpAppendMove(l), 0);
        // The moves field is a handle to a block that itself holds handles, so two lookups are
        // needed; entry m is the move just appended.
        auto* mv = static_cast<lumpMove*>(qfeatBlock(static_cast<uint32_t*>(qfeatBlock(l->moves))[m]));
        mv->x.t.x = u(rng);
        // Keeps the scale close to one, between 0.9999 and 1.0001.
        mv->scale = 1.0 + u(rng) * 1e-4;
      }
      ASSERT_EQ(lumpInsert(l), 0);
      lumps.push_back(l);
    }
    // Nested frames in both sets.
    std::vector<gentStru*> frames;
    // Both sets use the same names DF, FR1 and FR2, so only the set in the tag tells their frames
    // apart.
    for (uint8_t set : {QFEAT_SET_1, QFEAT_SET_52}) {
      gentStru* parent = nullptr;
      for (int i = 0; i < 3; ++i) {
        // Each set is a chain: DF has no parent, FR1 hangs from DF and FR2 from FR1. Resetting
        // parent for each set keeps the chains separate.
        gentStru* f = makeGent(featTag(QFEAT_FRAME, i == 0 ? "DF" : name("FR", i).c_str(), 1, set),
                               1, parent, lumps[i % 3]);
        f->state = 4;
        // Arbitrary bytes will do as frame data, because the records are compared as byte strings
        // and not by meaning.
        for (uint32_t b = 0; b < gentleSize(QFEAT_FRAME); ++b)
          static_cast<uint8_t*>(qfeatBlock(f->data))[b] = uint8_t(rng());
        frames.push_back(f);
        parent = f;
      }
    }
    // Stations hang from the first station and refer to the last (stations are loaded, then
    // their references repaired, before any frame).
    for (int i = 0; i < 3; ++i) {
      gentStru* s = makeGent(featTag(QFEAT_STATION, name("ST", i).c_str()), 1,
                             i ? stations[0] : nullptr, lumps[i]);
      stations.push_back(s);
    }
    // Station 2 has station 0 as its parent while station 0 refers to station 2, so whichever is
    // loaded first names one that is not there yet.
    stations[0]->reference = qfeatHandleOf(stations[2]);
    // Stations and frames go in after all of them exist (their references are tags).
    for (gentStru* s : stations) ASSERT_EQ(gentInsert(s), 0);
    for (gentStru* f : frames) ASSERT_EQ(gentInsert(f), 0);
    // Features of every type with data, under frames and stations.
    std::vector<gentStru*> feats;
    for (uint8_t type : kTypes) {
      // Argument evaluation order is unspecified, so compilers may pair frames and stations
      // differently from the same seed. The test holds for any pick.
      gentStru* g = makeGent(featTag(type, name("FT", type).c_str()), 1,
                             frames[rng() % frames.size()], lumps[rng() % lumps.size()]);
      g->state = 4;
      g->condition = {13, u(rng)};
      // This pointer is good only until the block is freed or resized. The branches below that do
      // so must store a new handle in g->data.
      auto* d = static_cast<uint8_t*>(qfeatBlock(g->data));
      const uint32_t size = gentleSize(type);
      // The structured types keep their counts and slots 0 (their parts have their own tests).
      for (uint32_t b = 0; b < size; ++b) d[b] = (type >= 112 && type <= 125) ? 0 : uint8_t(rng());
      if (type == 29) {
        point pts[4];
        for (int k = 0; k < 4; ++k) pts[k] = point{double(k), u(rng), u(rng)};
        // Builds a proper frag over the random bytes, in the feature's own data block. The x
        // values 0, 1, 2 and 3 keep the four points distinct.
        ASSERT_EQ(fragCreate(4, pts, reinterpret_cast<frag*>(d)), 0);
      }
      if (type == 14 || type == 92) {  // several elements
        // The single-element block is released first, since g->data is about to be given the
        // handle of a larger one.
        gentFreeData(type, d);
        g->count = 4;
        // Four elements, followed by 72 more bytes under versions 1 and 2 and by nothing under
        // version 0.
        uint32_t n = 4 * gentleSize(type) + (v ? 72 : 0);
        auto* e = static_cast<uint8_t*>(qfeatBlockAlloc(n));
        for (uint32_t b = 0; b < n; ++b) e[b] = uint8_t(rng());
        if (type == 92)
          for (uint32_t b = 4 * gentleSize(type); b < n; ++b) e[b] = 0;  // not stored
        g->data = qfeatHandleOf(e);
      }
      if (type == 63) {  // a profiled paraboloid
        // Grows the block to 304 bytes, with the mark at 256 and the count of 2 at 268. The handle
        // is taken again from the returned pointer, and d is not used after this.
        void* big = qfeatBlockResize(d, 256 + 16 + 32);
        g->data = qfeatHandleOf(big);
        uint32_t mark = 0x314C4250;
        uint16_t n = 2;
        memcpy(static_cast<uint8_t*>(big) + 256, &mark, 4);
        memcpy(static_cast<uint8_t*>(big) + 268, &n, 2);
      }
      // This type also carries an extra block, a text and a reference. Each length must agree with
      // its block, so the text is 5 bytes with no terminating NUL.
      if (type == 69) {
        g->extraLength = 3;
        g->extra = qfeatHandleOf(qfeatBlockAlloc(3));
        g->textLength = 5;
        g->text = qfeatHandleOf(qfeatBlockAlloc(5));
        memcpy(qfeatBlock(g->text), "hello", 5);
        g->reference = qfeatHandleOf(stations[0]);
      }
      ASSERT_EQ(gentInsert(g), 0) << int(type);
      feats.push_back(g);
    }
    // Values, a datum and an offset.
    for (int i = 0; i < 4; ++i) {
      XTAG vt;
      valuTag(1, 20, 1, name("V", i).c_str(), 1, &vt);
      valu* val = nullptr;
      ASSERT_EQ(valuCreate(&vt, 0, lumps[i % 3], &val), 0);
      // V1 and V3 lose their station, while V0 and V2 keep theirs.
      if (i % 2) val->station = 0;
      val->value = u(rng);
      ASSERT_EQ(valuInsert(val), 0);
    }
    datum* d = nullptr;
    XTAG dt;
    datumTag(1, "DATUM", 1, &dt);
    ASSERT_EQ(datumCreate(&dt, QFEAT_FRAME, "DF                        ", &d), 0);
    ASSERT_EQ(datumInsert(d), 0);
    offsetStru* o = nullptr;
    XTAG ot;
    offsetTag(1, QFEAT_CIRCLE, "OFF", 1, &ot);
    ASSERT_EQ(offsetCreate(&ot, &o), 0);
    // The two elements cover both ways to fill one: the first refers to a value, the second to a
    // feature with an amount of its own.
    auto* el = static_cast<offsetElement*>(qfeatBlock(o->elements));
    el[0].defined = 1;
    el[0].value = qfeatHandleOf(qfeat_valu[0]);
    el[1].defined = 1;
    el[1].feature = qfeatHandleOf(feats[0]);
    el[1].amount = 0.25;
    ASSERT_EQ(offsetInsert(o), 0);

    // All packing is done before the close, while d, o and the stored objects are still live.
    const auto before = stores();
    const std::string datumBefore = packOf(d), offsetBefore = packOf(o);
    ASSERT_EQ(dBaseClose(), 0);
    while (qfeat_numValus > 0) valuDestroy(qfeat_valu[0]);  // values outlive a close
    ASSERT_EQ(dBaseOpen(1, path_.c_str(), "track.idx", "vorn"), 0);
    const auto after = stores();
    // The loop below would only notice missing or changed objects; comparing the sizes also
    // catches extra ones.
    EXPECT_EQ(after.size(), before.size()) << "v" << v;
    for (const auto& [k, rec] : before) {
      auto it = after.find(k);
      ASSERT_NE(it, after.end()) << k << " v" << v;
      EXPECT_EQ(it->second, rec) << k << " v" << v;
    }
    EXPECT_EQ(qfeat_numStations, 3);
    EXPECT_EQ(qfeat_numFrames, 6);
    datum* db = nullptr;
    // Datums and offsets are fetched by tag, reusing the dt and ot they were stored under.
    ASSERT_EQ(datumRetrieve(QSTORE_MODE_WHOLE, &dt, 0, &db), 0);
    EXPECT_EQ(packOf(db), datumBefore);
    offsetStru* ob = nullptr;
    ASSERT_EQ(offsetRetrieve(QSTORE_MODE_WHOLE, &ot, 0, &ob), 0);
    EXPECT_EQ(packOf(ob), offsetBefore);
    // Start the next version on an empty file.
    ASSERT_EQ(dBaseClose(), 0);
    while (qfeat_numValus > 0) valuDestroy(qfeat_valu[0]);
    // Each version writes the same names again, so the old file has to go before the next pass.
    std::remove(path_.c_str());
    ASSERT_EQ(dBaseOpen(1, path_.c_str(), "track.idx", "vorn"), 0);
  }
}

}  // namespace
