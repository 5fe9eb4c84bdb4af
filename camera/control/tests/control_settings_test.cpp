// ControlSettings against the file registry in a private Windows folder.
#include "vorn/control/control_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "vorn_testing/temp_dir.h"
#include "win/registry.h"

using vorn::control::ControlSettings;

namespace {

// The DWORD value `name` of HKLM\path, or -999 when the key or value is missing.
int32_t readValue(const std::string& path, const char* name) {
  win::HKEY key = 0;
  if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
    return -999;
  int32_t v = -999;
  // The call reads size as the room available and writes back the length it found, so it must be
  // set beforehand and can be checked afterwards.
  win::DWORD type = 0, size = sizeof v;
  const win::LONG r = win::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<win::BYTE*>(&v), &size);
  win::RegCloseKey(key);
  // A value of another type or length counts as absent too. The tests store no -999, so the marker
  // cannot be mistaken for a saved setting.
  if (r != win::ERROR_SUCCESS || type != win::REG_DWORD || size != 4) return -999;
  return v;
}

bool keyExists(const std::string& path) {
  win::HKEY key = 0;
  // Opening a key does not create it, so this question leaves the registry as it was.
  if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
    return false;
  win::RegCloseKey(key);
  return true;
}

class ControlSettingsTest : public ::testing::Test {
 protected:
  // Runs even when a fatal check ends the read-only test early, so the variable cannot make the
  // saves of later tests fail.
  void TearDown() override { unsetenv("VORN_REGISTRY_READONLY"); }
  vorn::testing::TempDir dir_;
};

