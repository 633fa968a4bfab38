// CISP: the conversation of the firmware updater with one device and its
// bootloader, shared by the updater dialog and its worker threads, and the
// operations that talk to the bootloader directly. Every exchange is one
// CAN_ReadDevice on `handle`, so each operation blocks its caller.
//
// Threads: the dialog's thread and the updater's workers (search, programming,
// verification) all call the operations; there is no lock. The fields below
// that one thread writes while another reads are atomics, each read and
// written whole; the dialog's control states decide which conversation may
// start while another runs. The dialog and this object outlive every worker.
#pragma once

#include "velkon.h"
#include "win/types.h"

#include <atomic>
#include <cstdint>
#include <string>

class CISP_Dlg;
class CProgressCtrl;
class CStatic;

class CISP {
 public:
  CISP();
  virtual ~CISP();
  CISP(const CISP&) = delete;
  CISP& operator=(const CISP&) = delete;

  // Set by the dialog's constructor, fixed afterwards; none is owned.
  CAN_HANDLE handle = nullptr;
  CISP_Dlg* ownerDialog = nullptr;
  // Written by the dialog's thread while no run goes.
  std::string firmwarePath;
  CProgressCtrl* progressBar = nullptr;
  CStatic* monitorText = nullptr;  // the status line "Monitor"
  // Auto-reset; signalled when a device search ends without a cancel.
  HANDLE searchDoneEvent = nullptr;
  // Flags and values shared between the dialog and the workers.
  std::atomic<std::int32_t> cancelRequested{0};
  std::atomic<std::int32_t> stopRequested{0};
  std::atomic<std::int32_t> searchIdle{1};
  std::atomic<std::int32_t> missingAckCount{0};
  std::atomic<std::uint8_t> bootVersion{0};
  std::atomic<std::uint8_t> targetId{0};
  std::atomic<std::int32_t> imageStart{0};
  std::atomic<std::int32_t> imageEnd{0};
  std::atomic<std::int32_t> imageSize{0};
  std::atomic<std::int32_t> bsbSupported{0};
  std::atomic<std::int32_t> programmingDone{0};
};

// Switches the device at targetId to its bootloader. 1 switched; 0 it has no
// bootloader (after a message) or refused; -1 no answer (after a message).
int EnterBootloaderRequest(CISP* isp);
// Ten pings, then up to ten version requests to the bootloader. The result of
// the last version request (1 complete, -1 none, 0 the request failed);
// bootVersion and bsbSupported are taken from a complete reply only.
int BootPing(CISP* isp);
// Up to three BootPing calls; 1 when the bootloader answers (after a warning
// when its version is old), 0 after the no-answer message.
int CheckBootloader(CISP* isp);
// Reads `length` bytes from startAddress (wrapping at 64 KB) into buffer.
// 1 complete; -1 otherwise; 0 without any request when length is 0.
int ReadBootBlock(CISP* isp, std::uint16_t startAddress, std::uint16_t length, std::uint8_t* buffer);
