/*
 * Runs the firmware updater window: handlers on the dialog's thread start a search worker that
 * probes the bus and fills the found lists, and a click on a row sets selectedId, the target of
 * later ID and name writes. The list box rows and the two found arrays share their indexes, and
 * listLock guards the arrays. OnCancel, EndSearch and RunEnded check under runLock_ that the
 * search is idle and no run is active before they end the dialog. Thread objects are kept rather
 * than deleting themselves, so that the dialog can wait for its workers.
 */
#include "isp_dialog.h"

#include "can_handle.h"
#include "dll_win_reg.h"
#include "library_message.h"
#include "library_module.h"
#include "owner_window.h"

#include "sensor/boot_protocol.h"
#include "sensor/bus_protocol.h"
#include "win/sync.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace {

constexpr DWORD kLaunchTimeoutMs = 20;
constexpr DWORD kNameLengthTimeoutMs = 30;
constexpr DWORD kNameTimeoutMs = 40;
constexpr DWORD kSetIdTimeoutMs = 200;
constexpr DWORD kSetNameTimeoutMs = 200;
// Four characters are enough for every one-byte ID in hexadecimal, such as 0xFE.
constexpr int kIdTextLimit = 4;
constexpr int kNameTextLimit = 32;
constexpr int kIdCharsParsed = 6;
constexpr int kNameFailuresToStop = 3;
// The search stops here, so ID 255 is not probed.
constexpr int kLastScannedId = 254;

// The dialog's resource, registered when the dialog is first built rather
// than at load, so a host that never shows it leaves nothing of it behind.
void RegisterIspTemplate() {
  static const DialogResource ispTemplate(
      IDD_ISP_DIALOG,
      DialogTemplate{"Remote Device Firmware Updater", 240, 114, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                     "MS Shell Dlg", 8,
                     {
                         DefPushButton("Exit", IDOK, 210, 96, 25, 14),
                         GroupBox("", IDC_ISP_GROUP, 1, 0, 238, 112),
                         ComboBox(IDC_ISP_ADAPTER, 182, 8, 53, 78, CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP),
                         PushButton("File", IDC_ISP_FILE, 210, 23, 25, 14),
                         PushButton("Prog", IDC_ISP_PROG, 182, 39, 26, 14),
                         PushButton("Read", IDC_ISP_READ, 210, 54, 25, 14),
                         Control("", IDC_ISP_PROGRESS, PROGRESS_CLASSA, PBS_SMOOTH, 4, 99, 203, 9),
                         AutoCheckBox("Verify", IDC_ISP_CHECK_VERIFY, 88, 65, 36, 10),
                         AutoCheckBox("Run Device", IDC_ISP_CHECK_RUN, 128, 65, 54, 10),
                         LText("Monitor", IDC_ISP_MONITOR, 5, 65, 77, 8),
                         ListBox(IDC_ISP_DEVICES, 5, 8, 173, 55, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP),
                         PushButton("Verify", IDC_ISP_VERIFY, 210, 39, 25, 14),
                         PushButton("Run", IDC_ISP_RUN, 182, 54, 25, 14),
                         PushButton("List", IDC_ISP_LIST, 182, 23, 26, 14),
                         EditText(IDC_ISP_NAME, 87, 82, 91, 12),
                         LText("Device name", IDC_ISP_NAME_LABEL, 188, 83, 43, 8),
                         Control("", IDC_STATIC, WC_STATICA, SS_ETCHEDHORZ, 5, 76, 230, 1),
                         EditText(IDC_ISP_ID, 4, 81, 27, 14),
                         LText("CAN ID", IDC_ISP_ID_LABEL, 38, 84, 25, 8),
                     }},
      LibraryModuleState());
}

std::string Hex(const char* format, unsigned value) { return FormatText(format, value); }

void EnableAll(std::initializer_list<CWnd*> windows, BOOL enable) {
  for (CWnd* w : windows) w->EnableWindow(enable);
}

}  // namespace

// The bootloader is shown under ID 0: version 5 gives "ID: 0x00 Bootloader online (ver:5)".
std::string BootloaderLine(std::uint8_t version) {
  return FormatText("ID: 0x0%X ", 0u) + "Bootloader online (ver:" + FormatText("%d)", version);
}

