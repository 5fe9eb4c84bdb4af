// Offsets: records and their elements, the defining operations, and the application of an
// offset to a feature's data (gentOffset) or to one observation point (obsOffset).
#include <memory>
#include <vector>

#include "geom.h"
#include "store.h"
#include "win/handles.h"

using namespace qfeat;

namespace {

// Allocates offset records, defines their elements and applies them to a feature or a point. A
// record's type selects a row of qfeat_offset_table, which holds the type, the element count and
// then one kind per element; the element array runs parallel to those kinds. Defining marks an
// element and gives it a value record, and applying walks the array in order, skipping undefined
// elements. gentOffset changes the feature's own data and then refreshes its graphics, whereas
// obsOffset shifts one point and leaves the feature alone. Both work under data-structure version
// 0 and stop at the first error.
constexpr int kRows = 35;
constexpr double kTiny = 1e-14;

const uint8_t* rowOf(uint8_t type) {
  int i = offsetTblIndex(type);
  return i < kRows ? qfeat_offset_table[i] : nullptr;
}
uint32_t countOf(uint8_t type) {
  const uint8_t* row = rowOf(type);
  return row ? row[1] : 0;
}

// The element array of a record, bounded by its row's count and by what its block holds.
struct Elements {
  offsetElement* at = nullptr;
  uint32_t count = 0;
  // kinds[i] is the kind of at[i]. It points into qfeat_offset_table, past the type and count
  // bytes of the row.
  const uint8_t* kinds = nullptr;
};
Elements elementsOf(const offsetStru* o) {
  Elements e;
  const uint8_t* row = rowOf(o->tag.type[1]);
  auto* block = static_cast<offsetElement*>(qfeatBlock(o->elements));
  if (!row || !block) return e;
  uint32_t n = row[1];
  const uint32_t have = blockSize(block);
  // For a block of unknown size (UINT32_MAX) the row's count is used as it is. Otherwise the
  // division drops a last element that is only partly there.
  if (have != UINT32_MAX && n > have / sizeof(offsetElement)) n = have / sizeof(offsetElement);
  return {block, n, row + 2};
}

// The first element of the kind at or after index 0, plus slot: its index, or -1.
int findKind(const Elements& e, uint8_t kind, uint32_t slot) {
  // Slots count on the elements of one kind standing together in the row; only the array bound is
  // tested. With the kind first at index 2 of 5 elements, slot 2 gives 4 and slot 3 gives -1.
  for (uint32_t i = 0; i < e.count; ++i)
    if (e.kinds[i] == kind) return i + slot < e.count ? static_cast<int>(i + slot) : -1;
  return -1;
}

// The element keeps handles, not copies: amountOf looks the value record up at each application,
// so it must still be valid then. Without a feature argument the element's earlier feature handle
// stays.
int define(uint8_t kind, uint32_t slot, const valu* value, const gentStru* feature,
           offsetStru* o) {
  if (!o || !validOffsetTag(&o->tag)) return QFEAT_BAD_OFFSET;
  const Elements e = elementsOf(o);
  const int i = findKind(e, kind, slot);
  if (i < 0) return QFEAT_BAD_OFFSET;
  offsetElement& el = e.at[i];
  el.defined = 1;
  el.value = qfeatHandleOf(value);
  if (feature) el.feature = qfeatHandleOf(feature);
  return QFEAT_OK;
}

// The amount of an axial, normal or radial element: its value record's, else its own.
int amountOf(const offsetElement& el, double* out) {
  if (!el.value) {
    *out = el.amount;
    return QFEAT_OK;
  }
  const valu* v = at<valu>(el.value);
  if (!validValu(v)) return QFEAT_BAD_ARGUMENT;
  *out = v->value;
  return QFEAT_OK;
}

bool isType(uint8_t t, std::initializer_list<uint8_t> set) {
  for (uint8_t s : set)
    if (s == t) return true;
  return false;
}

// The direction of a general element as a temporary vector of the feature (parent frame = the
// feature's reference), brought into `frame` under d and c.
int generalDirection(const gentStru* feature, const offsetElement& el, const gentStru* frame,
                     const datum* d, condStru c, vector* out) {
  // gentCoord transforms whole features, so the bare direction is dressed as a vector feature with
  // the same station and reference as the feature it belongs to.
  XTAG t;
  gentTag(feature->tag.id, QFEAT_VECTOR, setOf(feature), "", feature->tag.number, &t);
  std::memset(t.name, ' ', sizeof t.name);  // a blank name keeps it out of every store
  gentStru* tmp = nullptr;
  if (int rc = gentCreate(&t, 0, at<gentStru>(feature->reference), stationOf(feature), 1, &tmp))
    return rc;
  std::memcpy(qfeatBlock(tmp->data), &el.direction, sizeof(vector));
  tmp->state = 4;
  std::vector<uint8_t> buf(std::max<uint32_t>(gentDataSize(tmp), sizeof(vector)));
  const int rc = gentCoord(QFEAT_VECTOR, tmp, frame, d, c, buf.data());
  // Destroyed before rc is looked at, so that a failed transformation leaves no temporary behind;
  // out is written only on success.
  gentDestroy(tmp);
  if (rc == 0) std::memcpy(out, buf.data(), sizeof *out);
  return rc;
}

// ---- one element applied to a feature's data ------------------------------------------------

int applyToFeature(uint8_t kind, const offsetElement& el, const datum* d, gentStru* g,
                   void* data) {
  const uint8_t type = featType(g);
  double amount = 0.0;
  switch (kind) {
    case QFEAT_OFFSET_AXIAL: {
      if (!isType(type, {QFEAT_CIRCLE, QFEAT_LINE, QFEAT_PLANE, QFEAT_TUBE})) return QFEAT_OK;
      if (int rc = amountOf(el, &amount)) return rc;
      // Origin in bytes 0 to 23, axis in 24 to 47. With a unit axis, an amount of 2 moves the
      // origin 2 back along it.
      if (!room(data, 48)) return QFEAT_BAD_ENTITY;
      const uector axis = *ptAt(data, 24);
      pointTranslate(-amount, &axis, ptAt(data, 0));
      return QFEAT_OK;
    }
    case QFEAT_OFFSET_NORMAL: {
      if (type == QFEAT_PLANE) {
        if (int rc = amountOf(el, &amount)) return rc;
        if (!room(data, 48)) return QFEAT_BAD_ENTITY;
        const uector n = *ptAt(data, 24);
        pointTranslate(-amount, &n, ptAt(data, 0));
      } else if (type == QFEAT_SURFACE_PIECE) {
        if (int rc = amountOf(el, &amount)) return rc;
        if (!room(data, sizeof(patch))) return QFEAT_BAD_ENTITY;
        auto copy = std::make_unique<patch>();
        std::memcpy(copy.get(), data, sizeof(patch));
        if (patchIsNull(copy.get())) return QFEAT_OK;
        // The piece is rebuilt from moved grid points; a failed rebuild leaves it as it was.
        if (patchOffset(-amount, copy.get()) != 0) return QFEAT_KERNEL_FAILED;
        std::memcpy(data, copy.get(), sizeof(patch));
      }
      return QFEAT_OK;
    }
    case QFEAT_OFFSET_RADIAL: {
      // Offset of the radius: behind centre and axis for circle and tube, right behind the centre
      // for a sphere.
      uint32_t at;
      if (type == QFEAT_CIRCLE || type == QFEAT_TUBE) at = 48;
      else if (type == QFEAT_SPHERE) at = 24;
      else return QFEAT_OK;
      if (int rc = amountOf(el, &amount)) return rc;
      if (!room(data, at + 8)) return QFEAT_BAD_ENTITY;
      // Radius 5 with amount 2 leaves 3; amount 6 leaves -1 in the data and reports
      // QFEAT_OFFSET_FAILED.
      const double r = rdD(data, at) - amount;
      wrD(data, at, r);  // a radius below 0 stays lowered
      return r < 0.0 ? QFEAT_OFFSET_FAILED : QFEAT_OK;
    }
    case QFEAT_OFFSET_GENERAL: {
      vector v;
      if (int rc = generalDirection(g, el, parentOf(g), d, g->condition, &v)) return rc;
      if (type == QFEAT_SURFACE_PIECE) {
        if (room(data, 96)) pointTranslate(-el.amount, &v, ptAt(data, 72));
        return QFEAT_OK;
      }
      // size is the length of one item; the data holds g->count of them in a row, each beginning
      // with a point. They are moved by the same vector, and an item that would run past the block
      // is left out.
      const uint32_t size = gentleSize(type);
      for (uint32_t i = 0; i < g->count; ++i)
        if (size >= sizeof(point) && room(data, uint64_t{i} * size + sizeof(point)))
          pointTranslate(-el.amount, &v, ptAt(data, i * size));
      return QFEAT_OK;
    }
    default:
      return QFEAT_OK;
  }
}

// ---- one element applied to an observation point --------------------------------------------

struct Observation {
  const gentStru* feature;
  const gentStru* frame;
  condStru c;
  const datum* d;
  const void* profile;
};

int applyToPoint(uint8_t kind, const offsetElement& el, const Observation& ob, point* p) {
  const uint8_t type = featType(ob.feature);
  // Wider than applyToFeature for normal elements: cone, ellipsoid, hyperboloid and paraboloid are
  // accepted too, as only the point moves and the shape stays.
  const bool applies =
      (kind == QFEAT_OFFSET_AXIAL &&
       isType(type, {QFEAT_CIRCLE, QFEAT_LINE, QFEAT_PLANE, QFEAT_TUBE})) ||
      (kind == QFEAT_OFFSET_NORMAL &&
       isType(type, {QFEAT_PARABOLOID, QFEAT_SURFACE_PIECE, QFEAT_PLANE, QFEAT_CONE,
                     QFEAT_ELLIPSOID, QFEAT_HYPERBOLOID})) ||
      (kind == QFEAT_OFFSET_RADIAL && isType(type, {QFEAT_CIRCLE, QFEAT_SPHERE, QFEAT_TUBE})) ||
      kind == QFEAT_OFFSET_GENERAL;
  if (!applies) return QFEAT_OK;

  if (kind == QFEAT_OFFSET_GENERAL) {
    vector v;
    if (int rc = generalDirection(ob.feature, el, ob.frame, ob.d, ob.c, &v)) return rc;
    pointTranslate(-el.amount, &v, p);
    return QFEAT_OK;
  }
  double amount = 0.0;
  if (int rc = amountOf(el, &amount)) return rc;
  // The feature's shape in the observation frame.
  std::vector<uint8_t> buf(std::max<size_t>(gentDataSize(ob.feature), sizeof(patch)));
  // Brings centre and axis into the frame p is given in, so that they can be combined with it
  // directly.
  if (int rc = gentCoord(type, ob.feature, ob.frame, ob.d, ob.c, buf.data())) return rc;
  void* s = buf.data();
  const uector axis = *ptAt(s, 24);

  if (kind == QFEAT_OFFSET_AXIAL) {
    pointTranslate(-amount, &axis, p);
    return QFEAT_OK;
  }
  if (kind == QFEAT_OFFSET_NORMAL) {
    // The surface routines get a copy, because p must move from its own position and only the
    // normal is wanted from them.
    point q = *p;
    uector n{0, 0, 0};
    double sense = -1.0;  // cone, plane, surface piece: against the normal
    switch (type) {
      case QFEAT_CONE: pointCpaCone(static_cast<cone*>(s), &q, &n); break;
      case QFEAT_ELLIPSOID: pointCpaEllipsoid(static_cast<ellipsoid*>(s), &q, &n); sense = 1.0; break;
      case QFEAT_HYPERBOLOID: pointCpaHyperboloid(static_cast<hyperboloid*>(s), &q, &n); sense = 1.0; break;
      case QFEAT_PARABOLOID: {
        uint16_t count = 0;
        const double* table = nullptr;
        if (ob.profile) {
          // A 16-bit count at byte 136 and a 32-bit table handle at 138. Without a profile the
          // count is 0 and the table null; a count whose handle leads nowhere is an error.
          count = rdU16(ob.profile, 136);
          table = static_cast<const double*>(vorn::handleLookup(rdU32(ob.profile, 138)));
          if (count && !table) return QFEAT_BAD_ARGUMENT;
        }
        pointCpaParaboloid(static_cast<paraboloid*>(s), count, table, &q, &n);
        sense = 1.0;
        break;
      }
      case QFEAT_PLANE: n = axis; break;
      case QFEAT_SURFACE_PIECE: {
        const auto* pt = static_cast<const patch*>(s);
        if (patchIsNull(pt)) return QFEAT_OK;
        const double prm[2] = {0.0, 0.0};
        patchNormalFromPrm(pt, prm, &n);
        break;
      }
      default: return QFEAT_OK;
    }
    pointTranslate(sense * amount, &n, p);
    return QFEAT_OK;
  }
  // Radial: from the centre (sphere) or across the axis (circle, tube) towards P.
  vector dir{p->x - rdD(s, 0), p->y - rdD(s, 8), p->z - rdD(s, 16)};
  if (vectorNormalize(&dir) < kTiny) return QFEAT_KERNEL_FAILED;
  // Removes the part of dir along the axis. For axis (0, 0, 1), centre (0, 0, 0) and p (3, 0, 4),
  // dir is (0.6, 0, 0.8), t becomes (0, 1, 0) and the new dir (1, 0, 0); amount 2 then takes p to
  // (1, 0, 4). A point on the axis gives a null t and fails.
  if (type != QFEAT_SPHERE) {
    vector t;
    vectorCross(&axis, &dir, &t);
    if (vectorNormalize(&t) < kTiny) return QFEAT_KERNEL_FAILED;
    vectorCross(&t, &axis, &dir);
    if (vectorNormalize(&dir) < kTiny) return QFEAT_KERNEL_FAILED;
  }
  pointTranslate(-amount, &dir, p);
  return QFEAT_OK;
}

}  // namespace

