// Qtune's program-wide state: one instance each, alive for the whole run.
#pragma once
#include <string>

#include "win/message.h"

namespace vorn::qtune {

class CTrackerLink;

// Settings read once at start-up (cal.ini's start-up block). The user name and tracker number
// change later through the user entry dialog.
struct QtuneSettings {
  int metricUnit = 0;                       // 1: millimetres, 0: inches
  double transverseAccuracy0 = 0.000018;    // m
  double transverseAccuracyScale = 0.000004;
  double transverseRepeatability0 = 0.000003;
  double transverseRepeatabilityScale = 0.000001;
  int tNum = 0;
  std::string user = "0";
  int promptUser = 0;
  int mithCheck = 0;
  double mithThreshold = 1.0e-6;            // m
  int colorGrid = 1;
  double legLength = 6.0;                   // m, 3.5 to 6.0
};

constexpr size_t kAddressChars = 15;  // TrackerAddress holds at most 15 characters

extern std::string gCalIniPath;       // "cal.ini" beside the program
extern std::string gTrackerAddress;   // the controller's IP address
extern QtuneSettings gQtuneSettings;
// Run flags set by the main menu before a procedure starts.
extern int gVerticalMount;            // 1 upright tracker, 0 side-mounted
extern int gUserPositions;            // 1: nominal positions from cal.ini
extern int gTac2ForSquareness;        // 1 while a TAC2 asked for by squareness runs
// The one tracker-access object of the program.
extern CTrackerLink gTrackerLink;
// Read by the start-up check: the controller's version text (at most 10 characters) and its
// ambient temperature (parameter 65).
extern std::string gTcuVersion;
extern double gAmbientTemperature;
// The comment of the user entry dialog (held only in memory, written into the reports).
extern std::string gComment;

// Back to the state before start-up (each run of the program in a test process).
void ResetProgramState();

// A question box of string textId captioned with the program's name, for the questions whose
// caption the program never named (the dialog layer would caption them "Error").
int QuestionBoxRes(win::HWND owner, unsigned textId, win::UINT type);

}  // namespace vorn::qtune
