// Qtherm's settings: the tracker address from "kestrova.ini", the factory password, address texts.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/qtherm/app.h"
#include "win/profile.h"

namespace vorn::qtherm {

// Turns address text into four numbers and back, and reads the stored defaults. ParseDottedAddress
// is strict and gives nothing for a malformed text, while DefaultTrackerAddress always gives four
// numbers, possibly out of range, and leaves the refusal to the connect dialog.
std::optional<AddressBytes> ParseDottedAddress(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  const std::string t = text.substr(b, e - b + 1);
  AddressBytes ip{};
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    size_t digits = 0;
    int value = 0;
    // Reads up to four digits, one more than allowed, so "1234" is caught by the digit count
    // below, while value stays under 10000 and cannot overflow.
    while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at])) && digits < 4) {
      value = value * 10 + (t[at++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    ip[part] = value;
    if (part < 3) {
      if (at >= t.size() || t[at] != '.') return std::nullopt;
      ++at;
    }
  }
  if (at != t.size()) return std::nullopt;
  return ip;
}

std::string FormatAddress(const AddressBytes& ip) {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  return text;
}

AddressBytes DefaultTrackerAddress() {
  char folder[260];
  win::GetProfileString("VornKestrova", "Config File Path", "c:\\vorn\\kestrova", folder, sizeof folder);
  const std::string file = std::string(folder) + "\\kestrova.ini";
  char ip[28];
  win::GetPrivateProfileString("Trackers", "IP", "127.0.0.1", ip, sizeof ip, file.c_str());
  // Split at "." into the four bytes; what is not a number reads as 0 and the dialog's range
  // check refuses what is out of range.
  AddressBytes bytes{};
  const char* p = ip;
  for (int i = 0; i < 4; ++i) {
    const long v = std::strtol(p, nullptr, 10);
    // The limits keep a huge number out of range through the narrowing to int: where long has 64
    // bits, 4294967297 would become 1, but it is held at 99999.
    bytes[i] = v < -1 ? -1 : v > 99999 ? 99999 : static_cast<int>(v);
    const char* dot = std::strchr(p, '.');
    // "10.5" stops here and gives 10.5.0.0.
    if (!dot) break;
    p = dot + 1;
  }
  return bytes;
}

std::string FactoryPassword() {
  char password[64];
  win::GetProfileString("VornKestrova", "FactoryPassword", "5071", password, sizeof password);
  return password;
}

}  // namespace vorn::qtherm