// Exit carries IDOK but is routed to OnExit and on to OnCancel, so it takes the path that looks
// after running workers instead of the default OK handling.
BEGIN_MESSAGE_MAP(CISP_Dlg, CDialog)
  ON_BN_CLICKED(IDC_ISP_FILE, &CISP_Dlg::OnFile)
  ON_BN_CLICKED(IDC_ISP_PROG, &CISP_Dlg::OnProg)
  ON_BN_CLICKED(IDC_ISP_VERIFY, &CISP_Dlg::OnVerify)
  ON_BN_CLICKED(IDC_ISP_RUN, &CISP_Dlg::OnRun)
  ON_BN_CLICKED(IDC_ISP_LIST, &CISP_Dlg::OnList)
  ON_BN_CLICKED(IDC_ISP_CHECK_VERIFY, &CISP_Dlg::OnCheckVerify)
  ON_BN_CLICKED(IDC_ISP_CHECK_RUN, &CISP_Dlg::OnCheckRun)
  ON_LBN_SELCHANGE(IDC_ISP_DEVICES, &CISP_Dlg::OnSelectDevice)
  ON_LBN_DBLCLK(IDC_ISP_DEVICES, &CISP_Dlg::OnDoubleClickDevice)
  ON_CBN_SELCHANGE(IDC_ISP_ADAPTER, &CISP_Dlg::OnAdapterChanged)
  ON_BN_CLICKED(IDOK, &CISP_Dlg::OnExit)
END_MESSAGE_MAP()

CISP_Dlg::CISP_Dlg(CWnd* parent, CAN_HANDLE canHandle) : CDialog(IDD_ISP_DIALOG, parent), handle(canHandle) {
  RegisterIspTemplate();
  conversation.targetId = 0;
  conversation.firmwarePath.clear();
  conversation.handle = canHandle;
  conversation.progressBar = &progressBar;
  conversation.monitorText = &monitorText;
  conversation.ownerDialog = this;
  // Remembers the list box the link was using so that the destructor can put it back. A null
  // handle is accepted; the dialog then opens in its no-adapter state.
  if (handle != nullptr) {
    previousScanListBox_ = handle->link.scanListBox;
    previousScanListWindow_ = handle->link.scanListWindow;
  }
}

CISP_Dlg::~CISP_Dlg() {
  // Workers use the dialog and its conversation until they return.
  if (searchThread != nullptr) {
    WaitForSingleObject(searchThread->m_hThread, INFINITE);
    delete searchThread;
  }
  std::vector<CWinThread*> runs;
  {
    // The threads are taken out under the lock but waited for outside it: a run needs runLock_ in
    // RunEnded to finish, so waiting with the lock held would never end.
    std::lock_guard<std::mutex> lock(runLock_);
    runs.swap(runThreads_);
  }
  for (CWinThread* run : runs) {
    WaitForSingleObject(run->m_hThread, INFINITE);
    delete run;
  }
  // The link must not write into this dialog's list any more.
  if (handle != nullptr && handle->link.scanListBox == &deviceList) {
    handle->link.scanListBox = previousScanListBox_;
    handle->link.scanListWindow = previousScanListWindow_;
  }
  delete tooltips;
}

// Binds the controls to their members and moves the text of the two edits. UpdateData(TRUE) in
// PreTranslateMessage comes through here, which is how idText and nameText get what was typed.
// Each length check has to follow the transfer of its own field; a name over 32 characters makes
// the whole transfer fail.
void CISP_Dlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_ISP_FILE, fileButton);
  DDX_Control(dx, IDC_ISP_READ, readButton);
  DDX_Control(dx, IDC_ISP_PROG, progButton);
  DDX_Control(dx, IDC_ISP_LIST, listButton);
  DDX_Control(dx, IDC_ISP_RUN, runButton);
  DDX_Control(dx, IDC_ISP_VERIFY, verifyButton);
  DDX_Control(dx, IDOK, exitButton);
  DDX_Control(dx, IDC_ISP_CHECK_VERIFY, verifyCheck);
  DDX_Control(dx, IDC_ISP_CHECK_RUN, runCheck);
  DDX_Control(dx, IDC_ISP_MONITOR, monitorText);
  DDX_Control(dx, IDC_ISP_ID, idEdit);
  DDX_Control(dx, IDC_ISP_NAME, nameEdit);
  DDX_Control(dx, IDC_ISP_ADAPTER, adapterCombo);
  DDX_Control(dx, IDC_ISP_DEVICES, deviceList);
  DDX_Control(dx, IDC_ISP_PROGRESS, progressBar);
  DDX_Text(dx, IDC_ISP_NAME, nameText);
  DDV_MaxChars(dx, nameText, kNameTextLimit);
  DDX_Text(dx, IDC_ISP_ID, idText);
  DDV_MaxChars(dx, idText, kIdTextLimit);
}

