// "Communication setup": which attached adapter the library opens, and at
// which CAN bit rate. Shown by CAN_Setup_Dialog and by CAN_Open.
#pragma once

#include "mfc/dialog.h"

#include <cstdint>

class CAdapterLink;
class CCanHandle;

inline constexpr UINT IDD_COMMUNICATION_SETUP = 111;
inline constexpr int IDC_ADAPTER_BOX = 1026;
inline constexpr int IDC_SPEED_BOX = 1027;
inline constexpr int IDC_SELECT_ADAPTER = 1028;
inline constexpr int IDC_SELECT_SPEED = 1029;

// While the dialog exists the link points at its two boxes (hot-plug updates
// them); its destructor clears the pointers.
class CSTP_Dlg : public CDialog {
 public:
  CSTP_Dlg(CWnd* owner, CCanHandle* handle);
  ~CSTP_Dlg() override;

  CAdapterLink* link;
  CComboBox adapterBox;
  CComboBox speedBox;
  // Set by any selection in the adapter box; cleared once OK has tried an open.
  std::int32_t adapterChanged = 0;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  afx_msg void OnAdapterSelChange();
  afx_msg void OnSpeedSelChange();
  DECLARE_MESSAGE_MAP()
};

// Empties and enables the speed box, inserts the seven rates and selects
// the link's adapterBaudrate (nothing for a rate that is not listed).
void FillSpeedCombo(CComboBox& speedBox, const CAdapterLink& link);

// The rate typed or chosen in the speed box: leading decimal digits that
// fit a signed 32-bit rate; false for anything else ("AUTO", "Disabled", "").
bool ReadRateText(const CString& text, std::uint32_t* rate);

// After OK: the list box of the last device list (while it is still a window)
// offers "Click for search" when the link is open, and is disabled otherwise.
void ShowScanListAfterSetup(CAdapterLink& link);
