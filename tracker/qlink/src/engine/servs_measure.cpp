// QLINKServs: measurement and display transfers, and dropping a connection that stopped
// answering.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qlinkproto/parm_files.h"
#include "engine/qlink_servs.h"
#include "win/paths.h"
#include "win/winsock.h"

namespace {

constexpr uint32_t kMeasureBufferSize = 4096;
// Holds at most 99 characters of a line plus the terminating zero.
constexpr int kAsciiRecordSize = 100;
// One less than the 100 entries of displaySent_, so a full list still ends with a zero.
constexpr int kMaxDisplayIds = 99;

// Paths of the two sorts (the engine's paths carry their own CR LF).
struct SortPaths {
  const char* first;
  const char* nth;
  const char* display;
  const char* data;
};
constexpr SortPaths kMeasurePaths{"\\OPERS\\MEASURE\\1ST_WAIT.ARG\r\n", "\\OPERS\\MEASURE\\NTH_WAIT.ARG\r\n",
                                  "\\OPERS\\MEASURE\\DISPLAY.ARG\r\n", "\\OPERS\\MEASURE\\MEASURE.DAT\r\n"};
constexpr SortPaths kDisplayPaths{"\\OPERS\\DISPLAY\\1ST_WAIT.ARG\r\n", "\\OPERS\\DISPLAY\\NTH_WAIT.ARG\r\n",
                                  "\\OPERS\\DISPLAY\\DISPLAY.ARG\r\n", "\\OPERS\\DISPLAY\\DISPLAY.DAT\r\n"};

// Ctrl-Z (0x1A) and zero bytes end a line too, so neither ends up in an ASCII record.
bool lineEnd(uint8_t c) { return c == '\r' || c == '\n' || c == 0x1A || c == 0; }

// The Nth-point file is also kept in the user's temporary folder.
void copyToTemp(const qlink::TransferBuffer& buffer) {
  // The copy is a side product: if the file cannot be opened, the transfer goes on without it.
  std::FILE* f = vorn::tempFileOpen("nthwait.arg", "wb");
  if (!f) return;
  if (buffer.length() && buffer.base()) std::fwrite(buffer.base(), 1, buffer.length(), f);
  std::fclose(f);
}

}  // namespace

QLINK_RC QLINKServs::measure(int ascii, const MEASURE_PAUSE* first, const MEASURE_SEQUENCE* nth,
                             const PARMIDENT* display, asyncS& done) {
  return measureDisplayStart(true, ascii, first, nth, display, done);
}

QLINK_RC QLINKServs::display(int ascii, const MEASURE_PAUSE* first, const MEASURE_SEQUENCE* nth,
                             const PARMIDENT* display, asyncS& done) {
  return measureDisplayStart(false, ascii, first, nth, display, done);
}

// Runs the chain mcb1stDone, mcbnthDone, mcbdisplayDone, mcbData. With nothing to store, or when a
// store is refused, the next step is called directly, so the caller's callback can run before this
// method returns QLINK_OK. Nothing may touch the transfer after the first step has been started.
QLINK_RC QLINKServs::measureDisplayStart(bool measurement, int ascii, const MEASURE_PAUSE* first,
                                         const MEASURE_SEQUENCE* nth, const PARMIDENT* display, asyncS& done) {
  // A null display list is accepted and counts as empty.
  if (!first || !nth) return QLINK_BAD_ARGUMENT;
  // The sort is remembered at every start, also one that is refused.
  const bool force = (lastWasMeasurement_ != 0) != measurement;
  lastWasMeasurement_ = measurement ? 1 : 0;
  const QLINK_RC rc = runOK(done);
  if (rc != QLINK_OK) return rc;
  // The later steps choose their paths by this copy, because lastWasMeasurement_ is overwritten
  // even by a start that is refused while this transfer runs.
  transferMeasurement_ = lastWasMeasurement_;
  asciiTransfer_ = ascii;
  // Both sorts share one set of sent blocks but store under different paths, so after a change of
  // sort equal content does not prove that the file is there.
  setReTransFlags(force, first, nth, display);
  transfer_ = std::make_unique<qlink::TransferBuffer>(kMeasureBufferSize);
  setRoutine(&QLINKServs::sequenceCB);
  // Must be set before the first step: each step goes on only in BUSY_RUNNING and otherwise hands
  // its result down to mcbData.
  busy_ = BUSY_RUNNING;
  command_ = CMD_FILE_TRANSFER;
  if (resendFirst_) {
    qlink::PauseArgFile file;
    file.setFrom(firstSent_);
    file.write(*transfer_, 0);
    storeStep(&QLINKServs::mcb1stDone, measurement ? kMeasurePaths.first : kDisplayPaths.first);
  } else {
    mcb1stDone(0, 0);
  }
  return QLINK_OK;
}

