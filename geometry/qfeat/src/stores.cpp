// The process-wide stores, and the store operations of station records and offsets.
#include "store.h"

extern "C" {

// Gives each store three globals: an array of record pointers, a count and one-byte reference
// counts, where entry i of both arrays belongs to the same record. The accessors wrap them as
// references for the shared templates, so growth or removal inside a template changes the globals
// themselves. The lump and offset operations bind one store to those templates and add the release
// used when a pushed record meets an equal tag.
gentStru** qfeat_feature = nullptr;
int32_t qfeat_numFeatures = 0;
uint8_t* qfeat_featLock = nullptr;
gentStru** qfeat_frame = nullptr;
int32_t qfeat_numFrames = 0;
uint8_t* qfeat_frameLock = nullptr;
gentStru** qfeat_station = nullptr;
int32_t qfeat_numStations = 0;
uint8_t* qfeat_stationLock = nullptr;
datum** qfeat_datum = nullptr;
int32_t qfeat_numDatums = 0;
uint8_t* qfeat_datumLock = nullptr;
valu** qfeat_valu = nullptr;
int32_t qfeat_numValus = 0;
uint8_t* qfeat_valuLock = nullptr;
lumpStru** qfeat_lump = nullptr;
int32_t qfeat_numLumps = 0;
uint8_t* qfeat_lumpLock = nullptr;
offsetStru** qfeat_offset = nullptr;
int32_t qfeat_numOffsets = 0;
uint8_t* qfeat_offsetLock = nullptr;
void** qfeat_DRF = nullptr;
int32_t qfeat_numDRF = 0;
uint8_t* qfeat_DRFLock = nullptr;
int32_t qfeat_fitMaxIts = 20;

}  // extern "C"

namespace qfeat {

Store<gentStru> featureStore() { return {qfeat_feature, qfeat_numFeatures, qfeat_featLock}; }
Store<gentStru> frameStore() { return {qfeat_frame, qfeat_numFrames, qfeat_frameLock}; }
Store<gentStru> stationStore() { return {qfeat_station, qfeat_numStations, qfeat_stationLock}; }
// An unknown code is not rejected; it falls through to the feature store.
Store<gentStru> gentStoreFor(uint8_t featureType) {
  if (featureType == QFEAT_FRAME) return frameStore();
  if (featureType == QFEAT_STATION) return stationStore();
  return featureStore();
}
Store<datum> datumStore() { return {qfeat_datum, qfeat_numDatums, qfeat_datumLock}; }
Store<valu> valuStore() { return {qfeat_valu, qfeat_numValus, qfeat_valuLock}; }
Store<lumpStru> lumpStore() { return {qfeat_lump, qfeat_numLumps, qfeat_lumpLock}; }
Store<offsetStru> offsetStore() { return {qfeat_offset, qfeat_numOffsets, qfeat_offsetLock}; }

}  // namespace qfeat

using namespace qfeat;

extern "C" {

// A station record or offset that meets an equal stored tag is released by its own family's
// free operation; until one is linked in, a plain block release stands in for it.
__attribute__((weak)) void lumpFree(lumpStru* l);
// An undefined weak function has a null address, so the pushes must test the name before calling
// it.
__attribute__((weak)) void offsetFree(offsetStru* o);

// On QFEAT_OK *l may have changed: if an equal tag was stored, the passed record is released and
// *l becomes the stored one.
int lumpPush(lumpStru** l) {
  return storePush(lumpStore(), l, [](lumpStru* x) {
    if (lumpFree) lumpFree(x); else qfeatBlockFree(x);
  });
}
// With a count of 2, the first pop returns QFEAT_REFERENCED; the second removes the entry but does
// not free the record.
int lumpPop(lumpStru* l) { return storePop(lumpStore(), l); }
lumpStru* lumpAlias(const XTAG* tag) { return storeAlias(lumpStore(), tag); }
int lumpIndex(const lumpStru* l) { return storeIndex(lumpStore(), l); }

int offsetPush(offsetStru** o) {
  return storePush(offsetStore(), o, [](offsetStru* x) {
    if (offsetFree) offsetFree(x); else qfeatBlockFree(x);
  });
}
int offsetPop(offsetStru* o) { return storePop(offsetStore(), o); }
offsetStru* offsetAlias(const XTAG* tag) { return storeAlias(offsetStore(), tag); }
// An offset that is not stored yields qfeat_numOffsets, not -1.
int offsetIndex(const offsetStru* o) { return storeIndex(offsetStore(), o); }

}  // extern "C"
