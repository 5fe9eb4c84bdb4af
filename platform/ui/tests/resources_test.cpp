// Resources: format placeholders, the resource source and compiler, language libraries by name.
#include <gtest/gtest.h>

#include <filesystem>

#include "format_check.h"
#include "rc_model.h"
#include "vorn_testing/temp_dir.h"
#include "win/process.h"
#include "win/resources.h"

using vorn::testing::TempDir;

// Follows resources from source text to lookup at run time. A source is parsed into a ResourceSet,
// checked for placeholders and references, and turned into a blob that must read back unchanged.
// The compiler then runs as a separate process, and last a built library is loaded and queried
// through the win calls. The library tests work on a process-wide resource handle, so a module has
// to be freed once its lookups are done.
TEST(FormatCheck, PlaceholdersMustMatch) {
  struct Case {
    const char* text;
    const char* expected;
    bool ok;
  } cases[] = {
      {"No tracker at %s.", "%s", true},
      {"Tracker %s antwortet nicht", "%s", true},
      {"%-12s and %5.2f%%", "%s %f", true},
      {"%15.7lf", "%f", true},       // l is ignored for doubles
      {"%d of %d", "%d %d", true},
      {"%d of %s", "%d %d", false},  // wrong class
      {"%s", "%s %d", false},        // too few
      {"%s %s", "%s", false},        // too many: would read a missing argument
      {"100%", "", false},           // lone % at the end
      {"%n", "", false},             // writes memory
      {"%1$s", "%s", false},         // positional
      {"%ld", "%d", false},          // long where int is passed
      {"%*d", "%d %d", true},        // * consumes an int
      {"%%d", "", true},
  };
  // Only the sequence of conversions counts. In "%-12s and %5.2f%%" the flags, width and precision
  // drop out and %% consumes nothing, which leaves "%s %f".
  for (auto& c : cases) EXPECT_EQ(vorn::rc::formatsMatch(c.text, c.expected), c.ok) << c.text << " / " << c.expected;
}

TEST(ResourceSource, ParsesEverythingAndRoundTrips) {
  TempDir dir;
  // The explicit length 4 is needed because the third byte is a NUL; without it the string would
  // end after "BM".
  dir.write("pic.bmp", std::string("BM\0\1", 4));
  dir.write("fmt.vrc", "format 10 \"%s\"\n");
  std::string src = dir.write("a.vrc", R"(
    include "fmt.vrc"
    string 10 "Hello %s\tand \"you\"\n"
    strings { 11 "Caption" 12 "x" }
    bitmap 139 "pic.bmp"
    bitmap JackU "pic.bmp"
    dialog 164 caption=11 1 2 300 200 {
      menu 32773 "Open"
      button 1051 10 10 80 20 "Go" ax default back=0xC0C0C0
      label 1047 10 40 80 20 string=12 hidden
      grid 1031 0 0 10 10 ax rows=20 cols=5 fixedrows=1
      option 1 0 0 1 1 group disabled
    }
  )");
  vorn::rc::ResourceSet set;
  std::string err;
  ASSERT_TRUE(vorn::rc::parseFile(src, set, &err)) << err;
  EXPECT_EQ(set.strings.at(10), "Hello %s\tand \"you\"\n");
  EXPECT_EQ(set.formats.at(10), "%s");
  // The source spells the name JackU, but the set keeps it under an upper-case key. The 4 bytes
  // are the whole of pic.bmp.
  EXPECT_EQ(set.bitmaps.at("JACKU").size(), 4u);
  auto& d = set.dialogs.at("164");
  EXPECT_EQ(d.captionStringId, 11u);
  // The menu line goes into d.menu, so only button, label, grid and option count as controls.
  // ASSERT stops here because the next lines index the list.
  ASSERT_EQ(d.controls.size(), 4u);
  EXPECT_EQ(d.controls[0].flags, unsigned(vorn::rc::kFlagAx | vorn::rc::kFlagDefault));
  EXPECT_EQ(d.controls[1].stringId, 12u);
  // rows, cols and fixedrows become properties, while ax on the same line becomes a flag and is
  // not counted.
  EXPECT_EQ(d.controls[2].props.size(), 3u);
  EXPECT_EQ(d.menu.at(0).id, 32773);
  EXPECT_TRUE(vorn::rc::checkFormats(set, &err)) << err;
  EXPECT_TRUE(vorn::rc::checkReferences(set, &err)) << err;

  // Round trip by bytes: if deserialize dropped or changed a written field, the second blob would
  // differ from the first.
  auto blob = vorn::rc::serialize(set);
  vorn::rc::ResourceSet back;
  ASSERT_TRUE(vorn::rc::deserialize(blob.data(), blob.size(), back));
  EXPECT_EQ(vorn::rc::serialize(back), blob);
  // Every truncation is refused, never read past the end.
  for (size_t n = 0; n < blob.size(); n += 7) EXPECT_FALSE(vorn::rc::deserialize(blob.data(), n, back)) << n;
  // The length is correct this time, so the refusal has to come from the content of the first
  // byte.
  blob[0] = 'X';
  EXPECT_FALSE(vorn::rc::deserialize(blob.data(), blob.size(), back));
}

