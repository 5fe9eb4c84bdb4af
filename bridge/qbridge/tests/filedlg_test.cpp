// The open-file filter: both parts joined with their zeros, none without a pattern, the buffer's bounds.
#include <string>

#include <gtest/gtest.h>

#include "filedlg.h"

namespace {

using vorn::qbridge::openFilter;

TEST(OpenFilter, JoinedOnlyWithBothPartsAndBoundedByTheBuffer) {
  std::string out = "x";
  std::string name = "Text", pattern = "*.txt";
  EXPECT_TRUE(openFilter(&name, &pattern, out));
  // The length is explicit because the literal would otherwise end at its first zero: 4 + 1 + 5 +
  // 1 + 1 = 12.
  EXPECT_EQ(std::string("Text\0*.txt\0\0", 12), out);
  // A missing part is no failure: the call succeeds and empties what out held before.
  EXPECT_TRUE(openFilter(&name, nullptr, out));
  EXPECT_EQ("", out);
  EXPECT_TRUE(openFilter(nullptr, &pattern, out));
  EXPECT_EQ("", out);

  // Three zeros are added, so name + pattern + 3 may reach 1024: 10 + 1011 fits exactly, 10 + 1012
  // does not.
  struct Case {
    size_t name, pattern;
    bool fits;
  } cases[] = {{1023, 0, false}, {1022, 0, false}, {1021, 0, true}, {1024, 0, false},
               {10, 1011, true}, {10, 1012, false}, {0, 1021, true}, {0, 1022, false}};
  for (const Case& c : cases) {
    std::string n(c.name, 'n'), p(c.pattern, 'p');
    EXPECT_EQ(c.fits, openFilter(&n, &p, out)) << c.name << " " << c.pattern;
    if (c.fits) {
      EXPECT_LE(out.size(), 1024u);
    }
  }
}

}  // namespace