extern "C" {

XTAG* offsetTag(uint16_t id, uint8_t offsetType, const char* name, uint16_t number, XTAG* out) {
  uint8_t type[4];
  tagTypeQfeat(QFEAT_KIND_OFFSET, offsetType, QFEAT_TYPE_FILL, type);
  return tagBuildQfeat(id, type, name, number, out);
}

int offsetTblIndex(uint8_t type) {
  for (int i = 0; i < kRows; ++i)
    if (qfeat_offset_table[i][0] == type) return i;
  return kRows;
}

int offsetTblElements(void) { return kRows; }

int offsetAlloc(const XTAG* tag, offsetStru** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!tag) return QFEAT_BAD_ARGUMENT;
  auto* o = static_cast<offsetStru*>(qfeatBlockAlloc(sizeof(offsetStru)));
  if (!o) return QFEAT_NO_MEMORY;
  o->tag = *tag;
  // A type without a row still gives a record and QFEAT_OK, but with no elements, so defining one
  // in it fails.
  if (rowOf(tag->type[1])) {
    void* elements = qfeatBlockAlloc(countOf(tag->type[1]) * sizeof(offsetElement));
    if (!elements) {
      qfeatBlockFree(o);
      return QFEAT_NO_MEMORY;
    }
    o->elements = qfeatHandleOf(elements);
  }
  *out = o;
  return QFEAT_OK;
}

