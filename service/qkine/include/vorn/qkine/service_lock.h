// The service lock's answer and the key it shows.
//
// The answer is four decimal digits drawn from std::random_device. The key shown is a fixed
// per-digit transformation of the answer, printed as a decimal number; the service staff turn
// it back into the answer.
#pragma once

#include <string>

namespace vorn::qkine {

// Four random decimal digits.
std::string DrawLockAnswer();
// The key shown for an answer of four decimal digits.
std::string LockKey(const std::string& answer);

// Pause before the next entry after `wrongEntries` wrong ones (1 s doubling, at most 64 s).
unsigned LockPauseMs(int wrongEntries);

}  // namespace vorn::qkine
