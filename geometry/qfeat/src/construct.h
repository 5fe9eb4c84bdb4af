// The frame shared by every construction: entry checks, the result marked building, the
// data-structure version held at 0, the common frame of the inputs, working copies of the
// inputs in it, and the graphics step, binding and completion of the result.
//
//   if (uint32_t rc = entryChecks(result, QFEAT_LINE, sizeof(line), d, {a, b})) return rc;
//   Construction k(result);                          // state 3, version held at 0
//   point p[2];
//   if (uint32_t rc = k.prepare(d, {{a, QFEAT_POINT, &p[0]}, {b, QFEAT_POINT, &p[1]}}))
//     return rc;                                     // common frame from a, working copies
//   ...compute a line ln...
//   k.write(&ln, sizeof ln);
//   return k.complete(2, p);                         // version back, graphics, bind, state 4
//
// Every exit after the constructor passes through its destructor, which gives the caller's
// version back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "geom.h"

namespace qfeat {

constexpr uint8_t kBuilding = 3;
constexpr uint8_t kReady = 4;

// ---- entry checks (each returns 0 or its code and changes nothing) ------------------------

// The result must be a valid feature: 116.
uint32_t checkFeat(const gentStru* result);
// The result's type (118), and room in its data block for the shape, so that nothing is written
// out of bounds (116; also for a null result).
uint32_t checkType(const gentStru* result, uint8_t type, size_t shapeBytes);
// A given datum must be valid (125); with required, a null datum fails too.
uint32_t checkDatum(const datum* d, bool required = false);
// An input entity: null 116, state below 4 113. A value: null 117, state below 4 113.
uint32_t checkReady(const gentStru* g);
uint32_t checkReady(const valu* v);
// The commonest order: result (116), a given datum (125), result type (118), readiness of the
// inputs in argument order (113).
uint32_t entryChecks(const gentStru* result, uint8_t type, size_t shapeBytes, const datum* d,
                     std::initializer_list<const gentStru*> inputs);

// An input and the working copy it is brought into (its feature type and the copy's size).
struct WorkInput {
  template <class Shape>
  WorkInput(const gentStru* g, uint8_t t, Shape* out) : g(g), type(t), out(out), size(sizeof(Shape)) {}
  const gentStru* g;
  uint8_t type;
  void* out;
  size_t size;
};

// ---- the run of one construction -------------------------------------------------------

class Construction {
 public:
  // Marks the result building and, with holdVersion, holds the version at 0.
  explicit Construction(gentStru* result, bool holdVersion = true);
  // A value result (distances, angles): no data record, no graphics step, no parent frame.
  explicit Construction(valu* result);
  ~Construction();
  Construction(const Construction&) = delete;
  Construction& operator=(const Construction&) = delete;

  // The common frame from the lead input for a coordinate set (the result's by default):
  // 116 (the lead is not a valid entity or has no parent), 110, 120.
  uint32_t commonFrame(const gentStru* lead, const datum* d);
  uint32_t commonFrame(uint8_t setCode, const gentStru* lead, const datum* d);

  // The common frame from the first input, then the working copies in order.
  uint32_t prepare(const datum* d, std::initializer_list<WorkInput> inputs);

  // A working copy of an input in the common frame, as `type`: gentCoord's code on failure.
  uint32_t copyBytes(uint8_t type, const gentStru* input, void* out, size_t size) const;
  template <class Shape>
  uint32_t copy(uint8_t type, const gentStru* input, Shape* out) const {
    return copyBytes(type, input, out, sizeof(Shape));
  }
  // A value under the common condition for a feature result as it stands
  // (valuAtFeatCondition).
  uint32_t valueOf(const valu* v, double* out) const;

  // Feature results. The result's data record (checked for room by the entry checks).
  void* data() const;
  // Copies a shape to the start of the result's data.
  void write(const void* shape, size_t size) const;

  // The caller's version back, graphics step on the result's type with the points, binding
  // and mark ready. Returns 0.
  uint32_t complete(uint32_t n = 0, const point* pts = nullptr);
  // Binding and mark ready without the graphics step.
  uint32_t completeWithoutGraphics();
  // Value results: the caller's version back, the value written, the station and condition
  // bound, mark ready. Returns 0.
  uint32_t completeValue(double value);
  void restoreVersion();

  gentStru* frame() const { return frame_; }
  lumpStru* station() const { return station_; }
  condStru condition() const { return cond_; }
  const datum* datumGiven() const { return datum_; }
  gentStru* result() const { return result_; }

 private:
  gentStru* result_ = nullptr;
  valu* value_ = nullptr;
  uint32_t saved_;
  bool held_;
  gentStru* frame_ = nullptr;
  lumpStru* station_ = nullptr;
  condStru cond_{QFEAT_COND_CURRENT, kNone};
  const datum* datum_ = nullptr;
};

// Binds g to a frame, station and condition: the station's position count at this moment
// becomes g's station position index.
void bindTo(gentStru* g, gentStru* frame, lumpStru* station, condStru c);

}  // namespace qfeat
