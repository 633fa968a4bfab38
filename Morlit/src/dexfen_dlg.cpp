/*
 * Drives the panel: it opens the adapter, scans for devices, shows and changes their settings, and
 * starts or stops acquisition and the two displays. A scan fills the list, listedIds and
 * deviceSettings; selecting an entry sets selectedIndex and selectedDeviceId, which the later
 * commands use. The sync timer, the acquisition thread and the reading flag change together in
 * ToggleAcquisition. Scans need acquisition stopped, so one requested by the firmware updater
 * during a reading is put off through rescanPending.
 */
#include "dexfen_dlg.h"

#include "app_win_reg.h"
#include "panel_resources.h"

#include "sensor/bus_protocol.h"
#include "win/sync.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::int16_t kBitRateKbit = 500;
constexpr DWORD kChannelSettleMs = 20;

}  // namespace

BEGIN_MESSAGE_MAP(CDexfenDlg, CDialog)
  ON_WM_HSCROLL()
  ON_WM_PAINT()
  ON_WM_QUERYDRAGICON()
  ON_LBN_SELCHANGE(IDC_DEVICE_LIST, &CDexfenDlg::OnDeviceSelected)
  ON_BN_CLICKED(IDC_TEST, &CDexfenDlg::OnTestToggle)
  ON_BN_CLICKED(IDC_REREAD_ALL, &CDexfenDlg::RereadAllSettings)
  ON_BN_CLICKED(IDC_FIRMWARE_UPDATE, &CDexfenDlg::OnFirmwareUpdate)
  ON_BN_CLICKED(IDC_LAUNCH_READ, &CDexfenDlg::ToggleAcquisition)
  ON_BN_CLICKED(IDC_SET_DEFAULT, &CDexfenDlg::OnSetDefault)
  ON_BN_CLICKED(IDC_OSCILLOSCOPE, &CDexfenDlg::ToggleOscilloscope)
  ON_BN_CLICKED(IDC_SPECTRUM, &CDexfenDlg::ToggleSpectrum)
  ON_BN_CLICKED(IDC_SET_RESET_ALL, &CDexfenDlg::OnSetResetAll)
  ON_BN_CLICKED(IDC_RES, &CDexfenDlg::OnRes)
  ON_BN_CLICKED(IDC_SET_RESET, &CDexfenDlg::OnSetReset)
  ON_BN_CLICKED(IDC_TX, &CDexfenDlg::OnTxToggle)
  ON_MESSAGE(kLampOnMessage, &CDexfenDlg::OnLampOn)
END_MESSAGE_MAP()

CDexfenDlg::CDexfenDlg(CWnd* parent) : CDialog(kPanelDialog, parent) {
  RegisterPanelPictures();
  icon = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(kPanelIcon));
}

// The order matters: the sync timer stops first, the acquisition closes its channels while the
// handle is still open, and the displays close once no thread can push to them.
CDexfenDlg::~CDexfenDlg() {
  USBCAN_RunSyncTimer(handle, 0, 0);
  // ToggleAcquisition is not used here because it writes to controls, whose windows are gone after
  // the modal loop, and may start a rescan.
  if (reading) StopAcquisition();
  CAN_Close(handle);
  handle = nullptr;
  if (displayPrograms.spectrumRunning()) displayPrograms.CloseSpectrum();
  if (displayPrograms.oscilloscopeRunning()) displayPrograms.CloseOscilloscope();
  DeleteObject(lampOffBitmap);
  DeleteObject(lampOnBitmap);
  DestroyIcon(icon);
}

void CDexfenDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_READ_LAMP, readLamp);
  DDX_Control(dx, IDC_ADAPTER_NAME, adapterNameCombo);
  DDX_Control(dx, IDC_DEVICE_LIST, deviceList);
  DDX_Control(dx, IDC_LABEL_A, labelA);
  DDX_Control(dx, IDC_LABEL_B, labelB);
  DDX_Control(dx, IDC_LABEL_C, labelC);
  DDX_Control(dx, IDC_SLIDER_A, sliderA);
  DDX_Control(dx, IDC_SLIDER_B, sliderB);
  DDX_Control(dx, IDC_SLIDER_C, sliderC);
  DDX_Text(dx, IDC_POSITIVE, positive);
  // An entry out of range makes UpdateData fail, and PreTranslateMessage then sends nothing. The
  // exchange covers the whole dialog, so a bad value in one field also blocks Enter in the others.
  DDV_MinMaxByte(dx, positive, 0, 255);
  DDX_Control(dx, IDC_POSITIVE, positiveEdit);
  DDX_Text(dx, IDC_NEGATIVE, negative);
  DDV_MinMaxByte(dx, negative, 0, 255);
  DDX_Control(dx, IDC_NEGATIVE, negativeEdit);
  DDX_Text(dx, IDC_DELAY, delay);
  DDV_MinMaxByte(dx, delay, 0, 255);
  DDX_Control(dx, IDC_DELAY, delayEdit);
  DDX_Text(dx, IDC_DATA_SEND_POSITION, dataSendPosition);
  DDX_Control(dx, IDC_DATA_SEND_POSITION, dataSendPositionEdit);
  DDX_Text(dx, IDC_SAMPLE_PERIOD, samplePeriod);
  DDV_MinMaxInt(dx, samplePeriod, kMinSamplePeriod, kMaxSamplePeriod);
  DDX_Control(dx, IDC_SAMPLE_PERIOD, samplePeriodEdit);
  DDX_Text(dx, IDC_ADC_READ_POSITION, adcReadPosition);
  DDX_Control(dx, IDC_ADC_READ_POSITION, adcReadPositionEdit);
  DDX_Control(dx, IDC_TEST, testButton);
  DDX_Control(dx, IDC_SET_RESET_ALL, setResetAllButton);
  DDX_Control(dx, IDC_SET_DEFAULT, setDefaultButton);
  DDX_Control(dx, IDC_TX, txButton);
  DDX_Control(dx, IDC_RES, resButton);
  DDX_Control(dx, IDC_LAUNCH_READ, launchReadButton);
  DDX_Control(dx, IDC_OSCILLOSCOPE, oscilloscopeButton);
  DDX_Control(dx, IDC_SPECTRUM, spectrumButton);
  DDX_Control(dx, IDC_SAMPLE_PERIOD_LABEL, samplePeriodLabel);
}

BOOL CDexfenDlg::OnInitDialog() {
  // The base call runs DoDataExchange, which binds the control members; none of them can be used
  // before it.
  CDialog::OnInitDialog();
  SetIcon(icon, FALSE);
  ShowWindow(SW_MINIMIZE);
  lampOffBitmap = LoadBitmapA(AfxGetResourceHandle(), MAKEINTRESOURCEA(kLampOffBitmap));
  lampOnBitmap = LoadBitmapA(AfxGetResourceHandle(), MAKEINTRESOURCEA(kLampOnBitmap));
  readLamp.SetBitmap(lampOffBitmap);

  CAppWinReg().MarkFirstRun();
  if (AfxGetApp() != nullptr) AfxGetApp()->WriteProfileString("Variables", "Adapter", "");

  adapterNameCombo.ResetContent();
  adapterNameCombo.AddString("");
  adapterNameCombo.SetCurSel(0);

  // Device controls stay disabled until a list entry with a settings record is selected.
  EnableDeviceControls(false);
  ResetDeviceControls();

  CAN_Open(&handle, "", kBitRateKbit);
  if (handle != nullptr) {
    // Prescaler and period 0 stop the timer. A timer still running would bring in samples that
    // share their IDs with the scan replies.
    USBCAN_RunSyncTimer(handle, 0, 0);
    RereadAllSettings();
    LoadSamplePeriod();
  }
  return TRUE;
}

// ---- device list and settings -------------------------------------------------------

void CDexfenDlg::OnDeviceSelected() {
  const int position = deviceList.GetCaretIndex();
  // While a rescan is pending, the handle may hold the updater's results, so positions are looked
  // up in the IDs saved when the list was filled.
  const auto selection = rescanPending ? SelectionIn(listedIds, position) : SelectionAt(handle, position);
  if (!selection) {
    // A status text of the scan, a position past the eight records, or scan
    // results replaced by another scan: no device to address (255 would be
    // every device), so nothing is selected.
    EnableDeviceControls(false);
    return;
  }
  // The index also selects the record in deviceSettings; SelectionAt and SelectionIn keep it
  // between 0 and 7.
  selectedIndex = static_cast<std::uint8_t>(selection->index);
  selectedDeviceId = selection->deviceId;
  ShowDeviceSettings();
  EnableDeviceControls(true);
}

void CDexfenDlg::ShowParameter(CSliderCtrl& slider, CStatic& label, const char* format, int value) {
  // Setting the position from code sends no scroll message, so this does not lead back into
  // OnHScroll.
  slider.SetPos(value);
  CString text;
  text.Format(format, value);
  label.SetWindowText(text);
  label.RedrawWindow();
}