int offsetCreate(const XTAG* tag, offsetStru** out) {
  if (int rc = offsetAlloc(tag, out)) return rc;
  if (int rc = offsetPush(out)) {
    offsetFree(*out);
    *out = nullptr;
    return rc;
  }
  return QFEAT_OK;
}

int offsetClone(const XTAG* tag, const offsetStru* src, offsetStru** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!tag || !src) return QFEAT_BAD_ARGUMENT;
  // The element array is copied whole, so the new tag must name the source's row.
  if (tag->type[1] != src->tag.type[1]) return QFEAT_BAD_OFFSET;
  offsetStru* o = nullptr;
  if (int rc = offsetAlloc(tag, &o)) return rc;
  std::memcpy(o->bytes34, src->bytes34, sizeof o->bytes34);
  void* to = qfeatBlock(o->elements);
  const void* from = qfeatBlock(src->elements);
  // Bounded by the source block as well as the row. Value and feature handles are copied as they
  // are, so both records refer to the same ones.
  if (to && from) {
    uint32_t n = countOf(tag->type[1]) * sizeof(offsetElement);
    const uint32_t have = blockSize(from);
    if (have != UINT32_MAX && have < n) n = have;
    std::memcpy(to, from, n);
  }
  if (src->textLength) {
    const void* text = qfeatBlock(src->text);
    void* copy = text ? blockDup(text, src->textLength) : nullptr;
    if (!copy) {
      offsetFree(o);
      return QFEAT_NO_MEMORY;
    }
    o->text = qfeatHandleOf(copy);
    o->textLength = src->textLength;
  }
  *out = o;
  if (int rc = offsetPush(out)) {
    offsetFree(o);
    *out = nullptr;
    return rc;
  }
  return QFEAT_OK;
}

