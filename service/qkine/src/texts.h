// Numbers of qkine's texts in its resource library.
#pragma once

namespace vorn::qkine::text {
// Compile-time numbers that have to agree with the numbering in the resource library. Messages and
// captions share one sequence from 201, in which 223 is not used, so a new text needs a number of
// its own.
constexpr unsigned kLoginHelp = 201, kCaptionLogin = 202, kOldVersion = 203, kCaptionVersion = 204,
                   kNotSaved = 205, kCaptionNotSaved = 206, kNotCleared = 207, kCaptionNotCleared = 208,
                   kCouldNotOpen = 209, kOverwrite = 210, kCaptionExists = 211, kWriteFailed = 212,
                   kCaptionWriteFailed = 213, kContinueClear = 214, kCaptionNotWritten = 215, kQuitAnyway = 216,
                   kInvalidPassword = 217, kCaptionError = 218, kTargetInvalid = 219, kCaptionMeasure = 220,
                   kLoggedIn = 221, kNotLoggedIn = 222, kFailed = 224;
}  // namespace vorn::qkine::text
