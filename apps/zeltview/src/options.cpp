// zeltview's usage, its options and the page address the client site names.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn/zeltview/zeltview.h"
#include "win/profile.h"

namespace vorn::zeltview {

namespace {

bool number(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 10) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + uint64_t(c - '0');
  }
  return out <= max;
}

// A text the page address carries as it stands: no blank, control character, '/' or ':' (a ':'
// would move the split between user and password) and no '%' (the session would read an escape
// where the camera requests send the text as it stands).
bool plainPart(const std::string& s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == ':' || c == '%') return false;
  return true;
}

}  // namespace

vorn::cli::Program usage() {
  vorn::cli::Program p;
  p.name = "zeltview";
  p.synopsis = "ADDRESS";
  p.summary =
      "The camera viewer's host: the viewer control ZeltCtrl in a host window, connected to the\n"
      "camera at ADDRESS; shown on the X11 display, or rendered to PNG pictures.";
  p.maxOperands = 1;
  p.options = {
      {"--port", "N", "the camera's HTTP port (default 80)"},
      {"--settings", "FILE", "the camera's user and password: [Camera] User=, Password="},
      {"--out", "DIR", "the folder of the pictures (default the current folder)"},
      {"--at", "MS[,MS...]", "render the control's window at these times after Connect (ms)"},
      {"--for", "MS", "stay connected this long (default: until the last picture, or\n                        with --show until the window is closed)"},
      {"--size", "WxH", "the control's window (default 362x358)"},
      {"--show", "", "show the control on the X11 display until its window is closed"},
  };
  p.details = std::string(
      "Argument:\n"
      "  ADDRESS   the camera's host name or address.\n"
      "Credentials (never on the command line):\n"
      "  --settings FILE, else $VORN_CAMERA_USER and $VORN_CAMERA_PASSWORD; without a user none\n"
      "  are sent.\n"
      "Files:\n"
      "  Qstream.ZeltCtrl.1 registered in the registry of the Windows folder ($VORN_WINDIR)\n"
      "  DIR/zeltview-<MS>.png           one picture per --at time (written beside, then renamed)\n"
      "Exit codes: 0 connected (and every picture written), 1 the control or a picture failed,\n"
      "  2 bad arguments, 3 Connect failed (its code is printed).\n") +
      std::string(vorn::cli::kFolderText);
  return p;
}

std::string parseOptions(const std::vector<std::string>& args, const std::function<const char*(const char*)>& env,
                         Options& out) {
  std::string settings;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    std::string v;
    uint64_t n = 0;
    if (a == "--show") {
      out.show = true;
    } else if (a == "--port") {
      if (!value(v) || !number(v, 65535, n) || n == 0) return "--port takes a port from 1 to 65535";
      out.port = static_cast<uint16_t>(n);
    } else if (a == "--settings") {
      if (!value(settings) || settings.empty()) return "--settings takes a file";
    } else if (a == "--out") {
      if (!value(out.outDir) || out.outDir.empty()) return "--out takes a folder";
    } else if (a == "--for") {
      if (!value(v) || !number(v, 86400000, n)) return "--for takes milliseconds";
      out.endMs = static_cast<uint32_t>(n);
    } else if (a == "--at") {
      if (!value(v)) return "--at takes times in milliseconds";
      out.atMs.clear();
      size_t start = 0;
      while (true) {
        size_t comma = v.find(',', start);
        std::string part = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!number(part, 86400000, n) || (!out.atMs.empty() && n <= out.atMs.back()))
          return "--at takes ascending times in milliseconds, separated by commas";
        out.atMs.push_back(static_cast<uint32_t>(n));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--size") {
      uint64_t w = 0, h = 0;
      size_t x = value(v) ? v.find('x') : std::string::npos;
      if (x == std::string::npos || !number(v.substr(0, x), 4096, w) || !number(v.substr(x + 1), 4096, h) || w < 16 ||
          h < 16)
        return "--size takes WIDTHxHEIGHT (16 to 4096 each)";
      out.width = static_cast<int>(w), out.height = static_cast<int>(h);
    } else if (!a.empty() && a[0] == '-') {
      return "unknown option " + a;
    } else if (out.host.empty()) {
      out.host = a;
    } else {
      return "one camera address only";
    }
  }
  if (out.host.empty()) return "the camera's address is missing";
  if (!plainPart(out.host) || out.host.find('@') != std::string::npos) return "the camera's address is not a host name";
  if (out.show && !out.atMs.empty()) return "--show and --at exclude each other";
  if (!settings.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(settings, ec)) return "cannot read the settings file " + settings;
    const std::string file = std::filesystem::absolute(settings, ec).string();
    char buf[256];
    win::GetPrivateProfileString("Camera", "User", "", buf, sizeof buf, file.c_str());
    out.user = buf;
    win::GetPrivateProfileString("Camera", "Password", "", buf, sizeof buf, file.c_str());
    out.password = buf;
  } else {
    const char* u = env("VORN_CAMERA_USER");
    const char* p = env("VORN_CAMERA_PASSWORD");
    out.user = u ? u : "";
    out.password = p ? p : "";
  }
  if (!plainPart(out.user) || !plainPart(out.password))
    return "the camera's user or password holds a blank, a control character, '/', ':' or '%'";
  if (out.user.empty() && !out.password.empty()) return "a password without a user";
  return {};
}

std::string pageAddress(const Options& o) {
  std::string s = "http://";
  if (!o.user.empty()) s += o.user + ":" + o.password + "@";
  return s + o.host + ":" + std::to_string(o.port) + "/";
}

}  // namespace vorn::zeltview
