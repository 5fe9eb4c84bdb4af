// The transfer dialog: one read, or one write and the controller's save, shown at least 1000 ms.
#include <cstring>

#include "dialogs.h"
#include "win/msgbox.h"

namespace vorn::qtherm {

using namespace win;

namespace {
constexpr UINT_PTR kMinimumTimer = 1, kBlinkTimer = 2;
constexpr UINT kMinimumMs = 1000, kBlinkMs = 500;
}  // namespace

CTransferDlg::CTransferDlg(CTracker& tracker, Unclaimed& unclaimed, const char** names, long count,
                           TRACKER_DATA_REC* records, bool write)
    : CDialog(ids::kTransferDialog),
      m_tracker(tracker),
      m_unclaimed(unclaimed),
      m_names(names),
      m_count(count),
      m_records(records),
      m_write(write) {
  // Blinking waits for the minimum time, so the text stays steady for the first 1000 ms and then
  // toggles every 500 ms.
  OnTimer([this](UINT_PTR id) {
    if (id == kMinimumTimer) {
      KillTimer(kMinimumTimer);
      m_minTimeOver = true;
      tryFinish();
    } else if (id == kBlinkTimer && m_minTimeOver) {
      HWND t = GetDlgItem(ids::kTransferText);
      win::ShowWindow(t, IsWindowVisible(t) ? SW_HIDE : SW_SHOW);
    }
  });
}

BOOL CTransferDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // Completions must reach this dialog before a request goes out below. The handler it displaces
  // is kept so that stopAndGiveBack can put it back.
  m_replaced = m_tracker.ChangeAsync(this);
  m_installed = true;
  // Without this timer nothing would set m_minTimeOver, and tryFinish would keep the dialog open,
  // so a failed SetTimer counts as time already over.
  if (!SetTimer(kMinimumTimer, kMinimumMs)) m_minTimeOver = true;
  SetTimer(kBlinkTimer, kBlinkMs);
  vorn::ui::SetDlgItemTextRes(m_hWnd, ids::kTransferText, m_write ? text::kSendingData : text::kRetrievingData);
  if (m_write) started(m_tracker.WriteOneTime(m_names, m_records, m_count), kWriting);
  else started(m_tracker.ReadOneTime(m_names, m_count), kReading);
  return TRUE;
}

void CTransferDlg::started(long immediate, State next) {
  if (immediate == TRACKER_PENDING) {
    m_state = next;
    return;
  }
  // Refused at once: no completion follows; the refusal is the result.
  m_result = immediate;
  m_state = kDone;
  tryFinish();
}

void CTransferDlg::OnOneTimeData(TRACKER_DATA_REC* records) {
  if (m_unclaimed.pending() || m_state != kReading) return;  // an older request's values
  // m_records must have room for m_count records, the same count the read was requested with.
  std::memcpy(m_records, records, static_cast<size_t>(m_count) * sizeof(TRACKER_DATA_REC));
}

void CTransferDlg::OnCommandComplete(long code) {
  // A completion owed to a cancelled request is used up here first, so its code cannot end this
  // transfer.
  if (m_unclaimed.take() || m_state == kDone) return;
  m_result = code;
  // A write needs two completions: the first moves kWriting to kSaving, the second ends the
  // transfer. A failed write skips the save.
  if (m_state == kWriting && code == TRACKER_OK) {
    started(m_tracker.SaveConfiguration(), kSaving);
    return;
  }
  m_state = kDone;
  tryFinish();
}

void CTransferDlg::tryFinish() {
  // Called from both the timer and the completion; whichever comes last closes the dialog.
  if (m_state != kDone || !m_minTimeOver) return;
  stopAndGiveBack();
  EndDialog(IDOK);
}

void CTransferDlg::stopAndGiveBack() {
  KillTimer(kMinimumTimer);
  KillTimer(kBlinkTimer);
  // m_installed limits the handover to once, even if this runs again.
  if (m_installed) m_tracker.ChangeAsync(m_replaced);
  m_installed = false;
}

void CTransferDlg::OnCancel() {
  // Must be tested before m_state is overwritten; a finished request leaves no completion to
  // discard.
  if (m_state != kDone) m_unclaimed.add();  // the request still running completes to nobody
  m_state = kDone;
  stopAndGiveBack();
  EndDialog(IDCANCEL);
}

}  // namespace vorn::qtherm
