// The aim parameter vector: labels, kinds, default states and model selection.
#include <cstring>

#include "Qaim32.h"
#include "internal.h"

extern "C" {
// Code that qamOpenLoopSolution hands to openLoop to pick the forward model. The starting value 0
// matches neither model, so nothing is computed and the outputs stay as they were until
// setModelGlobals has run.
int qamModel = 0;
char qamParameterTag[QAM_NPRM][QAM_TAGLEN] = {};
int qamParameterType[QAM_NPRM] = {};
// 1 leaves a parameter free in the fit, 0 holds it fixed. Filled from the column of the selected
// model.
int qamParameterState[QAM_NPRM] = {};
// Starting vector of the calibration fit. A caller that wants its own start passes it to
// setModelGlobals or writes it here afterwards, since each such call overwrites the whole array.
double qamPrmInitValue[QAM_NPRM] = {};
}

namespace {

struct ParamRow {
  const char* label;
  // 0 marks angles, 1 lengths, 3 temperatures; 2 covers the rest, such as scales, coefficients and
  // quadcell readings.
  int kind;
  int state6300;
  int state7300;
};

// The row number is the parameter's index in every prm vector: row 18, "Axis offset", is the
// prm[18] that makeFrames slides by. Moving a row would therefore relabel the parameters without
// changing the model.
constexpr ParamRow kParams[QAM_NPRM] = {
    {"Azimuth beam TX", 1, 1, 1},
    {"Azimuth beam TY", 1, 1, 1},
    {"Azimuth beam RX", 0, 1, 1},
    {"Azimuth beam RY", 0, 1, 1},
    {"Elevation beam TX", 1, 1, 1},
    {"Elevation beam TZ", 1, 1, 1},
    {"Elevation beam RX", 0, 0, 0},
    {"Elevation beam RZ", 0, 1, 1},
    {"Upstream Quadcell TX", 1, 1, 1},
    {"Upstream Quadcell TY", 1, 1, 1},
    {"Upstream Quadcell TZ", 1, 0, 1},
    {"Upstream Quadcell RZ", 0, 0, 1},
    {"Upstream Quadcell SC", 2, 0, 1},
    {"Downstream Quadcell TX", 1, 1, 1},
    {"Downstream Quadcell TY", 1, 1, 1},
    {"Downstream Quadcell TZ", 1, 0, 1},
    {"Downstream Quadcell RZ", 0, 0, 1},
    {"Downstream Quadcell SC", 2, 0, 1},
    {"Axis offset", 1, 0, 0},
    {"Axis nonsquareness", 0, 1, 1},
    {"TX", 1, 1, 1},
    {"TY", 1, 1, 1},
    {"RX", 0, 1, 1},
    {"RY", 0, 1, 1},
    {"Diff Azimuth beam TX", 1, 0, 0},
    {"Diff Azimuth beam TY", 1, 0, 0},
    {"Diff Azimuth beam RX", 0, 0, 0},
    {"Diff Azimuth beam RY", 0, 0, 0},
    {"Diff Elevation beam TX", 1, 0, 0},
    {"Diff Elevation beam TZ", 1, 0, 0},
    {"Diff Elevation beam RX", 0, 0, 0},
    {"Diff Elevation beam RZ", 0, 0, 0},
    {"Diff Upstream Quadcell TX", 1, 0, 0},
    {"Diff Upstream Quadcell TY", 1, 0, 0},
    {"Diff Downstream Quadcell TX", 1, 0, 0},
    {"Diff Downstream Quadcell TY", 1, 0, 0},
    {"Diff Axis nonsquareness", 0, 0, 0},
    {"Diff TX", 1, 0, 0},
    {"Diff TY", 1, 0, 0},
    {"Diff RX", 0, 0, 0},
    {"Diff RY", 0, 0, 0},
    {"AST", 0, 1, 1},
    {"ACT", 0, 1, 1},
    {"Axis Mounted Target TX", 1, 0, 1},
    {"Axis Mounted Target TY", 1, 0, 1},
    {"Axis Mounted Target RX", 0, 0, 1},
    {"Axis Mounted Target RY", 0, 0, 1},
    {"TMR Error Az", 0, 0, 1},
    {"TMR Error El", 0, 0, 1},
    {"TMM Error Az", 0, 0, 1},
    {"TMM Error El", 0, 0, 1},
    {"Cal Beam Retrace U", 2, 0, 0},
    {"Cal Beam Retrace V", 2, 0, 0},
    {"Cal Temp", 3, 0, 0},
    {"AZRY Temp Coeff 1", 2, 0, 0},
    {"AZRY Temp Coeff 2", 2, 0, 0},
    {"AZRY Break Temp", 3, 0, 0},
    {"QUTX Temp Coeff 1", 2, 0, 0},
    {"QUTX Temp Coeff 2", 2, 0, 0},
    {"QUTX Break Temp", 3, 0, 0},
    {"RY Temp Coeff 1", 2, 0, 0},
    {"RY Temp Coeff 2", 2, 0, 0},
    {"RY Break Temp", 3, 0, 0},
    {"Outgoing Beam USQC u", 2, 0, 0},
    {"Outgoing Beam USQC v", 2, 0, 0},
    {"Outgoing Beam DSQC u", 2, 0, 0},
    {"Outgoing Beam DSQC v", 2, 0, 0},
};

}  // namespace

// Call this before a fit or a forward solution; it resets the labels and start values together
// with the model code.
extern "C" void setModelGlobals(int model, const double* init) {
  qamModel = model;
  // A non-null init must hold QAM_NPRM doubles, as the whole block is copied. Null gives a zero
  // start.
  if (init)
    std::memcpy(qamPrmInitValue, init, sizeof qamPrmInitValue);
  else
    for (double& v : qamPrmInitValue) v = 0.0;
  // With an unknown code the labels are still written, but types and states keep what the previous
  // call left.
  bool known = model == qaim::kModel6300 || model == qaim::kModel7300;
  for (int i = 0; i < QAM_NPRM; ++i) {
    std::strncpy(qamParameterTag[i], kParams[i].label, QAM_TAGLEN - 1);
    // strncpy adds no terminator when a label fills the field, so the last byte is set by hand.
    qamParameterTag[i][QAM_TAGLEN - 1] = '\0';
    if (known) {
      qamParameterType[i] = kParams[i].kind;
      qamParameterState[i] = model == qaim::kModel6300 ? kParams[i].state6300 : kParams[i].state7300;
    }
  }
}
