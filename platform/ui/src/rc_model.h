// In-memory form of a resource set: what the compact source describes, what a language
// library carries as a blob, and what the loader hands to the dialog layer.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorn::rc {

// Resource names: a number ("164") or a name ("JACKU", kept upper case).
std::string resKey(uint32_t id);
std::string resKey(const std::string& name);

struct ControlTemplate {
  std::string kind;              // "label", "button", "grid", ... (see controls.h)
  int32_t id = 0;
  int32_t x = 0, y = 0, w = 0, h = 0;
  std::string text;              // initial caption
  uint32_t stringId = 0;         // caption from the string table when non-zero
  std::string bitmap;            // bitmap resource key, "" for none
  uint32_t flags = 0;            // ControlFlag bits
  std::vector<std::pair<std::string, std::string>> props;  // kind-specific settings
};

struct MenuItem {
  int32_t id = 0;
  std::string text;
};

struct DialogTemplate {
  std::string key;
  std::string caption;
  uint32_t captionStringId = 0;
  int32_t x = 0, y = 0, w = 0, h = 0;
  std::vector<ControlTemplate> controls;  // tab order is template order
  std::vector<MenuItem> menu;
};

struct ResourceSet {
  std::map<uint32_t, std::string> strings;
  std::map<uint32_t, std::string> formats;  // string id -> expected placeholders, e.g. "%s %d"
  std::map<std::string, DialogTemplate> dialogs;
  std::map<std::string, std::vector<uint8_t>> bitmaps;
  std::map<std::string, std::vector<uint8_t>> icons;
  std::vector<std::string> inputs;  // files read while parsing (not serialized)
};

// Control flag bits of a template.
enum ControlFlag : uint32_t {
  kFlagDefault = 1u << 0,   // default push button
  kFlagDisabled = 1u << 1,
  kFlagHidden = 1u << 2,
  kFlagAx = 1u << 3,        // outside control: events by dispatch id
  kFlagChecked = 1u << 4,
  kFlagNoTab = 1u << 5,     // left out of the tab order
  kFlagTab = 1u << 6,       // put into the tab order (labels and pictures are not by default)
  kFlagGroup = 1u << 7,     // starts a group of option buttons
};

// Parses compact source text. baseDir resolves file names of bitmaps, icons and includes.
// On failure returns false with "file:line: message" in *error.
bool parseSource(const std::string& text, const std::string& fileName, const std::string& baseDir,
                 ResourceSet& out, std::string* error);
bool parseFile(const std::string& path, ResourceSet& out, std::string* error);

// Checks every string that has a declared format; lists each mismatch in *error.
bool checkFormats(const ResourceSet& set, std::string* error);
// Checks that every string id and bitmap named by a dialog exists.
bool checkReferences(const ResourceSet& set, std::string* error);

// Blob form carried by a language library.
std::vector<uint8_t> serialize(const ResourceSet& set);
bool deserialize(const uint8_t* data, size_t size, ResourceSet& out);

}  // namespace vorn::rc