BOOL CISP_Dlg::OnInitDialog() {
  // The base call comes first because it runs DoDataExchange, which binds the controls the next
  // two calls use.
  CDialog::OnInitDialog();
  UpdateIspButtons(0);
  AddIspTooltips();
  return TRUE;
}

void CISP_Dlg::SetStatus(const std::string& text) { monitorText.SetWindowText(text.c_str()); }

void CISP_Dlg::AddIspTooltips() {
  tooltips = new CToolTipCtrl;
  if (!tooltips->Create(this)) return;
  const std::pair<CWnd*, const char*> tools[] = {
      {&adapterCombo, "Select USB-CAN Adapter"},
      {&listButton, "Get Remote Devices list"},
      {&fileButton, "Select Firmware"},
      {&progButton, "Programm remote device"},
      {&runButton, "Launch remote device"},
      {&verifyButton, "Check Errors after programming"},
      {&verifyCheck, "Verify after programming"},
      {&runCheck, "Launch after programming"},
      {&idEdit, "Change ID, press Enter for write"},
      {&nameEdit, "Change Name, press Enter for write"},
      {&readButton, "Only Write supported"},
  };
  for (const auto& [tool, text] : tools) tooltips->AddTool(tool, text);
  tooltips->Activate(TRUE);
}

// Every call, whatever the state, loads both ticks from the stored settings again. A tick that had
// not been stored would therefore be lost at the next state change.
void CISP_Dlg::UpdateIspButtons(int state) {
  {
    // An absent value shows an unticked box until the box is first clicked.
    CDLLWinReg settings;
    settings.OpenSettingsKey();
    std::uint32_t verify = 0;
    std::uint32_t run = 0;
    if (settings.ReadSettingDword("check_verify", &verify) != 1) verify = 0;
    if (settings.ReadSettingDword("check_run", &run) != 1) run = 0;
    verifyCheck.SetCheck(verify != 0 ? BST_CHECKED : BST_UNCHECKED);
    runCheck.SetCheck(run != 0 ? BST_CHECKED : BST_UNCHECKED);
  }
  switch (state) {
    case 0: {
      // Everything that needs a device or a file starts disabled. The list is disabled too, since
      // it holds instructions at this point and no devices.
      EnableAll({&verifyButton, &readButton, &runButton, &progButton, &idEdit, &nameEdit, &verifyCheck, &runCheck,
                 &deviceList},
                FALSE);
      deviceList.ResetContent();
      adapterCombo.ResetContent();
      // Without an open adapter File and List are switched off as well, which leaves Exit as the
      // only push button to use.
      if (handle == nullptr || handle->link.openFlag.load() == 0) {
        deviceList.AddString("Impossible execute the Firmware update.");
        deviceList.AddString("No any USB-CAN adapter not found.");
        adapterCombo.SetCurSel(adapterCombo.AddString("No CAN"));
        fileButton.EnableWindow(FALSE);
        listButton.EnableWindow(FALSE);
      } else {
        adapterCombo.SetCurSel(adapterCombo.AddString("CAN interface"));
        adapterCombo.EnableWindow(FALSE);
        for (const char* line : {"1. Push button \"List\".", "2. Select the firmware *.hex \"File\".",
                                 "3. Select the device to be updated from the list.",
                                 "4. Push button: \"Prog\"... Wait while complete.",
                                 "5. Push buttons: \"Verify\", --> \"Run\" --> \"List\".",
                                 "6. Then, if it required, change device ID and Name."}) {
          deviceList.AddString(line);
        }
      }
      break;
    }
    case 1: {
      const bool file = fileChosen.load();
      // ID 0 stands for the bootloader and is also the value before any selection, so "no device"
      // below covers both.
      const bool device = selectedId.load() != 0;
      if (!file && !device) {
        progButton.EnableWindow(FALSE);
        verifyButton.EnableWindow(FALSE);
        runButton.EnableWindow(TRUE);
      }
      if (file && !device) {
        progButton.EnableWindow(TRUE);
        verifyButton.EnableWindow(TRUE);
        runButton.EnableWindow(TRUE);
      }
      if (file && device) progButton.EnableWindow(TRUE);
      // With a file chosen and device 0x12 selected, Prog was enabled above and this block turns
      // Verify and Run off: those two are offered in bootloader mode, not for a device running
      // under its own ID.
      if (deviceSelected.load()) {
        verifyCheck.EnableWindow(TRUE);
        runCheck.EnableWindow(TRUE);
        if (device) {
          readButton.EnableWindow(FALSE);
          verifyButton.EnableWindow(FALSE);
          runButton.EnableWindow(FALSE);
        }
      }
      // Must stay after the blocks above, because it overrides them: once programmed is set,
      // Verify and Run are enabled even with a device ID selected.
      if (programmed.load()) {
        verifyButton.EnableWindow(TRUE);
        runButton.EnableWindow(TRUE);
      }
      // In bootloader mode the edits only display fixed text. They are disabled so that Enter
      // cannot send an ID or name change to ID 0.
      if (!device) {
        idEdit.SetWindowText("0x00");
        nameEdit.SetWindowText("Bootloader mode");
        idEdit.RedrawWindow();
        nameEdit.RedrawWindow();
        idEdit.EnableWindow(FALSE);
        nameEdit.EnableWindow(FALSE);
      }
      break;
    }
    case 2:
      // Prog is the one button of its group left enabled, now labelled "Stop". File is disabled,
      // which keeps firmwarePath from changing during the run.
      progButton.SetWindowText("Stop");
      progButton.EnableWindow(TRUE);
      EnableAll({&fileButton, &listButton, &runButton, &verifyButton}, FALSE);
      break;
    case 3:
      // Clears the running flag together with the label, so that flag and button agree again.
      programmingRunning = 0;
      progButton.SetWindowText("Prog");
      EnableAll({&fileButton, &listButton, &runButton, &verifyButton}, TRUE);
      break;
    case 4:
      verifyButton.SetWindowText("Verify");
      verifyButton.EnableWindow(TRUE);
      EnableAll({&fileButton, &listButton, &runButton, &progButton}, FALSE);
      break;
    case 5:
      verifyingRunning = 0;
      verifyButton.SetWindowText("Verify");
      EnableAll({&fileButton, &listButton, &runButton, &progButton}, TRUE);
      break;
    default:
      break;
  }
}

