// Qtune's program-wide state.
#include "vorn/qtune/program.h"

#include "vorn/qtune/tracker_link.h"
#include "win/msgbox.h"
#include "win/resources.h"

namespace vorn::qtune {

// Defines the state shared by Qtune's dialogs and checks, and a reset to its start values.
// ResetProgramState repeats those values by hand, so a changed start value belongs in both places.
// The reset leaves gTrackerLink alone.
std::string gCalIniPath;
std::string gTrackerAddress;
QtuneSettings gQtuneSettings;
int gVerticalMount = 1;
int gUserPositions = 0;
int gTac2ForSquareness = 0;
CTrackerLink gTrackerLink;
std::string gTcuVersion;
double gAmbientTemperature = 0.0;
std::string gComment;

void ResetProgramState() {
  gCalIniPath.clear();
  gTrackerAddress.clear();
  gQtuneSettings = QtuneSettings{};
  gVerticalMount = 1;
  gUserPositions = 0;
  gTac2ForSquareness = 0;
  gTcuVersion.clear();
  gAmbientTemperature = 0.0;
  gComment.clear();
}

int QuestionBoxRes(win::HWND owner, unsigned textId, win::UINT type) {
  return vorn::ui::MessageBoxIds(owner, vorn::ui::LoadStr(textId), "Qtune", type, textId, 0);
}

}  // namespace vorn::qtune