void QLINKServs::setReTransFlags(bool force, const MEASURE_PAUSE* first, const MEASURE_SEQUENCE* nth,
                                 const PARMIDENT* display) {
  if (!force && std::memcmp(first, &firstSent_, sizeof firstSent_) == 0) {
    resendFirst_ = 0;
  } else {
    std::memcpy(&firstSent_, first, sizeof firstSent_);
    resendFirst_ = 1;
  }
  if (!force && std::memcmp(nth, &nthSent_, sizeof nthSent_) == 0) {
    resendNth_ = 0;
  } else {
    std::memcpy(&nthSent_, nth, sizeof nthSent_);
    resendNth_ = 1;
  }
  // Takes at most 99 identifiers and leaves the rest zero; a longer list is cut off.
  PARMIDENT wanted[kMaxDisplayIds + 1] = {};
  for (int i = 0; display && i < kMaxDisplayIds && display[i] != 0; ++i) wanted[i] = display[i];
  bool equal = true;
  for (int i = 0; i <= kMaxDisplayIds; ++i) {
    if (wanted[i] != displaySent_[i]) {
      equal = false;
      break;
    }
    // Entries behind the terminating zero do not count. This matters after a failed transfer,
    // which clears only displaySent_[0] and leaves the old identifiers behind it.
    if (wanted[i] == 0) break;
  }
  if (equal) {
    resendDisplay_ = force && wanted[0] != 0 ? 1 : 0;
  } else {
    std::memcpy(displaySent_, wanted, sizeof wanted);
    resendDisplay_ = 1;
  }
}

// nextStep_ is set before the exchange starts. On a refused start the step runs at once with a
// failure, and mcbData may then have freed transfer_ by the time this returns, so callers must not
// use the buffer afterwards.
void QLINKServs::storeStep(Step next, const char* path) {
  nextStep_ = next;
  transfer_->rewind();
  if (cmd_->store(transfer_.get(), dataPort_, path) != qlink::kTkrOk) (this->*next)(0, qlink::kStatusFailed);
}

void QLINKServs::mcb1stDone(CB_REASON reason, TKR_STATUS code) {
  // A failure or a requested abort skips the remaining stores: each step passes the result on
  // until mcbData, the one place where the chain ends the operation.
  if (reason != 0 || code != 0 || busy_ != BUSY_RUNNING) return mcbnthDone(reason, code);
  if (!resendNth_) return mcbnthDone(0, 0);
  transfer_->reset();
  // A nonzero controller model selects both the other file layout and the matching selection when
  // writing.
  const bool model = nthSent_.controllerModel != 0;
  qlink::SequenceArgFile file(model ? qlink::kFileNthWaitModel : qlink::kFileNthWait);
  file.setFrom(nthSent_);
  file.writeSelected(*transfer_, 0, model ? 1 : 0);
  // Has to come before storeStep, which can lead to the buffer being freed.
  copyToTemp(*transfer_);
  storeStep(&QLINKServs::mcbnthDone, transferMeasurement_ ? kMeasurePaths.nth : kDisplayPaths.nth);
}

void QLINKServs::mcbnthDone(CB_REASON reason, TKR_STATUS code) {
  if (reason != 0 || code != 0 || busy_ != BUSY_RUNNING) return mcbdisplayDone(reason, code);
  if (!resendDisplay_) return mcbdisplayDone(0, 0);
  transfer_->reset();
  qlink::DisplayArgFile file;
  file.setIds(displaySent_);  // identifiers the table does not know are left out
  file.write(*transfer_);
  storeStep(&QLINKServs::mcbdisplayDone, transferMeasurement_ ? kMeasurePaths.display : kDisplayPaths.display);
}

