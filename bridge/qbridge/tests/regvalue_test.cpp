// The REG_MULTI_SZ split stays inside the data (a guard page follows it) and the system's texts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "regvalue.h"

namespace {

using vorn::qbridge::splitMultiSz;
using vorn::qbridge::systemMessage;

// Bytes placed at the very end of a readable page, an unreadable page after them.
class Guarded {
 public:
  explicit Guarded(const std::string& bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(0, mprotect(base_ + page_, page_, PROT_NONE));
    data_ = base_ + page_ - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~Guarded() { munmap(base_, 2 * page_); }
  const uint8_t* data() const { return data_; }

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

TEST(RegValue, MultiSzIsBoundByTheDataSize) {
  struct Case {
    std::string bytes;
    std::vector<std::string> texts;
  } cases[] = {
      {std::string("a\0b\0\0", 5), {"a", "b"}},
      {std::string("a\0b", 3), {"a", "b"}},          // no final zeros
      {std::string("ab", 2), {"ab"}},                // one text, no zero at all
      {std::string("a\0", 2), {"a"}},                // no list terminator
      {std::string("\0a\0\0", 4), {}},               // empty first text ends the list
      {std::string("x\0\0y\0\0", 6), {"x"}},         // nothing after the empty one
      {std::string(), {}},
  };
  for (const Case& c : cases) {
    Guarded g(c.bytes);
    EXPECT_EQ(c.texts, splitMultiSz(g.data(), c.bytes.size())) << c.bytes.size();
  }
}

TEST(RegValue, SystemTextsOfRegistryCodes) {
  EXPECT_STREQ("The system cannot find the file specified.\r\n", systemMessage(2));
  EXPECT_STREQ("Access is denied.\r\n", systemMessage(5));
  EXPECT_STREQ("No more data is available.\r\n", systemMessage(259));
  EXPECT_EQ(nullptr, systemMessage(0xDEAD));
}

}  // namespace
