// The viewer control's eight user options, kept per instance under HKEY_LOCAL_MACHINE.
#pragma once
#include <cstdint>

namespace vorn::control {

class ControlSettings {
 public:
  ControlSettings();
  virtual ~ControlSettings();
  ControlSettings(const ControlSettings&) = delete;
  ControlSettings& operator=(const ControlSettings&) = delete;

  // Null or equal (case-sensitive) changes nothing; anything else (also "") replaces the root word.
  void SetRootWord(const wchar_t* word);
  // 1 when both groups were read, 0 when a key could not be opened (fields at their defaults).
  int Load(int instance);
  // 1 when all five option values were written, else 0.
  int SaveOptions(int instance);
  // 1 when all three audio values were written, else 0.
  int SaveAudio(int instance);

  // Builds "SOFTWARE\<root>\glimra\Zelt<n>" in the ANSI code page; false when it passes 259
  // characters.
  bool KeyPath(int instance, char* out, int room) const;

  wchar_t* rootWord;
  int32_t MediaOption;
  int32_t StreamingOpt;
  int32_t SecPerJpegFrame;
  int32_t ProtocolOpt;
  int32_t TalkButtonStyle;
  int32_t Volume;
  int32_t PlayMute;
  int32_t RecMute;
};

}  // namespace vorn::control
