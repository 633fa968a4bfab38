// The library's connection to one USB-CAN adapter, embedded in every handle:
// adapter settings, the lists of attached adapters, the open device, the
// transmit queue and the two link threads.
//
// Threads:
// - host threads (through the exports) run OpenAdapter, CloseAdapter,
//   EnumerateAdapters, FindAdapterBySerial, SetBitRate and Start/StopLinkThreads;
// - the transmit thread (TransmitThread) writes txQueue to the device;
// - the receive thread (ReceiveThread) reads the device, decodes the frames
//   and dispatches each complete one to the owner's channels (DispatchFrame);
//   the frames of one read are dispatched under one hold of dispatchLock.
//
// Locks, and the order they are taken in:
// - dispatchLock: held while a frame is dispatched, while a channel is added,
//   removed, or read through the table, and by the handler setters; it keeps
//   the channel table and its channels alive for the holder. It comes first:
//   dispatchLock -> channel-table lock -> channel lock, or
//   dispatchLock -> driverLock (the purge when no channel is open).
// - driverLock: guards deviceHandle and every driver call that uses it (open
//   and close sequences, each read, write, queue query and purge of the
//   threads; the receive thread's queue query and the read that follows it
//   share one hold). Never held while taking dispatchLock.
// - txQueue's own lock is never held together with another one.
// No message box is shown while any of them is held: failures are noted and
// shown after release. StopLinkThreads must not be called holding driverLock
// or dispatchLock.
#pragma once

#include "dll_win_reg.h"
#include "tx_buffer_usb.h"

#include "ftdi/d2xx.h"
#include "win/devnotify.h"
#include "win/sync.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CCanHandle;
class CPDecoder;
class CListBox;
class CComboBox;

class CAdapterLink {
 public:
  CAdapterLink();
  ~CAdapterLink();
  CAdapterLink(const CAdapterLink&) = delete;
  CAdapterLink& operator=(const CAdapterLink&) = delete;

  // Opens and initialises the attached device whose description equals
  // adapterName (the first one in driver order) and starts the link threads.
  // 1 opened; -1 not opened (the link is left closed).
  int OpenAdapter();
  // Drains, resets and closes the device; the link threads keep running.
  void CloseAdapter();
  // The device is gone: closes it without draining or resetting, then stops
  // the link threads.
  void CloseUnpluggedAdapter();
  // Reads and discards what the driver holds. Caller holds driverLock and a
  // device is open; a failure is returned in *note, to be shown after release.
  void DrainReceiveQueue(std::string* note);

  // Lists the attached devices whose description begins with prefix.
  // Number listed; 0 (none attached: one "No CAN" entry, and a message); -1
  // the driver could not list its devices.
  int EnumerateAdapters(const char* prefix);
  // description := that of the last attached device whose serial number
  // begins with serialPrefix. 1 found, 0 not found, -1 driver failure.
  int FindAdapterBySerial(const char* serialPrefix, std::string& description);

  // Stops any running pair, then starts the transmit and receive threads.
  void StartLinkThreads();
  // Stops and joins both threads; harmless when none runs.
  void StopLinkThreads();

  // Snaps kbitRate to a supported rate, sends it to every device of the bus and
  // to the adapter, stores it. Returns the rate set.
  int SetBitRate(std::int32_t kbitRate);

  static DWORD TransmitThread(void* link);
  static DWORD ReceiveThread(void* link);
  // Receive thread: hands a complete frame's payload to every channel of the
  // owner opened on the frame's device ID, when its sub-address byte is 0. Returns how many payloads
  // went to a channel without event (reported by the caller, locks released).
  int DispatchFrame(const CPDecoder& decoder);
  // The same with dispatchLock already held by the caller.
  int DispatchFrameLocked(const CPDecoder& decoder);

  // Shared with the link threads and the exports without a lock.
  std::atomic<std::int32_t> removedFlag{0};
  std::atomic<std::int32_t> adapterCount{0};

  // Host threads only.
  std::int32_t selectedIndex = -1;
  std::string changedDescription;
  std::string changedSerial;
  std::string adapterName;
  std::string adapterSerial;
  std::int32_t adapterBaudrate = 0;
  std::string openName;
  std::string openSerial;
  std::int32_t activeRate = 0;
  HWND notifyWindow = 0;
  // Device-change registrations of notifyWindow, one per interface class;
  // cancelled when the link is destroyed.
  std::array<HDEVNOTIFY, 5> notifyHandles{};
  CDLLWinReg settings;
  // The handle that embeds this link; fixed once set.
  CCanHandle* owner = nullptr;

  ftdi::DeviceHandle deviceHandle = 0;  // guarded by driverLock

  CTxBufferUSB txQueue;
  // Parallel lists: entry i of each describes the same attached device.
  std::vector<std::string> adapterSerials;
  std::vector<std::string> adapterDescriptions;
  std::vector<std::uint16_t> adapterRates;

  // Thread handles, owned and joined by StopLinkThreads; host threads only.
  HANDLE txThread = nullptr;
  HANDLE rxThread = nullptr;

  std::mutex driverLock;
  std::mutex dispatchLock;

  // Auto-reset; end the receive and the transmit thread.
  const HANDLE rxStopEvent;
  const HANDLE txStopEvent;

  // Borrowed controls, never freed by the link.
  CListBox* scanListBox = nullptr;
  // scanListBox's window: the list is written through it only while it is a
  // window, so a list box that has gone is left alone.
  HWND scanListWindow = 0;
  CComboBox* hotPlugCombo = nullptr;
  CComboBox* setupAdapterCombo = nullptr;
  CComboBox* setupSpeedCombo = nullptr;

  std::atomic<std::int32_t> openFlag{0};
  // Status of the latest driver call of the open, close and listing operations.
  std::atomic<std::uint32_t> lastStatus{0};

 private:
  void TransmitLoop();
  void ReceiveLoop();
};
