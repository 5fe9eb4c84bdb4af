// Fuzz target: compound files. A file that reads holds a tree whose streams hold their stated
// sizes, no more bytes in all than the file; the tree written again reads back equal.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vorn/stg/codec.h"
#include "win/storage.h"

namespace {

using vorn::stg::Node;

// Sums the streams' bytes and counts the elements, checking each stream's kind and name.
void walk(const Node& n, size_t* bytes, size_t* elements) {
  for (const auto& [key, c] : n.children) {
    ++*elements;
    if (c->name.empty() || c->name.size() > vorn::stg::kMaxNameLength || key != vorn::stg::upperName(c->name))
      fuzzutil::fail("an element's name does not match its key");
    if (c->storage) {
      if (!c->data->empty()) fuzzutil::fail("a storage holds bytes");
      walk(*c, bytes, elements);
    } else {
      *bytes += c->data->size();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<Node> root;
  win::HRESULT hr = vorn::stg::readCompoundFile(data, size, &root);
  if (hr != win::S_OK) {
    if (hr != win::STG_E_DOCFILECORRUPT && hr != win::STG_E_FILEALREADYEXISTS)
      fuzzutil::fail("an unreadable file gives another code");
    return 0;
  }
  size_t bytes = 0, elements = 0;
  walk(*root, &bytes, &elements);
  if (bytes > size) fuzzutil::fail("the tree holds more bytes than the file");
  if (elements > size / 128) fuzzutil::fail("more elements than directory entries fit in the file");
  vorn::stg::Bytes again = vorn::stg::writeCompoundFile(*root);
  std::shared_ptr<Node> back;
  if (vorn::stg::readCompoundFile(again.data(), again.size(), &back) != win::S_OK)
    fuzzutil::fail("a written tree does not read");
  if (!vorn::stg::sameTree(*root, *back)) fuzzutil::fail("a written tree reads back different");
  return 0;
}
