// The compound-file codec: a tree of storages and streams read from and written to the bytes of
// a version 3 compound file (512-byte sectors, 64-byte mini sectors below 4096 bytes).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/com.h"

namespace vorn::stg {

using Bytes = std::vector<uint8_t>;

// One element. Stream bytes are shared between copies of a tree and copied on write.
struct Node {
  std::u16string name;
  bool storage = true;
  win::CLSID clsid = win::GUID_NULL;
  uint32_t stateBits = 0;
  uint64_t ctime = 0;  // FILETIME values
  uint64_t mtime = 0;
  std::shared_ptr<Bytes> data = std::make_shared<Bytes>();
  std::map<std::u16string, std::shared_ptr<Node>> children;  // by upperName

  // Run-time state of the layer above, never written.
  bool reverted = false;
  int opens = 0;

  // The stream's bytes, made its own before a change.
  Bytes& mutableData() {
    if (data.use_count() > 1) data = std::make_shared<Bytes>(*data);
    return *data;
  }
};

inline constexpr size_t kMaxNameLength = 31;
inline constexpr size_t kMaxDepth = 256;  // storages nested deeper are refused as damaged

// The name as elements are compared and looked up (simple upper case of each code unit).
std::u16string upperName(std::u16string_view name);
// The format's order of sibling names: shorter first, then by upper case code units.
int compareNames(std::u16string_view a, std::u16string_view b);
// A name an element may take: 1 to 31 characters, none of '/', '\\', ':', '!' or NUL.
bool validName(std::u16string_view name);

// Reads a whole file's bytes. S_OK with the root; STG_E_FILEALREADYEXISTS for bytes that are
// not a compound file (bad signature or too short); STG_E_DOCFILECORRUPT for a damaged one.
// Every sector number, chain, sibling tree and size is checked against the file, each sector
// belongs to one chain at most, so that the tree never holds more bytes than the file.
win::HRESULT readCompoundFile(const uint8_t* bytes, size_t size, std::shared_ptr<Node>* root);
// Writes a tree as a version 3 compound file.
Bytes writeCompoundFile(const Node& root);

// A copy of the tree (stream bytes shared until written), without run-time state.
std::shared_ptr<Node> cloneTree(const Node& node);
// Same names, kinds, class ids, state bits and bytes throughout (times aside).
bool sameTree(const Node& a, const Node& b);

}  // namespace vorn::stg
