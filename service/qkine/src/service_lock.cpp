// The service lock's answer, its key and the pause after wrong entries.
#include "vorn/qkine/service_lock.h"

#include <algorithm>
#include <random>

#include "vorn/assert.h"

namespace vorn::qkine {

// Draws the lock's answer, derives the key shown for it and sets the pause after wrong entries,
// keeping no state between calls.
std::string DrawLockAnswer() {
  std::random_device rd;
  std::uniform_int_distribution<int> digit(0, 9);
  std::string a(4, '0');
  for (char& c : a) c = static_cast<char>('0' + digit(rd));
  return a;
}

std::string LockKey(const std::string& answer) {
  VORN_ASSERT(answer.size() == 4);
  int key = 0;
  for (size_t i = 0; i < answer.size(); ++i) {
    const int d = answer[i] - '0';
    // Multiplying by 7 maps the ten digits one to one; answer 1000 gives 0, 4, 5, 6, shown as 456.
    key = key * 10 + (7 * d + 3 + static_cast<int>(i)) % 10;
  }
  return std::to_string(key);
}

unsigned LockPauseMs(int wrongEntries) {
  if (wrongEntries <= 0) return 0;
  // 1000 ms after the first, 64000 from the seventh on.
  return 1000u << std::min(wrongEntries - 1, 6);
}

}  // namespace vorn::qkine