void CISP_Dlg::OnFile() {
  CFileDialog open(TRUE, nullptr, "*.hex", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                   "Firmware File (*.hex)|*.hex|EEPROM File (*.eep)|*.eep||", this);
  // A cancelled file dialog keeps the earlier path and fileChosen; the buttons are refreshed
  // either way.
  if (open.DoModal() == IDOK) {
    conversation.firmwarePath = open.GetPathName().str();
    fileChosen = true;
  }
  UpdateIspButtons(1);
}

void CISP_Dlg::OnCheckVerify() {
  CDLLWinReg settings;
  settings.OpenSettingsKey();
  // Stored at the click, because UpdateIspButtons sets the box from this value on its next call.
  settings.WriteSettingDword("check_verify", verifyCheck.GetCheck() == BST_CHECKED ? 1 : 0);
}

void CISP_Dlg::OnCheckRun() {
  CDLLWinReg settings;
  settings.OpenSettingsKey();
  settings.WriteSettingDword("check_run", runCheck.GetCheck() == BST_CHECKED ? 1 : 0);
}

void CISP_Dlg::OnRun() { LaunchDevice(); }

// Sends the launch command without asking for a reply, waits briefly and then pings the
// bootloader. Success is read from its silence: if the bootloader still gives a complete version
// reply, the device has not left it and the launch has failed.
void CISP_Dlg::LaunchDevice() {
  const std::uint8_t launch[2] = {sensor::BootLaunch, 0x00};
  CAN_ReadDevice(conversation.handle, sensor::BootloaderId, nullptr, 0, launch, sizeof launch, kLaunchTimeoutMs);
  Sleep(kLaunchTimeoutMs);
  if (BootPing(&conversation) == 1) {
    // After a failed launch the device is still in its bootloader, so the user may run, program or
    // verify again.
    runButton.EnableWindow(TRUE);
    progButton.EnableWindow(TRUE);
    verifyButton.EnableWindow(TRUE);
    SetStatus("Launch Error");
    progressBar.SetBkColor(kIspRed);
    return;
  }
  progressBar.SetBkColor(kIspWhite);
  listButton.EnableWindow(TRUE);
  EnableAll({&verifyButton, &readButton, &runButton, &progButton}, FALSE);
  for (CEdit* edit : {&idEdit, &nameEdit}) {
    edit->SetWindowText("");
    edit->RedrawWindow();
    edit->EnableWindow(FALSE);
  }
  deviceList.ResetContent();
  deviceList.AddString("Device launched successfully");
  deviceList.AddString("Push button \"List\" or \"Exit\" for continue");
  SetStatus("Launch OK");
  // The box now shows two lines of advice while foundIds still holds the last search. Disabled, it
  // cannot turn a click on a line into the selection of the device with the same index.
  deviceList.EnableWindow(FALSE);
  deviceList.RedrawWindow();
  deviceSelected = false;
}

