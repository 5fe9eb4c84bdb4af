// Private profile (ini) files: reading, lookup, and writing through a renamed temporary file.
#include "win/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/paths.h"

namespace {

// Allocated once and never freed, so the mutex can still be used while static objects are
// destroyed at exit.
std::mutex& profileLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One line of the file: its text as read (without the line end) and what it is.
struct Line {
  // Written back as it is, so comments, spacing and quotes on untouched lines survive a rewrite.
  std::string raw;
  // "\n", "\r\n", or empty for a last line that has no line end.
  std::string eol;
  enum Kind { Other, Section, Entry } kind = Other;
  std::string name;   // section name or key, trimmed
  std::string value;  // entry value, trimmed, quotes removed
};

struct File {
  std::vector<Line> lines;
  std::string eol = "\n";  // line end for new lines
};

// Blank lines and ';' comments stay Other with an empty name, so lookups pass over them while a
// rewrite still keeps them.
Line classify(std::string raw, std::string eol) {
  Line l;
  l.raw = std::move(raw);
  l.eol = std::move(eol);
  std::string t = trim(l.raw);
  if (t.empty() || t[0] == ';') return l;
  if (t[0] == '[') {
    l.kind = Line::Section;
    size_t close = t.find(']');
    // For "[ab]" the bracket is at 3, so two characters are taken; without a closing bracket the
    // rest of the line is the name.
    l.name = trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return l;
  }
  l.kind = Line::Entry;
  size_t eq = t.find('=');
  // Without '=' eq is npos, so the whole text becomes the key and the value stays empty.
  l.name = trim(t.substr(0, eq));
  if (eq != std::string::npos) {
    std::string v = trim(t.substr(eq + 1));
    // Strips one matching pair of quotes. The size check keeps a lone quote character from being
    // taken as both ends.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
    l.value = v;
  }
  return l;
}

// Reads the whole file into f. A missing file reads as empty; false (errno set) when the file
// exists but cannot be read completely, so that a write never replaces what it could not see.
bool readFile(const std::string& path, File& f) {
  f = File();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, and the caller is promised the error of the read.
      int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  bool crlf = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::string eol;
    if (nl != std::string::npos) {
      eol = "\n";
      if (!raw.empty() && raw.back() == '\r') {
        raw.pop_back();
        eol = "\r\n";
        crlf = true;
      }
    }
    f.lines.push_back(classify(std::move(raw), std::move(eol)));
    // Text that ends in a newline gives no extra blank line: "a\nb\n" and "a\nb" both give two
    // lines, the second time with an empty eol on the last.
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  // One CRLF line is enough for new lines to use CRLF; existing lines keep their own ends.
  if (crlf) f.eol = "\r\n";
  return true;
}

// Index of the first section header named `section`, or -1.
long findSection(const File& f, const std::string& section) {
  for (size_t i = 0; i < f.lines.size(); ++i)
    if (f.lines[i].kind == Line::Section && sameName(f.lines[i].name, section)) return static_cast<long>(i);
  return -1;
}

// One past the last line of the section that starts at header index s.
size_t sectionEnd(const File& f, size_t s) {
  size_t i = s + 1;
  while (i < f.lines.size() && f.lines[i].kind != Line::Section) ++i;
  return i;
}

// Takes the -1 of findSection as "no section". The first of several equal keys wins, and entries
// above the first header are never found, since the search starts below a header.
long findKey(const File& f, long s, const std::string& key) {
  if (s < 0) return -1;
  size_t end = sectionEnd(f, static_cast<size_t>(s));
  for (size_t i = static_cast<size_t>(s) + 1; i < end; ++i)
    if (f.lines[i].kind == Line::Entry && sameName(f.lines[i].name, key)) return static_cast<long>(i);
  return -1;
}

// Needs size of at least 1, because size - 1 would wrap at 0; the callers get here only after that
// check. Longer text is cut: "hello" with size 4 gives "hel" and returns 3.
win::DWORD copyOut(const std::string& s, char* buf, win::DWORD size) {
  size_t n = std::min<size_t>(s.size(), size - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = 0;
  return static_cast<win::DWORD>(n);
}

// A list of NUL-ended names with a final NUL, cut the Win32 way (size - 2 when it does not fit).
win::DWORD copyList(const std::vector<std::string>& names, char* buf, win::DWORD size) {
  std::string all;
  for (const auto& n : names) {
    all += n;
    all += '\0';
  }
  // Must come before the cut below, where size - 2 would wrap for a size of 1.
  if (size < 2) {
    buf[0] = 0;
    return 0;
  }
  // The names "ab" and "c" take 5 bytes with their terminators, so size 6 holds them and returns
  // 5. With size 5, three bytes and two NULs are written and 3 is returned.
  if (all.size() + 1 <= size) {
    std::memcpy(buf, all.data(), all.size());
    buf[all.size()] = 0;
    // An empty list still ends in two NULs, for callers that scan for the double terminator; size
    // is at least 2 here.
    if (all.empty()) buf[1] = 0;
    return static_cast<win::DWORD>(all.size());
  }
  std::memcpy(buf, all.data(), size - 2);
  buf[size - 2] = 0;
  buf[size - 1] = 0;
  return size - 2;
}

// Refuses names that would read back as something else: a line break would start a new line, ']'
// would end a section name early, '=' would cut a key short, and a key starting with '[' or ';'
// would become a header or a comment.
bool safeName(const char* s, bool isSection) {
  for (const char* p = s; *p; ++p) {
    if (*p == '\r' || *p == '\n') return false;
    if (isSection && *p == ']') return false;
    if (!isSection && *p == '=') return false;
  }
  std::string t = trim(s);
  return !t.empty() && (isSection || (t[0] != '[' && t[0] != ';'));
}

bool writeFile(const std::string& path, const File& f) {
  std::string target = path;
  std::error_code ec;
  // rename would replace the link itself, so the link is resolved first and the file behind it is
  // replaced.
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    target = resolved.string();
  }
  std::filesystem::path dir = std::filesystem::path(target).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  // The temporary file sits beside the target, because rename works only within one file system.
  std::string tmpl = target + ".XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return false;
  struct stat st;
  // mkstemp creates the file with mode 0600, so the old file's permissions are carried over, or
  // 0644 is set for a new one.
  fchmod(fd, stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
  std::string text;
  for (const Line& l : f.lines) text += l.raw + l.eol;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // The target has not been touched yet, so giving up here costs only the temporary file.
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmpl.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || std::rename(tmpl.c_str(), target.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

}  // namespace

namespace win {

// Reads the file afresh on each call. A null section lists the section names, a null key lists the
// keys of the section, and otherwise one value or the default is copied out.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                              DWORD size, const char* file) {
  if (!buf || size == 0) return 0;
  buf[0] = 0;
  if (!file || !*file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  File f;
  {
    // The lock covers just the read; the lookups below work on this call's own copy.
    std::lock_guard g(profileLock());
    readFile(vorn::windowsFilePath(file), f);  // one that cannot be read gives the defaults
  }
  if (!section) {
    std::vector<std::string> names;
    for (const Line& l : f.lines)
      if (l.kind == Line::Section) names.push_back(l.name);
    return copyList(names, buf, size);
  }
  long s = findSection(f, trim(section));
  if (!key) {
    std::vector<std::string> names;
    if (s >= 0) {
      size_t end = sectionEnd(f, static_cast<size_t>(s));
      for (size_t i = static_cast<size_t>(s) + 1; i < end; ++i)
        if (f.lines[i].kind == Line::Entry) names.push_back(f.lines[i].name);
    }
    return copyList(names, buf, size);
  }
  long k = findKey(f, s, trim(key));
  if (k >= 0) return copyOut(f.lines[static_cast<size_t>(k)].value, buf, size);
  std::string d = def ? def : "";
  while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.pop_back();
  // Set whenever the key was not found, even if the file exists; a found key leaves the last error
  // alone.
  SetLastError(ERROR_FILE_NOT_FOUND);
  return copyOut(d, buf, size);
}

UINT GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) {
  char buf[256];
  if (!section || !key) return static_cast<UINT>(def);
  // A length of 0 covers a missing key, an unreadable file and an empty value alike, and all of
  // them give the default. Text without leading digits gives 0 instead.
  if (GetPrivateProfileString(section, key, "", buf, sizeof buf, file) == 0) return static_cast<UINT>(def);
  const char* p = buf;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    // Clamping after each digit keeps v from overflowing, however many digits follow.
    if (v > 0xFFFFFFFFLL) v = 0xFFFFFFFFLL;
  }
  // A negative number wraps into the unsigned result: "-5" returns 4294967291, which is -5 again
  // once cast to int.
  return static_cast<UINT>(neg ? -v : v);
}

// Edits the parsed lines and writes the whole file back. A null key removes the section, a null
// value removes the key, and otherwise the entry is replaced or added.
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file) {
  if (!section && !key && !value) return TRUE;  // a cache flush: nothing is cached
  if (!section || !file || !*file || !safeName(section, true) || (key && !safeName(key, false)) ||
      (value && (std::strchr(value, '\r') || std::strchr(value, '\n')))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = vorn::windowsFilePath(file);
  // Held from the read to the rename, so two threads writing different keys cannot undo each
  // other's change.
  std::lock_guard g(profileLock());
  File f;
  if (!readFile(path, f)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string sec = trim(section);
  long s = findSection(f, sec);
  if (!key) {
    // Removing what is not there succeeds without rewriting the file.
    if (s < 0) return TRUE;
    size_t end = sectionEnd(f, static_cast<size_t>(s));
    // Takes the header and everything up to the next header, comments and blank lines included.
    f.lines.erase(f.lines.begin() + s, f.lines.begin() + static_cast<long>(end));
  } else {
    std::string k = trim(key);
    long at = findKey(f, s, k);
    if (!value) {
      if (at < 0) return TRUE;
      f.lines.erase(f.lines.begin() + at);
    } else if (at >= 0) {
      Line& l = f.lines[static_cast<size_t>(at)];
      // The key keeps the file's spelling and the line its own end, but indentation and spaces
      // around '=' are lost.
      l = classify(l.name + "=" + value, l.eol.empty() ? std::string() : l.eol);
    } else {
      // Without this, a new line would be joined to a last line that has no line end.
      if (!f.lines.empty() && f.lines.back().eol.empty()) f.lines.back().eol = f.eol;
      Line entry = classify(k + "=" + value, f.eol);
      if (s < 0) {
        // A blank line separates the new section from the text before it, unless one is already
        // there.
        if (!f.lines.empty() && !trim(f.lines.back().raw).empty()) f.lines.push_back(classify("", f.eol));
        f.lines.push_back(classify("[" + sec + "]", f.eol));
        f.lines.push_back(entry);
      } else {
        // After the section's last non-blank line.
        size_t end = sectionEnd(f, static_cast<size_t>(s));
        // With the header at 0, an entry at 1, a blank line at 2 and the next header at 3, pos
        // goes from 3 to 2, and the blank line stays between the sections. In an empty section it
        // stops right below the header.
        size_t pos = end;
        while (pos > static_cast<size_t>(s) + 1 && trim(f.lines[pos - 1].raw).empty()) --pos;
        if (pos > 0 && f.lines[pos - 1].eol.empty()) f.lines[pos - 1].eol = f.eol;
        f.lines.insert(f.lines.begin() + static_cast<long>(pos), entry);
      }
    }
  }
  if (!writeFile(path, f)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

// "win.ini" has no separator, so windowsFilePath places it in the settings folder.
DWORD GetProfileString(const char* section, const char* key, const char* def, char* buf, DWORD size) {
  return GetPrivateProfileString(section, key, def, buf, size, "win.ini");
}
UINT GetProfileInt(const char* section, const char* key, int def) {
  return GetPrivateProfileInt(section, key, def, "win.ini");
}
BOOL WriteProfileString(const char* section, const char* key, const char* value) {
  return WritePrivateProfileString(section, key, value, "win.ini");
}

}  // namespace win