TEST_F(ControlSettingsTest, FreshFolderLoadMakesKeyWithDefaults) {
  ControlSettings s;
  // Values other than the defaults are set first, so the checks below prove that Load overwrites
  // the members: 7 becomes 0 and 3 becomes 50.
  s.MediaOption = 7;
  s.Volume = 3;
  EXPECT_EQ(s.Load(1), 1);
  EXPECT_TRUE(keyExists("SOFTWARE\\lumeno\\glimra\\Zelt1"));
  EXPECT_EQ(readValue("SOFTWARE\\lumeno\\glimra\\Zelt1", "MediaOption"), -999);  // made, nothing written
  const int32_t expected[] = {0, 0, 0, 0, 0, 50, 0, 0};
  const int32_t got[] = {s.MediaOption, s.StreamingOpt, s.SecPerJpegFrame, s.ProtocolOpt,
                         s.TalkButtonStyle, s.Volume, s.PlayMute, s.RecMute};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST_F(ControlSettingsTest, SavesRoundTripAndInstancesStaySeparate) {
  ControlSettings a;
  a.MediaOption = 3;
  a.StreamingOpt = 2;
  a.SecPerJpegFrame = 4;
  a.ProtocolOpt = 2;
  a.TalkButtonStyle = 1;
  a.Volume = 80;
  a.PlayMute = 1;
  a.RecMute = 1;
  EXPECT_EQ(a.SaveOptions(1), 1);
  EXPECT_EQ(a.SaveAudio(1), 1);
  ControlSettings b;
  b.Volume = 20;
  EXPECT_EQ(b.SaveAudio(2), 1);
  b.Volume = 30;
  // The number goes into the key name with its sign, giving Zelt-3.
  EXPECT_EQ(b.SaveAudio(-3), 1);

  const std::string k1 = "SOFTWARE\\lumeno\\glimra\\Zelt1";
  const char* names[] = {"MediaOption", "StreamingOpt", "SecPerJpegFrame", "ProtocolOpt",
                         "TalkButtonStyle", "Volume", "PlayMute", "RecMute"};
  const int32_t values[] = {3, 2, 4, 2, 1, 80, 1, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(readValue(k1, names[i]), values[i]) << names[i];
  EXPECT_EQ(readValue("SOFTWARE\\lumeno\\glimra\\Zelt2", "Volume"), 20);
  EXPECT_EQ(readValue("SOFTWARE\\lumeno\\glimra\\Zelt-3", "Volume"), 30);

  ControlSettings c;
  EXPECT_EQ(c.Load(1), 1);
  EXPECT_EQ(c.SecPerJpegFrame, 4);
  EXPECT_EQ(c.Volume, 80);
  EXPECT_EQ(c.RecMute, 1);
  // The same object is loaded again from a key that holds only audio values. MediaOption falls
  // from 3 to 0, so a value absent from the key takes its default and does not keep what the
  // previous load left.
  EXPECT_EQ(c.Load(2), 1);
  EXPECT_EQ(c.MediaOption, 0);
  EXPECT_EQ(c.Volume, 20);
  EXPECT_EQ(c.Load(-3), 1);
  EXPECT_EQ(c.Volume, 30);
}

TEST_F(ControlSettingsTest, RootWord) {
  ControlSettings s;
  s.Volume = 11;
  s.SetRootWord(L"");  // empty: the default key
  EXPECT_STREQ(s.rootWord, L"");
  EXPECT_EQ(s.SaveAudio(5), 1);
  EXPECT_EQ(readValue("SOFTWARE\\lumeno\\glimra\\Zelt5", "Volume"), 11);

  s.SetRootWord(L"acme");
  // Comparing the pointer, not the text, shows that null and an equal word leave the stored string
  // alone instead of copying it anew.
  wchar_t* before = s.rootWord;
  s.SetRootWord(nullptr);
  s.SetRootWord(L"acme");
  EXPECT_EQ(s.rootWord, before);  // unchanged, not replaced
  s.Volume = 12;
  EXPECT_EQ(s.SaveAudio(5), 1);
  EXPECT_EQ(readValue("SOFTWARE\\acme\\glimra\\Zelt5", "Volume"), 12);
  s.SetRootWord(L"Acme");  // case-sensitive: replaced
  EXPECT_STREQ(s.rootWord, L"Acme");
}

TEST_F(ControlSettingsTest, ReadOnlyHiveLoadsValuesAndRefusesSaves) {
  ControlSettings w;
  w.ProtocolOpt = 1;
  w.Volume = 66;
  ASSERT_EQ(w.SaveOptions(4), 1);
  ASSERT_EQ(w.SaveAudio(4), 1);
  // The hive is locked only after the saves above, which need to write.
  setenv("VORN_REGISTRY_READONLY", "1", 1);
  ControlSettings r;
  EXPECT_EQ(r.Load(4), 1);
  EXPECT_EQ(r.ProtocolOpt, 1);
  EXPECT_EQ(r.Volume, 66);
  r.Volume = 1;
  EXPECT_EQ(r.SaveOptions(4), 0);
  EXPECT_EQ(r.SaveAudio(4), 0);
  EXPECT_EQ(r.Load(9), 0);  // no key, none can be made
  // The failed load still resets the members: Volume was 1 and is now the default 50.
  EXPECT_EQ(r.Volume, 50);
  unsetenv("VORN_REGISTRY_READONLY");
  // The refused save must not have reached the key, which still holds 66 and not 1.
  EXPECT_EQ(readValue("SOFTWARE\\lumeno\\glimra\\Zelt4", "Volume"), 66);
}

TEST_F(ControlSettingsTest, KeyPathPastRoomFailsEveryOperation) {
  // "SOFTWARE\" + root + "\glimra\Zelt1" is 9 + n + 13 characters.
  ControlSettings s;
  // 9 + 237 + 13 = 259 characters is the longest path that works; one more letter in the root
  // makes 260, and each operation then returns 0.
  s.SetRootWord(std::wstring(237, L'r').c_str());  // 259 characters: fits
  EXPECT_EQ(s.SaveAudio(1), 1);
  s.SetRootWord(std::wstring(238, L'r').c_str());  // 260
  s.Volume = 70;
  EXPECT_EQ(s.Load(1), 0);
  // The defaults are set even when the path is too long, so 70 turns into 50.
  EXPECT_EQ(s.Volume, 50);
  EXPECT_EQ(s.SaveOptions(1), 0);
  EXPECT_EQ(s.SaveAudio(1), 0);
  // The parent key is absent as well, so the failed calls left no part of the path behind.
  EXPECT_FALSE(keyExists("SOFTWARE\\" + std::string(238, 'r')));
}

}  // namespace