void QLINKServs::mcbdisplayDone(CB_REASON reason, TKR_STATUS code) {
  if (reason != 0 || code != 0 || busy_ != BUSY_RUNNING) return mcbData(reason, code);
  ASYNC_BLOCK* block = current_ ? current_->block : nullptr;
  // Records go straight into the caller's block. A missing block leaves the write position null,
  // and userDataLoaded then takes nothing.
  recordWrite_ = block ? block->records : nullptr;
  recordsLeft_ = block ? block->recordsPerCallback : 0;
  recordsTaken_ = 0;
  surplusRecords_ = false;
  nextStep_ = &QLINKServs::mcbData;
  command_ = CMD_DATA_RETRIEVE;
  transfer_->reset();
  transfer_->setRecordSize(block && block->recordSize > 0 ? static_cast<uint32_t>(block->recordSize) : 0);
  const char* path = transferMeasurement_ ? kMeasurePaths.data : kDisplayPaths.data;
  if (cmd_->retrieve(transfer_.get(), dataPort_, path, true) != qlink::kTkrOk) mcbData(0, qlink::kStatusFailed);
}

// Call it repeatedly until it returns false, since the buffer can hold several batches. With
// 20-byte records, two per callback and 50 bytes waiting, the first call copies 40 bytes and
// returns true; the second finds 10 bytes, leaves them for the next arrival and returns false.
bool QLINKServs::userDataLoaded(bool final) {
  ASYNC_BLOCK* block = current_ ? current_->block : nullptr;
  if (!block || !transfer_ || !block->records) return false;
  // Zero or a negative count is treated as one record per callback.
  const int perCallback = std::max<int>(1, block->recordsPerCallback);
  if (recordsLeft_ <= 0 || !recordWrite_) {
    recordWrite_ = block->records;
    recordsLeft_ = static_cast<int16_t>(perCallback);
  }
  // A record beyond the maximum observations asked for is not handed on.
  const auto surplus = [&] { return nthSent_.maxObs > 0 && recordsTaken_ >= nthSent_.maxObs; };
  while (recordsLeft_ > 0) {
    const uint8_t* at = transfer_->base();
    const uint32_t have = transfer_->length();
    if (asciiTransfer_) {
      uint32_t n = 0;
      while (n < have && !lineEnd(at[n])) ++n;
      if (n == have && !final) break;  // no whole line yet
      if (n == 0 && have == 0) break;
      // Happens when CR and LF arrive in separate pieces, and for blank lines, which therefore
      // never become records.
      if (n == 0) {  // a line end left over from the last line
        uint32_t skip = 0;
        while (skip < have && lineEnd(at[skip])) ++skip;
        transfer_->consume(skip);
        continue;
      }
      // Takes at most two line end characters along with the text: for "12.5" followed by CR LF, n
      // is 4 and used becomes 6.
      uint32_t used = n;
      while (used < have && lineEnd(at[used]) && used < n + 2) ++used;
      // Surplus records are consumed without lowering recordsLeft_, so the loop drains them; the
      // flag later makes mcbData turn a successful end into CB_PARSE_FAILED.
      if (surplus()) {
        surplusRecords_ = true;
        transfer_->consume(used);
        continue;
      }
      // Longer lines are cut to 99 characters. In ASCII mode the write position moves on by 100
      // bytes whatever recordSize says, so the caller's buffer needs 100 bytes for each record of
      // a batch.
      const uint32_t copy = std::min<uint32_t>(n, kAsciiRecordSize - 1);
      std::memset(recordWrite_, 0, kAsciiRecordSize);
      std::memcpy(recordWrite_, at, copy);
      transfer_->consume(used);
      recordWrite_ += kAsciiRecordSize;
    } else {
      const int size = block->recordSize;
      if (size <= 0) {
        transfer_->consume(have);  // records without bytes: nothing to hand on
        return false;
      }
      if (have < static_cast<uint32_t>(size)) break;
      if (surplus()) {
        surplusRecords_ = true;
        transfer_->consume(static_cast<uint32_t>(size));
        continue;
      }
      std::memcpy(recordWrite_, at, static_cast<size_t>(size));
      transfer_->consume(static_cast<uint32_t>(size));
      recordWrite_ += size;
    }
    if (block->result) block->result->count++;
    ++recordsTaken_;
    --recordsLeft_;
  }
  // An incomplete batch stays in the caller's records, and the next call continues behind it.
  if (recordsLeft_ > 0) return false;
  // The next batch overwrites this one from the start, so the callback must have used the records
  // before loading goes on.
  recordWrite_ = block->records;
  recordsLeft_ = static_cast<int16_t>(perCallback);
  return true;
}