void offsetFree(offsetStru* o) {
  if (!o) return;
  // Only the blocks the record owns: the value and feature records its elements name are left
  // alone.
  freeSlot(&o->text);
  freeSlot(&o->elements);
  qfeatBlockFree(o);
}

// For records that were pushed to the store; offsetFree alone does not take them out of it.
int offsetDestroy(offsetStru* o) { return storeDestroy(offsetStore(), o, offsetFree); }

int offsetSimple(uint8_t kind, const valu* value, offsetStru* o) {
  if (!validValu(value)) return QFEAT_BAD_ARGUMENT;
  return define(kind, 0, value, nullptr, o);
}

int offsetTransverse(const valu* value, const gentStru* feature, offsetStru* o) {
  if (!validValu(value)) return QFEAT_BAD_ARGUMENT;
  if (!validFeat(feature)) return QFEAT_BAD_ENTITY;
  return define(QFEAT_OFFSET_TRANSVERSE, 0, value, feature, o);
}

int offsetGeneral(uint8_t slot, const valu* value, const gentStru* feature, offsetStru* o) {
  if (!validValu(value)) return QFEAT_BAD_ARGUMENT;
  if (!validFeat(feature)) return QFEAT_BAD_ENTITY;
  return define(QFEAT_OFFSET_GENERAL, slot, value, feature, o);
}

