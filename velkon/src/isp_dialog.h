// CISP_Dlg: the firmware updater's modal dialog "Remote Device Firmware
// Updater" (resource 102). It lists the devices on the bus, chooses a HEX
// file, programs, verifies and launches a device through its bootloader, and
// changes a device's ID and name. It holds the conversation CISP and starts
// the worker threads: the device search (normal priority) and the
// programming and verification runs (highest priority).
//
// Threads: handlers run on the dialog's thread. Workers write the controls
// through the dialog layer (each write is carried out on the dialog's thread
// and waited for). The flags below that a worker polls are atomics.
// Lifetime: the dialog keeps every worker's thread object and waits for all of
// them before it is destroyed; Exit while a run goes stops the run at its next
// block and closes the dialog when the run has ended.
#pragma once

#include "isp.h"

#include "mfc/collections.h"
#include "mfc/dialog.h"
#include "mfc/thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

inline constexpr UINT IDD_ISP_DIALOG = 102;

// Control IDs of the dialog.
enum IspControl : int {
  IDC_ISP_GROUP = 1018,
  IDC_ISP_ADAPTER = 1004,
  IDC_ISP_FILE = 1007,
  IDC_ISP_PROG = 1008,
  IDC_ISP_READ = 1009,
  IDC_ISP_PROGRESS = 1010,
  IDC_ISP_CHECK_VERIFY = 1011,
  IDC_ISP_CHECK_RUN = 1012,
  IDC_ISP_MONITOR = 1013,
  IDC_ISP_DEVICES = 1014,
  IDC_ISP_VERIFY = 1015,
  IDC_ISP_RUN = 1016,
  IDC_ISP_LIST = 1017,
  IDC_ISP_NAME = 1020,
  IDC_ISP_NAME_LABEL = 1022,
  IDC_ISP_ID = 1024,
  IDC_ISP_ID_LABEL = 1025,
};

// Progress bar colours of the updater.
inline constexpr COLORREF kIspBlue = RGB(0, 0, 255);
inline constexpr COLORREF kIspDarkGreen = RGB(0, 100, 0);
inline constexpr COLORREF kIspWhite = RGB(255, 255, 255);
inline constexpr COLORREF kIspGreen = RGB(0, 255, 0);
inline constexpr COLORREF kIspRed = RGB(255, 0, 0);
inline constexpr COLORREF kIspDarkGrey = RGB(60, 60, 60);
inline constexpr COLORREF kIspLightGrey = RGB(200, 200, 200);

// The longest device name the search keeps; longer names are cut to it.
inline constexpr std::size_t kIspMaxNameLength = 254;

class CISP_Dlg : public CDialog {
 public:
  CISP_Dlg(CWnd* parent, CAN_HANDLE canHandle);
  ~CISP_Dlg() override;

  // Button and check-box states 0 to 5 (dialog start, refresh, programming
  // started / ended, verification started / ended). Any thread.
  void UpdateIspButtons(int state);
  void AddIspTooltips();
  // Starts the device's application and tells whether it left its bootloader.
  // Any thread.
  void LaunchDevice();
  // Lists again, from the lowest to the highest of deviceId and the IDs found.
  int RelistDevices(std::uint8_t deviceId);
  static UINT IspSearchThread(LPVOID dialog);

  // Starts a run's worker at the highest priority and keeps its thread object;
  // false once the dialog is closing or when the thread cannot start.
  bool StartRunThread(AFX_THREADPROC proc);
  // The last act of a run's worker: closes the dialog when Exit is waiting.
  void RunEnded();
  // Exit was pressed: no run may start any more.
  bool Closing() const { return closing_.load(); }

  CWinThread* searchThread = nullptr;
  CToolTipCtrl* tooltips = nullptr;
  CAN_HANDLE handle = nullptr;
  CISP conversation;
  // Written by the search thread and by a re-list, read by the handlers;
  // guarded by listLock.
  CByteArray foundIds;
  CStringArray foundNames;
  std::mutex listLock;
  std::atomic<bool> listHasDevices{false};
  std::atomic<bool> deviceSelected{false};
  std::atomic<bool> programmed{false};
  std::atomic<bool> fileChosen{false};
  std::atomic<bool> searchRunning{false};
  std::atomic<std::int32_t> programmingRunning{0};
  std::atomic<std::int32_t> verifyingRunning{0};

  CButton fileButton, readButton, progButton, listButton, runButton, verifyButton, exitButton;
  CButton verifyCheck, runCheck;
  CStatic monitorText;
  CEdit idEdit, nameEdit;
  CComboBox adapterCombo;
  CListBox deviceList;
  CProgressCtrl progressBar;

  std::atomic<std::uint8_t> selectedId{0};
  CString idText;
  CString nameText;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  BOOL OnInitDialog() override;
  void OnCancel() override;

  afx_msg void OnFile();
  afx_msg void OnProg();
  afx_msg void OnVerify();
  afx_msg void OnRun();
  afx_msg void OnList();
  afx_msg void OnCheckVerify();
  afx_msg void OnCheckRun();
  afx_msg void OnSelectDevice();
  afx_msg void OnDoubleClickDevice();
  afx_msg void OnAdapterChanged();
  afx_msg void OnExit();
  DECLARE_MESSAGE_MAP()

 private:
  void SetStatus(const std::string& text);
  void OnIdEnter();
  void OnNameEnter();
  // Waits, answering the workers' messages, until the last search has ended.
  void WaitForSearchEnd();
  // Search helpers: true when the search must end before the next request.
  bool SearchMustEnd();
  void EndSearch(int found);
  void AddFound(std::uint8_t id, const std::string& name, const std::string& line);

  std::atomic<bool> closing_{false};
  std::mutex runLock_;  // guards runThreads_, activeRuns_ and the close decision
  std::vector<CWinThread*> runThreads_;
  int activeRuns_ = 0;
  CListBox* previousScanListBox_ = nullptr;
  HWND previousScanListWindow_ = 0;
};

// The programming and verification runs and their starters (the Prog and
// Verify handlers are the dialog's). A run's argument is the dialog's CISP.
// -1 null handle or no file (after "Select Firmware file."); 0 no bootloader;
// 1 the run started.
int StartProgramming(CISP* isp);
int StartVerify(CISP* isp);
UINT IspProgramThread(LPVOID isp);
UINT IspVerifyThread(LPVOID isp);

// The name typed (Latin-1, the layer's text) in the device's code page 437;
// characters that code page lacks become '?'.
void AnsiToOem(std::string& text);

// The bootloader line of the device list, version included.
std::string BootloaderLine(std::uint8_t version);
