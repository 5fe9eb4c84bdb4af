// Qtherm's dialogs: the main dialog, the connect dialog and the transfer dialog.
//
// The main dialog owns the one CTracker. Each secondary dialog installs itself as the callback
// object (ChangeAsync) while it waits and gives the previous one back when it ends. Requests
// whose completion nobody waits for (a Disconnect, a request left behind by Escape) are counted
// by the tracker's own callback object, Unclaimed: completions arrive in the order of the
// requests, so a dialog that finds the count above 0 is looking at an older request's result
// and passes it by.
#pragma once

#include <string>
#include <vector>

#include "jack_selection.h"
#include "qdrive.h"
#include "vorn/qtherm/app.h"
#include "win/afx.h"
#include "worker_grace.h"

namespace vorn::qtherm {

// Control and template ids.
namespace ids {
constexpr int kMainDialog = 102, kTransferDialog = 140, kConnectDialog = 141, kAboutDialog = 100;
constexpr int kAboutCommand = 16;
constexpr int kAirOriginal = 1004, kAirNew = 1015, kMaterialOriginal = 1016, kMaterialNew = 1019;
constexpr int kWrite = 1005, kRestore = 1006;
constexpr int kConnect = 1008, kFirstField = 1009, kPicture = 1023;  // connect dialog
constexpr int kTransferText = 1007;
constexpr int kJack[kJacks] = {1002, 1008, 1009, 1010, 1011, 1012, 1013, 1014};
constexpr unsigned kBitmapConnect = 130;
constexpr unsigned kIcon = 128;
}  // namespace ids

// Texts of the resource library.
namespace text {
constexpr unsigned kCaptionConnectFailed = 200, kConnectFailed = 201, kCaptionCommError = 202,
                   kVersionUnreadable = 203, kCaptionOldRevision = 204, kOldRevision = 205, kReconnect = 206,
                   kReadFailed = 207, kWriteFailed = 208, kCaptionNotSaved = 209, kNotSaved = 210,
                   kSendingData = 211, kRetrievingData = 212;
}  // namespace text

// The tracker's own callback object: drops the completions nobody waits for.
class Unclaimed : public CTrackerAsync {
 public:
  // A request was accepted whose completion nobody will wait for.
  void add() { ++count_; }
  // True (and one fewer) when the next completion belongs to such a request.
  bool take() {
    if (count_ == 0) return false;
    --count_;
    return true;
  }
  bool pending() const { return count_ > 0; }
  void OnCommandComplete(long) override { take(); }

 private:
  int count_ = 0;
};

// "Connect To Tracker": the address, then Connect as the factory account; ends with OK once
// the connection attempt has completed (its code in m_result).
class CConnectDlg : public win::CDialog, public CTrackerAsync {
 public:
  CConnectDlg(CTracker& tracker, Unclaimed& unclaimed);
  // Takes a valid dotted address from the command line text; true when it held one.
  bool ParseCommandLine(const std::string& commandLine);

  AddressBytes m_ip{};
  long m_result = TRACKER_NOT_CONNECTED;
  bool m_autoConnect = false;

  win::BOOL OnInitDialog() override;
  void DoDataExchange(win::CDataExchange* dx) override;
  void OnCancel() override;
  void OnOK() override { OnConnect(); }
  void OnCommandComplete(long code) override;

 private:
  void OnConnect();
  void giveBack();

  CTracker& m_tracker;
  Unclaimed& m_unclaimed;
  CTrackerAsync* m_replaced = nullptr;
  bool m_changed = false;     // m_replaced holds the object to give back
  bool m_connecting = false;  // Connect was accepted and has not completed
};

// The transfer dialog: one read or write (a write followed by the controller's save), shown
// for at least a second; ends with OK once done (code in m_result), with Cancel on Escape.
class CTransferDlg : public win::CDialog, public CTrackerAsync {
 public:
  enum State { kWriting = 1, kSaving = 2, kReading = 3, kDone = 4 };
  CTransferDlg(CTracker& tracker, Unclaimed& unclaimed, const char** names, long count, TRACKER_DATA_REC* records,
               bool write);

  long m_result = TRACKER_NOT_CONNECTED;

  win::BOOL OnInitDialog() override;
  void OnOK() override {}  // no buttons: Enter does nothing
  void OnCancel() override;
  void OnOneTimeData(TRACKER_DATA_REC* records) override;
  void OnCommandComplete(long code) override;

 private:
  // A request returned `immediate`: when refused, its code is the result and nothing follows.
  void started(long immediate, State next);
  void tryFinish();
  void stopAndGiveBack();

  CTracker& m_tracker;
  Unclaimed& m_unclaimed;
  const char** m_names;
  long m_count;
  TRACKER_DATA_REC* m_records;
  bool m_write;
  CTrackerAsync* m_replaced = nullptr;
  bool m_installed = false;  // m_replaced holds the object to give back
  State m_state = kDone;
  bool m_minTimeOver = false;
};

// "External Temperature Configuration".
class CTempInputDlg : public win::CDialog {
 public:
  static constexpr win::UINT WM_CONNECT = win::WM_USER + 100;  // wParam: connect at once
  static constexpr int kRecords = 2 * kJacks;

  explicit CTempInputDlg(const std::string& commandLine);

  win::BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override { OnOK(); }

 private:
  void OnConnectMessage(bool autoConnect);
  void OnJack(int jack);
  void OnStyle(int control);
  void Restore();
  // True when the configuration was written and saved.
  bool Write();
  // The reconnect question after a broken connection; false when the program closes.
  void OfferReconnect();
  void UpdateRadioButtons();
  void ShowJack(int jack);
  void Disconnect();
  void EnableWriteRestore(bool on);

  TRACKER_DATA_REC m_config[kRecords] = {};
  JackSelection m_selection;
  bool m_configRead = false;
  WorkerGrace m_grace;
  Unclaimed m_unclaimed;
  CTracker m_tracker{&m_unclaimed};
  CConnectDlg m_connectDlg{m_tracker, m_unclaimed};
  bool m_commandLineAddress = false;
  win::HICON m_icon = nullptr;
};

}  // namespace vorn::qtherm
