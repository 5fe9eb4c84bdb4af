// Numbers of Qrange's strings, dialog templates and controls.
#pragma once

namespace vorn::qrange {

namespace text {
// In the program itself.
constexpr unsigned kErrorCaption = 990, kWarningCaption = 991, kLibraryMissing = 992, kLanguageUnknown = 993,
                   kNoVersion = 994;
// In the language library.
constexpr unsigned kAboutItem = 101, kConfirmCancel = 1000, kBeamLost = 1001, kCollectFile = 1002,
                   kSolverStart = 1003, kResultsFile = 1004, kWriteParams = 1005, kHistoryFile = 1006,
                   kWritten = 1007, kNotWritten = 1008, kClosureFailed = 1009, kReferenceFailed = 1010,
                   kLoginFailed = 1011, kNoAdm = 1012, kSetupFailed = 1013, kResultsLog = 1014,
                   kReadCollect = 1015, kStopped = 1016, kStartFile = 1017, kPointTwice = 1018,
                   kPointRetry = 1019, kSpreadFile = 1020, kClosurePrompt = 1021, kWavelength = 1022,
                   kAutoAdjust = 1023, kMeasureTime = 1024, kNoStored = 1028, kSignalRead = 1029,
                   kSetTargetFailed = 1032, kSetTargetDone = 1033, kStoredResult = 1034, kNewResult = 1035,
                   kPassed = 1036, kFailed = 1037, kHistoryHeading = 1038, kOffsetFailed = 1039,
                   kSaveFailed = 1040, kOffsetDone = 1041, kCompensated = 1042, kCurrent = 1043,
                   kOffsetNotNumber = 1044;
// Type t has its name at 1050 + t, so type 3 is 1053. The five strings must stay consecutive and
// in type order, and 1051 to 1054 must not be given to other texts although no constant names
// them.
constexpr unsigned kTargetName0 = 1050;  // 1050..1054: display names of target types 0..4
// The tests wait for exact words in the status control, such as "Measuring point 1 of 2"; if that
// string is reworded, their steps no longer fire.
constexpr unsigned kStatusStopping = 2000, kStatusPoint = 2001, kStatusWriting = 2002, kStatusDone = 2003,
                   kStatusClosure = 2004, kClosureMeasuring = 2005, kClosureBad = 2006, kClosureGood = 2007,
                   kStatusReference = 2008, kStatusStart = 2009, kStatusTarget = 2010, kStatusHoming = 2011,
                   kStatusReport = 2012, kStatusEnd = 2013, kStatusSetup = 2014, kStatusMeasuring = 2015,
                   kStatusClosurePrompt = 2016;
}  // namespace text

namespace ids {
constexpr int kAboutDialog = 100, kMainDialog = 102, kResultsDialog = 130, kTargetDialog = 135,
              kPickCompensate = 136, kPickSet = 137, kPickStored = 138, kOffsetDialog = 139, kSaveWaitDialog = 142;
// Equal to kCurrent3 and to text::kMeasureTime. Numbers need to differ only among the controls of
// one dialog or within one string table, so 1024 means nothing without its context.
constexpr int kAboutCommand = 1024;
// A control, not a string: text::kCurrent is 1043 too, and the compiler converts between the two
// integer types without an error.
constexpr int kAboutText = 1043;
// Main dialog.
constexpr int kStatus = 1000, kClosure = 1002, kNumber = 1003, kMessage = 1009, kInterrupt = 1010, kSignal = 1040;
// Target dialog.
constexpr int kCompensate = 1030, kSetTarget = 1031, kAdjustOffset = 1032, kShowStored = 1033;
// There is no number for suffix 1, so base plus suffix does not work: kCompensated0 + 2 is 1028,
// which is kCompensated3. Pick the constant by name.
constexpr int kCompensated0 = 1026, kCompensated2 = 1027, kCompensated3 = 1028, kCompensated4 = 1029;
// Same gap at 1; each number is 4 below its kCompensated partner, and kCurrent0 + 4 would land on
// kCompensated0.
constexpr int kCurrent0 = 1022, kCurrent2 = 1023, kCurrent3 = 1024, kCurrent4 = 1025;
// Pickers and the offset dialog.
constexpr int kCombo = 1034, kAllTargets = 1035, kOneTarget = 1036, kOffsetValue = 1038;
// Results dialog.
constexpr int kMode = 1019, kTargetText = 1021, kVerdict = 1013, kView = 1011, kFineStd = 1005, kFineMax = 1008,
              kCoarseStd = 1006, kCoarseMax = 1009;
}  // namespace ids

}  // namespace vorn::qrange
