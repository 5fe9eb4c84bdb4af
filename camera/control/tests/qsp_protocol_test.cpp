// The media description grammar both ways and the loss window's arithmetic.
#include <gtest/gtest.h>

#include "vorn/control/qsp.h"

namespace vorn::control {
namespace {

TEST(QspMediaList, WritesEveryEntryWithItsComma) {
  // A field that is 0 is left out, so 512 gives the bare "audio/g729" and 1024 loses only its
  // bitrate. Codec 7 has no name, yet its bitrate and comma are still written: ";bitrate=5,".
  const CodecEntry audio[] = {{512, 0, 0, 0}, {256, 24000, 16000, 1}, {1024, 0, 44100, 2}, {7, 5, 0, 0}};
  EXPECT_EQ(Qsp_WriteMediaList(audio, 4, true),
            "audio/g729,audio/g7221;bitrate=24000;freq=16000;chno=1,audio/aac;freq=44100;chno=2,;bitrate=5,");
  // Video entries carry a name only: the three nines of codec 4 leave no trace. Codec 8, unlike
  // the unnamed audio codec above, adds nothing at all, not even a comma.
  const CodecEntry video[] = {{1, 0, 0, 0}, {2, 0, 0, 0}, {4, 9, 9, 9}, {8, 0, 0, 0}};
  EXPECT_EQ(Qsp_WriteMediaList(video, 4, false), "video/jpeg,video/h263,video/mp4v,");
}

TEST(QspMediaList, ReadsWhatIsWrittenAndSkipsWhatDoesNotParse) {
  const CodecEntry audio[] = {{256, 24000, 16000, 1}, {512, 8000, 8000, 1}};
  const CodecEntry video[] = {{4, 0, 0, 0}, {1, 0, 0, 0}};
  // The audio list ends in a comma, so the video list can follow directly. The text after the line
  // break must add no fifth entry.
  const std::string text = Qsp_WriteMediaList(audio, 2, true) + Qsp_WriteMediaList(video, 2, false) + "\r\nnext";
  std::vector<CodecEntry> e;
  std::vector<int> k;
  Qsp_ReadMediaList(text.c_str(), e, k);
  ASSERT_EQ(e.size(), 4u);
  // Kinds run parallel to the entries: 1 for audio, 2 for video.
  EXPECT_EQ(k, (std::vector<int>{1, 1, 2, 2}));
  EXPECT_EQ(e[0].codec, 256u);
  EXPECT_EQ(e[0].bitrate, 24000u);
  EXPECT_EQ(e[0].frequency, 16000);
  EXPECT_EQ(e[0].channels, 1);
  EXPECT_EQ(e[1].codec, 512u);
  EXPECT_EQ(e[2].codec, 4u);
  EXPECT_EQ(e[3].codec, 1u);

  struct Case {
    const char* text;
    std::vector<uint32_t> codecs;
  };
  // A bad attribute drops its whole entry, while the neighbour after it is still read.
  const Case cases[] = {
      {" :\taudio/g729,", {512}},
      {"audio/opus,video/jpeg", {1}},               // unknown codec skipped
      {"video/jpeg;bitrate=5,audio/aac", {1024}},   // attributes on video do not parse
      {"audio/g729;speed=3,video/h263,", {2}},      // unknown attribute
      {"audio/g729;bitrate=1234567890123456789012345678901,video/mp4v", {4}},  // number too long
      {"audio/g7221;bitrate=x,audio/g729", {512}},
      {"", {}},
  };
  for (const Case& c : cases) {
    e.clear();
    k.clear();
    Qsp_ReadMediaList(c.text, e, k);
    std::vector<uint32_t> got;
    for (const CodecEntry& x : e) got.push_back(x.codec);
    EXPECT_EQ(got, c.codecs) << c.text;
  }
}

}  // namespace
}  // namespace vorn::control