// Collects the last search thread; a null pointer means there is none to wait for. Call it without
// listLock held, because the search takes that lock in AddFound and could then never finish.
void CISP_Dlg::WaitForSearchEnd() {
  if (searchThread == nullptr) return;
  // A wait of the dialog's thread answers what the search sends meanwhile.
  WaitForSingleObject(searchThread->m_hThread, INFINITE);
  delete searchThread;
  searchThread = nullptr;
}

// Starts a search or, while one is running, asks it to stop; the button's label changes with
// searchRunning.
void CISP_Dlg::OnList() {
  if (!searchRunning.load()) {
    // The previous search, stopped or ended by a selection, may still be
    // finishing its request; both would share the lists and flags.
    WaitForSearchEnd();
    deviceList.EnableWindow(TRUE);
    SetStatus("Launch devices search");
    listButton.SetWindowText("Stop");
    searchRunning = true;
    idEdit.EnableWindow(FALSE);
    nameEdit.EnableWindow(FALSE);
    // All three flags are set before the thread exists, since the search tests them from its first
    // steps and Exit relies on searchIdle being 0 while it runs.
    conversation.cancelRequested = 0;
    conversation.stopRequested = 0;
    conversation.searchIdle = 0;
    // Created suspended so that m_bAutoDelete is cleared before the thread can end. Otherwise the
    // object could delete itself while searchThread still points to it.
    CWinThread* thread =
        AfxBeginThread(&CISP_Dlg::IspSearchThread, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    if (thread == nullptr) {
      // Undoes the start. If searchIdle stayed 0, Exit would go on waiting for a search that does
      // not exist.
      conversation.searchIdle = 1;
      searchRunning = false;
      listButton.SetWindowText("List");
      return;
    }
    thread->m_bAutoDelete = FALSE;
    searchThread = thread;
    thread->ResumeThread();
    return;
  }
  deviceList.EnableWindow(TRUE);
  // This only asks: the worker sees the flag at its next check, after the request in progress. Its
  // thread object stays in searchThread for the next WaitForSearchEnd.
  conversation.stopRequested = 1;
  searchRunning = false;
  listButton.SetWindowText("List");
  SetStatus("Search completed");
}

// Cancel comes from Exit and stop from the List button; EndSearch tells the two apart.
bool CISP_Dlg::SearchMustEnd() {
  return conversation.cancelRequested.load() == 1 || conversation.stopRequested.load() == 1;
}

// Adds one entry to both arrays and to the list box in the same order. The box is not sorted, so
// row p belongs to foundIds[p], which OnSelectDevice relies on. The lock is released before
// AddString, because that call is carried out on the dialog's thread, which may itself be waiting
// for listLock in a handler.
void CISP_Dlg::AddFound(std::uint8_t id, const std::string& name, const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(listLock);
    foundIds.Add(id);
    foundNames.Add(CString(name));
  }
  deviceList.AddString(line.c_str());
  listHasDevices = true;
}

