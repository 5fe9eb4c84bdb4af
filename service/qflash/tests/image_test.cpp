// The two forms of an image's revision text.
#include <gtest/gtest.h>

#include <string>

#include "vorn/qflash/app.h"

namespace {

// Feeds a table of image heads to the revision parser and compares numbers and text. A head it
// cannot identify yields 0.0.0 but keeps its text, as "X2.6" shows.
TEST(ImageRevision, BothFormsAndWhatIsNotIdentified) {
  struct Case {
    std::string head;
    int major, minor, third;
    std::string text;
  };
  const Case cases[] = {
      {"2.6.0", 2, 6, 0, "2.6.0"},
      {"2.6", 2, 6, 0, "2.6"},
      {"2 6 1 B", 2, 6, 1, "2 6 1 B"},
      {"2.6.1 BETA         more", 2, 6, 1, "2.6.1 BETA"},
      {"10.0.3", 10, 0, 3, "10.0.3"},
      {"2.5.1.9", 2, 5, 1, "2.5.1.9"},
      {std::string("2.6\0junk", 8), 2, 6, 0, "2.6"},
      {"A52", 1, 5, 0, "A52"},
      {"A5.2", 1, 5, 2, "A5.2"},
      {"X2.6", 0, 0, 0, "X2.6"},
      {" 2.6", 0, 0, 0, " 2.6"},
      {"", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    std::string image = c.head;
    // Blanks fill the buffer to 40 bytes, so "2.6" also shows that trailing blanks are dropped;
    // the empty case passes length 0 instead.
    image.resize(40, ' ');
    const auto r = vorn::qflash::ParseImageRevision(image.data(), c.head.empty() ? 0 : image.size());
    EXPECT_EQ(r.major, c.major) << c.head;
    EXPECT_EQ(r.minor, c.minor) << c.head;
    EXPECT_EQ(r.third, c.third) << c.head;
    EXPECT_EQ(r.text, c.text) << c.head;
  }
  // Only the first 19 bytes count.
  const std::string longText = "2.6.0 0123456789ABCDEFGH";
  // The cut falls after "2.6.0 0123456789ABC", which is 19 characters.
  EXPECT_EQ(vorn::qflash::ParseImageRevision(longText.data(), longText.size()).text, longText.substr(0, 19));
}

}  // namespace
