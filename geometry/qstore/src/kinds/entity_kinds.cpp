// The record-kind operations of entities, station movement records, datums, values and
// offsets.
#include "kinds/family.h"
#include "records/records.h"

namespace vorn::qstore {
namespace {

uint32_t gentLen(const gentStru* g) { return recordLength(g); }
uint32_t lumpLen(const lumpStru* l) { return lumpSize(l) + 3; }
// A datum record takes 68 bytes whatever the object holds, so the argument is ignored; the other
// kinds work their length out from the object.
uint32_t datumLen(const datum*) { return 68; }
uint32_t valuLen(const valu* v) { return recordLength(v); }
uint32_t offsetLen(const offsetStru* o) { return recordLength(o); }

// All five tables supply push and alias. A read in mode 112 therefore shares held objects unless
// the caller passes false for push, and familyDelete can ask whether a tag is still held.
const Family<gentStru> kGent{QSTORE_KIND_GENT, gentPush, gentDestroy, gentAlias, gentLen};
const Family<lumpStru> kLump{QSTORE_KIND_LUMP, lumpPush, lumpDestroy, lumpAlias, lumpLen};
const Family<datum> kDatum{QSTORE_KIND_DATUM, datumPush, datumDestroy, datumAlias, datumLen};
const Family<valu> kValu{QSTORE_KIND_VALU, valuPush, valuDestroy, valuAlias, valuLen};
const Family<offsetStru> kOffset{QSTORE_KIND_OFFSET, offsetPush, offsetDestroy, offsetAlias,
                                 offsetLen};

// A datum is read into one with a frame table (one entry per coordinate set) in mode 112.
datum* makeDatum(int mode, const XTAG* tag) {
  if (mode != QSTORE_MODE_WHOLE) return makeHead<datum>();
  // The step operations have no tag to give, so datumAlloc gets a zeroed one in its place.
  XTAG blank{};
  datum* d = nullptr;
  // The return code is dropped: d starts null, and if it is still null afterwards familyRead
  // answers QSTORE_NO_MEMORY.
  datumAlloc(tag ? tag : &blank, &d);
  return d;
}

}  // namespace
}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

int gentInsert(gentStru* g) {
  // The feature list hears of the entity only once its record is stored, so a failed insert adds
  // nothing to it.
  int rc = familyInsert(kGent, g);
  if (!rc) CQFEATFeatureList::GetList()->AddFeature(g);
  return rc;
}
int gentRetrieve(int mode, const XTAG* tag, uint32_t location, gentStru** out) {
  // Push is left at its default, so in mode 112 the caller may receive an object already held
  // under that tag, with one more reference, instead of the one just read.
  return familyRetrieve(kGent, mode, tag, location, out);
}
int gentNext(int mode, gentStru** out) { return familyStep(kGent, true, mode, QSTORE_KIND_GENT, out); }
int gentPrev(int mode, gentStru** out) { return familyStep(kGent, false, mode, QSTORE_KIND_GENT, out); }
int gentUpdate(gentStru* g) {
  int rc = familyUpdate(kGent, g);
  if (!rc) CQFEATFeatureList::GetList()->UpdateFeature(g);
  return rc;
}
int gentDelete(gentStru* g) {
  if (!g) return QFEAT_BAD_ARGUMENT;
  // The list is asked before anything is touched, and its refusal is returned as it stands. It
  // must also come first because familyDelete gives up a reference and may release g.
  if (int refused = CQFEATFeatureList::GetList()->DeleteFeature(g)) return refused;
  return familyDelete(kGent, g);
}
int frameRetrieveDontPush(int mode, const XTAG* tag, uint32_t location, gentStru** out) {
  // Passing false skips gentPush even in mode 112, so the caller gets a separate object that the
  // store does not know.
  return familyRetrieve(kGent, mode, tag, location, out, false);
}
int frameNextDontPush(int mode, gentStru** out) {
  return familyStep(kGent, true, mode, QSTORE_KIND_GENT, out, false);
}

int lumpInsert(lumpStru* l) { return familyInsert(kLump, l); }
int lumpRetrieve(int mode, const XTAG* tag, uint32_t location, lumpStru** out) {
  return familyRetrieve(kLump, mode, tag, location, out);
}
int lumpNext(int mode, lumpStru** out) { return familyStep(kLump, true, mode, QSTORE_KIND_LUMP, out); }
int lumpPrev(int mode, lumpStru** out) { return familyStep(kLump, false, mode, QSTORE_KIND_LUMP, out); }
int lumpUpdate(lumpStru* l) { return familyUpdate(kLump, l); }
// The record is removed only if lumpAlias no longer finds the tag after lumpDestroy; an error from
// lumpDestroy ends the delete before that.
int lumpDelete(lumpStru* l) { return familyDelete(kLump, l); }

int datumInsert(datum* d) { return familyInsert(kDatum, d); }
int datumRetrieve(int mode, const XTAG* tag, uint32_t location, datum** out) {
  // This calls familyRead directly because familyRetrieve would make the object with makeHead,
  // without the frame table that mode 112 needs.
  return familyRead(kDatum, mode, true, out, [&] { return makeDatum(mode, tag); },
                    [&](datum* o) { return recordRetrieve(mode, tag, location, o); });
}
int datumNext(int mode, datum** out) {
  return familyRead(kDatum, mode, true, out, [&] { return makeDatum(mode, nullptr); },
                    [&](datum* o) { return recordNext(mode, QSTORE_KIND_DATUM, o); });
}
int datumPrev(int mode, datum** out) {
  return familyRead(kDatum, mode, true, out, [&] { return makeDatum(mode, nullptr); },
                    [&](datum* o) { return recordPrev(mode, QSTORE_KIND_DATUM, o); });
}
int datumUpdate(datum* d) { return familyUpdate(kDatum, d); }
int datumDelete(datum* d) { return familyDelete(kDatum, d); }

int valuInsert(valu* v) { return familyInsert(kValu, v); }
int valuRetrieve(int mode, const XTAG* tag, uint32_t location, valu** out) {
  return familyRetrieve(kValu, mode, tag, location, out);
}
int valuNext(int mode, valu** out) { return familyStep(kValu, true, mode, QSTORE_KIND_VALU, out); }
int valuPrev(int mode, valu** out) { return familyStep(kValu, false, mode, QSTORE_KIND_VALU, out); }
int valuUpdate(valu* v) { return familyUpdate(kValu, v); }
int valuDelete(valu* v) { return familyDelete(kValu, v); }

int offsetInsert(offsetStru* o) { return familyInsert(kOffset, o); }
int offsetRetrieve(int mode, const XTAG* tag, uint32_t location, offsetStru** out) {
  return familyRetrieve(kOffset, mode, tag, location, out);
}
int offsetNext(int mode, offsetStru** out) {
  return familyStep(kOffset, true, mode, QSTORE_KIND_OFFSET, out);
}
int offsetPrev(int mode, offsetStru** out) {
  return familyStep(kOffset, false, mode, QSTORE_KIND_OFFSET, out);
}
// The stored record is looked up by the tag now in the object. Changing the tag before an update
// therefore aims at the new tag's record, and an error in that removal skips the insert.
int offsetUpdate(offsetStru* o) { return familyUpdate(kOffset, o); }
int offsetDelete(offsetStru* o) { return familyDelete(kOffset, o); }

}  // extern "C"