// Worker of the device search. It clears the old results, tries the bootloader, then asks each ID
// for the length of its name and for the name itself. An ID that fails either request is skipped,
// and every way out of the loop passes through EndSearch.
UINT CISP_Dlg::IspSearchThread(LPVOID parameter) {
  auto* dlg = static_cast<CISP_Dlg*>(parameter);
  CISP& isp = dlg->conversation;
  dlg->listHasDevices = false;
  dlg->deviceSelected = false;
  {
    std::lock_guard<std::mutex> lock(dlg->listLock);
    dlg->foundIds.RemoveAll();
    dlg->foundNames.RemoveAll();
  }
  dlg->deviceList.ResetContent();
  dlg->deviceList.EnableWindow(TRUE);
  dlg->deviceList.RedrawWindow();

  int found = 0;
  int id = 0;
  if (BootPing(&isp) >= 0) {
    // The bootloader takes row 0 with ID 0, and the scan then begins at 1. Without this entry the
    // scan begins at 0.
    dlg->AddFound(0, "", BootloaderLine(isp.bootVersion));
    dlg->deviceList.RedrawWindow();
    found = 1;
    id = 1;
  }
  for (; id <= kLastScannedId; ++id) {
    // A click on a row ends the search early; what has been found so far stays listed.
    if (dlg->deviceSelected.load()) {
      dlg->listButton.SetWindowText("List");
      break;
    }
    if (dlg->SearchMustEnd()) break;
    dlg->SetStatus(Hex("ID: 0x%X", static_cast<unsigned>(id)));
    // Checked again because SetStatus waits for the dialog's thread, which may have handled Stop
    // or Exit in the meantime.
    if (dlg->SearchMustEnd()) break;
    const auto device = static_cast<std::uint8_t>(id);
    const std::uint8_t lengthRequest[1] = {sensor::GetNameLength};
    std::uint8_t lengthReply[2] = {0, 0};
    // A silent ID costs one timeout: if no device answers and each request runs to its limit, IDs
    // 0 to 254 take 255 x 30 = 7650 ms.
    if (CAN_ReadDevice(isp.handle, device, lengthReply, 2, lengthRequest, 1, kNameLengthTimeoutMs) != 1) continue;
    if (dlg->SearchMustEnd()) break;
    // The length arrives low byte first: 0x2C, 0x01 gives 0x012C, or 300.
    const std::uint16_t length = static_cast<std::uint16_t>(lengthReply[0] | (lengthReply[1] << 8));
    // The whole name is taken in, however long the device says it is, and
    // kept up to kIspMaxNameLength characters.
    std::vector<std::uint8_t> name(std::max<std::size_t>(length, 1), 0);
    const std::uint8_t nameRequest[1] = {sensor::GetName};
    if (CAN_ReadDevice(isp.handle, device, name.data(), length, nameRequest, 1, kNameTimeoutMs) != 1) continue;
    if (dlg->SearchMustEnd()) break;
    // The name ends at its first zero byte, or at the end of the buffer when there is none: 'A',
    // 'B', 0, 'C' becomes "AB".
    std::string text(name.begin(), std::find(name.begin(), name.end(), 0));
    if (text.size() > kIspMaxNameLength) text.resize(kIspMaxNameLength);
    dlg->AddFound(device, text, Hex("ID: 0x%X ", device) + text);
    ++found;
  }
  dlg->EndSearch(found);
  return 0;
}

// Last step of the search worker. After a cancel it leaves the controls alone and closes the
// dialog only if no run is active; otherwise it reports how the search ended and marks it idle.
void CISP_Dlg::EndSearch(int found) {
  bool close = false;
  {
    // Decided under the lock that Exit takes, so that Exit either sees the
    // search idle or the search sees the cancel.
    std::lock_guard<std::mutex> lock(runLock_);
    if (conversation.cancelRequested.load() == 1) {
      // Ended: a run still going closes the dialog when it ends.
      conversation.searchIdle = 1;
      close = activeRuns_ == 0;
    }
  }
  if (conversation.cancelRequested.load() == 1) {
    if (close) EndDialog(IDCANCEL);
    return;
  }
  if (conversation.stopRequested.load() == 1) {
    SetStatus("Search stoped");
  } else {
    SetStatus("Search completed");
    // Only a search that was not stopped may say that nothing was found, as a stopped one has not
    // asked every ID.
    if (found == 0) {
      deviceList.AddString("Remote Devices not found");
      deviceList.EnableWindow(FALSE);
    }
  }
  listButton.SetWindowText("List");
  searchRunning = false;
  bool closeLate = false;
  {
    std::lock_guard<std::mutex> lock(runLock_);
    // Set after the control writes above, because from here on Exit may close the dialog at once.
    // The event below can still be signalled, since the destructor waits for this thread before
    // the conversation goes away.
    conversation.searchIdle = 1;
    // Exit pressed after the check above found the search still busy.
    closeLate = conversation.cancelRequested.load() == 1 && activeRuns_ == 0;
  }
  SetEvent(conversation.searchDoneEvent);
  if (closeLate) EndDialog(IDCANCEL);
}

