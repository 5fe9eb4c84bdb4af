// The routine aim measurement steps: test-path passes, two-face backsights and off-axis maps.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Qshape32.h"
#include "vorn/qsight/commands.h"
#include "vorn/qsight/procedure.h"
#include "vorn/qtune/tracker_helpers.h"

namespace vorn::qsight {

namespace {

// Carries out the measurements on the tracker and adds them to the data set. Each public step
// wraps its command sequence in withRetry: a command that fails makes the sequence return at once,
// and the engine's error handler decides whether it runs again from the beginning. The sequences
// must therefore set up the tracker themselves and not count on what a failed attempt left behind.
// They share the engine state, which holds the nest positions, the current step and the summed
// beam intensities.
constexpr double kAmmDistance = 0.02177, kAmrDistance = 0.032639;
constexpr double kHomeReacquire = 0.143;

// The steps' own failure: the engine's error handler decides (0 repeats).
constexpr int kFailed = -1;

// Leaves the enclosing function or lambda with kFailed at the first command that does not return
// 0, so it fits only where an int is returned. The do-while makes it a single statement, also
// after an if without braces.
#define QS_TRY(call)          \
  do {                        \
    if ((call) != 0) return kFailed; \
  } while (0)

// {u, v} of a quadcell from a record's signals (0, 0 when they give none).
void quadOf(const AimRecord& r, int quadcell, double uv[2]) {
  // The four signals of a quadcell lie side by side in the record, starting at kAU for quadcell 0
  // and at kAD for the other.
  const int first = quadcell == 0 ? kAU : kAD;
  uv[0] = uv[1] = 0.0;
  convertABCDtoQuad(r.display[first].value, r.display[first + 1].value, r.display[first + 2].value,
                    r.display[first + 3].value, uv);
}

bool locked() {
  unsigned st = 0;
  qlinkGetStatus(Engine().session, &st);
  // Both bits, 0x10 and 0x02, must be set; a status of 0x02 alone does not count as locked.
  return (st & 0x12) == 0x12;
}

// Shows the message of a bad record status; always a failure.
int badStatus(uint16_t status) {
  AskStep(StepOfRecordStatus(status));
  return kFailed;
}

// Runs a step until it succeeds or the error handler gives up: 0, or the handler's answer.
template <typename F>
int withRetry(F body) {
  // There is no limit on the number of attempts; the handler's answer alone ends the loop.
  for (;;) {
    if (body() == 0) return 0;
    const int answer = ReportError();
    if (answer != 0) return answer;
  }
}

// Re-acquires after a move to a nest position.
int reacquireAfterMove(double distance) {
  // When the beam is still locked after the move, the search and the new distance are skipped.
  if (locked()) return 0;
  QS_TRY(FindTarget());
  QS_TRY(SetDistance(distance));
  WaitForLock(Engine().session);
  return 0;
}

// Two-face measurement at nest k with the quadcells in `quads` (upstream first). Adds the
// records to the data set when every back and closing reading is good; the front statuses are
// returned in `frontStatus` for the caller to report.
int twoFace(bool retro, int k, const std::vector<int>& quads, AimDataSet& data, std::vector<int>& frontStatus) {
  const NestPosition& nest = Engine().nests[k];
  const size_t n = quads.size();
  // Six values for each quadcell: the front reading at 6 * i, the back reading at 6 * i + 3. They
  // stay local until all the readings are done.
  std::vector<double> obs(6 * n, 0.0);
  frontStatus.assign(n, 0);
  double r[3];
  int st = 0;
  // Counts down safely with an unsigned index: for two quadcells i is 1, then 0. The three rounds
  // run down, up; up, down; down, up, so each begins with the quadcell the last one ended on.
  for (size_t i = n; i-- > 0;) {  // downstream first
    QS_TRY(Reading(quads[i], r, &st, true));
    std::memcpy(&obs[6 * i], r, sizeof r);
    frontStatus[i] = st;
  }
  // With known nest positions the tracker is aimed at the stored back position; otherwise it gets
  // the backsight command.
  if (Engine().nestsRead) {
    QS_TRY(Aim(nest.back[0], nest.back[1], nest.back[2]));
  } else {
    QS_TRY(BacksightCommand());
  }
  // obs[0] is the front distance of the first quadcell, since Reading gives distance, azimuth,
  // elevation.
  QS_TRY(reacquireAfterMove(obs[0]));
  for (size_t i = 0; i < n; ++i) {  // upstream first
    QS_TRY(Reading(quads[i], r, &st, true));
    if (st != 0) return badStatus(static_cast<uint16_t>(st));
    std::memcpy(&obs[6 * i + 3], r, sizeof r);
  }
  // Back to the front position and one more reading of each quadcell. The difference to the
  // stored front values is not acted on.
  QS_TRY(Aim(obs[1], obs[2], obs[0]));
  QS_TRY(reacquireAfterMove(obs[0]));
  for (size_t i = n; i-- > 0;) {
    QS_TRY(Reading(quads[i], r, &st, true));
    if (st != 0) return badStatus(static_cast<uint16_t>(st));
  }
  // The three vectors grow together, one entry, one entry and six values per quadcell, so that an
  // index means the same backsight in all of them.
  for (size_t i = 0; i < n; ++i) {
    data.backsightRetro.push_back(retro ? 1 : 0);
    data.backsightUpstream.push_back(quads[i] == 0 ? 1 : 0);
    data.backsightObs.insert(data.backsightObs.end(), obs.begin() + static_cast<long>(6 * i),
                             obs.begin() + static_cast<long>(6 * i + 6));
  }
  return 0;
}

// One attempt at a backsight. The home step uses a retro target and one quadcell; the nest steps
// use the mirror and both quadcells.
int backsightBody(int step, AimDataSet& data) {
  std::vector<int> frontStatus;
  if (step == kStepHome) {
    QS_TRY(SetTarget("SMR"));
    QS_TRY(OpenShutter());
    QS_TRY(LaserOn());
    QS_TRY(TrackingOn());
    QS_TRY(MotorsOn());
    QS_TRY(SelectQuadcell(0));
    QS_TRY(GoHome());
    if (AskStep(kStepHome) != 0) return kFailed;
    QS_TRY(TrackingOff());
    Engine().reacquireDistance = kHomeReacquire;
    int downstream = 0;
    QS_TRY(ReadQuadUse(&downstream));
    // Nest index 2 is the home position; 0 and 1 are the mirror nests. The single quadcell is the
    // one that ReadQuadUse reports.
    QS_TRY(twoFace(true, 2, {downstream ? 1 : 0}, data, frontStatus));
    QS_TRY(TrackingOn());
  } else {
    const int k = step == kStepMirrorNest0 ? 0 : 1;
    const NestPosition& nest = Engine().nests[k];
    Engine().step = step;
    QS_TRY(SetTarget("MIRROR"));
    QS_TRY(OpenShutter());
    QS_TRY(LaserOn());
    QS_TRY(TrackingOn());
    QS_TRY(MotorsOn());
    QS_TRY(Aim(nest.front[0], nest.front[1], nest.front[2]));
    QS_TRY(FindTarget());
    QS_TRY(SetDistance(nest.front[2]));
    WaitForLock(Engine().session);
    QS_TRY(twoFace(false, k, {0, 1}, data, frontStatus));
  }
  for (int st : frontStatus)
    if (st != 0) return badStatus(static_cast<uint16_t>(st));
  return 0;
}

}  // namespace

// Measures all directions with one target and then has it removed. Returns 0, or 1 when the user
// or the error handler gave up.
int TestPathPass(bool mirror, const std::vector<double>& directions, double intensityRatio, AimDataSet& data) {
  const int n = static_cast<int>(directions.size() / 2);
  // Column offsets in a row of eight: the mirror pass writes 2, 3 and 6, 7, the retro pass 0, 1
  // and 4, 5.
  const size_t up = mirror ? 2 : 0, down = mirror ? 6 : 4;
  double& intensity = mirror ? Engine().mirrorIntensity : Engine().retroIntensity;
  auto pass = [&]() -> int {
    if (mirror) {
      QS_TRY(TrackingOff());
      QS_TRY(MotorsOff());
      QS_TRY(CloseShutter());
      QS_TRY(SetTarget("MIRROR"));
      if (AskStep(kStepPlaceAmm) != 0) return kFailed;
      QS_TRY(MotorsOn());
      QS_TRY(OpenShutter());
    } else {
      QS_TRY(MotorsOff());
      QS_TRY(CloseShutter());
      QS_TRY(SetTarget("SMR"));
      if (AskStep(kStepPlaceAmr) != 0) return kFailed;
      QS_TRY(OpenShutter());
      QS_TRY(MotorsOn());
    }
    // Reset in each attempt, or a repeated pass would add to the sum of the failed one.
    intensity = 0.0;
    const double d = mirror ? kAmmDistance : kAmrDistance;
    for (int i = 0; i < n; ++i) {
      QS_TRY(Aim(directions[2 * i], directions[2 * i + 1], d));
      WaitForLock(Engine().session);
      AimRecord r;
      QS_TRY(MeasureRecord(&r));
      if (r.status != 0) return badStatus(r.status);
      double* row = &data.pathReadings[8 * static_cast<size_t>(i)];
      quadOf(r, 0, row + up);
      // Sums the four upstream signals over the whole path; the downstream ones do not count.
      intensity += r.display[kAU].value + r.display[kAU + 1].value + r.display[kAU + 2].value + r.display[kAU + 3].value;
      quadOf(r, 1, row + down);
    }
    const EngineState& e = Engine();
    // Compared only when neither sum is negative. With a ratio of 1.05 and a retro sum of 100, a
    // mirror sum of 104 is not above 105 and brings the warning; refusing it fails the pass.
    if (e.mirrorIntensity >= 0.0 && e.retroIntensity >= 0.0 &&
        e.mirrorIntensity <= e.retroIntensity * intensityRatio && AskStep(kStepIntensity) != 0)
      return kFailed;
    return 0;
  };
  if (withRetry(pass) != 0) return 1;
  // Has its own retry, so that trouble while removing the target does not repeat the measurements.
  auto remove = [&]() -> int {
    QS_TRY(MotorsOff());
    QS_TRY(CloseShutter());
    QS_TRY(SetTarget("SMR"));
    if (AskStep(kStepRemoveTarget) != 0) return kFailed;
    QS_TRY(OpenShutter());
    QS_TRY(MotorsOn());
    return 0;
  };
  return withRetry(remove) != 0 ? 1 : 0;
}

int BacksightStep(int step, AimDataSet& data) {
  return withRetry([&] { return backsightBody(step, data); }) != 0 ? 1 : 0;
}

// For each quadcell, upstream first, it measures the centre, plans a grid of points around it and
// measures those. Returns 0, or 1 when a part was given up.
int OffAxisMaps(bool mirror, const Settings& settings, AimDataSet& data) {
  const int kindIndex = mirror ? 0 : 1;
  for (int q = 0; q < 2; ++q) {
    const double radius = settings.sweetRadius[kindIndex][q], stepSize = settings.sweetStep[kindIndex][q];
    // Filled by the centre measurement and used for the whole map: each stored point gets a copy
    // of this header.
    qamTargetStru header{};
    double centreAngles[2] = {0, 0}, centreUv[2] = {0, 0}, centreDistance = 0;
    auto centre = [&]() -> int {
      Engine().step = mirror ? kStepMirrorMapCentre : kStepRetroMapCentre;
      const EngineState& e = Engine();
      if (mirror) {
        QS_TRY(LaserOn());
        QS_TRY(OpenShutter());
        QS_TRY(MotorsOn());
        QS_TRY(SetTarget("MIRROR"));
        QS_TRY(SelectQuadcell(q));
        QS_TRY(TrackingOn());
        QS_TRY(Aim(e.nests[0].front[0], e.nests[0].front[1], e.nests[0].front[2]));
        QS_TRY(FindTarget());
        QS_TRY(SetDistance(e.nests[0].front[2]));
      } else {
        QS_TRY(MotorsOn());
        QS_TRY(LaserOn());
        QS_TRY(OpenShutter());
        QS_TRY(SetTarget("SMR"));
        QS_TRY(SelectQuadcell(q));
        QS_TRY(GoHome());
        if (AskStep(kStepHome) != 0) return kFailed;
        QS_TRY(TrackingOn());
        QS_TRY(FindTarget());
        QS_TRY(SetDistance(e.nests[2].front[2]));
      }
      QS_TRY(TrackingOff());
      QS_TRY(TrackingOn());
      AimRecord r;
      QS_TRY(MeasureRecord(&r));
      // Any of these three bits spoils the centre; other bits are let through, so a status of 0x02
      // passes.
      if (r.status & (0x01 | 0x04 | 0x10)) return badStatus(r.status);
      centreAngles[0] = qtune::FoldAngle(r.azimuth);
      centreAngles[1] = qtune::FoldAngle(r.elevation);
      centreDistance = r.distance;
      // Starts as distance, azimuth and elevation and is converted in place to x, y and z.
      point p{r.distance, centreAngles[0], centreAngles[1]};
      pointSphereToCart(&p);
      header.kind = mirror ? 2 : 0;
      header.mode = 0;
      header.quadcell = q;
      const double xyz[3] = {p.x, p.y, p.z};
      std::memcpy(&header.target, xyz, sizeof xyz);
      quadOf(r, q, centreUv);
      return 0;
    };
    if (withRetry(centre) != 0) return 1;
    double prm[qtune::kAimCount] = {};
    qtune::GetReferenceAimPrms(prm);
    double* mapAngles = nullptr;
    double* mapReadings = nullptr;
    int count = 0;
    // Returns two arrays that the caller must release with free. Only the angles are used here,
    // copied into a vector first.
    qamMakeQuadcellMap(&header, prm, centreAngles, centreUv, radius, stepSize, 0.001, &mapAngles, &mapReadings, &count);
    std::vector<double> points(mapAngles, mapAngles + 2 * count);
    std::free(mapAngles);
    std::free(mapReadings);
    // Marks the end of the data from earlier maps. With 12 points kept, a repeat cuts the headers
    // to 12 and the angles and readings to 24 each.
    const size_t kept = data.offAxisHeaders.size();
    auto map = [&]() -> int {
      // A repeated attempt drops the readings of the failed one.
      data.offAxisHeaders.resize(kept);
      data.offAxisAngles.resize(2 * kept);
      data.offAxisReadings.resize(2 * kept);
      QS_TRY(TrackingOff());
      Engine().step = mirror ? kStepMirrorMap : kStepRetroMap;
      for (int i = 0; i < count; ++i) {
        QS_TRY(AimMapPoint(points[2 * static_cast<size_t>(i)], points[2 * static_cast<size_t>(i) + 1], centreDistance));
        AimRecord r;
        QS_TRY(MeasureRecord(&r));
        const double az = EncoderAngle(r.display[kPosAz].value), el = EncoderAngle(r.display[kPosEl].value);
        double uv[2];
        quadOf(r, q, uv);
        // A point with a bad status or outside the radius is left out and is no failure, so a map
        // may hold fewer points than were planned.
        if ((r.status & (0x01 | 0x04)) || !isQuadInSweetSpot(uv, radius)) continue;
        data.offAxisHeaders.push_back(header);
        data.offAxisAngles.insert(data.offAxisAngles.end(), {az, el});
        data.offAxisReadings.insert(data.offAxisReadings.end(), {uv[0], uv[1]});
      }
      return 0;
    };
    if (withRetry(map) != 0) return 1;
  }
  return 0;
}

}  // namespace vorn::qsight