void CDexfenDlg::ShowDeviceSettings() {
  const sensor::DeviceSettings& record = deviceSettings[selectedIndex];
  ShowParameter(sliderA, labelA, "A: %d", record.a);
  ShowParameter(sliderB, labelB, "B: %d", record.b);
  ShowParameter(sliderC, labelC, "C: %d", record.c);
  const std::pair<CEdit*, int> fields[] = {{&positiveEdit, record.positive},
                                           {&negativeEdit, record.negative},
                                           {&delayEdit, record.delay},
                                           {&dataSendPositionEdit, record.dataSendPosition},
                                           {&adcReadPositionEdit, record.adcReadPosition}};
  for (const auto& [edit, value] : fields) {
    CString text;
    text.Format("%d", value);
    edit->SetWindowText(text);
  }
}

void CDexfenDlg::EnableDeviceControls(bool enable) {
  CWnd* const controls[] = {&negativeEdit, &positiveEdit, &delayEdit, &dataSendPositionEdit,
                            &adcReadPositionEdit, &txButton, &resButton, &setDefaultButton,
                            &sliderA, &sliderB, &sliderC};
  for (CWnd* control : controls) control->EnableWindow(enable ? TRUE : FALSE);
}

void CDexfenDlg::ResetDeviceControls() {
  CSliderCtrl* const sliders[] = {&sliderA, &sliderB, &sliderC};
  for (CSliderCtrl* s : sliders) s->SetLineSize(1);
  // The range covers ten-bit values; an arrow key moves by 1 and a page step by 16.
  for (CSliderCtrl* s : sliders) s->SetRange(0, 1023, FALSE);
  for (CSliderCtrl* s : sliders) s->SetPageSize(16);
  CWnd* const texts[] = {&labelA, &labelB, &labelC, &positiveEdit, &negativeEdit,
                         &delayEdit, &dataSendPositionEdit, &adcReadPositionEdit};
  for (CWnd* t : texts) t->SetWindowText("");
}

void CDexfenDlg::RereadAllSettings() {
  // The records are about to be replaced, so the user has to select a device again before changing
  // one.
  EnableDeviceControls(false);
  // Cleared before the acquisition is stopped, because ToggleAcquisition starts a rescan of its
  // own when this flag is still set.
  rescanPending = false;
  if (reading) ToggleAcquisition();
  CAN_GetDeviceListLBox(handle, &deviceList, sensor::FirstScanId, sensor::LastScanId, nullptr, nullptr);
  // Saved right after the scan, so that the IDs match the list on screen.
  listedIds = ScannedDeviceIds(handle);
  // Positions past the eight records are listed but not read.
  const int count = std::min(static_cast<int>(listedIds.size()), kSettingsRecords);
  for (int i = 0; i < count; ++i) {
    // Skipping keeps record i tied to list position i; the slot is not given to the next device.
    if (listedIds[i] < 0) continue;
    ReadDeviceSettings(handle, static_cast<std::uint8_t>(listedIds[i]), deviceSettings[i]);
  }
}

void CDexfenDlg::OnFirmwareUpdate() {
  CAN_ISP_Dialog(m_hWnd, handle);
  // The updater's own scan may have replaced the handle's scan results, which
  // the list positions point into: scan again so the two agree. A running
  // acquisition goes on, and the rescan waits for its end: the replies come
  // with the IDs of the samples, would land in its channels too and break
  // their six-byte framing.
  if (reading) {
    rescanPending = true;
    return;
  }
  RereadAllSettings();
}

