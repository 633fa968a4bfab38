// velkon: the USB-CAN adapter library.
//
// Conventions shared by every function below:
// - A CAN_HANDLE is created by CAN_Open, which stores it in the caller's
//   variable on every path, also when no adapter could be opened; such a handle
//   is valid and must still be freed with CAN_Close. Only CAN_Close frees a
//   handle (CAN_ChangeAdapter frees the old one through it and stores a new
//   one). The host must not call CAN_Close while another of its threads still
//   uses the handle.
// - A function that takes a handle checks it first: a null handle gives -1
//   where the result is an integer and does nothing where there is no result.
//   CAN_SendData instead shows a message and returns that message's result.
// - Results are small integers: as a rule 1 success, 0 failure, -1 null handle
//   or bad argument. Each function's comment gives its exact results.
// - Failures are reported by the library itself in a modal message box (OK
//   button, caption "velkon") on the thread that met them; the host does not
//   get the text. No exception leaves the library.
// - Objects of the host passed in (channel events, list and combo boxes,
//   arrays, windows) are borrowed, never owned: the host keeps them alive until
//   the channel is closed and the handle is freed.
//
// The functions are exported under their plain C names, except
// CAN_GetDllVersion, which keeps its C++ name (int CAN_GetDllVersion()).
// The header takes pointers to the framework's classes, so it is C++ only.
#pragma once

#include "win/types.h"

#include <cstdint>

class CCanHandle;
class CEvent;
class CListBox;
class CComboBox;
class CByteArray;
class CStringArray;
struct DEV_BROADCAST_HDR;

#define VELKON_API __attribute__((visibility("default")))

typedef CCanHandle* CAN_HANDLE;
// Stored by CAN_AddRxHandler / CAN_AddEventHandler; the library never calls it.
typedef void (*CAN_HANDLER)(void);