void CISP_Dlg::OnSelectDevice() {
  // Set before anything else so that a search in progress leaves its loop at the next ID.
  deviceSelected = true;
  Sleep(5);
  const int p = deviceList.GetCaretIndex();
  std::uint8_t id = 0;
  CString name;
  {
    std::lock_guard<std::mutex> lock(listLock);
    // Rows without an entry in the arrays, such as the "not found" line, select nothing. The
    // arrays may also have been emptied by a new search, hence the check under the lock.
    if (p < 0 || p >= foundIds.GetSize() || p >= foundNames.GetSize()) return;
    id = foundIds[p];
    name = foundNames[p];
  }
  selectedId = id;
  SetStatus(Hex("Selected ID: 0x%X ", id));
  // The next press of List then starts a new search instead of stopping this one; OnList first
  // waits for the old thread.
  searchRunning = false;
  // For ID 0 the edits are filled and locked by UpdateIspButtons(1) below.
  if (id != 0) {
    idEdit.SetWindowText(Hex("0x%X", id).c_str());
    idEdit.EnableWindow(TRUE);
    nameEdit.SetWindowText(name);
    nameEdit.EnableWindow(TRUE);
  }
  UpdateIspButtons(1);
}

void CISP_Dlg::OnDoubleClickDevice() { SetStatus("Duble Click"); }

void CISP_Dlg::OnAdapterChanged() { SetStatus("OnCbnSelchangeCombo1"); }

void CISP_Dlg::OnExit() { OnCancel(); }

// Asks the search and the runs to end, and closes the dialog itself only when neither is going.
// Otherwise the window stays open and the closing is left to EndSearch or RunEnded.
void CISP_Dlg::OnCancel() {
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lock(runLock_);
    conversation.cancelRequested = 1;
    closing_ = true;
    closeNow = conversation.searchIdle.load() == 1 && activeRuns_ == 0;
    if (activeRuns_ != 0) {
      // The runs stop at their next block; the last one to end closes.
      programmingRunning = 0;
      verifyingRunning = 0;
    }
  }
  if (closeNow) EndDialog(IDCANCEL);
  std::this_thread::yield();
}

bool CISP_Dlg::StartRunThread(AFX_THREADPROC proc) {
  std::lock_guard<std::mutex> lock(runLock_);
  // OnCancel sets closing_ under the same lock, so no run can slip in after it has found none
  // active.
  if (closing_.load()) return false;
  // Thread objects of runs that have ended go now.
  std::erase_if(runThreads_, [](CWinThread* t) {
    // A timeout of 0 only polls: runs still going keep their place in the list and nothing blocks
    // under the lock.
    if (WaitForSingleObject(t->m_hThread, 0) != WAIT_OBJECT_0) return false;
    delete t;
    return true;
  });
  // Suspended until the object is kept, its self-deletion is off and the run is counted.
  CWinThread* thread = AfxBeginThread(proc, &conversation, THREAD_PRIORITY_HIGHEST, 0, CREATE_SUSPENDED);
  if (thread == nullptr) return false;
  thread->m_bAutoDelete = FALSE;
  runThreads_.push_back(thread);
  ++activeRuns_;
  thread->ResumeThread();
  return true;
}

// Balances the ++activeRuns_ of StartRunThread, so a run must call it exactly once; a missed call
// would keep the count above 0 and Exit could not close the dialog. The thread object remains
// until the next start or the destructor.
void CISP_Dlg::RunEnded() {
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(runLock_);
    --activeRuns_;
    close = closing_.load() && activeRuns_ == 0 && conversation.searchIdle.load() == 1;
  }
  if (close) EndDialog(IDCANCEL);
}

BOOL CISP_Dlg::PreTranslateMessage(MSG* msg) {
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
    // Enter writes the edit it came to; it never presses Exit.
    if (!UpdateData(TRUE)) return TRUE;
    if (msg->hwnd == idEdit.m_hWnd) OnIdEnter();
    if (msg->hwnd == nameEdit.m_hWnd) OnNameEnter();
    return TRUE;
  }
  // The tooltip control shows its tips from the messages relayed to it here.
  if (msg->message >= 0x200 && msg->message <= 0x20E && tooltips != nullptr) tooltips->RelayEvent(msg);
  return CDialog::PreTranslateMessage(msg);
}

