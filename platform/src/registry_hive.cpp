// The hive tree (names without case, subkeys in order) and the hive file format.
#include <algorithm>
#include <cstring>

#include "registry_internal.h"

namespace vorn::reg {
namespace {

// Writes a tree of keys and values as text, reads that text back, and finds, adds and removes keys
// by name without regard to case. serialize puts out the header, the root's values and then the
// keys depth first, carrying one path string through the recursion. parse moves a Cursor over the
// text, gives value lines to the key line last read, and returns null at the first departure from
// the canonical form. Lookup by binary search and the reader's order check both rely on subkeys
// staying sorted by compareNames.
constexpr char kHeader[] = "VORNREG 1\n";
constexpr char kHex[] = "0123456789ABCDEF";

// Only ASCII letters fold. They fold upward, so 'a' (0x61) counts as 0x41 and sorts before '_'
// (0x5F).
inline unsigned char fold(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

bool isStringType(win::DWORD t) { return t == 1 || t == 2 || t == 7; }

// Writer and reader share this test, so they agree on which bytes may stand unescaped. A space
// fails it and is written as %20.
bool literal(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != '%' && c != '"' && c != '\\'; }

void escape(const std::string& s, std::string& out) {
  for (unsigned char c : s) {
    if (literal(c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not canonical
}

void writeValues(const Node& n, std::string& out) {
  for (const Value& v : n.values) {
    out += "V \"";
    escape(v.name, out);
    out += "\" ";
    out += std::to_string(v.type);
    out += ' ';
    if (isStringType(v.type)) {
      out += '"';
      escape(v.data, out);
      out += '"';
    } else {
      out += 'x';
      for (unsigned char c : v.data) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    out += '\n';
  }
}

void writeKeys(const Node& n, std::string& path, std::string& out) {
  for (const auto& k : n.subkeys) {
    // The one path buffer serves the whole recursion; cutting it back to this length afterwards
    // leaves the parent's path for the next sibling.
    const size_t mark = path.size();
    if (!path.empty()) path += '\\';
    // A backslash inside a name becomes %5C, so a bare one in the path is always a separator.
    escape(k->name, path);
    out += "K \"";
    out += path;
    out += "\"\n";
    writeValues(*k, out);
    writeKeys(*k, path, out);
    path.resize(mark);
  }
}

// A reader over one line at a time; every step fails on what serialize does not write.
struct Cursor {
  const std::string& s;
  size_t p = 0;

  bool take(char c) {
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  }
  // Escaped bytes up to (not including) a '"' or, when stopAtSlash, a '\'.
  bool unescape(std::string& out, bool stopAtSlash) {
    while (p < s.size()) {
      const unsigned char c = s[p];
      // The delimiter is left unread for the caller to take. Running out of text before one is a
      // failure.
      if (c == '"' || (stopAtSlash && c == '\\')) return true;
      if (c == '%') {
        if (p + 2 >= s.size()) return false;
        const int hi = hexDigit(s[p + 1]), lo = hexDigit(s[p + 2]);
        if (hi < 0 || lo < 0) return false;
        const unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
        // Keeps a single spelling for each byte: %41 is refused because 'A' must appear as itself.
        if (literal(b)) return false;  // written as itself
        out += char(b);
        p += 3;
      } else if (literal(c)) {
        out += char(c);
        ++p;
      } else {
        return false;
      }
    }
    return false;
  }
  bool number(win::DWORD& v) {
    const size_t start = p;
    uint64_t n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      n = n * 10 + unsigned(s[p] - '0');
      // Checking after each digit keeps n within 32 bits, so the next multiplication cannot
      // overflow 64. 4294967295 passes, 4294967296 fails.
      if (n > 0xFFFFFFFFull) return false;
      ++p;
    }
    // At least one digit is needed and leading zeros are refused: "0" passes, "07" does not.
    if (p == start || (s[start] == '0' && p - start > 1)) return false;
    v = static_cast<win::DWORD>(n);
    return true;
  }
};

bool parseValue(Cursor& c, Node& n) {
  Value v;
  if (!c.take('"') || !c.unescape(v.name, false) || !c.take('"') || !c.take(' ')) return false;
  // The limit applies to the decoded name, so %20 counts as one byte.
  if (v.name.size() > kMaxValueName || v.name.find('\0') != std::string::npos) return false;
  if (!c.number(v.type) || !c.take(' ')) return false;
  if (isStringType(v.type)) {
    if (!c.take('"') || !c.unescape(v.data, false) || !c.take('"')) return false;
  } else {
    if (!c.take('x')) return false;
    while (c.p < c.s.size() && c.s[c.p] != '\n') {
      if (c.p + 1 >= c.s.size()) return false;
      // An odd digit count fails here, since the newline is then read as the low digit and gives
      // -1.
      const int hi = hexDigit(c.s[c.p]), lo = hexDigit(c.s[c.p + 1]);
      if (hi < 0 || lo < 0) return false;
      v.data += char(hi * 16 + lo);
      c.p += 2;
    }
  }
  if (!c.take('\n')) return false;
  // The lookup ignores case, so "Path" and "PATH" under one key are duplicates.
  if (n.value(v.name)) return false;  // one value of a name
  n.values.push_back(std::move(v));
  return true;
}

}  // namespace

int compareNames(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // When one name is a prefix of the other, the shorter sorts first: "AB" before "ABC".
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool sameName(const std::string& a, const std::string& b) { return a.size() == b.size() && compareNames(a, b) == 0; }

// Copies the whole subtree recursively. Sibling order is kept, so the copy is sorted as well.
Node::Node(const Node& o) : name(o.name), values(o.values) {
  subkeys.reserve(o.subkeys.size());
  for (const auto& k : o.subkeys) subkeys.push_back(std::make_unique<Node>(*k));
}

Node* Node::child(const std::string& n) const {
  auto it = std::lower_bound(
      subkeys.begin(), subkeys.end(), n,
      [](const std::unique_ptr<Node>& k, const std::string& x) { return compareNames(k->name, x) < 0; });
  // lower_bound gives the first name not less than n, which may be a different name or the end,
  // hence both tests.
  return it != subkeys.end() && sameName((*it)->name, n) ? it->get() : nullptr;
}

Node* Node::makeChild(const std::string& n, bool* created) {
  auto it = std::lower_bound(
      subkeys.begin(), subkeys.end(), n,
      [](const std::unique_ptr<Node>& k, const std::string& x) { return compareNames(k->name, x) < 0; });
  // An existing key keeps its stored spelling, even if n differs in case.
  if (it != subkeys.end() && sameName((*it)->name, n)) {
    if (created) *created = false;
    return it->get();
  }
  auto k = std::make_unique<Node>();
  k->name = n;
  // Taken before the move empties k. The node lives on the heap, so the pointer survives later
  // growth of the vector.
  Node* raw = k.get();
  subkeys.insert(it, std::move(k));
  if (created) *created = true;
  return raw;
}

bool Node::removeChild(const std::string& n) {
  for (auto it = subkeys.begin(); it != subkeys.end(); ++it)
    if (sameName((*it)->name, n)) {
      // Destroys the key with everything below it, so pointers into that subtree become invalid.
      subkeys.erase(it);
      return true;
    }
  return false;
}

Value* Node::value(const std::string& n) {
  // The result points into the vector, so adding or removing values can invalidate it.
  for (Value& v : values)
    if (sameName(v.name, n)) return &v;
  return nullptr;
}

const Value* Node::value(const std::string& n) const { return const_cast<Node*>(this)->value(n); }

std::string serialize(const Node& root) {
  std::string out = kHeader;
  writeValues(root, out);
  std::string path;
  writeKeys(root, path, out);
  return out;
}

std::unique_ptr<Node> parse(const std::string& text) {
  if (text.compare(0, std::strlen(kHeader), kHeader) != 0) return nullptr;
  auto root = std::make_unique<Node>();
  Cursor c{text, std::strlen(kHeader)};
  std::vector<Node*> open;  // the keys of the last key line, from the root down
  // Value lines ahead of the first key line belong to the root.
  Node* current = root.get();
  while (c.p < text.size()) {
    if (c.take('V')) {
      if (!c.take(' ') || !parseValue(c, *current)) return nullptr;
      continue;
    }
    if (!c.take('K') || !c.take(' ') || !c.take('"')) return nullptr;
    // Path components: all but the last name the open keys; the last is a new subkey that sorts
    // after its parent's last one.
    std::vector<std::string> parts(1);
    for (;;) {
      if (!c.unescape(parts.back(), true)) return nullptr;
      const std::string& part = parts.back();
      // The explicit length 2 keeps the NUL in the search set. Names that decode to contain a
      // backslash or NUL are refused.
      if (part.empty() || part.size() > kMaxKeyName || part.find_first_of(std::string("\\\0", 2)) != std::string::npos)
        return nullptr;
      if (c.take('"')) break;
      if (!c.take('\\')) return nullptr;
      parts.emplace_back();
    }
    // A key may go at most one level below the last one, which also keeps open[i] in range in the
    // loop below.
    if (!c.take('\n') || parts.size() > kMaxDepth || parts.size() > open.size() + 1) return nullptr;
    // Ancestors must match exactly, case included, as the writer repeats the stored spelling.
    for (size_t i = 0; i + 1 < parts.size(); ++i)
      if (open[i]->name != parts[i]) return nullptr;
    // After A\B\C, a line for A\D cuts open to just A, and D becomes A's next subkey.
    open.resize(parts.size() - 1);
    Node* parent = open.empty() ? root.get() : open.back();
    // Refuses names out of order and, because equality counts too, siblings that differ only in
    // case.
    if (!parent->subkeys.empty() && compareNames(parent->subkeys.back()->name, parts.back()) >= 0) return nullptr;
    auto k = std::make_unique<Node>();
    k->name = std::move(parts.back());
    current = k.get();
    parent->subkeys.push_back(std::move(k));
    open.push_back(current);
  }
  return root;
}

}  // namespace vorn::reg
