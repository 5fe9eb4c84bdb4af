// Parameter lists as controller files: parameter data files, argument files, display lists.
#pragma once
#include <cstdint>
#include <vector>

#include "Qlink32.h"
#include "qlinkproto/measure_blocks.h"
#include "qlinkproto/parm_table.h"
#include "qlinkproto/tcu_path.h"
#include "qlinkproto/token_list.h"
#include "qlinkproto/transfer_buffer.h"

namespace qlink {

constexpr uint32_t kFileParamsDat = 74;   // \DATA\PARAMS.DAT
constexpr uint32_t kFileFirstWait = 40;   // \OPERS\MEASURE\1ST_WAIT.ARG
constexpr uint32_t kFileNthWait = 41;     // \OPERS\MEASURE\NTH_WAIT.ARG
constexpr uint32_t kFileNthWaitModel = 44;  // NTH_WAIT.ARG layout when the controller holds the model

// Longest line read from a reply (characters, without terminator).
constexpr int kParmLineMax = 99;

class ParmFile {
 public:
  // \DATA\PARAMS.DAT, no entries yet (room for 50, grown as lines arrive), named form.
  ParmFile();
  // One entry per row of the file's first run (id and type from the row, value zero).
  explicit ParmFile(uint32_t file);
  // One entry per listed id (list ended by 0), copied whole from the first source entry with
  // that id; an id that the source lacks leaves an empty entry (id 0). Numeric form.
  ParmFile(const PARMIDENT* ids, const PARM_VALUE* source, int sourceCount);
  // A copy of a caller's list ended by id 0; numeric form, loaded.
  explicit ParmFile(const PARM_VALUE* list);
  virtual ~ParmFile() = default;
  ParmFile(const ParmFile&) = delete;
  ParmFile& operator=(const ParmFile&) = delete;

  // Parse a reply: name=value lines, or id=value=type lines. Return the number of unusable lines.
  virtual int readNamed(TransferBuffer& buffer);
  virtual int readNumeric(TransferBuffer& buffer);
  // Mode 0: one text line per entry (numeric or named form); mode 1: 20-byte records.
  virtual void write(TransferBuffer& buffer, int mode);
  // As write, always in the numeric form.
  virtual void writeNumeric(TransferBuffer& buffer, int mode);
  virtual int noOperation() { return 0; }
  // Copies values (one 12-byte value per entry, in entry order) into the entries.
  virtual void setValues(const uint8_t (*values)[12]);
  // Fills entry index from a split numeric line; false when the line is unusable.
  virtual bool readNumericLine(TokenList& tokens, int index);
  // Fills the entry named by a split named line; false when the line is unusable.
  virtual bool readNamedLine(TokenList& tokens);
  virtual bool valid() const { return loaded_ && !failed_; }

  // Copies at most capacity - 1 entries to destination and ends them with id 0; returns the
  // number copied.
  int getEntries(PARM_VALUE* destination, int capacity) const;

  int count() const { return static_cast<int>(entries_.size()) - 1; }
  const PARM_VALUE* entries() const { return entries_.data(); }
  PARM_VALUE* entries() { return entries_.data(); }
  // Entry with the id, or nullptr.
  PARM_VALUE* entry(PARMIDENT id);
  uint32_t fileId() const { return fileId_; }
  bool numeric() const { return numeric_; }
  void setNumeric(bool numeric) { numeric_ = numeric; }
  bool loaded() const { return loaded_; }
  bool failed() const { return failed_; }
  // Numeric lines whose number text is not a whole number the type holds are unusable (a
  // controller's reply must not read as zero or as a clamped value).
  void setStrictNumbers(bool strict) { strictNumbers_ = strict; }

  // The text line of one entry (with CR LF).
  std::string namedLine(const PARM_VALUE& entry) const;
  static std::string numericLine(const PARM_VALUE& entry);

 protected:
  void writeEntries(TransferBuffer& buffer, int mode, bool numeric,
                    const std::vector<const PARM_VALUE*>& selection);
  std::vector<const PARM_VALUE*> all() const;
  // The row that names an entry of this file: the file's own row, else the first row.
  const ParmRow* rowFor(PARMIDENT id) const;

  bool loaded_ = false;
  bool failed_ = false;
  bool numeric_ = false;
  uint32_t fileId_ = 0;
  std::vector<PARM_VALUE> entries_;  // count + 1, the last one ends the list
  bool strictNumbers_ = false;

 private:
  int readLines(TransferBuffer& buffer, bool numeric);
};

// "1ST_WAIT.ARG": writes only the entries of the kind in its TYPE entry.
class PauseArgFile : public ParmFile {
 public:
  PauseArgFile();
  void setFrom(const MEASURE_PAUSE& block);
  void write(TransferBuffer& buffer, int mode) override;
};

// "NTH_WAIT.ARG" of file group 41 (level CLEVEL, with CHANNEL) or 44 (level CMPLEVEL).
class SequenceArgFile : public ParmFile {
 public:
  explicit SequenceArgFile(uint32_t file);
  virtual void fillBlock(MEASURE_SEQUENCE& block) const;
  virtual void setFrom(const MEASURE_SEQUENCE& block);
  // MAXOBS, FILTER, NSAMPS, the level (CLEVEL 1031 for variant 0, CMPLEVEL 1014 otherwise),
  // then TYPE and the fields of the kind, in the named form.
  virtual void writeSelected(TransferBuffer& buffer, int mode, int variant);
};

// "DISPLAY.ARG": NAME=\PATH\FILE lines of the parameters a readout carries.
class DisplayArgFile {
 public:
  static constexpr int kMaxIds = 40;
  DisplayArgFile() = default;
  // Keeps each known id with its home file; returns the number of ids not kept (unknown to the
  // table, or beyond kMaxIds).
  int setIds(const PARMIDENT* ids);
  void write(TransferBuffer& buffer);
  int count() const { return static_cast<int>(pairs_.size()); }
  bool loaded() const { return loaded_; }
  bool failed() const { return failed_; }

 private:
  struct Pair {
    uint32_t file;
    PARMIDENT id;
  };
  std::vector<Pair> pairs_;
  TcuPath path_;
  bool loaded_ = false;
  bool failed_ = false;
};

}  // namespace qlink
