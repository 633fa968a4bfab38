// Dialog resource 102: the panel's window, its controls in tab order.
#include "dexfen_dlg.h"

namespace {

// Shared by the six value fields. ES_AUTOHSCROLL lets an entry grow longer than its narrow box;
// without it typing would stop at the right edge.
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
// Without TBS_VERT the sliders are horizontal and report through WM_HSCROLL, which the dialog
// takes in OnHScroll. A vertical one would send WM_VSCROLL instead.
constexpr DWORD kTrackbar = TBS_NOTICKS | WS_TABSTOP;

// The four numbers of an entry are x, y, width and height in dialog units, which scale with the
// font, so changing the font or its size resizes the whole panel. One text line takes 8 units,
// which is why two-line labels such as the sample period's are 18 high. The combo box's height of
// 65 includes its dropped-down list. The group box spans y 78 to 215, so controls of the selected
// device belong inside that range. Entries follow neither ID nor position strictly; moving one
// changes where Tab goes.
const DialogResource kPanelTemplate(
    kPanelDialog,
    {"Morlit", 150, 255,
     DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
     "MS Shell Dlg", 8,
     {
         GroupBox("Sensor Device: ", IDC_DEVICE_GROUP, 2, 78, 146, 137),
         PushButton("Set-Reset All", IDC_SET_RESET_ALL, 2, 38, 53, 17),
         Control("", IDC_ADAPTER_NAME, WC_COMBOBOXA, CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP, 2, 2, 54, 65),
         Control("", IDC_DEVICE_LIST, WC_LISTBOXA,
                 LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 59, 2, 89, 73),
         Control("", IDC_READ_LAMP, WC_STATICA, SS_BITMAP | SS_CENTERIMAGE | SS_REALSIZEIMAGE, 53, 241, 11, 10),
         PushButton("Reread All\n Settings", IDC_REREAD_ALL, 2, 19, 53, 17, BS_MULTILINE | WS_TABSTOP),
         PushButton("Firmware\n Update", IDC_FIRMWARE_UPDATE, 2, 57, 53, 18, BS_MULTILINE | WS_TABSTOP),
         PushButton("Launch Read", IDC_LAUNCH_READ, 2, 239, 46, 14),
         Control("", IDC_SLIDER_A, TRACKBAR_CLASSA, kTrackbar, 6, 138, 107, 16, WS_EX_STATICEDGE),
         Control("", IDC_SLIDER_B, TRACKBAR_CLASSA, kTrackbar, 6, 156, 107, 16, WS_EX_STATICEDGE),
         Control("", IDC_SLIDER_C, TRACKBAR_CLASSA, kTrackbar, 6, 175, 107, 16, WS_EX_STATICEDGE),
         EditText(IDC_POSITIVE, 6, 89, 28, 12, kEdit),
         EditText(IDC_NEGATIVE, 6, 105, 27, 12, kEdit),
         EditText(IDC_DELAY, 6, 121, 27, 12, kEdit),
         PushButton("Set to default", IDC_SET_DEFAULT, 6, 196, 57, 14),
         EditText(IDC_SAMPLE_PERIOD, 2, 220, 45, 15, kEdit),
         EditText(IDC_DATA_SEND_POSITION, 67, 90, 34, 12, kEdit),
         LText("A", IDC_LABEL_A, 119, 141, 26, 8),
         LText("B", IDC_LABEL_B, 119, 159, 26, 8),
         LText("C", IDC_LABEL_C, 118, 178, 27, 8),
         PushButton("Oscilloscope", IDC_OSCILLOSCOPE, 99, 217, 49, 11),
         LText("Positive", IDC_POSITIVE_LABEL, 36, 92, 30, 11),
         LText("Negative", IDC_NEGATIVE_LABEL, 36, 108, 30, 8),
         LText("Delay", IDC_DELAY_LABEL, 36, 123, 19, 8),
         PushButton("Res", IDC_RES, 66, 196, 17, 14),
         PushButton("Stop Tx", IDC_TX, 108, 196, 37, 14),
         LText("Sample period:", IDC_SAMPLE_PERIOD_LABEL, 49, 219, 48, 18),
         PushButton("Spectrum", IDC_SPECTRUM, 99, 229, 49, 11),
         PushButton("Test", IDC_TEST, 99, 241, 49, 11),
         LText("Data send\n  Position", IDC_DATA_SEND_LABEL, 105, 88, 37, 18),
         EditText(IDC_ADC_READ_POSITION, 67, 110, 34, 12, kEdit),
         LText("ADC read\n  Position", IDC_ADC_READ_LABEL, 105, 108, 40, 18),
         PushButton("S/R", IDC_SET_RESET, 86, 196, 18, 14),
     },
     WS_EX_APPWINDOW});

}  // namespace
