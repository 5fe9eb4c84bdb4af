// Qrange's start-up: language choice, address, settings file.
#include <cstdlib>

#include "qrange_rig.h"
#include "vorn/qrange/logs.h"

namespace qrangetest {
namespace {

namespace ini = vorn::qrange::ini;

// Qrange with the procedure dialog replaced by a note of what start-up decided.
class StartupApp : public vorn::qrange::CQrangeApp {
 public:
  // Start-up gets here only if it decides to go on, so ran stays false when a language library
  // can't be loaded.
  void RunDialog() override {
    ran = true;
    shownAddress = address_;
    // Loading a string here shows which language library is in use at this point.
    caption = vorn::ui::LoadStr(1000);
  }
  bool ran = false;
  std::string shownAddress, caption;
};

// One start of the program: its language settings, the message boxes expected in order, and
// whether the procedure dialog is reached.
struct LanguageCase {
  const char* ini;   // Qrange.ini text
  const char* lang;  // $LANG, or nullptr
  std::vector<unsigned> boxes;
  bool runs;
};

TEST(QrangeStartup, LanguageChoice) {
  // Names are matched with their case: "german" is unknown, so it warns with 993 and goes on in
  // English, while "German" is known but has no library, so it ends with 992. $LANG is tried with
  // an empty settings file, where fr_FR.UTF-8 leads to 992 and en_GB.UTF-8 runs.
  const LanguageCase cases[] = {
      {"", nullptr, {}, true},
      {"[Languages]\nSelectedLanguage=English\n", nullptr, {}, true},
      {"[Languages]\nSelectedLanguage=german\n", nullptr, {993}, true},  // not recognised: English
      {"[Languages]\nSelectedLanguage=Klingon\n", nullptr, {993}, true},
      {"[Languages]\nSelectedLanguage=German\n", nullptr, {992}, false},  // not shipped
      {"", "fr_FR.UTF-8", {992}, false},
      {"", "en_GB.UTF-8", {}, true},
  };
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(std::string(c.ini) + (c.lang ? c.lang : ""));
    // A new rig for each case gives it its own folder and an empty list of boxes.
    Rig rig;
    rig.ini(c.ini);
    // This has to come after the rig is built, since its constructor unsets LC_ALL, LC_MESSAGES
    // and LANG.
    if (c.lang) ::setenv("LANG", c.lang, 1);
    StartupApp app;
    rig.runApp(app, {});
    ::unsetenv("LANG");
    EXPECT_EQ(rig.boxIds(), c.boxes);
    EXPECT_EQ(app.ran, c.runs);
    if (c.runs) {
      EXPECT_EQ(app.caption, "Stop the distance-meter compensation?");
    }
    if (!c.boxes.empty()) {
      // The expected lists hold one id at most, so the last box is also the one that boxes[0]
      // names.
      const auto& box = rig.drv.boxes().back().request;
      EXPECT_EQ(box.caption, c.boxes[0] == 993 ? "Warning (993)" : "Error (992)");
    }
  }
  // Both starts below share this rig, and its driver keeps the boxes of both: the warning is at
  // index 0 and the error at index 1.
  Rig rig;
  rig.ini("[Languages]\nSelectedLanguage=german\n");
  StartupApp app;
  rig.runApp(app, {});
  EXPECT_EQ(rig.drv.boxes().at(0).request.text,
            "The german language is not supported.\nThe default language, English, will be loaded instead.");
  rig.ini("[Languages]\nSelectedLanguage=Italian\n");
  StartupApp app2;
  rig.runApp(app2, {});
  EXPECT_EQ(rig.drv.boxes().at(1).request.text,
            "The Italian library \"QrangeItalian.so\" could not be loaded.\nThe application must terminate.");
}

TEST(QrangeStartup, AddressFromTheLastArgumentOrWinIni) {
  struct Case {
    std::vector<std::string> args;
    const char* winIni;
    const char* address;
  } cases[] = {
      {{"10.0.0.1", "10.0.0.2"}, nullptr, "10.0.0.2"},
      {{"12345678901234567890"}, nullptr, "123456789012345"},
      {{}, "[VornKestrova]\nIP=10.1.2.3\n", "10.1.2.3"},
      {{}, nullptr, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Rig rig;
    if (c.winIni) rig.dir.write("win.ini", c.winIni);
    StartupApp app;
    rig.runApp(app, c.args);
    EXPECT_TRUE(app.ran);
    EXPECT_EQ(app.shownAddress, c.address);
  }
}

TEST(QrangeStartup, SettingsKeysDefaultsAndLengths) {
  Rig rig;
  // An empty settings file makes each lookup below fall back to its key's default.
  rig.ini("");
  const struct {
    const vorn::qrange::IniKey& key;
    const char* value;
  } defaults[] = {
      {ini::kNumberPoints, "12"},          {ini::kMinRange, "5.0"},          {ini::kMaxRange, "6.0"},
      {ini::kTolerance, ".1"},             {ini::kMinCoarseRange, "11.0"},   {ini::kStableSamples, "10"},
      {ini::kStableTolerance, ".000025"},  {ini::kAutoStableDetect, "0"},    {ini::kClosureTolerance, ".000010"},
      {ini::kPtsBetweenClosure, "7"},      {ini::kDiagMode, "0"},            {ini::kViewer, "notepad.exe"},
      {ini::kStdDev, "20.0"},              {ini::kMaxDev, "60.0"},           {ini::kStdDevCoarse, ".002"},
      {ini::kMaxDevCoarse, ".005"},        {ini::kFirstOrdMult, "75"},       {ini::kSecondOrdMult, "200"},
      {ini::kCollect1, "collect1.adm"},    {ini::kCollect2, "collect2.adm"}, {ini::kCollect3, "collect3.adm"},
      {ini::kParms, "results.adm"},        {ini::kHistory, "admhist.log"},   {ini::kViewFile, "admresults.log"},
      {ini::kStartParms, "startp.adm"},    {ini::kQspread, "qspread.adm"},   {ini::kWavelengthSelect, "1"},
      {ini::kAutoAdjust, "1"},             {ini::kMeasureTime, "2000000"},   {ini::kSelectedLanguage, ""},
  };
  // Defaults are compared as text, so ".1" and "5.0" must keep this exact spelling and not just
  // their numeric value.
  for (const auto& d : defaults) EXPECT_EQ(vorn::qrange::IniText(d.key), d.value) << d.key.key;
  // Keys written with their trailing blank are found; values are cut at the read buffer.
  rig.ini("[Settings]\nPtsBetweenClosureCheck =3\nDiagMode=123456789012345678901234\nNumberPoints=eight\n"
          "[Files]\nstartparms =s.adm\n[RECOMMENDED]\nMeasureTime =1500000\n");
  EXPECT_EQ(vorn::qrange::IniNumber(ini::kPtsBetweenClosure), 3.0);
  EXPECT_EQ(vorn::qrange::IniText(ini::kStartParms), "s.adm");
  EXPECT_EQ(vorn::qrange::IniNumber(ini::kMeasureTime), 1500000.0);
  // The 24 digits written above come back as the first 19.
  EXPECT_EQ(vorn::qrange::IniText(ini::kDiagMode), "1234567890123456789");
  // Text that is not a number gives 0 and not the key's default of 12, so callers get a zero point
  // count from such a line.
  EXPECT_EQ(vorn::qrange::IniNumber(ini::kNumberPoints), 0.0);  // no number
}

}  // namespace
}  // namespace qrangetest