int gentOffset(const offsetStru* o, const datum* d, gentStru* feature) {
  if (!validOffset(o)) return QFEAT_BAD_OFFSET;
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (!feature) return QFEAT_BAD_ENTITY;
  if (o->tag.type[1] != featType(feature)) return QFEAT_BAD_OFFSET;
  if (!validGent(feature)) return QFEAT_BAD_ENTITY;
  void* data = qfeatBlock(feature->data);
  if (!data) return QFEAT_BAD_ENTITY;
  int rc = QFEAT_OK;
  {
    VersionScope v0(0);
    const Elements e = elementsOf(o);
    // Stops at the first failure. The data is changed in place, so elements applied before it stay
    // applied.
    for (uint32_t i = 0; i < e.count && rc == QFEAT_OK; ++i)
      if (e.at[i].defined) rc = applyToFeature(e.kinds[i], e.at[i], d, feature, data);
  }
  // Runs after the scope has closed, because setGraphicsData does nothing at version 0. Without
  // points it rebuilds the frame at the moved origin and keeps sizes already set.
  if (rc == QFEAT_OK) setGraphicsData(featType(feature), 0, nullptr, data);
  return rc;
}

int obsOffset(const offsetStru* o, const gentStru* feature, const gentStru* frame, condStru c,
              const datum* d, const void* profile, point* p) {
  if (!validOffset(o)) return QFEAT_BAD_OFFSET;
  if (!validGent(feature)) return QFEAT_BAD_ENTITY;
  if (!validGent(frame)) return QFEAT_BAD_ENTITY;
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (!p) return QFEAT_BAD_ARGUMENT;
  VersionScope v0(0);
  const Observation ob{feature, frame, c, d, profile};
  const Elements e = elementsOf(o);
  // Each element starts from the point the one before left. On an error the moves already made
  // stay in p, and later elements are not tried.
  for (uint32_t i = 0; i < e.count; ++i) {
    if (!e.at[i].defined) continue;
    point q = *p;  // a failing element leaves the point as it was
    if (int rc = applyToPoint(e.kinds[i], e.at[i], ob, &q)) return rc;
    *p = q;
  }
  return QFEAT_OK;
}

}  // extern "C"