void CDexfenDlg::OnPaint() {
  if (!IsIconic()) {
    CDialog::OnPaint();
    return;
  }
  // The paint context is created only for the minimized window, since it uses up the pending paint
  // request that the base class needs in the other case.
  CPaintDC dc(this);
  CRect rect;
  GetClientRect(&rect);
  // Centres the icon, rounding up: a width of 36 with a 32-pixel icon gives (36 - 32 + 1) / 2 = 2.
  const int x = (rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
  dc.DrawIcon(x, y, icon);
}

HCURSOR CDexfenDlg::OnQueryDragIcon() { return icon; }

// ---- sensor commands ------------------------------------------------------------------

void CDexfenDlg::SendPlain(std::uint8_t deviceId, std::uint8_t command) {
  SendPlainCommand(handle, deviceId, command);
}

// The member hides the free function of the same name, so the call needs the leading :: to avoid
// calling itself.
void CDexfenDlg::SendWordCommand(std::uint8_t command, std::uint16_t value) {
  ::SendWordCommand(handle, selectedDeviceId, command, value);
}

void CDexfenDlg::SendByteCommand(std::uint8_t command, std::uint8_t value) {
  ::SendByteCommand(handle, selectedDeviceId, command, value);
}

// The broadcast ID addresses every device on the bus, whatever is selected.
void CDexfenDlg::OnSetResetAll() { SendPlain(sensor::BroadcastId, sensor::SetReset); }
void CDexfenDlg::OnSetReset() { SendPlain(selectedDeviceId, sensor::SetReset); }
void CDexfenDlg::OnSetDefault() { SendPlain(selectedDeviceId, sensor::SetDefault); }
void CDexfenDlg::OnRes() { SendPlain(selectedDeviceId, sensor::ResCommand); }

void CDexfenDlg::Toggle(bool& state, CButton& button, std::uint8_t runCommand, std::uint8_t stopCommand,
                        const char* runningCaption, const char* stoppedCaption) {
  // The command depends on the state before the flip and the caption on the state after it: with
  // testOn false this sends TestRun, sets the flag and shows "Stop Test". The flag records what
  // the panel sent; no reply is read.
  SendPlain(selectedDeviceId, state ? stopCommand : runCommand);
  state = !state;
  button.SetWindowText(state ? runningCaption : stoppedCaption);
}

void CDexfenDlg::OnTxToggle() { Toggle(txOn, txButton, sensor::TxRun, sensor::TxStop, "Stop Tx", "Run Tx"); }

void CDexfenDlg::OnTestToggle() {
  Toggle(testOn, testButton, sensor::TestRun, sensor::TestStop, "Stop Test", "Run Test");
}

BOOL CDexfenDlg::PreTranslateMessage(MSG* msg) {
  if (msg->message != WM_KEYDOWN || msg->wParam != VK_RETURN) return CDialog::PreTranslateMessage(msg);
  // Brings the typed text into the members first, because OnEnterIn sends from the members and not
  // from the edit controls.
  const BOOL exchanged = UpdateData(TRUE);
  CWnd* target = CWnd::FromHandle(msg->hwnd);
  const int id = target != nullptr ? target->GetDlgCtrlID() : 0;
  switch (id) {
    case IDC_DATA_SEND_POSITION:
    case IDC_ADC_READ_POSITION:
    case IDC_SAMPLE_PERIOD:
    case IDC_POSITIVE:
    case IDC_NEGATIVE:
    case IDC_DELAY:
      // Enter in these fields never reaches the dialog's OK handling.
      if (exchanged) OnEnterIn(id);
      // Returning TRUE swallows the key even if the exchange failed, so a bad entry does not close
      // the dialog.
      return TRUE;
    default:
      return CDialog::PreTranslateMessage(msg);
  }
}

void CDexfenDlg::OnEnterIn(int controlId) {
  switch (controlId) {
    case IDC_DATA_SEND_POSITION:
      // The command carries 16 bits, so larger entries wrap: 65537 is sent as 1.
      SendWordCommand(sensor::SetDataSendPosition, static_cast<std::uint16_t>(dataSendPosition % 65536));
      break;
    case IDC_ADC_READ_POSITION:
      // Only the low byte of the entry is used, with 0x400 always set: 300 is 0x12C, so 0x42C is
      // sent.
      SendWordCommand(sensor::SetAdcReadPosition, static_cast<std::uint16_t>(0x400 | (adcReadPosition & 0xFF)));
      break;
    case IDC_SAMPLE_PERIOD:
      // The value is stored first because LoadSamplePeriod reads it back from the profile to
      // refresh the rate and the label.
      CAppWinReg().WriteInt(kSamplePeriodKey, samplePeriod);
      // Retimes a running acquisition only; otherwise this call would start the sync messages with
      // no reading under way.
      if (reading) USBCAN_RunSyncTimer(handle, kSyncPrescaler, static_cast<std::uint8_t>(samplePeriod));
      LoadSamplePeriod();
      break;
    case IDC_POSITIVE:
      SendByteCommand(sensor::SetPositive, positive);
      break;
    case IDC_NEGATIVE:
      SendByteCommand(sensor::SetNegative, negative);
      break;
    case IDC_DELAY:
      SendByteCommand(sensor::SetDelay, delay);
      break;
    default:
      break;
  }
}

void CDexfenDlg::OnHScroll(UINT code, UINT pos, CScrollBar* source) {
  struct Parameter {
    CSliderCtrl& slider;
    CStatic& label;
    std::uint16_t sensor::DeviceSettings::*field;
    std::uint8_t command;
    const char* format;
  };
  // Each row ties a slider to its label, record field and command, so a new slider parameter needs
  // one more row here.
  Parameter parameters[] = {{sliderA, labelA, &sensor::DeviceSettings::a, sensor::SetA, "A: %d"},
                            {sliderB, labelB, &sensor::DeviceSettings::b, sensor::SetB, "B: %d"},
                            {sliderC, labelC, &sensor::DeviceSettings::c, sensor::SetC, "C: %d"}};
  // The source is the bound trackbar itself, passed as a scroll bar.
  const CWnd* from = reinterpret_cast<const CWnd*>(source);
  for (Parameter& p : parameters) {
    // Scrolling from any other control matches no row and goes straight to the base class.
    if (from != &p.slider) continue;
    const int value = p.slider.GetPos();
    // The record is updated along with the device, so selecting the device again shows the new
    // position without another read.
    deviceSettings[selectedIndex].*p.field = static_cast<std::uint16_t>(value);
    SendWordCommand(p.command, static_cast<std::uint16_t>(value));
    ShowParameter(p.slider, p.label, p.format, deviceSettings[selectedIndex].*p.field);
  }
  CDialog::OnHScroll(code, pos, source);
}

void CDexfenDlg::LoadSamplePeriod() {
  // When nothing is stored, ReadInt leaves samplePeriod as it was, and the current value is used
  // for the rate and label.
  CAppWinReg().ReadInt(kSamplePeriodKey, samplePeriod);
  CString text;
  text.Format("%d", samplePeriod);
  samplePeriodEdit.SetWindowText(text);
  const double rate = SampleRateOf(samplePeriod);
  sampleRate = static_cast<float>(rate);
  // The spectrum gets the new rate at once, while the oscilloscope is handed sampleRate when it
  // starts.
  displayPrograms.SetSpectrumSampleRate(sampleRate);
  samplePeriodLabel.SetWindowText(SamplePeriodLabel(samplePeriod).c_str());
}

// ---- acquisition and displays ------------------------------------------------------------

void CDexfenDlg::ToggleAcquisition() {
  if (!reading) {
    // The callback runs on the acquisition thread, so it captures the window handle by value and
    // posts. Waiting for the dialog here could deadlock, since Stop blocks this thread until the
    // other one ends.
    const HWND dialog = m_hWnd;
    acquisition.Start(handle, [dialog] { PostMessageA(dialog, kLampOnMessage, 0, 0); });
    // Sync starts after the channels are open, so the first samples already have somewhere to go.
    USBCAN_RunSyncTimer(handle, kSyncPrescaler, static_cast<std::uint8_t>(samplePeriod));
    launchReadButton.SetWindowText("Stop Read");
    reading = true;
    return;
  }
  USBCAN_RunSyncTimer(handle, 0, 0);
  // With sync off, the channels stay open for another 20 ms so that samples already on their way
  // can still be received.
  Sleep(kChannelSettleMs);
  acquisition.Stop();
  readLamp.SetBitmap(lampOffBitmap);
  // Must be false before the rescan below, because RereadAllSettings calls back into this method
  // while it is true.
  reading = false;
  launchReadButton.SetWindowText("Launch Read");
  if (rescanPending) RereadAllSettings();
}

LRESULT CDexfenDlg::OnLampOn(WPARAM, LPARAM) {
  // A lamp message that arrives after the stop leaves the lamp grey.
  if (reading) readLamp.SetBitmap(lampOnBitmap);
  return 0;
}

void CDexfenDlg::StopAcquisition() { acquisition.Stop(); }

void CDexfenDlg::ToggleOscilloscope() {
  // The running state is asked from displayPrograms on each click, so no flag here has to be kept
  // in step.
  if (displayPrograms.oscilloscopeRunning()) {
    oscilloscopeButton.SetWindowText("Oscilloscope");
    displayPrograms.CloseOscilloscope();
    return;
  }
  if (displayPrograms.StartOscilloscope(sampleRate)) oscilloscopeButton.SetWindowText("Close Osc");
}

void CDexfenDlg::ToggleSpectrum() {
  if (displayPrograms.spectrumRunning()) {
    spectrumButton.SetWindowText("Spectrum");
    displayPrograms.CloseSpectrum();
    return;
  }
  // The caption changes only if the start succeeds; after a failure the button still offers to
  // start.
  if (displayPrograms.StartSpectrum(sampleRate)) spectrumButton.SetWindowText("Close CV");
}
