// Parameter data files, measurement argument files and display lists as controller file texts.
#include "qlinkproto/parm_files.h"

#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "qlinkproto/values.h"

namespace qlink {

namespace {

// Takes the place of an entry or list item whose row is not found, and carries its own CR LF
// because callers append it as a finished line.
constexpr char kUndefined[] = "**UNDEFINED PARM**\r\n";

// Zeroes the whole record, so the id is 0 and the result also serves as the end mark of a list.
PARM_VALUE emptyEntry() {
  PARM_VALUE e;
  std::memset(&e, 0, sizeof e);
  return e;
}

// An index past the last token yields "", so this is false there and needs no bounds check.
bool isEquals(TokenList& t, int i) { return std::strcmp(t.token(i), "=") == 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// ParmFile

ParmFile::ParmFile() : fileId_(kFileParamsDat) {
  entries_.reserve(51);
  // count() is the vector size minus one, so the end mark must exist from the start; without it an
  // empty list would count -1.
  entries_.push_back(emptyEntry());
}

ParmFile::ParmFile(uint32_t file) : fileId_(file) {
  int n = 0;
  const ParmRow* rows = parmRowsOfFile(file, &n);
  entries_.reserve(static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; ++i) {
    PARM_VALUE e = emptyEntry();
    e.id = rows[i].id;
    e.type = rows[i].type;
    entries_.push_back(e);
  }
  entries_.push_back(emptyEntry());
}

// File id stays 0 here, so names for these entries come from the first table row with the id.
ParmFile::ParmFile(const PARMIDENT* ids, const PARM_VALUE* source, int sourceCount)
    : loaded_(true), numeric_(true) {
  for (const PARMIDENT* p = ids; p && *p != 0; ++p) {
    PARM_VALUE e = emptyEntry();
    for (int i = 0; source && i < sourceCount; ++i) {
      if (source[i].id == *p) {
        e = source[i];
        break;
      }
    }
    // Pushed even when the source lacks the id, so entry i still answers ids[i].
    entries_.push_back(e);
  }
  entries_.push_back(emptyEntry());
}

ParmFile::ParmFile(const PARM_VALUE* list) : loaded_(true), numeric_(true) {
  for (const PARM_VALUE* p = list; p && p->id != 0; ++p) entries_.push_back(*p);
  entries_.push_back(emptyEntry());
}

// The returned pointer goes stale once entries_ grows, which reading numeric lines can cause. With
// duplicate ids the first one wins.
PARM_VALUE* ParmFile::entry(PARMIDENT id) {
  for (int i = 0; i < count(); ++i)
    if (entries_[static_cast<size_t>(i)].id == id) return &entries_[static_cast<size_t>(i)];
  return nullptr;
}

int ParmFile::getEntries(PARM_VALUE* destination, int capacity) const {
  if (!destination || capacity <= 0) return 0;
  // One slot is held back for the end mark: 5 entries into capacity 3 copy 2 and put the mark at
  // index 2. Capacity 1 writes the mark alone and returns 0.
  const int n = std::min(count(), capacity - 1);
  for (int i = 0; i < n; ++i) destination[i] = entries_[static_cast<size_t>(i)];
  destination[n] = emptyEntry();
  return n;
}

const ParmRow* ParmFile::rowFor(PARMIDENT id) const {
  if (const ParmRow* r = parmRowByIdInFile(id, fileId_)) return r;
  return parmRowById(id);
}

// The value is formatted by the table row's type, not by the type stored in the entry.
std::string ParmFile::namedLine(const PARM_VALUE& e) const {
  const ParmRow* row = e.id ? rowFor(e.id) : nullptr;
  if (!row) return kUndefined;
  std::string line = row->name;
  line += '=';
  writeValue(row->type, e.value, line, row);
  line += "\r\n";
  return line;
}

std::string ParmFile::numericLine(const PARM_VALUE& e) {
  char head[16];
  std::snprintf(head, sizeof head, "%d=", static_cast<int>(e.id));
  std::string line = head;
  uint32_t type = e.type;
  // An enumeration goes out as its plain index, labelled as a 32-bit integer, because
  // readNumericLine refuses type 7. Entry 1009 with index 3 becomes "1009=3=5".
  if (type == kTypeEnum) {
    int16_t index;
    std::memcpy(&index, e.value, 2);
    line += std::to_string(index);
    type = kTypeLong;
  } else {
    writeValue(type, e.value, line, nullptr);
  }
  std::snprintf(head, sizeof head, "=%d\r\n", static_cast<int>(type));
  line += head;
  return line;
}

// The pointers refer into entries_ and hold only until that vector is resized.
std::vector<const PARM_VALUE*> ParmFile::all() const {
  std::vector<const PARM_VALUE*> v;
  for (int i = 0; i < count(); ++i) v.push_back(&entries_[static_cast<size_t>(i)]);
  return v;
}

void ParmFile::writeEntries(TransferBuffer& buffer, int mode, bool numeric,
                            const std::vector<const PARM_VALUE*>& selection) {
  // Records carry id, type and value in binary, so the numeric flag has no effect in this mode.
  if (mode == 1) {
    buffer.setRecordSize(sizeof(PARM_VALUE));
    for (const PARM_VALUE* e : selection) buffer.appendRecord(e);
    return;
  }
  // A line that does not fit is left out; a later, shorter one may still fit.
  for (const PARM_VALUE* e : selection)
    buffer.appendText((numeric ? numericLine(*e) : namedLine(*e)).c_str());
}

void ParmFile::write(TransferBuffer& buffer, int mode) { writeEntries(buffer, mode, numeric_, all()); }

void ParmFile::writeNumeric(TransferBuffer& buffer, int mode) { writeEntries(buffer, mode, true, all()); }

// The caller must supply at least count() rows; ids and types stay as they are.
void ParmFile::setValues(const uint8_t (*values)[12]) {
  if (!values) return;
  for (int i = 0; i < count(); ++i) std::memcpy(entries_[static_cast<size_t>(i)].value, values[i], 12);
  if (count() > 0) loaded_ = true;
}

// Builds the entry in a local and stores it last, so a refused line changes nothing in the list.
// The id need not be in the table unless its type needs a row to convert.
bool ParmFile::readNumericLine(TokenList& t, int index) {
  // id = value = type; a type without a value may come with an empty value (id = = type).
  PARM_VALUE e = emptyEntry();
  const char* valueText = nullptr;
  if (t.count() == 5 && isEquals(t, 1) && isEquals(t, 3)) {
    e.type = static_cast<uint32_t>(std::strtol(t.token(4), nullptr, 10));
    valueText = t.token(2);
  } else if (t.count() == 4 && isEquals(t, 1) && isEquals(t, 2)) {
    e.type = static_cast<uint32_t>(std::strtol(t.token(3), nullptr, 10));
    // Only a type that carries no value may leave the text out; a number with nothing between the
    // equals signs is refused.
    if (typeCarriesValue(e.type)) return false;
    valueText = "";
  } else {
    return false;
  }
  if (e.type == kTypeEnum) return false;
  // The id is a whole number above 0 (0 ends every list: an entry with it would cut the list).
  char* idEnd = nullptr;
  const long id = std::strtol(t.token(0), &idEnd, 10);
  if (idEnd == t.token(0) || *idEnd != '\0' || id <= 0 || id > INT32_MAX) return false;
  e.id = static_cast<uint32_t>(id);
  if (strictNumbers_ && !numberTextValid(valueText, e.type)) return false;
  if (readValue(e.value, valueText, e.type, parmRowById(e.id)) != 0) return false;
  if (index < 0) return false;
  // Keeps one empty entry behind the stored one. Index 0 in an empty list (size 1) grows the
  // vector to 2: the entry, then the end mark.
  if (static_cast<size_t>(index) + 1 >= entries_.size())
    entries_.resize(static_cast<size_t>(index) + 2, emptyEntry());
  entries_[static_cast<size_t>(index)] = e;
  return true;
}

// Updates an existing entry and never adds one, so the file must already hold entries for the
// names expected. If a name comes twice, the later value stays.
bool ParmFile::readNamedLine(TokenList& t) {
  // name = value; a type without a value may come with none (name =).
  const char* valueText = nullptr;
  if (t.count() == 3 && isEquals(t, 1)) {
    valueText = t.token(2);
  } else if (t.count() == 2 && isEquals(t, 1)) {
    valueText = "";
  } else {
    return false;
  }
  const ParmRow* row = parmRowByNameInFile(t.token(0), fileId_);
  if (!row) return false;
  if (valueText[0] == '\0' && typeCarriesValue(row->type)) return false;
  PARM_VALUE* e = entry(row->id);
  if (!e) return false;
  uint8_t value[12];
  // Conversion works on a copy, so a refused text cannot leave the entry half changed. The copy
  // starts from the old bytes because a short type may not write all 12.
  std::memcpy(value, e->value, 12);
  if (readValue(value, valueText, row->type, row) != 0) return false;
  std::memcpy(e->value, value, 12);
  return true;
}

// Goes on after an unusable line, so the good lines around it are still stored; valid() then
// reports false because failed_ is set. An empty buffer counts as loaded with no failure.
int ParmFile::readLines(TransferBuffer& buffer, bool numeric) {
  TokenList tokens = makeParmLineTokens();
  char line[kParmLineMax + 1];
  int unusable = 0;
  for (;;) {
    if (buffer.readLine(line, sizeof line) < 0) break;
    // A line longer than the field is unusable as a whole; skip its rest.
    const uint8_t* at = nullptr;
    // If the cursor still stands on an ordinary character, the line had more than 99. For 120
    // characters the remaining 21 are drained here, so they are not parsed as a line of their own,
    // and the line counts once.
    if (buffer.unsent(&at) > 0 && *at != '\r' && *at != '\n' && *at != 0x1A && *at != 0) {
      char rest[256];
      while (buffer.unsent(&at) > 0 && *at != '\r' && *at != '\n' && *at != 0x1A && *at != 0)
        buffer.readLine(rest, sizeof rest);
      ++unusable;
      continue;
    }
    if (tokens.split(line) == 0) continue;  // empty line
    bool ok = !tokens.truncated();
    // Passing count() as the index appends each numeric line after the entries already present; a
    // refused line leaves no gap.
    if (ok) ok = numeric ? readNumericLine(tokens, count()) : readNamedLine(tokens);
    if (!ok) ++unusable;
  }
  loaded_ = true;
  failed_ = unusable != 0;
  return unusable;
}

int ParmFile::readNamed(TransferBuffer& buffer) { return readLines(buffer, false); }

int ParmFile::readNumeric(TransferBuffer& buffer) { return readLines(buffer, true); }

// ---------------------------------------------------------------------------------------------
// PauseArgFile

namespace {
// Fields of the packed blocks are passed by value (they may sit at odd addresses).
template <class T>
void put(ParmFile& f, PARMIDENT id, T field) {
  static_assert(sizeof(T) <= 12);
  // An id the file does not hold is skipped silently, which lets one setFrom serve files with
  // different entries.
  if (PARM_VALUE* e = f.entry(id)) {
    // Clears the bytes beyond a narrow field, so a later read in a wider type finds no remains of
    // an older value.
    std::memset(e->value, 0, 12);
    std::memcpy(e->value, &field, sizeof(T));
  }
}
// The entry's value in the field's width, or current when the file has no such entry.
template <class T>
T take(const ParmFile& f, PARMIDENT id, T current) {
  for (int i = 0; i < f.count(); ++i) {
    if (f.entries()[i].id == id) {
      T v;
      std::memcpy(&v, f.entries()[i].value, sizeof(T));
      return v;
    }
  }
  return current;
}
// Reads two bytes, the width of an enumeration index; a missing TYPE entry gives 0, the NONE kind.
uint16_t kindOf(const ParmFile& f, PARMIDENT typeId) { return take(f, typeId, uint16_t{0}); }
}  // namespace

PauseArgFile::PauseArgFile() : ParmFile(kFileFirstWait) {}

void PauseArgFile::setFrom(const MEASURE_PAUSE& b) {
  put(*this, 1032, b.kind);
  put(*this, 1033, b.startDate);
  put(*this, 1034, b.startTime);
  put(*this, 1035, b.state);
  put(*this, 1036, b.delay);
  put(*this, 1037, b.channel);
  put(*this, 1038, b.event);
  // A file without table rows has no entries to receive the block, so it does not count as loaded.
  loaded_ = count() > 0;
}

// Only a timed pause adds its date and time; other kinds send TYPE alone. Text is in the named
// form whatever numeric() says.
void PauseArgFile::write(TransferBuffer& buffer, int mode) {
  std::vector<const PARM_VALUE*> sel;
  auto add = [&](PARMIDENT id) {
    if (const PARM_VALUE* e = entry(id)) sel.push_back(e);
  };
  add(1032);  // TYPE
  if (kindOf(*this, 1032) == PAUSE_TIME) {
    add(1033);
    add(1034);
  }
  writeEntries(buffer, mode, false, sel);
}

// ---------------------------------------------------------------------------------------------
// SequenceArgFile

SequenceArgFile::SequenceArgFile(uint32_t file) : ParmFile(file) {}

namespace {
// The compensation level has a different id in each layout; setFrom and fillBlock both choose
// through here, so they stay in step.
PARMIDENT levelIdOf(uint32_t file) { return file == kFileNthWaitModel ? 1014 : 1031; }
}  // namespace

void SequenceArgFile::setFrom(const MEASURE_SEQUENCE& b) {
  put(*this, 1009, b.kind);
  put(*this, 1011, b.maxObs);
  put(*this, 1012, b.filter);
  put(*this, 1013, b.samples);
  put(*this, levelIdOf(fileId_), b.compLevel);
  put(*this, 1015, b.time);
  put(*this, 1016, b.distance);
  put(*this, 1017, b.angle);
  put(*this, 1018, b.maxDist);
  put(*this, 1019, b.event);
  put(*this, 1020, b.rate);
  put(*this, 1021, b.delay);
  put(*this, 1022, b.csyst);
  put(*this, 1023, b.fro);
  put(*this, 1024, b.frx);
  put(*this, 1025, b.fry);
  put(*this, 1026, b.c1);
  put(*this, 1027, b.c2);
  put(*this, 1028, b.c3);
  put(*this, 1029, b.state);
  put(*this, 1030, b.channel);  // file 44 has no CHANNEL entry
  loaded_ = count() > 0;
}

// A field whose entry is missing keeps the caller's value, so the block must be initialised
// beforehand. controllerModel is not touched.
void SequenceArgFile::fillBlock(MEASURE_SEQUENCE& b) const {
  b.kind = take(*this, 1009, b.kind);
  b.maxObs = take(*this, 1011, b.maxObs);
  b.filter = take(*this, 1012, b.filter);
  b.samples = take(*this, 1013, b.samples);
  b.compLevel = take(*this, levelIdOf(fileId_), b.compLevel);
  b.time = take(*this, 1015, b.time);
  b.distance = take(*this, 1016, b.distance);
  b.angle = take(*this, 1017, b.angle);
  b.maxDist = take(*this, 1018, b.maxDist);
  b.event = take(*this, 1019, b.event);
  b.rate = take(*this, 1020, b.rate);
  b.delay = take(*this, 1021, b.delay);
  b.csyst = take(*this, 1022, b.csyst);
  b.fro = take(*this, 1023, b.fro);
  b.frx = take(*this, 1024, b.frx);
  b.fry = take(*this, 1025, b.fry);
  b.c1 = take(*this, 1026, b.c1);
  b.c2 = take(*this, 1027, b.c2);
  b.c3 = take(*this, 1028, b.c3);
  b.state = take(*this, 1029, b.state);
  b.channel = take(*this, 1030, b.channel);
}

// The level id follows variant, not the file id, so the two must agree: a level entry the file
// does not hold is dropped without notice.
void SequenceArgFile::writeSelected(TransferBuffer& buffer, int mode, int variant) {
  std::vector<const PARM_VALUE*> sel;
  auto add = [&](PARMIDENT id) {
    if (const PARM_VALUE* e = entry(id)) sel.push_back(e);
  };
  add(1011);
  add(1012);
  add(1013);
  add(variant == 0 ? 1031 : 1014);
  add(1009);  // TYPE
  switch (kindOf(*this, 1009)) {
    case SEQUENCE_TIME: add(1015); break;
    case SEQUENCE_DISTANCE: add(1016); break;
    case SEQUENCE_CURVATURE: add(1017); add(1018); break;
    case SEQUENCE_SPEED: add(1019); add(1020); add(1021); break;
    // The ids run without a gap from CSYST to C3, giving seven lines in block order.
    case SEQUENCE_GRID: for (PARMIDENT id = 1022; id <= 1028; ++id) add(id); break;
    default: break;                                             // NOSEQ, CONTACT, DIGIO
  }
  writeEntries(buffer, mode, false, sel);
}

// ---------------------------------------------------------------------------------------------
// DisplayArgFile

int DisplayArgFile::setIds(const PARMIDENT* ids) {
  pairs_.clear();
  int notKept = 0;
  for (const PARMIDENT* p = ids; p && *p != 0; ++p) {
    const ParmRow* row = parmRowById(*p);
    // The limit applies to kept ids, so unknown ones use up no room.
    if (!row || static_cast<int>(pairs_.size()) >= kMaxIds) {
      ++notKept;
      continue;
    }
    // The home file is stored with the id so that write looks up the same row and builds the path
    // from it.
    pairs_.push_back({row->file, *p});
  }
  loaded_ = true;
  failed_ = notKept != 0;
  return notKept;
}

void DisplayArgFile::write(TransferBuffer& buffer) {
  for (const Pair& p : pairs_) {
    const ParmRow* row = parmRowByIdInFile(p.id, p.file);
    if (!row) {
      buffer.appendText(kUndefined);
      continue;
    }
    // The path object is rebuilt for each pair, as neighbouring parameters may live in different
    // files. For file 40 the text after the equals sign is \OPERS\MEASURE\1ST_WAIT.ARG.
    path_ = TcuPath(p.file);
    std::string line = row->name;
    line += '=';
    line += path_.pathText();
    line += path_.fileName();
    line += "\r\n";
    buffer.appendText(line.c_str());
  }
}

}  // namespace qlink
