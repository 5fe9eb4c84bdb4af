// LangRes: font sets per code-page pair, the built-in tables (against iconv) and a stand-in
// language manager beside the program.
#include "vorn/control/lang_res.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "vorn_testing/temp_dir.h"

namespace {

// Lets the expected texts be written in UTF-8 and compared as bytes in the table's own code page.
std::string toCodePage(const std::string& utf8, const char* page) {
  iconv_t cd = iconv_open(page, "UTF-8");
  EXPECT_NE(cd, (iconv_t)-1);
  // Four bytes of room for each byte of input. For the five characters of "放大倍率：" that is 60 for
  // 15; CP950 uses 10 of them, and the cut below takes the 50 left over away.
  std::string out(utf8.size() * 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  EXPECT_NE(iconv(cd, &in, &inLeft, &o, &outLeft), (size_t)-1);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

class LangResTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("TQ_STANDIN_RES_FAILS"); }
  // The environment belongs to the whole process, so a value left set would change the tests that
  // run afterwards.
  void TearDown() override {
    unsetenv("VORN_CODEPAGES");
    unsetenv("TQ_STANDIN_RES_FAILS");
  }
  void installStandIn() {
    std::filesystem::copy_file(TONQUA_STANDIN, dir_.file("Tonqua.dll"));
    std::filesystem::copy_file(TONQUA_MESSAGES, dir_.file("TonquaMsg.so"));
  }
  std::string calls() const { return vorn::testing::TempDir::read(dir_.file("tq.log")); }
  vorn::testing::TempDir dir_;
};

win::LOGFONT fontOf(win::HFONT f) {
  win::LOGFONT lf{};
  // GetObject returns the number of bytes it filled in, so this also shows that the handle is a
  // font.
  EXPECT_EQ(win::GetObject(win::ToGdiObj(f), sizeof lf, &lf), int(sizeof lf));
  return lf;
}

TEST_F(LangResTest, FontSetsPerCodePagePair) {
  struct Case {
    const char* pages;
    bool standIn;
    bool fonts;
    const char* asked;  // the manager's log
    int mainCharset, labelCharset;
    const char *mainFace, *labelFace;
  } cases[] = {
      {"1252/437", true, true, "", 0, 0, "Courier New", "Verdana"},
      {"1252/850", false, true, "", 0, 0, "Courier New", "Verdana"},
      {"1252/850", true, false, "res 1 0\n+msgmod\n", 0, 0, "", ""},
      {"932/932", true, true, "", 128, 128, "", ""},
      {"950/950", true, true, "", 0, 0, "Courier New", "Verdana"},
      {"936/936", true, true, "", 1, 134, "", ""},
      {"949/949", true, false, "res 1 0\n+msgmod\n", 0, 0, "", ""},
      {"949/949", false, true, "", 0, 0, "Courier New", "Verdana"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pages) + (c.standIn ? " with stand-in" : ""));
    std::filesystem::remove(dir_.file("Tonqua.dll"));
    std::filesystem::remove(dir_.file("TonquaMsg.so"));
    std::filesystem::remove(dir_.file("tq.log"));
    if (c.standIn) installStandIn();
    // Set before LangRes_Create, which chooses the font set.
    setenv("VORN_CODEPAGES", c.pages, 1);
    LangRes* r = nullptr;
    ASSERT_EQ(LangRes_Create(nullptr, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(calls(), c.asked);
    // Module and fonts exclude each other: a record has one or the other.
    EXPECT_EQ(r->resourceModule != nullptr, !c.fonts);
    if (c.fonts) {
      ASSERT_NE(LangRes_GetMainFont(r), nullptr);
      ASSERT_NE(LangRes_GetLabelFont(r), nullptr);
      const win::LOGFONT m = fontOf(LangRes_GetMainFont(r)), l = fontOf(LangRes_GetLabelFont(r));
      EXPECT_EQ(m.lfHeight, 14);
      EXPECT_EQ(m.lfWeight, 0);
      EXPECT_EQ(l.lfWeight, 500);
      EXPECT_EQ(m.lfCharSet, c.mainCharset);
      EXPECT_EQ(l.lfCharSet, c.labelCharset);
      EXPECT_EQ(m.lfPitchAndFamily, 0x22);
      EXPECT_EQ(l.lfPitchAndFamily, 0);
      EXPECT_STREQ(m.lfFaceName, c.mainFace);
      EXPECT_STREQ(l.lfFaceName, c.labelFace);
    } else {
      EXPECT_EQ(LangRes_GetMainFont(r), nullptr);
      EXPECT_EQ(LangRes_GetLabelFont(r), nullptr);
    }
    EXPECT_EQ(LangRes_Release(&r), 0);
    // Release also clears the caller's pointer.
    EXPECT_EQ(r, nullptr);
  }
}

TEST_F(LangResTest, FailingManagerFallsBackToWesternFonts) {
  installStandIn();
  setenv("TQ_STANDIN_RES_FAILS", "1", 1);
  setenv("VORN_CODEPAGES", "1252/850", 1);
  LangRes* r = nullptr;
  ASSERT_EQ(LangRes_Create(nullptr, &r), 0);
  // The manager was asked once and loaded no module, or a "+msgmod" line would follow.
  EXPECT_EQ(calls(), "res 1 0\n");
  EXPECT_EQ(r->resourceModule, nullptr);
  // A failed request to the manager still gives a usable record, with the same main font as when
  // there is no manager.
  EXPECT_STREQ(fontOf(LangRes_GetMainFont(r)).lfFaceName, "Courier New");
  LangRes_Release(&r);
}

TEST_F(LangResTest, BuiltInTables) {
  LangRes* r = nullptr;
  ASSERT_EQ(LangRes_Create(nullptr, &r), 0);
  ASSERT_EQ(LangRes_SelectLanguage(nullptr, r, "EN"), 0);
  EXPECT_STREQ(LangRes_GetString(r, 0), "Media Options");
  EXPECT_STREQ(LangRes_GetString(r, 14), "Save");
  EXPECT_STREQ(LangRes_GetString(r, 33),
               "Because the network environment problem,\ntransmission protocol changes to TCP.");
  // An index without a text gives an empty string and not null, whether it is too high or
  // negative.
  EXPECT_STREQ(LangRes_GetString(r, 62), "");
  EXPECT_STREQ(LangRes_GetString(r, -1), "");

  // The record is not created anew for each row, so every selection has to replace the texts of
  // the one before.
  struct Row {
    const char* code;
    const char* page;
    const char *row58, *row59;
  } rows[] = {{"jp", "CP932", "デジタルズーム停止", "ズーム比率 :"},
              {"TC", "CP950", "取消數位放大", "放大倍率："},
              {"sc", "CP936", "关闭数字变倍", "放大倍数 :"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    ASSERT_EQ(LangRes_SelectLanguage(nullptr, r, row.code), 0);
    // The text is in the language's own code page and not in UTF-8, which is why the expected
    // value is converted first.
    EXPECT_EQ(std::string(LangRes_GetString(r, 58)), toCodePage(row.row58, row.page));
    EXPECT_EQ(std::string(LangRes_GetString(r, 59)), toCodePage(row.row59, row.page));
    // Some texts are English in all three tables, so these checks are the same for each row.
    EXPECT_STREQ(LangRes_GetString(r, 42), "Upstream channel is occupied, please try latter");
    EXPECT_STREQ(LangRes_GetString(r, 60), "Connections already exceed the limit. Please connect again later.");
    EXPECT_STREQ(LangRes_GetString(r, 61),
                 "The upstream audio connection is not allowed because server audio mode is set to %s.");
    EXPECT_STREQ(LangRes_GetString(r, 62), "");
  }
  ASSERT_EQ(LangRes_SelectLanguage(nullptr, r, "jp"), 0);
  // Text 36 is English in both tables but worded differently, so one table's entry cannot stand
  // for the other's.
  EXPECT_STREQ(LangRes_GetString(r, 36),
               "Audio is disabled because downstream audio connection for current user is not authorized!");
  ASSERT_EQ(LangRes_SelectLanguage(nullptr, r, "TC"), 0);
  EXPECT_STREQ(LangRes_GetString(r, 36), "Downstream audio connection for current user is not authorized!");
  LangRes_Release(&r);
}

TEST_F(LangResTest, UnknownCodeWithoutManagerIsEnglish) {
  LangRes* r = nullptr;
  ASSERT_EQ(LangRes_Create(nullptr, &r), 0);
  // An unknown code is no error: the call succeeds and the English table is used.
  ASSERT_EQ(LangRes_SelectLanguage(nullptr, r, "DE"), 0);
  EXPECT_STREQ(LangRes_GetString(r, 14), "Save");
  EXPECT_EQ(r->messageModule, nullptr);
  LangRes_Release(&r);
}

TEST_F(LangResTest, ManagerTextsStayUsableAndSecondSelectionFreesFirstModule) {
  installStandIn();
  LangRes* r = nullptr;
  ASSERT_EQ(LangRes_Create(nullptr, &r), 0);
  ASSERT_EQ(LangRes_SelectLanguage(nullptr, r, "DE"), 0);
  ASSERT_NE(r->messageModule, nullptr);
  EXPECT_STREQ(LangRes_GetString(r, 14), "de:14");  // the manager's query, after the call
  EXPECT_STREQ(LangRes_GetString(r, 61), "de:61");
  // Choosing the same language again is not skipped: the log below shows the module freed and
  // loaded anew.
  ASSERT_EQ(LangRes_SelectLanguage(nullptr, r, "DE"), 0);
  // Finding the marker proves that the module held now is loaded, although the one before it has
  // been freed.
  EXPECT_NE(win::GetProcAddress(r->messageModule, "tonqua_messages_marker"), nullptr);
  EXPECT_STREQ(LangRes_GetString(r, 3), "de:3");
  ASSERT_EQ(LangRes_SelectLanguage(nullptr, r, "FR"), 0);  // unknown to the manager: EN
  // After falling back to the built-in texts the record must hold no module.
  EXPECT_EQ(r->messageModule, nullptr);
  EXPECT_STREQ(LangRes_GetString(r, 14), "Save");
  // The first selection's module goes before the manager is asked again.
  EXPECT_EQ(calls(), "msg 1 0 DE\n+msgmod\n-msgmod\nmsg 1 0 DE\n+msgmod\n-msgmod\nmsg 1 0 FR\n");
  // Leaves a module loaded on purpose, so that Release has one to deal with.
  ASSERT_EQ(LangRes_SelectLanguage(nullptr, r, "DE"), 0);
  EXPECT_EQ(LangRes_Release(&r), 0);
}

// Calls on a null record return -1 or null. Release takes the address of the pointer, so both a
// null address and a pointer that is itself null are tried.
TEST_F(LangResTest, NullRecords) {
  LangRes* r = nullptr;
  EXPECT_EQ(LangRes_SelectLanguage(nullptr, nullptr, "EN"), -1);
  EXPECT_EQ(LangRes_GetMainFont(nullptr), nullptr);
  EXPECT_EQ(LangRes_GetLabelFont(nullptr), nullptr);
  EXPECT_EQ(LangRes_GetString(nullptr, 1), nullptr);
  EXPECT_EQ(LangRes_Release(nullptr), -1);
  EXPECT_EQ(LangRes_Release(&r), -1);
}

}  // namespace