// Called with CB_RECORD while data arrives, and with any other reason to end the operation,
// whichever step that result came from.
void QLINKServs::mcbData(CB_REASON reason, TKR_STATUS code) {
  // An exchange that still ended normally after an abort request is reported as aborted.
  if (reason == 0 && busy_ == BUSY_ABORTING) {
    reason = CB_ABORTED;
    code = 9;
  }
  writeResult(reason, code);
  if (reason != CB_RECORD) {
    // A last batch that is not full gets no CB_RECORD callback of its own. With 3 per callback and
    // 7 lines still waiting, two batches are reported and the seventh record is in the block when
    // the closing callback runs.
    if (reason == 0 && code == 0 && transfer_ && transfer_->length() > 0) {
      // Records that came with the end of the file (the last ASCII line may come without its
      // line end).
      while (userDataLoaded(true)) {
        writeResult(CB_RECORD, 0);
        executeCallback();
        if (busy_ == BUSY_IDLE || !transfer_) return;  // the caller ended the operation meanwhile
        writeResult(reason, code);
      }
    }
    if (reason == 0 && code == 0 && transfer_ &&
        ((!asciiTransfer_ && transfer_->length() > 0) || surplusRecords_)) {
      // Part of a record at the end, or records nobody asked for: the file is not what was
      // requested.
      reason = CB_PARSE_FAILED;
      code = QLINK_ERR_DATA;
      writeResult(reason, code);
    }
    // The engine is idle and the buffer freed before the callback runs, so the callback finds the
    // operation over. This reset destroys the buffer object, unlike transfer_->reset() in the
    // steps.
    busy_ = BUSY_IDLE;
    command_ = CMD_NONE;
    transfer_.reset();
    if (reason != 0 || code != 0) {
      // Forget what was sent, so that the next start stores all three files.
      firstSent_.kind = PAUSE_NOTHING_SENT;
      nthSent_.kind = SEQUENCE_NOTHING_SENT;
      displaySent_[0] = 0;
    }
    executeCallback();
    return;
  }
  // Data arriving after the operation has ended is not loaded.
  if (busy_ == BUSY_IDLE) return;
  while (userDataLoaded()) {
    executeCallback();
    if (busy_ == BUSY_IDLE || !transfer_) return;  // the caller ended the operation meanwhile
    writeResult(CB_RECORD, 0);
  }
}

// The first three arguments are not used. The engine stays busy until displaySimpleCB gets reason
// 0 or 1.
QLINK_RC QLINKServs::displaySimple(unsigned long, unsigned long, const PARMIDENT*, asyncS& done) {
  const QLINK_RC rc = runOK(done);
  if (rc != QLINK_OK) return rc;
  command_ = CMD_DISPLAY_SIMPLE;
  busy_ = BUSY_RUNNING;
  return QLINK_OK;
}

void QLINKServs::displaySimpleCB(CB_REASON reason, TKR_STATUS code) {
  writeResult(reason, code);
  executeCallback();
  // Other reasons leave the display running, so the callback can be called many times for one
  // start.
  if (reason == 0 || reason == 1) busy_ = BUSY_IDLE;
}

void QLINKServs::dropConnection(int wsaError) {
  retirePort();
  if (cmd_) {
    // The pending exchange is failed before the connection is closed, so that its completion
    // routine can end the operation. connected_ is cleared first, so a callback run from there
    // already sees the engine as disconnected.
    if (busy_ != BUSY_IDLE && cmd_->exchangePending()) {
      connected_ = 0;
      cmd_->failExchange(CB_SOCKET, static_cast<TKR_STATUS>(wsaError));
    }
    cmd_->close();
  }
  connected_ = 0;
  // Still busy here means that no completion routine has ended the operation, so the caller gets
  // its callback from finish.
  if (busy_ != BUSY_IDLE) {
    // No exchange was pending (a step between two transfers): end the operation here.
    transfer_.reset();
    finish(CB_SOCKET, static_cast<TKR_STATUS>(wsaError));
  }
  command_ = CMD_NONE;
}