extern "C" {

// ---- adapter ------------------------------------------------------------------
// Allocates a handle into *handleOut (always), opens the adapter named in the
// settings or chosen in "Communication setup", and sets the bit rate.
// 1 when an adapter is open on return, else 0.
VELKON_API int CAN_Open(CAN_HANDLE* handleOut, const char* requestedAdapter, std::int16_t kbitRate);
// Closes all channels and the adapter, stops the link threads, frees the handle.
// Null, a handle already freed or a pointer that is no handle: nothing.
VELKON_API void CAN_Close(CAN_HANDLE handle);
// Reopens the handle on the adapter selected in the combo box. The combo's
// selected position + 1 when it reopened, else 0.
VELKON_API int CAN_ChangeAdapter(CComboBox* adapterCombo, CAN_HANDLE* handleInOut);
// Lists the attached adapters. Number of attached devices of the driver; 0 none.
VELKON_API int CAN_GetAdapterList(CComboBox* adapterCombo, CStringArray* adapterNames);
// Always null.
VELKON_API const char* CAN_GetLastUsedAdapterName(void);
// Runs "Communication setup" modally; a null parent finds the host's window.
VELKON_API void CAN_Setup_Dialog(HWND parentWindow, CAN_HANDLE handle);
// Sets the bus and adapter bit rate (snapped to a supported rate) and stores it.
// The rate set in kbit/s; -1 for a null handle.
VELKON_API int USBCAN_SetBaudrate(CAN_HANDLE handle, std::uint16_t kbitRate);
// Always -1; the rate set is the result of USBCAN_SetBaudrate.
VELKON_API int USBCAN_GetBaudrate(void);
// Starts (prescaler 1, 8, 32, 64, 128, 256 or 1024) or stops (0) the adapter's
// sync timer. 1; -1 for a null handle or another prescaler.
VELKON_API int USBCAN_RunSyncTimer(CAN_HANDLE handle, std::int32_t prescaler, std::uint8_t periodCount);
// Registers for adapter plug and unplug notifications to notifyWindow.
VELKON_API void USBCAN_SetHotPlugUSB(CAN_HANDLE handle, HWND notifyWindow, CComboBox* adapterCombo);
// Handles WM_DEVICECHANGE (wParam as eventType, lParam as broadcastHeader).
VELKON_API int USBCAN_HotPlugHandler(CAN_HANDLE handle, std::uint32_t eventType,
                                     DEV_BROADCAST_HDR* broadcastHeader);

// ---- receive channels and handlers ------------------------------------------
// Opens a channel on deviceId that sets rxEvent while bytes are queued.
// 1; 0 when the channel can't be created; -1 null handle or deviceId 0.
VELKON_API int CAN_RxChannelOpen(CAN_HANDLE handle, CEvent* rxEvent, std::int16_t deviceId);
// Closes the first channel opened on deviceId (low 8 bits).
// 1; 0 when there is none; -1 null handle or deviceId 0.
VELKON_API int CAN_RxChannelClose(CAN_HANDLE handle, std::int16_t deviceId);
// 1; -1 null handle.
VELKON_API int CAN_AddRxHandler(CAN_HANDLE handle, CAN_HANDLER rxHandler);
VELKON_API void CAN_RemoveRxHandler(CAN_HANDLE handle);
// 1; -1 null handle.
VELKON_API int CAN_AddEventHandler(CAN_HANDLE handle, CAN_HANDLER eventHandler);
VELKON_API void CAN_RemoveEventHandler(CAN_HANDLE handle);
// Filter nothing. 1, 0 and 0 respectively; -1 null handle.
VELKON_API int CAN_SetRxFilter(CAN_HANDLE handle);
VELKON_API int CAN_SetRxMask(CAN_HANDLE handle);
VELKON_API int CAN_AddRxID(CAN_HANDLE handle);

// ---- requests -------------------------------------------------------------------
// Sends one CAN frame (0 to 8 bytes) and waits until it has been passed on.
// 0 (WAIT_OBJECT_0) passed on, 258 (WAIT_TIMEOUT) after 20 s, WAIT_FAILED;
// 1 (the message box's OK) when refused: null handle, txLength above 8 or
// null txData with a length, no adapter, a full transmit queue.
VELKON_API std::uint32_t CAN_SendData(CAN_HANDLE handle, std::uint8_t deviceId, const std::uint8_t* txData,
                                      std::uint8_t txLength);
// Queues the command frame (command, param1, param2, 0x04) without waiting.
// 1; -1 null handle, or the transmit queue full (after its overflow message).
VELKON_API int CAN_SendCommand(CAN_HANDLE handle, std::uint8_t deviceId, std::uint8_t command,
                               std::uint8_t param1, std::uint8_t param2);
// Copies up to maxLength queued bytes of deviceId's channel into rxData.
// Bytes still queued afterwards; 0 when deviceId has no channel; -1 null
// handle, or null rxData with a length.
VELKON_API int CAN_ReadData(CAN_HANDLE handle, std::int32_t deviceId, std::uint8_t* rxData,
                            std::uint8_t maxLength);
// Sends txData and collects exactly rxLength reply bytes within timeoutMs.
// 1 complete; -1 no complete reply in time or surplus bytes, null handle, or
// a null buffer with a length; 0 refused (txLength above 8), channel not
// created or wait failed.
VELKON_API int CAN_ReadDevice(CAN_HANDLE handle, std::uint8_t deviceId, std::uint8_t* rxData,
                              std::uint16_t rxLength, const std::uint8_t* txData, std::uint16_t txLength,
                              std::uint32_t timeoutMs);
// 1 when the device answers the presence request, else 0.
VELKON_API int CAN_CheckDevice(CAN_HANDLE handle, std::uint8_t deviceId);

// ---- device discovery -------------------------------------------------------------
// Scans firstId..lastId for devices and fills the list (names in scan order).
// Number found; 0 none, adapter not open or the scan timed out; -1 null handle,
// no adapter attached or lastId < firstId.
VELKON_API int CAN_GetDeviceListLBox(CAN_HANDLE handle, CListBox* listBox, std::int16_t firstId,
                                     std::int16_t lastId, CByteArray* foundIds, CStringArray* foundNames);
VELKON_API int CAN_GetDeviceListCombo(CAN_HANDLE handle, CComboBox* comboBox, std::int16_t firstId,
                                      std::int16_t lastId, CByteArray* foundIds, CStringArray* foundNames);
// Devices found by the last scan; -1 null handle.
VELKON_API int CAN_ReturnDeviceCount(CAN_HANDLE handle);
// Device ID at a scan position; -1 null handle, no devices or bad position.
VELKON_API int CAN_ReturnDeviceID(CAN_HANDLE handle, std::int32_t position);

// ---- firmware update ------------------------------------------------------------------
// Runs "Remote Device Firmware Updater" modally; a null parent finds the
// host's window. With a null handle or no open adapter only Exit is usable.
// Returns once every search and run the dialog started has ended.
VELKON_API void CAN_ISP_Dialog(HWND parentWindow, CAN_HANDLE handle);

}  // extern "C"

// Library version: always 9.
VELKON_API int CAN_GetDllVersion();
