// The registry's hive tree and its file format, shared by the registry calls and the hive store.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "win/types.h"

#pragma GCC visibility push(hidden)

namespace vorn::reg {

// Limits of names and depth (Win32's): key names 1..255 bytes, value names up to 16383 bytes,
// at most 512 levels below a hive's root.
inline constexpr size_t kMaxKeyName = 255;
inline constexpr size_t kMaxValueName = 16383;
inline constexpr size_t kMaxDepth = 512;

struct Value {
  std::string name;
  win::DWORD type = 0;
  std::string data;
};

struct Node {
  std::string name;
  std::vector<Value> values;                   // in the order first set
  std::vector<std::unique_ptr<Node>> subkeys;  // in name order without case

  Node() = default;
  Node(const Node& o);
  Node& operator=(const Node&) = delete;

  // The subkey named name (without case), or null.
  Node* child(const std::string& name) const;
  // The subkey named name, made when missing; created tells which.
  Node* makeChild(const std::string& name, bool* created);
  // Removes the subkey named name; false when there is none.
  bool removeChild(const std::string& name);
  Value* value(const std::string& name);
  const Value* value(const std::string& name) const;
};

// ASCII upper case, the order and equality of names.
int compareNames(const std::string& a, const std::string& b);
bool sameName(const std::string& a, const std::string& b);

// The hive file: "VORNREG 1", the root's values, then each key in depth-first name order as a
// line "K \"<path>\"" (components joined by '\') followed by its values, each a line
// "V \"<name>\" <type> <data>". Names are bytes 0x21..0x7E except '%', '"' and '\' as they are,
// every other byte as %XX (upper-case hex). Data of REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ is
// "\"" escaped bytes "\"", of every other type 'x' and upper-case hex pairs. Every line ends in
// "\n". The form is canonical: parse accepts only what serialize writes.
std::string serialize(const Node& root);
// Null for a text that is not such a hive.
std::unique_ptr<Node> parse(const std::string& text);

}  // namespace vorn::reg

#pragma GCC visibility pop
