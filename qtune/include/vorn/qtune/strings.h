// String numbers of Qtune's language library that the program names in its code.
#pragma once

namespace vorn::qtune {

enum StringId : unsigned {
  // Tracker status problems (ShowStatusProblem).
  kStrStatusBit01 = 61314,
  kStrStatusBit04 = 61315,
  kStrStatusBit10 = 61316,
  kStrStatusBit02 = 61317,
  kStrStatusBit08 = 61318,
  kStrStatusBit20 = 61319,
  kStrStatusBit20And08 = 61329,
  // Advice appended to every tracker error and status box.
  kStrTrackerAdvice = 61320,
  // Tracker errors (ReportError).
  kStrErrNotConnected = 61321,   // 1001
  kStrErrConnection = 61322,     // 1002
  kStrErrRefused = 61323,        // 4 or 1005
  kStrErrSendFailed = 61324,     // 1015
  kStrErrAborted = 61325,        // 9
  kStrErrWithStatus = 61326,     // other, status bit 0x2 set
  kStrErrOther = 61327,          // other
  // Procedure dialogs.
  kStrLoggingIn = 61255,         // followed by the tracker address
  kStrPleaseWait = 61206,
  kStrAskStop = 61273,
  kStrAskStopCaption = 61274,
  kStrTargetNotFound = 61328,
  kStrWarningCaption = 61347,
};

}  // namespace vorn::qtune
