// The control panel's one window: the device list and the selected device's
// settings, the sensor commands, the sample period, the acquisition and the
// two display programs. Built on dialog resource 102.
//
// Threads: every handler runs on the dialog's thread. The acquisition thread
// (see acquisition.h) posts kLampOnMessage to the dialog instead of touching
// the lamp, since the dialog's thread joins it without serving its queue.
#pragma once

#include "acquisition.h"
#include "device_link.h"
#include "display_programs.h"
#include "sample_period.h"

#include "mfc/dialog.h"
#include "sensor/vocabulary.h"
#include "velkon.h"

#include <cstdint>
#include <vector>

inline constexpr UINT kPanelDialog = 102;
// Posted by the acquisition thread once it runs.
inline constexpr UINT kLampOnMessage = WM_APP + 1;

// Control IDs of resource 102.
enum PanelControl : int {
  IDC_DEVICE_GROUP = 1000,
  IDC_SET_RESET_ALL = 1002,
  IDC_ADAPTER_NAME = 1008,
  IDC_DEVICE_LIST = 1009,
  IDC_READ_LAMP = 1017,
  IDC_REREAD_ALL = 1023,
  IDC_FIRMWARE_UPDATE = 1030,
  IDC_LAUNCH_READ = 1031,
  IDC_SLIDER_A = 1032,
  IDC_SLIDER_B = 1033,
  IDC_SLIDER_C = 1034,
  IDC_POSITIVE = 1035,
  IDC_NEGATIVE = 1036,
  IDC_DELAY = 1037,
  IDC_SET_DEFAULT = 1038,
  IDC_SAMPLE_PERIOD = 1039,
  IDC_DATA_SEND_POSITION = 1040,
  IDC_LABEL_A = 1041,
  IDC_LABEL_B = 1042,
  IDC_LABEL_C = 1043,
  IDC_OSCILLOSCOPE = 1044,
  IDC_POSITIVE_LABEL = 1045,
  IDC_NEGATIVE_LABEL = 1046,
  IDC_DELAY_LABEL = 1047,
  IDC_RES = 1048,
  IDC_TX = 1049,
  IDC_SAMPLE_PERIOD_LABEL = 1050,
  IDC_SPECTRUM = 1051,
  IDC_TEST = 1052,
  IDC_DATA_SEND_LABEL = 1053,
  IDC_ADC_READ_POSITION = 1054,
  IDC_ADC_READ_LABEL = 1055,
  IDC_SET_RESET = 1056,
};

class CDexfenDlg : public CDialog {
 public:
  explicit CDexfenDlg(CWnd* parent = nullptr);
  ~CDexfenDlg() override;  // the panel's shut-down

  // State the tests look at.
  CAN_HANDLE adapterHandle() const { return handle; }
  bool isReading() const { return reading; }
  std::uint8_t selectedDevice() const { return selectedDeviceId; }
  int selectedRecord() const { return selectedIndex; }
  const sensor::DeviceSettings& settingsRecord(int i) const { return deviceSettings[i]; }
  int samplePeriodCount() const { return samplePeriod; }
  float samplesPerSecond() const { return sampleRate; }
  DisplayPrograms& displays() { return displayPrograms; }
  bool txState() const { return txOn; }
  bool testState() const { return testOn; }
  bool lampShowsReading() const { return lampOnBitmap != nullptr && readLamp.GetBitmap() == lampOnBitmap; }
  bool rescanWaitsForStop() const { return rescanPending; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  BOOL OnInitDialog() override;

  afx_msg void OnHScroll(UINT code, UINT pos, CScrollBar* source);
  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnDeviceSelected();
  afx_msg void OnTestToggle();
  afx_msg void RereadAllSettings();
  afx_msg void OnFirmwareUpdate();
  afx_msg void ToggleAcquisition();
  afx_msg void OnSetDefault();
  afx_msg void ToggleOscilloscope();
  afx_msg void ToggleSpectrum();
  afx_msg void OnSetResetAll();
  afx_msg void OnRes();
  afx_msg void OnSetReset();
  afx_msg void OnTxToggle();
  afx_msg LRESULT OnLampOn(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  void ShowDeviceSettings();
  void EnableDeviceControls(bool enable);
  void ResetDeviceControls();
  void StopAcquisition();
  void LoadSamplePeriod();
  void SendWordCommand(std::uint8_t command, std::uint16_t value);
  void SendByteCommand(std::uint8_t command, std::uint8_t value);
  void SendPlain(std::uint8_t deviceId, std::uint8_t command);
  // Sends the run or stop command by the state, flips it and shows the
  // caption of the new state.
  void Toggle(bool& state, CButton& button, std::uint8_t runCommand, std::uint8_t stopCommand,
              const char* runningCaption, const char* stoppedCaption);
  // The Enter key's action in one of the six value fields.
  void OnEnterIn(int controlId);
  void ShowParameter(CSliderCtrl& slider, CStatic& label, const char* format, int value);

  sensor::DeviceSettings deviceSettings[kSettingsRecords] = {};
  CComboBox adapterNameCombo;
  CListBox deviceList;
  CSliderCtrl sliderA, sliderB, sliderC;
  CStatic labelA, labelB, labelC;
  CStatic readLamp;
  CButton launchReadButton, testButton, oscilloscopeButton, spectrumButton, setResetAllButton,
      setDefaultButton, txButton, resButton;
  CEdit positiveEdit, negativeEdit, delayEdit, dataSendPositionEdit, samplePeriodEdit,
      adcReadPositionEdit;
  UINT dataSendPosition = 0;
  int samplePeriod = kDefaultSamplePeriod;
  UINT adcReadPosition = 0;
  float sampleRate = 0;
  BYTE positive = 0, negative = 0, delay = 0;
  std::uint8_t selectedDeviceId = 0;
  std::uint8_t selectedIndex = 0;
  CAN_HANDLE handle = nullptr;
  DisplayPrograms displayPrograms;
  Acquisition acquisition{displayPrograms};
  HICON icon = nullptr;
  HBITMAP lampOffBitmap = nullptr;
  HBITMAP lampOnBitmap = nullptr;
  bool reading = false;
  // The updater ran during an acquisition: the device list's rescan waits for
  // the acquisition's end, and until then its entries keep `listedIds`.
  bool rescanPending = false;
  std::vector<int> listedIds;  // the panel's last scan, in list order
  // Devices do not transmit until told to: the first press sends TxRun.
  bool txOn = false;
  bool testOn = false;
  CStatic samplePeriodLabel;
};