TEST(ResourceSource, ErrorsNameFileAndLine) {
  struct Case {
    const char* src;
    const char* where;
  } cases[] = {
      {"string 1 \"a\"\nstring 1 \"b\"\n", ":2:"},
      {"dialog 5 \"x\" 0 0 1 1 {\n  slider 1 0 0 1 1\n}\n", ":2: unknown control kind"},
      {"\n\nfrobnicate\n", ":3: unknown statement"},
      {"string 1 \"open\n", "line break"},
      {"dialog 5 \"x\" 0 0 1 1 {\n button 1 0 0 1 1 shiny\n}\n", "unknown control flag"},
      {"bitmap 3 \"missing.bmp\"\n", "cannot read"},
  };
  // A fresh set and message for each case keep an earlier definition or error text from deciding a
  // later one.
  for (auto& c : cases) {
    vorn::rc::ResourceSet set;
    std::string err;
    EXPECT_FALSE(vorn::rc::parseSource(c.src, "t.vrc", ".", set, &err)) << c.src;
    EXPECT_NE(err.find(c.where), std::string::npos) << err;
  }
}

TEST(ResourceCompiler, RefusesTranslationWithWrongPlaceholders) {
  TempDir dir;
  std::string bad = dir.write("bad.vrc", "format 7 \"%s\"\nstring 7 \"Adresse %d\"\n");
  // The label refers to string 99, which the source never defines, so this file fails the
  // reference check and not the placeholder check.
  std::string missing = dir.write("missing.vrc", "dialog 1 \"x\" 0 0 1 1 {\n label 2 0 0 1 1 string=99\n}\n");
  std::string good = dir.write("good.vrc", "format 7 \"%s\"\nstring 7 \"Adresse %s\"\n");
  // Starts at -1 so that a status that was never filled in matches neither 0 nor 1.
  int code = -1;
  // SpawnProgram returns 0 even when the program itself fails; the program's exit status arrives
  // in code.
  ASSERT_EQ(vorn::ui::SpawnProgram(VORN_RC, {bad, dir.file("bad.cpp")}, true, &code), 0);
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("bad.cpp")));
  ASSERT_EQ(vorn::ui::SpawnProgram(VORN_RC, {missing, dir.file("m.cpp")}, true, &code), 0);
  EXPECT_EQ(code, 1);
  ASSERT_EQ(vorn::ui::SpawnProgram(VORN_RC, {good, dir.file("good.cpp")}, true, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_NE(TempDir::read(dir.file("good.cpp")).find("vorn_resource_data"), std::string::npos);
}

TEST(LanguageLibrary, LoadedByNameBesideTheProgram) {
  TempDir dir;  // also $VORN_PROGDIR
  std::filesystem::copy_file(VORN_SAMPLE_LIB, dir.file(std::string("SampleEnglish") + win::kLibrarySuffix));
  win::HMODULE h = win::LoadLibraryEx("SampleEnglish.so", nullptr, win::LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(h, nullptr) << vorn::ui::lastLoadError();
  char buf[64];
  EXPECT_EQ(win::LoadString(h, 2001, buf, sizeof buf), 20);
  EXPECT_STREQ(buf, "Do you want to exit?");
  EXPECT_EQ(win::LoadString(h, 2001, buf, 7), 6);  // cut at max - 1
  EXPECT_STREQ(buf, "Do you");
  // An unknown id also empties the buffer, so the "Do you" of the previous call does not linger.
  EXPECT_EQ(win::LoadString(h, 4242, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");

  // The resource handle serves lookups without a module, and for the program's own handle.
  EXPECT_EQ(vorn::ui::LoadStr(2002), "");
  win::AfxSetResourceHandle(h);
  EXPECT_EQ(vorn::ui::LoadStr(2002), "Sample");
  EXPECT_GT(win::LoadString(win::GetModuleHandle(nullptr), 2002, buf, sizeof buf), 0);
  std::string s;
  // The third argument states the placeholders the caller will fill. It has to agree with those in
  // string 2010 before the values are used.
  EXPECT_TRUE(vorn::ui::FormatRes(s, 2010, "%s", "10.0.0.1"));
  EXPECT_EQ(s, "The tracker at 10.0.0.1 does not answer.");
  EXPECT_FALSE(vorn::ui::FormatRes(s, 2010, "%d", 5));  // caller and string disagree

  size_t n = 0;
  // A null module means the resource handle set above, so this lookup depends on the earlier
  // AfxSetResourceHandle.
  win::HBITMAP b = win::LoadBitmap(nullptr, 139);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(vorn::ui::BitmapBytes(b, &n), nullptr);
  EXPECT_GT(n, 2u);
  EXPECT_EQ(vorn::ui::BitmapName(b), "139");
  EXPECT_EQ(vorn::ui::BitmapName(win::LoadBitmap(nullptr, "jacku")), "JACKU");
  EXPECT_EQ(win::LoadBitmap(nullptr, 140), nullptr);
  EXPECT_NE(win::LoadIcon(nullptr, 128), nullptr);

  // Freeing the module also clears the resource handle that pointed to it, and a second free of
  // the same handle reports failure.
  EXPECT_TRUE(win::FreeLibrary(h));
  EXPECT_FALSE(win::FreeLibrary(h));
  EXPECT_EQ(win::AfxGetResourceHandle(), nullptr);
  EXPECT_EQ(vorn::ui::BitmapBytes(b, &n), nullptr);  // gone with its module
}

TEST(LanguageLibrary, MissingOrResourcelessLibrariesAreRefused) {
  TempDir dir;
  EXPECT_EQ(win::LoadLibraryEx("QtuneKlingon.so", nullptr, win::LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_FALSE(vorn::ui::lastLoadError().empty());
  EXPECT_EQ(win::LoadLibrary("libc.so.6"), nullptr);  // bare names never come from a search path
  dir.write("junk.so", "not a library");
  EXPECT_EQ(win::LoadLibrary(dir.file("junk.so").c_str()), nullptr);
  // A shared object without resources loads as code, not as a resource library.
  std::string plain = std::filesystem::path(VORN_SAMPLE_LIB).parent_path() / "libvornplatform.so";
  EXPECT_EQ(win::LoadLibraryEx(plain.c_str(), nullptr, win::LOAD_LIBRARY_AS_DATAFILE), nullptr);
  win::HMODULE code = win::LoadLibrary(plain.c_str());
  ASSERT_NE(code, nullptr);
  // The mangled name stands for win::PostQuitMessage(int); finding it shows that the object was
  // loaded as code.
  EXPECT_NE(win::GetProcAddress(code, "_ZN3win15PostQuitMessageEi"), nullptr);
  EXPECT_TRUE(win::FreeLibrary(code));
}
