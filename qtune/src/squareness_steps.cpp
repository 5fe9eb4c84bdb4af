// The squareness procedure's script, its stability ring and its computations.
#include <cmath>
#include <cstring>

#include "vorn/qtune/squareness.h"
#include "win/clock.h"
#include "win/resources.h"

namespace vorn::qtune {

namespace {

// String id formatted with one or two numbers; the plain string when its placeholders differ.
std::string numbered(unsigned id, int n) {
  std::string out;
  if (vorn::ui::FormatRes(out, id, "%d", n)) return out;
  return vorn::ui::LoadStr(id);
}

std::string numbered2(unsigned id, int a, int b) {
  std::string out;
  if (vorn::ui::FormatRes(out, id, "%d %d", a, b)) return out;
  return vorn::ui::LoadStr(id);
}

// Fills the text slots from the first on and leaves the rest unchanged. The list must not be
// longer than the step's text array.
void setTexts(SquarenessStep& s, std::initializer_list<unsigned> ids) {
  int k = 0;
  for (unsigned id : ids) s.text[k++] = vorn::ui::LoadStr(id);
}

constexpr unsigned kStrAbortStatus = 61382, kStrAbortInstruction = 61283, kStrBrokenList = 61467;

}  // namespace

// ---------------------------------------------------------------------------------------------
// CSquarenessSteps

SquarenessStep& CSquarenessSteps::add(win::UINT message, int back, int nest) {
  // Station and repetition are taken from the builder's members, so Build must set them before
  // adding a step. The returned reference is meant to be filled in before the next step is added,
  // since growth of the vector could invalidate it.
  SquarenessStep s;
  s.message = static_cast<int32_t>(message);
  s.back = back;
  s.station = station_;
  s.nest = nest;
  s.repetition = repetition_;
  steps_.push_back(std::move(s));
  return steps_.back();
}

void CSquarenessSteps::addHome() {
  // The index is noted before the step is added, so a homing step's back index is its own: failed
  // homing is simply tried again. Later steps use the same index as their way back.
  lastHome_ = count();
  SquarenessStep& s = add(sqmsg::kHome, lastHome_, -1);
  setTexts(s, {61206, 61210, 61392, 61393, 61433, 61434});
}

int CSquarenessSteps::Build() {
  steps_.clear();
  // Sized from the repetitions: 3 stations of 6 + 13 N steps and the two result steps.
  steps_.reserve(static_cast<size_t>(20 + 39 * repetitions_));
  lastHome_ = -1;
  current_ = 0;
  abort_ = 0;
  for (station_ = 0; station_ < kStations; ++station_) {
    repetition_ = 0;
    // A back index of -1 means that there is no step to return to; if this step fails, Back ends
    // the run.
    add(sqmsg::kStationStart, -1, -1).text[0] = numbered(61431, station_ + 1);
    addHome();
    {
      // The height is taken from nest 1, 2 or 4 for the three stations in turn (index 0, 1 or 3).
      const int nest = station_ == 0 ? 0 : station_ == 1 ? 1 : 3;
      SquarenessStep& s = add(sqmsg::kNestHeight, lastHome_, nest);
      const unsigned ids[6] = {61383, 61384, 61380, 61438, 61442, 61443};
      for (int k = 0; k < 6; ++k) s.text[k] = numbered(ids[k], nest + 1);
    }
    {
      SquarenessStep& s = add(sqmsg::kSweep, -1, -1);
      setTexts(s, {61435, 61436, 61285, 61437, 61335, 61439});
      // Overwrites the second text with one that names the nests involved: 3 and 4 for the last
      // station, 1 and 2 for the others.
      s.text[1] = station_ == 2 ? numbered2(61436, 3, 4) : numbered2(61436, 1, 2);
    }
    addHome();
    setTexts(add(sqmsg::kAlign, lastHome_, -1), {61440, 61441, 61285, 61437, 61335, 61439});
    // Each repetition adds 13 steps: one homing, a reading and a two-face check for five nests, a
    // return home and a closure. Two repetitions therefore give 20 + 78 = 98 steps in all.
    for (repetition_ = 0; repetition_ < repetitions_; ++repetition_) {
      addHome();
      for (int p = 0; p < kPoints; ++p) {
        SquarenessStep& s = add(sqmsg::kNestReading, lastHome_, p);
        s.text[0] = numbered(61383, p + 1);
        s.text[1] = numbered(61384, p + 1);
        s.text[2] = "Point " + std::to_string(p + 1) + " OK";
        s.text[3] = numbered(61438, p + 1);
        s.text[4] = numbered(61442, p + 1);
        s.text[5] = numbered(61443, p + 1);
        setTexts(add(sqmsg::kTwoFace, lastHome_, p), {61444, 61445, 61446, 61447, 61448, 61449});
      }
      setTexts(add(sqmsg::kReturnHome, lastHome_, -1), {61450, 61451, 61392, 61393, 61433, 61434});
      setTexts(add(sqmsg::kClosure, lastHome_, -1), {61452, 61453, 61454, 61455, 61456, 61457});
    }
    repetition_ = 0;
    // The interim result follows the second station because its fit pairs stations 0 and 1.
    // Compensation has to wait for the third.
    if (station_ == 1 || station_ == 2) {
      SquarenessStep& s = add(station_ == 1 ? sqmsg::kInterimResult : sqmsg::kCompensation, -1, -1);
      const unsigned first = station_ == 1 ? 61461 : 61464;
      s.text[0] = vorn::ui::LoadStr(61458);
      s.text[2] = vorn::ui::LoadStr(61459);
      s.text[4] = vorn::ui::LoadStr(61460);
      s.text[1] = vorn::ui::LoadStr(first);
      s.text[3] = vorn::ui::LoadStr(first + 1);
      s.text[5] = vorn::ui::LoadStr(first + 2);
    }
  }
  station_ = 0;
  return count();
}

// Texts come in pairs of status and instruction: slots 0 and 1 when a step begins, 2 and 3 when it
// succeeds, 4 and 5 when it fails.
void CSquarenessSteps::show(SquarenessStepView& view, int index, int first) {
  const SquarenessStep& s = steps_[static_cast<size_t>(index)];
  view.ShowStepTexts(s.text[first + 1], s.text[first]);
}

void CSquarenessSteps::Start(SquarenessStepView& view) {
  current_ = 0;
  if (steps_.empty() || abort_) return;
  view.PostStepMessage(static_cast<win::UINT>(steps_[0].message));
  show(view, 0, 0);
}

// Shows the success texts of the finished step, then posts the next one. Past the last step it
// posts kEndStep and leaves current_ at count(), where the accessors below return their defaults.
void CSquarenessSteps::Advance(SquarenessStepView& view) {
  if (abort_) return;
  if (current_ >= 0 && current_ < count()) show(view, current_, 2);
  win::Sleep(500);
  ++current_;
  if (current_ >= count()) {
    view.PostStepMessage(sqmsg::kEndStep);
    return;
  }
  view.PostStepMessage(static_cast<win::UINT>(steps_[static_cast<size_t>(current_)].message));
  show(view, current_, 0);
  win::Sleep(500);
}

void CSquarenessSteps::Back(SquarenessStepView& view) {
  if (abort_) return;
  if (current_ >= 0 && current_ < count()) {
    show(view, current_, 4);
    win::Sleep(500);
    // Jumps to the step's recovery point, normally the last homing, so the steps after it are run
    // again as well. A negative index falls through to the broken-list message and ends the run.
    current_ = steps_[static_cast<size_t>(current_)].back;
    if (current_ >= 0) {
      view.PostStepMessage(static_cast<win::UINT>(steps_[static_cast<size_t>(current_)].message));
      show(view, current_, 0);
      win::Sleep(500);
      return;
    }
  }
  view.ShowStepBox(kStrBrokenList);
  view.SendStepMessage(sqmsg::kAbortEnd);
}

void CSquarenessSteps::AbortRun(SquarenessStepView& view) {
  if (abort_) return;
  // Set before any text is shown or message sent, so a nested call to AbortRun, Advance or Back
  // returns at once.
  abort_ = 1;
  if (current_ >= 0 && current_ < count()) show(view, current_, 4);
  win::Sleep(500);
  view.ShowStepTexts(vorn::ui::LoadStr(kStrAbortInstruction), vorn::ui::LoadStr(kStrAbortStatus));
  win::Sleep(500);
  view.SendStepMessage(sqmsg::kAbortEnd);
}

// Runs the current step again without changing its index or its texts.
void CSquarenessSteps::Repost(SquarenessStepView& view) {
  if (abort_ || current_ < 0 || current_ >= count()) return;
  view.PostStepMessage(static_cast<win::UINT>(steps_[static_cast<size_t>(current_)].message));
  win::Sleep(500);
}

int CSquarenessSteps::Station() const {
  return current_ >= 0 && current_ < count() ? steps_[static_cast<size_t>(current_)].station : 0;
}

int CSquarenessSteps::Nest() const {
  // -1 stands for no nest, both for steps without one and when no step is current.
  return current_ >= 0 && current_ < count() ? steps_[static_cast<size_t>(current_)].nest : -1;
}

int CSquarenessSteps::Repetition() const {
  return current_ >= 0 && current_ < count() ? steps_[static_cast<size_t>(current_)].repetition : 0;
}

// ---------------------------------------------------------------------------------------------
// StableReadingRing

void StableReadingRing::Push(double d) {
  d_[index_] = d;
  index_ = (index_ + 1) % kSize;
  if (count_ < kSize) ++count_;
}

// Returns 0 for too few readings, 1 for steady and -1 for unsteady; the last two empty the ring.
// All readings are compared with the oldest, so slow drift is caught: with 15 samples and 1e-5,
// steps of 1e-6 leave just 9 within and give -1.
int StableReadingRing::Check(int samples, double tolerance) {
  if (count_ < samples + 1) return 0;
  // The oldest entry is the first; the ring never wraps before a check empties it.
  const int first = (index_ - count_ + kSize) % kSize;
  int within = 0;
  for (int i = 1; i <= samples; ++i)
    if (std::fabs(d_[(first + i) % kSize] - d_[first]) < tolerance) ++within;
  Clear();
  return within >= samples ? 1 : -1;
}

// ---------------------------------------------------------------------------------------------
// Geometry and computations

void SquarenessNominalNests(double L, double t[3][5][3]) {
  const double u = L + 1.5, v = L + 4.5, w = 2 * L + 4.5, m = L + 3.0;
  // The same five nests as seen from three stations, each in its own axes. With L = 3 the outer
  // nests lie at 1.5 and 10.5 from the ends and at -4.5 and 4.5 from the middle, 9 m apart in each
  // case.
  const double xy[3][5][2] = {{{1.5, 0}, {u, 0}, {v, 0}, {w, 0}, {m, -1.5}},
                              {{0, -u}, {0, -1.5}, {0, 1.5}, {0, u}, {1.5, 0}},
                              {{w, 0}, {v, 0}, {u, 0}, {1.5, 0}, {m, 1.5}}};
  for (int s = 0; s < 3; ++s)
    for (int p = 0; p < 5; ++p) {
      t[s][p][0] = xy[s][p][0];
      t[s][p][1] = xy[s][p][1];
      t[s][p][2] = -1.5;
    }
}

double ZToleranceAt(double d, double nearTol, double farTol) { return nearTol + (d - 1.5) * (farTol - nearTol) / 6.0; }

void CentreZ(point dev[5]) {
  // Nests 2 and 3 set the zero. The mean is taken before the loop changes them: 0.00003 and
  // 0.00001 become 0.00001 and -0.00001.
  const double mean = (dev[1].z + dev[2].z) / 2;
  for (int p = 0; p < 5; ++p) dev[p].z -= mean;
}

// Pairs station 0 with station 1 in a, and station 2 with station 1 in b. In each store row the
// first three values are the front-face point and the last three the back-face point.
void SquarenessSets(const double store[3][5][6], SquarenessData& a, SquarenessData& b) {
  a.n = b.n = 5;
  auto pt = [](const double* v) { return point{v[0], v[1], v[2]}; };
  for (int p = 0; p < 5; ++p) {
    a.aFront[p] = pt(store[0][p]);
    a.aBack[p] = pt(store[0][p] + 3);
    b.aFront[p] = pt(store[2][p]);
    b.aBack[p] = pt(store[2][p] + 3);
    a.bFront[p] = b.bFront[p] = pt(store[1][p]);
    a.bBack[p] = b.bBack[p] = pt(store[1][p] + 3);
  }
}

namespace {

void deviations(const SquarenessData& d, point out[5]) {
  for (int p = 0; p < 5; ++p) out[p] = point{};
  FitRigidTransformPairs(d, out);
  CentreZ(out);
}

// A cartesian reading through the old model to the machine and back through the new one.
void remodel(point& c, bool back, const double* oldAim, const double* newAim) {
  double s[3] = {c.x, c.y, c.z};
  CartToSphere(s);
  // Back-face readings are put into their back-face angles before the old model is applied;
  // otherwise they would be treated as front-face ones.
  if (back) {
    s[1] += M_PI;
    s[2] = -s[2];
  }
  MachFromTarget(s, oldAim);
  TargetFromMach(s, newAim);
  SphereToCart(s);
  c = point{s[0], s[1], s[2]};
}

void remodelSet(SquarenessData& d, const double* oldAim, const double* newAim) {
  for (int p = 0; p < 5; ++p) {
    remodel(d.aFront[p], false, oldAim, newAim);
    remodel(d.aBack[p], true, oldAim, newAim);
    remodel(d.bFront[p], false, oldAim, newAim);
    remodel(d.bBack[p], true, oldAim, newAim);
  }
}

void tolerances(SquarenessResults& r, const SquarenessData& a, double nearTol, double farTol) {
  for (int p = 0; p < 5; ++p) {
    // Distances are measured from station 1, and the resulting tolerances serve both sets.
    const double q[3] = {a.bFront[p].x, a.bFront[p].y, a.bFront[p].z};
    r.zTol[p] = ZToleranceAt(VectorLength(q), nearTol, farTol);
  }
}

}  // namespace

void SquarenessInterim(SquarenessResults& r, double nearTol, double farTol) {
  SquarenessData a, b;
  SquarenessSets(r.store, a, b);
  deviations(a, r.dev);
  tolerances(r, a, nearTol, farTol);
  r.itPass = true;
  for (int p = 0; p < 5; ++p) {
    // Uses the absolute deviation with a strict limit, so a value equal to the tolerance fails.
    r.itPassed[p] = std::fabs(r.dev[p].z) < r.zTol[p];
    r.itPass = r.itPass && r.itPassed[p];
  }
}

void SquarenessCompensation(SquarenessResults& r, const double oldAim[kAimCount], double newAim[kAimCount],
                            double nearTol, double farTol) {
  r.elrxBefore = oldAim[6];
  r.axnsBefore = oldAim[19];
  SquarenessData a, b;
  SquarenessSets(r.store, a, b);
  double base[kWorkCount] = {};
  // The fit over set b starts from this small non-zero value and leaves its answer in the same
  // entry.
  base[6] = 1e-7;
  FitSquareness(b, base, 6);
  const double x = base[6];
  // One fitted angle corrects both parameters, with opposite signs: x = 0.00001 raises ELRX by
  // that amount and lowers AXNS by the same.
  r.elrxAfter = r.elrxBefore + x;
  r.axnsAfter = r.axnsBefore - x;
  double v[kAimCount] = {};
  v[4] = oldAim[4];
  v[6] = r.elrxAfter;
  v[18] = oldAim[18];
  v[19] = r.axnsAfter;
  AdoptRac(v);
  // Copied after AdoptRac, so the caller gets whatever that call left in v. The two arrays must be
  // separate, because oldAim is still needed below to undo the old model.
  std::memcpy(newAim, v, sizeof v);

  // The values before compensation must be computed first, since remodelSet changes both sets in
  // place.
  deviations(a, r.dev);
  deviations(b, r.dev + 10);
  remodelSet(a, oldAim, newAim);
  remodelSet(b, oldAim, newAim);
  deviations(a, r.dev + 5);
  deviations(b, r.dev + 15);
  tolerances(r, a, nearTol, farTol);
  r.compPass = true;
  for (int p = 0; p < 5; ++p)
    if (std::fabs(r.dev[5 + p].z) >= r.zTol[p] || std::fabs(r.dev[15 + p].z) >= r.zTol[p]) r.compPass = false;
}

}  // namespace vorn::qtune
