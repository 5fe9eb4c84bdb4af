// TcuPath: a path in the controller's name space, resolved against the catalogue.
#include <cstring>

#include "qlinkproto/tcu_path.h"

namespace qlink {

namespace {

int depthOf(const uint8_t* codes) {
  int d = 0;
  while (d < 4 && codes[d] != 0) ++d;
  return d;
}

bool sameAbove(const uint8_t* a, const uint8_t* b, int depth) {
  return std::memcmp(a, b, static_cast<size_t>(depth)) == 0;
}

struct Walk {
  TokenList* tokens;
  int count;
  uint8_t codes[4];
  uint32_t fileId;
};

// Resolves tokens[k..] at the given depth. Directory names that occur more than once under the
// same parent are tried in catalogue order until the rest of the path resolves.
bool resolve(Walk& w, int k, int depth) {
  while (k < w.count && std::strcmp(w.tokens->token(k), "\\") == 0) ++k;
  if (k >= w.count) return true;
  if (depth >= 4) return false;
  const char* name = w.tokens->token(k);
  for (int i = 0; i < kTcuDirCount; ++i) {
    const TcuDirRow& d = kTcuDirs[i];
    if (depthOf(d.codes) != depth + 1 || std::strcmp(d.name, name) != 0) continue;
    if (!sameAbove(d.codes, w.codes, depth)) continue;
    uint8_t saved = w.codes[depth];
    w.codes[depth] = d.codes[depth];
    if (resolve(w, k + 1, depth + 1)) return true;
    w.codes[depth] = saved;
  }
  for (int i = 0; i < kTcuFileCount; ++i) {
    const TcuFileRow& f = kTcuFiles[i];
    if (std::strcmp(f.name, name) != 0 || !sameAbove(f.codes, w.codes, depth)) continue;
    if (depth < 4 && f.codes[depth] != 0) continue;  // the file lives deeper than this level
    // A file ends the path; only separators may follow it.
    int j = k + 1;
    while (j < w.count && std::strcmp(w.tokens->token(j), "\\") == 0) ++j;
    if (j < w.count) return false;
    w.fileId = f.fileId;
    return true;
  }
  return false;
}

}  // namespace

const TcuFileRow* tcuFileRowById(uint32_t fileId) {
  if (fileId == 0) return nullptr;
  for (int i = 0; i < kTcuFileCount; ++i)
    if (kTcuFiles[i].fileId == fileId) return &kTcuFiles[i];
  return nullptr;
}

TcuPath::TcuPath() : tokens_(makePathTokens()) {}

TcuPath::TcuPath(uint32_t fileId) : TcuPath() {
  if (const TcuFileRow* r = tcuFileRowById(fileId)) {
    std::memcpy(codes_, r->codes, 4);
    fileId_ = fileId;
    row_ = r;
  }
}

const char* TcuPath::pathText() {
  text_.clear();
  for (int level = 0; level < 4; ++level) {
    text_ += '\\';
    if (codes_[level] == 0) break;
    for (int i = 0; i < kTcuDirCount; ++i) {
      if (kTcuDirs[i].codes[level] == codes_[level]) {
        text_ += kTcuDirs[i].name;
        break;
      }
    }
  }
  return text_.c_str();
}

const char* TcuPath::fileName() const {
  const TcuFileRow* r = row_ ? row_ : tcuFileRowById(fileId_);
  return r ? r->name : "";
}

int TcuPath::setPath(const char* text) {
  if (!text) return 0;
  const int n = tokens_.split(text);
  if (n == 0 || tokens_.truncated()) return 0;
  Walk w{&tokens_, n, {0, 0, 0, 0}, 0};
  int k = 0;
  int depth = 0;
  if (std::strcmp(tokens_.token(0), "\\") == 0) {
    k = 1;
  } else {
    std::memcpy(w.codes, codes_, 4);
    depth = depthOf(codes_);
  }
  if (!resolve(w, k, depth)) return 0;
  std::memcpy(codes_, w.codes, 4);
  fileId_ = w.fileId;
  row_ = nullptr;
  return 1;
}

}  // namespace qlink
