// ControlSettings: the per-instance registry key and its eight REG_DWORD values.
#include "vorn/control/control_settings.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "win/registry.h"

namespace vorn::control {
namespace {

// Keeps eight 32-bit settings in memory and moves them to and from one HKEY_LOCAL_MACHINE key per
// instance. Each open builds the key path anew from the root word and the instance number, so a
// changed root word redirects later loads and saves but leaves the fields alone. Loading resets
// the fields and lays the stored values over them, while saving works in two separate groups. Name
// tables and field arrays are paired by index alone, so their orders must match.
constexpr int kPathRoom = 260;  // 259 characters and the terminator

wchar_t* copyWide(const wchar_t* s) {
  const size_t n = std::wcslen(s);
  auto* out = new wchar_t[n + 1];
  std::wmemcpy(out, s, n + 1);
  return out;
}

// Opens the instance key: created with full access, else opened with `fallback`.
bool openKey(const ControlSettings& s, int instance, win::REGSAM fallback, win::HKEY* key) {
  char path[kPathRoom];
  if (!s.KeyPath(instance, path, kPathRoom)) return false;
  // Creating also opens a key that exists, so even a load makes a missing key. The fallback serves
  // callers refused full access, such as a process without administrator rights.
  if (win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, path, 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                           win::KEY_ALL_ACCESS, nullptr, key, nullptr) == win::ERROR_SUCCESS)
    return true;
  return win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path, 0, fallback, key) == win::ERROR_SUCCESS;
}

void queryAll(win::HKEY key, const char* const* names, int32_t* const* fields, int n) {
  for (int i = 0; i < n; ++i) {
    int32_t v = *fields[i];
    // The query overwrites size with the stored length, so it is set again for each name. The
    // local v keeps a failed query from disturbing the field's default.
    win::DWORD size = sizeof v;
    if (win::RegQueryValueExA(key, names[i], nullptr, nullptr, reinterpret_cast<win::BYTE*>(&v), &size) ==
        win::ERROR_SUCCESS)
      *fields[i] = v;
  }
}

// Stops at the first failed write; values written before it stay in the registry, so 0 does not
// mean that nothing changed.
int saveAll(const ControlSettings& s, int instance, const char* const* names, const int32_t* const* fields, int n) {
  win::HKEY key = 0;
  if (!openKey(s, instance, win::KEY_WRITE, &key)) return 0;
  int ok = 1;
  for (int i = 0; i < n; ++i) {
    const int32_t v = *fields[i];
    if (win::RegSetValueExA(key, names[i], 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&v), sizeof v) !=
        win::ERROR_SUCCESS) {
      ok = 0;
      break;
    }
  }
  win::RegCloseKey(key);
  return ok;
}

const char* const kOptionNames[] = {"MediaOption", "StreamingOpt", "SecPerJpegFrame", "ProtocolOpt",
                                    "TalkButtonStyle"};
const char* const kAudioNames[] = {"Volume", "PlayMute", "RecMute"};

}  // namespace

ControlSettings::ControlSettings()
    : rootWord(copyWide(L"lumeno")),
      MediaOption(0),
      StreamingOpt(0),
      SecPerJpegFrame(0),
      ProtocolOpt(0),
      TalkButtonStyle(0),
      Volume(50),
      PlayMute(0),
      RecMute(0) {}

ControlSettings::~ControlSettings() { delete[] rootWord; }

void ControlSettings::SetRootWord(const wchar_t* word) {
  if (!word) return;
  if (rootWord && std::wcscmp(rootWord, word) == 0) return;
  // Copied before the old word is freed, so word may point into rootWord itself.
  wchar_t* next = copyWide(word);
  delete[] rootWord;
  rootWord = next;
}

bool ControlSettings::KeyPath(int instance, char* out, int room) const {
  const wchar_t* root = rootWord && *rootWord ? rootWord : L"lumeno";
  std::wstring path = L"SOFTWARE\\";
  path += root;
  wchar_t tail[32];
  std::swprintf(tail, 32, L"\\glimra\\%ls%d", L"Zelt", instance);
  path += tail;
  // The default root with instance 3 gives 28 characters and needs a room of at least 29. On
  // failure out is left untouched.
  if (path.size() > kPathRoom - 1 || static_cast<int>(path.size()) >= room) return false;
  // The ANSI code page: ASCII passes, any other character becomes '?'.
  for (size_t i = 0; i < path.size(); ++i) out[i] = path[i] < 0x80 ? static_cast<char>(path[i]) : '?';
  out[path.size()] = '\0';
  return true;
}

int ControlSettings::Load(int instance) {
  // Reset before the key is opened, so a failed open leaves defaults and not another instance's
  // values.
  MediaOption = StreamingOpt = SecPerJpegFrame = ProtocolOpt = TalkButtonStyle = 0;
  PlayMute = RecMute = 0;
  Volume = 50;
  win::HKEY key = 0;
  if (!openKey(*this, instance, win::KEY_READ, &key)) return 0;
  int32_t* const options[] = {&MediaOption, &StreamingOpt, &SecPerJpegFrame, &ProtocolOpt, &TalkButtonStyle};
  queryAll(key, kOptionNames, options, 5);
  win::RegCloseKey(key);
  // If this second open fails, the options read above stay in place although the result is 0.
  if (!openKey(*this, instance, win::KEY_READ, &key)) return 0;
  int32_t* const audio[] = {&Volume, &PlayMute, &RecMute};
  queryAll(key, kAudioNames, audio, 3);
  win::RegCloseKey(key);
  return 1;
}

int ControlSettings::SaveOptions(int instance) {
  const int32_t* const options[] = {&MediaOption, &StreamingOpt, &SecPerJpegFrame, &ProtocolOpt, &TalkButtonStyle};
  return saveAll(*this, instance, kOptionNames, options, 5);
}

int ControlSettings::SaveAudio(int instance) {
  const int32_t* const audio[] = {&Volume, &PlayMute, &RecMute};
  return saveAll(*this, instance, kAudioNames, audio, 3);
}

}  // namespace vorn::control
