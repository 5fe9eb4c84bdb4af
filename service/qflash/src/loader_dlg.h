// CLoaderDlg: the firmware loader's dialog and its step machine.
//
// The cycle: "Install Firmware" advances the machine once (NextStep); every successful
// completion of the request a step made advances it again; a failure, a refusal or the
// watchdog cleans up (Cleanup), tells the engineer once and returns to step 0.
//   0 idle             -> Connect (supervisor)
//   1 connecting       -> read the state values (group 0), watchdog 30 s
//   2 state values     -> read the revision (group 1), watchdog 30 s
//   3 revision         -> load and check the image, ask to close the shutter, then 5 or 6
//   5 shutter closing  -> store the image, watchdog 240 s
//   6 storing          -> reopen the shutter (7), or disconnect (8)
//   7 shutter opening  -> disconnect
//   8 disconnecting    -> "REBOOT TRACKER", the offer to configure the inputs, end
// Requests whose completion the machine no longer waits for (clean-up, a request the watchdog
// gave up on) are counted; their completions are passed by.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "qdrive.h"
#include "vorn/qflash/app.h"
#include "win/afx.h"
#include "worker_grace.h"

namespace vorn::qflash {

// The default tracker address ("kestrova.ini" [Trackers] IP, or "127.0.0.1").
std::array<int, 4> DefaultTrackerAddress();
// The process-lifetime image buffer (kImageBufferSize bytes): qdrive reads it while it stores
// the image, possibly after the dialog has gone.
char* ImageBuffer();
// Runs the installed hand-off (or execv).
void RunHandOff(const std::string& path, const std::vector<std::string>& argv);

namespace ids {
constexpr int kDialog = 102, kAboutDialog = 100, kAboutCommand = 16;
constexpr int kFirstField = 1000, kPath = 1004, kBrowse = 1014, kInstall = 1018, kState = 1020, kQuit = 1021;
constexpr unsigned kIcon = 128;
}  // namespace ids

class CLoaderDlg : public win::CDialog, public CTrackerAsync {
 public:
  explicit CLoaderDlg(const std::string& commandLine);

  win::BOOL OnInitDialog() override;
  void DoDataExchange(win::CDataExchange* dx) override;
  void OnOK() override { OnQuit(); }
  void OnCancel() override { OnQuit(); }
  void OnOneTimeData(TRACKER_DATA_REC* records) override;
  void OnCommandComplete(long code) override;

 private:
  void OnInstall();
  void OnBrowse();
  void OnQuit();
  void NextStep();
  // The step machine's acts of steps 3 and 8; return the request's immediate result.
  long LoadCheckAndStore(bool& abandoned);
  void Finish();
  void Cleanup();
  void ShowError(long code);
  void OnWatchdog();
  void SetWatchdog(win::UINT ms);
  // A request was accepted whose completion nobody waits for.
  void Unclaimed(long immediate);
  bool LoadImage();
  bool CheckImage();
  void ShowState();
  void SetStateText(const std::string& text, bool blinking);
  void BlinkDisplay();
  void EnableControls(bool on);
  std::string Host() const;

  std::array<int, 4> m_ip{};
  std::string m_path = "image.dat";
  WorkerGrace m_grace;
  CTracker m_tracker{this};
  char* m_image = ImageBuffer();
  long m_imageSize = 0;
  ImageRevision m_imageRevision;
  int m_step = 0;
  bool m_targetPresent = false;
  uint32_t m_trackerRevision = 0;  // major, minor, third, letter in bytes 0..3
  bool m_offerQtherm = false;
  bool m_noOffer = false;
  std::string m_qthermPath;
  int m_blink = -1;  // blink counter, -1: steady
  int m_unclaimed = 0;
  win::HICON m_icon = nullptr;
};

}  // namespace vorn::qflash