// Gives the selected device a new ID. The text must be one complete number, the ID must not be in
// the found list, and the device has to confirm it.
void CISP_Dlg::OnIdEnter() {
  const std::string text = idText.str().substr(0, kIdCharsParsed);
  if (text.empty()) return;
  char* end = nullptr;
  // Base 0 takes the notation from the prefix: "0x12" and "18" both give 18, while "012" is octal
  // and gives 10.
  const long number = std::strtol(text.c_str(), &end, 0);
  // Refuses text without digits as well as trailing characters, as in "12g".
  if (end == text.c_str() || *end != '\0') {
    SetStatus("Err! Is not digit!");
    return;
  }
  const auto newId = static_cast<std::uint8_t>(number & 0xFF);
  int inUse = 0;
  {
    std::lock_guard<std::mutex> lock(listLock);
    // Checks the last search's results only. The selected device's own ID is among them, so
    // entering it unchanged is refused too.
    for (INT_PTR i = 0; i < foundIds.GetSize(); ++i) inUse += foundIds[i] == newId ? 1 : 0;
  }
  if (inUse > 0) {
    for (int i = 0; i < inUse; ++i) LibraryMessageBox("Error: ID already in use!");
    return;
  }
  const std::uint8_t request[2] = {sensor::SetDeviceId, newId};
  std::uint8_t reply[1] = {0};
  // The device must echo the new ID. Only then does selectedId move; after a failure later
  // requests still go to the old one.
  if (CAN_ReadDevice(handle, selectedId, reply, 1, request, 2, kSetIdTimeoutMs) == 1 && reply[0] == newId) {
    selectedId = newId;
    SetStatus("New CAN ID");
    RelistDevices(newId);
  } else {
    SetStatus("Can`t set new ID");
  }
}

// Writes the typed name to the selected device one character per request. It runs on the dialog's
// thread, so the handler returns only when the loop has ended.
void CISP_Dlg::OnNameEnter() {
  std::string name = nameText.str();
  AnsiToOem(name);
  nameText = name;
  if (name.empty()) return;
  std::uint8_t buffer[sensor::kDeviceNameSize] = {};
  // The buffer starts as zeros, so a short name is padded with them: "ABC" is sent as 65, 66, 67
  // and then zeros, which overwrite the rest of a longer old name. A longer name is cut to the
  // buffer.
  std::copy_n(name.begin(), std::min(name.size(), sizeof buffer), buffer);
  SetStatus("Set new device Name");
  progressBar.SetRange32(0, static_cast<int>(sizeof buffer) - 1);
  progressBar.SetPos(0);
  progressBar.SetStep(1);
  progressBar.SetBarColor(kIspBlue);
  progressBar.SetBkColor(kIspWhite);
  progressBar.ShowWindow(SW_SHOW);
  int failures = 0;
  for (std::size_t index = 0; index < sizeof buffer; ++index) {
    const std::uint8_t request[3] = {sensor::SetNameChar, static_cast<std::uint8_t>(index), buffer[index]};
    std::uint8_t reply[1] = {0};
    if (CAN_ReadDevice(handle, selectedId, reply, 1, request, 3, kSetNameTimeoutMs) != 1) ++failures;
    progressBar.StepIt();
    // Failures are counted over the whole name, not in a row. One or two let the loop go on to the
    // end, the third stops it.
    if (failures == kNameFailuresToStop) {
      SetStatus("Set Name Error!");
      break;
    }
  }
  progressBar.SetBkColor(kIspLightGrey);
  progressBar.SetPos(0);
  // The list is read again only when every character was acknowledged.
  if (failures == 0) RelistDevices(selectedId);
}

int CISP_Dlg::RelistDevices(std::uint8_t deviceId) {
  // A search still finishing its request would write the same lists.
  WaitForSearchEnd();
  // The range starts at deviceId and is widened by the found IDs, so a device that has just
  // changed its ID is covered too: found 3 and 9 with deviceId 12 gives 3 to 12.
  std::uint8_t first = deviceId;
  std::uint8_t last = deviceId;
  // Held through the call below, which is given both arrays. The mutex is not recursive, so
  // callers must have released listLock, as OnIdEnter does by ending its block.
  std::lock_guard<std::mutex> lock(listLock);
  for (INT_PTR i = 0; i < foundIds.GetSize(); ++i) {
    first = std::min(first, foundIds[i]);
    last = std::max(last, foundIds[i]);
  }
  return CAN_GetDeviceListLBox(handle, &deviceList, first, last, &foundIds, &foundNames);
}

extern "C" VELKON_API void CAN_ISP_Dialog(HWND parentWindow, CAN_HANDLE handle) {
  // Must come first: it makes the library's module state current, the one the dialog's template is
  // registered with.
  AFX_MANAGE_STATE(LibraryModuleState());
  // Without a parent window, one is looked up from the handle. A null handle still opens the
  // dialog, in its no-adapter state.
  if (parentWindow == 0 && handle != nullptr) parentWindow = FindOwnerWindow(handle);
  CISP_Dlg dialog(CWnd::FromHandle(parentWindow), handle);
  // Returns when the dialog has been closed; the destructor then waits for any worker still
  // finishing.
  dialog.DoModal();
}
