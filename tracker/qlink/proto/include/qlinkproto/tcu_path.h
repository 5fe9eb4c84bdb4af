// The controller's name space: directory and file catalogue, and the path object.
#pragma once
#include <cstdint>
#include <string>

#include "qlinkproto/token_list.h"

namespace qlink {

#pragma pack(push, 1)
// One directory: its name and the codes of its path from the root (one byte per level, 0 below).
struct TcuDirRow {
  char name[9];
  uint8_t codes[4];
};
// One file: directory codes, name, file identifier, access flags (bit 0 read, bit 1 write), kind.
struct TcuFileRow {
  uint8_t codes[4];
  char name[16];
  uint32_t fileId;
  uint32_t access;
  uint32_t kind;
};
#pragma pack(pop)
static_assert(sizeof(TcuDirRow) == 13);
static_assert(sizeof(TcuFileRow) == 32);

constexpr int kTcuDirCount = 70;
constexpr int kTcuFileCount = 141;
// Both catalogues end with a row whose name is empty (index kTcuDirCount / kTcuFileCount).
extern const TcuDirRow kTcuDirs[kTcuDirCount + 1];
extern const TcuFileRow kTcuFiles[kTcuFileCount + 1];

// First file row with the identifier, or nullptr.
const TcuFileRow* tcuFileRowById(uint32_t fileId);

class TcuPath {
 public:
  TcuPath();
  explicit TcuPath(uint32_t fileId);

  // Directory part of the path ("\OPERS\MEASURE\"); also kept as text().
  const char* pathText();
  // Name of the file ("" when the identifier has no row).
  const char* fileName() const;
  // Takes the directory or file that text names (absolute, or relative to the current
  // directory); 1 on success, 0 (object unchanged) when the text names nothing of the catalogue.
  int setPath(const char* text);

  const char* text() const { return text_.c_str(); }
  const uint8_t* codes() const { return codes_; }
  uint32_t fileId() const { return fileId_; }
  const TcuFileRow* row() const { return row_; }

 private:
  std::string text_;
  uint8_t codes_[4] = {0, 0, 0, 0};
  uint32_t fileId_ = 0;
  TokenList tokens_;
  const TcuFileRow* row_ = nullptr;
};

}  // namespace qlink
