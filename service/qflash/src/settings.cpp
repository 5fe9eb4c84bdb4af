// qflash's settings: the default tracker address, read as Qtherm reads it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "loader_dlg.h"
#include "win/profile.h"

namespace vorn::qflash {

std::array<int, 4> DefaultTrackerAddress() {
  char folder[260];
  win::GetProfileString("VornKestrova", "Config File Path", "c:\\vorn\\kestrova", folder, sizeof folder);
  const std::string file = std::string(folder) + "\\kestrova.ini";
  char ip[28];
  win::GetPrivateProfileString("Trackers", "IP", "127.0.0.1", ip, sizeof ip, file.c_str());
  // Split at "."; the dialog's range check refuses what is out of range.
  std::array<int, 4> bytes{};
  const char* p = ip;
  for (int i = 0; i < 4; ++i) {
    const long v = std::strtol(p, nullptr, 10);
    bytes[i] = v < -1 ? -1 : v > 99999 ? 99999 : static_cast<int>(v);
    const char* dot = std::strchr(p, '.');
    if (!dot) break;
    p = dot + 1;
  }
  return bytes;
}

}  // namespace vorn::qflash
