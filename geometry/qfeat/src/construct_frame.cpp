// The frame shared by every construction.
#include "construct.h"

#include <algorithm>
#include <vector>

namespace qfeat {

namespace {

// Whether the result's data block holds `bytes` bytes (a block of the entity model is checked
// by its size; the data of a feature is always one).
bool dataRoom(const gentStru* g, size_t bytes) {
  const void* d = qfeatBlock(g->data);
  if (!d) return false;
  uint32_t have = blockSize(d);
  // A block of unknown size (UINT32_MAX) is refused here, though scaleBlock accepts one, because
  // write() copies without a check of its own and relies on this answer.
  return have != UINT32_MAX && have >= bytes;
}

}  // namespace

uint32_t checkFeat(const gentStru* result) {
  return validFeat(result) ? QFEAT_OK : QFEAT_BAD_ENTITY;
}

uint32_t checkType(const gentStru* result, uint8_t type, size_t shapeBytes) {
  if (!result) return QFEAT_BAD_ENTITY;
  // The type is compared before the room, so a result of another type with a small block reports
  // 118 and not 116.
  if (featType(result) != type) return QFEAT_WRONG_TYPE;
  if (!dataRoom(result, shapeBytes)) return QFEAT_BAD_ENTITY;
  return QFEAT_OK;
}

uint32_t checkDatum(const datum* d, bool required) {
  // A null datum passes unless required, while a given one is validated either way.
  if ((d || required) && !validDatum(d)) return QFEAT_BAD_DATUM;
  return QFEAT_OK;
}

uint32_t checkReady(const gentStru* g) {
  if (!g) return QFEAT_BAD_ENTITY;
  // State 3 lies below the limit, so a result left building by a failed construction is refused as
  // an input.
  return g->state < kReady ? QFEAT_INCOMPLETE : QFEAT_OK;
}

uint32_t checkReady(const valu* v) {
  if (!v) return QFEAT_BAD_ARGUMENT;
  return v->state < kReady ? QFEAT_INCOMPLETE : QFEAT_OK;
}

uint32_t entryChecks(const gentStru* result, uint8_t type, size_t shapeBytes, const datum* d,
                     std::initializer_list<const gentStru*> inputs) {
  if (uint32_t rc = checkFeat(result)) return rc;
  if (uint32_t rc = checkDatum(d)) return rc;
  if (uint32_t rc = checkType(result, type, shapeBytes)) return rc;
  for (const gentStru* g : inputs)
    if (uint32_t rc = checkReady(g)) return rc;
  return QFEAT_OK;
}

// saved_ is read in the initialiser list, before the body sets version 0. The result must not be
// null, which the entry checks have to establish first. After a failure the state stays at
// building, since the destructor restores the version and nothing else.
Construction::Construction(gentStru* result, bool holdVersion)
    : result_(result), saved_(getDataStructureVersion()), held_(holdVersion) {
  result_->state = kBuilding;
  if (held_) setDataStructureVersion(0);
}

// result_ stays null in this form, so data(), write() and complete() must not be called;
// completeValue() ends the run.
Construction::Construction(valu* result)
    : value_(result), saved_(getDataStructureVersion()), held_(true) {
  value_->state = kBuilding;
  setDataStructureVersion(0);
}

Construction::~Construction() { restoreVersion(); }

// held_ is not cleared, so the destructor sets saved_ once more after a completed run and
// overwrites a version set in between.
void Construction::restoreVersion() {
  if (held_) setDataStructureVersion(saved_);
}

uint32_t Construction::commonFrame(const gentStru* lead, const datum* d) {
  return commonFrame(result_ ? setOf(result_) : value_->tag.type[2], lead, d);
}

uint32_t Construction::commonFrame(uint8_t setCode, const gentStru* lead, const datum* d) {
  // The lead input is validated before its parent and station are read.
  if (!validGent(lead)) return QFEAT_BAD_ENTITY;
  // copyBytes reads datum_, frame_ and cond_, and valueOf reads cond_, so a common frame must have
  // been found before either is called.
  datum_ = d;
  int rc = coordInputParam(setCode, lead, d, &frame_, &station_, &cond_);
  return static_cast<uint32_t>(rc);
}

uint32_t Construction::prepare(const datum* d, std::initializer_list<WorkInput> inputs) {
  if (inputs.size() == 0) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = commonFrame(inputs.begin()->g, d)) return rc;
  // When a later input fails, the earlier working copies are already filled, but the result's data
  // is still untouched.
  for (const WorkInput& in : inputs)
    if (uint32_t rc = copyBytes(in.type, in.g, in.out, in.size)) return rc;
  return QFEAT_OK;
}

uint32_t Construction::copyBytes(uint8_t type, const gentStru* input, void* out,
                                 size_t size) const {
  if (!input) return QFEAT_BAD_ENTITY;
  std::vector<uint8_t> buf;
  try {
    // The buffer takes the larger of the two sizes, so an input of 100 bytes wanted as a 24-byte
    // shape gets 100 bytes, of which 24 are copied out. Bytes that gentCoord does not write read
    // as zero.
    buf.assign(std::max<size_t>(gentDataSize(input), size), 0);
  } catch (...) {
    return QFEAT_NO_MEMORY;
  }
  int rc = gentCoord(type, input, frame_, datum_, cond_, buf.data());
  if (rc) return static_cast<uint32_t>(rc);
  std::memcpy(out, buf.data(), size);
  return QFEAT_OK;
}

uint32_t Construction::valueOf(const valu* v, double* out) const {
  return static_cast<uint32_t>(valuAtFeatCondition(result_, v, cond_, out));
}

void* Construction::data() const { return qfeatBlock(result_->data); }

void Construction::write(const void* shape, size_t size) const {
  // The size must not exceed the shapeBytes given to checkType.
  std::memcpy(data(), shape, size);
}

uint32_t Construction::complete(uint32_t n, const point* pts) {
  // This comes first so that the graphics step runs under the caller's version and not under the
  // held 0.
  restoreVersion();
  setGraphicsData(featType(result_), n, pts, data());
  return completeWithoutGraphics();
}

uint32_t Construction::completeWithoutGraphics() {
  // The version is not restored here; that is left to complete() or the destructor.
  bindTo(result_, frame_, station_, cond_);
  result_->state = kReady;
  return QFEAT_OK;
}

uint32_t Construction::completeValue(double value) {
  restoreVersion();
  value_->value = value;
  value_->station = qfeatHandleOf(station_);
  value_->condition = cond_;
  value_->state = kReady;
  return QFEAT_OK;
}

void bindTo(gentStru* g, gentStru* frame, lumpStru* station, condStru c) {
  g->parent = qfeatHandleOf(frame);
  g->station = qfeatHandleOf(station);
  // The count is a snapshot, so positions added to the station later do not change g's index;
  // without a station it is 0.
  g->positionIndex = station ? station->positionCount : 0;
  g->condition = c;
}

}  // namespace qfeat
