/*
 * Finds, opens, initialises and closes the USB adapter through the D2XX driver, and lists the
 * attached devices for selection. Opening looks up adapterName among the device descriptions,
 * prepares the chip, stores name and serial in the settings and only then starts the link threads,
 * which share deviceHandle with the host threads under driverLock. The open and close paths
 * collect failure texts while they hold that lock and show them after releasing it. An ordinary
 * close leaves the threads running; the unplug path and the destructor also stop them.
 */
#include "adapter_link.h"

#include "library_message.h"
#include "mfc/controls.h"
#include "message_box_closer.h"

#include <cstring>
#include <vector>

namespace {

// The driver's text fields have a fixed size. strnlen stops at that size, so a field filled to its
// last byte without a terminator is still read within its bounds.
std::string FixedString(const char* text, std::size_t size) {
  return std::string(text, strnlen(text, size));
}

// A text shorter than the prefix does not match, because compare clamps the length: "CA" tested
// against "CAN" is unequal. Case matters.
bool StartsWith(const char* text, std::size_t size, const char* prefix) {
  return FixedString(text, size).compare(0, std::strlen(prefix), prefix) == 0;
}

void ShowAll(const std::vector<std::string>& messages) {
  for (const std::string& m : messages) LibraryMessageBox(m);
}

}  // namespace

CAdapterLink::CAdapterLink()
    : rxStopEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      txStopEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
  settings.OpenSettingsKey();
}

CAdapterLink::~CAdapterLink() {
  if (openFlag == 1) CloseAdapter();
  for (HDEVNOTIFY& n : notifyHandles) {
    if (n != nullptr) UnregisterDeviceNotification(n);
    n = nullptr;
  }
  // The threads must be joined before the events are closed, since the stop events are what ends
  // them. They may still be running here because CloseAdapter does not stop them.
  StopLinkThreads();
  adapterSerials.clear();
  adapterDescriptions.clear();
  adapterRates.clear();
  CloseHandle(rxStopEvent);
  CloseHandle(txStopEvent);
}

// Lookup and initialisation run under one hold of driverLock, so no other holder meets a
// half-prepared device. No attached device, a failed info list or no equal description gives -1
// without a message. A failure to count, open or initialise fills the failure text instead.
int CAdapterLink::OpenAdapter() {
  std::string failure;
  {
    std::lock_guard<std::mutex> driver(driverLock);
    DWORD attached = 0;
    lastStatus = ftdi::ListDevices(&attached, nullptr, ftdi::kListNumberOnly);
    if (lastStatus != ftdi::kOk) {
      failure = "Error: can`t get USB devices list";
    } else if (attached < 1) {
      return -1;
    } else {
      DWORD listed = 0;
      lastStatus = ftdi::CreateDeviceInfoList(&listed);
      if (lastStatus != ftdi::kOk || listed < 1) return -1;

      int match = -1;
      // Declared outside the loop because the break leaves the matching device's serial number in
      // it, to be copied to adapterSerial afterwards.
      char serial[16] = {};
      for (DWORD i = 0; i < listed; ++i) {
        char description[64] = {};
        DWORD flags = 0, type = 0, id = 0, location = 0;
        ftdi::DeviceHandle scratch = 0;
        lastStatus = ftdi::GetDeviceInfoDetail(i, &flags, &type, &id, &location, serial, description, &scratch);
        // A device whose details can't be read is passed over, and the search goes on with the
        // next index.
        if (lastStatus != ftdi::kOk) continue;
        if (FixedString(description, sizeof description) == adapterName) {
          match = static_cast<int>(i);
          break;
        }
      }
      if (match < 0) return -1;
      adapterSerial = FixedString(serial, sizeof serial);

      lastStatus = ftdi::Open(match, &deviceHandle);
      if (lastStatus != ftdi::kOk) {
        deviceHandle = 0;
        failure = FormatText("Error: USB can`t open '%s'", adapterName.c_str());
      } else {
        const ftdi::DeviceHandle h = deviceHandle;
        DWORD queued = 0;
        // Each step runs only when the one before it returned kOk, so the first failure ends the
        // chain and supplies the single message.
        if ((lastStatus = ftdi::ResetDevice(h)) != ftdi::kOk) {
          failure = "Error: can`t Reset device";
        } else if ((lastStatus = ftdi::SetBitMode(h, 0, 0)) != ftdi::kOk) {
          failure = "Error:  can`t Set BitMode";
        } else if ((lastStatus = ftdi::GetQueueStatus(h, &queued)) != ftdi::kOk) {
          failure = "Error: can`t get Queue Status";
        } else {
          if (queued > 0) {
            std::vector<std::uint8_t> discard(queued);
            DWORD got = 0;
            ftdi::Read(h, discard.data(), queued, &got);
          }
          // The value is in milliseconds: the chip passes on a partly filled buffer after this
          // time, so short frames are not held back for long.
          if ((lastStatus = ftdi::SetLatencyTimer(h, 2)) != ftdi::kOk) {
            failure = "Error: to set Latency Timer";
          } else if ((lastStatus = ftdi::SetBaudRate(h, 921600)) != ftdi::kOk) {
            failure = "Error: to set Baud Rate";
          } else if ((lastStatus = ftdi::SetChars(h, 0, 0, 0, 0)) != ftdi::kOk) {
            failure = "Error: disable event and errors";
          } else if ((lastStatus = ftdi::SetUSBParameters(h, 8, 8)) != ftdi::kOk) {
            failure = "Error: to set USB Block Size";
          } else if ((lastStatus = ftdi::Purge(h, ftdi::kPurgeRx | ftdi::kPurgeTx)) != ftdi::kOk) {
            failure = "Error: clear FIFO";
          }
        }
        if (!failure.empty()) {
          // Closed again, so that a later open of the same device gets as far.
          ftdi::Close(h);
          deviceHandle = 0;
        }
      }
    }
  }
  if (!failure.empty()) {
    LibraryMessageBox(failure);
    return -1;
  }

  // Set only after success, so a failed attempt leaves the name of the last device opened.
  // CAN_ChangeAdapter compares the picked entry with it.
  openName = adapterName;
  openSerial = adapterSerial;
  settings.WriteSettingString(adapterName, "AdapterName");
  settings.WriteSettingString(adapterSerial, "AdapterSerial");
  openFlag = 1;
  removedFlag = 0;
  // An earlier CloseAdapter may have left a pair of threads running, and this call joins them
  // before starting new ones. It therefore has to come after the scope that holds driverLock.
  StartLinkThreads();
  Sleep(20);
  return 1;
}

void CAdapterLink::DrainReceiveQueue(std::string* note) {
  DWORD queued = 0;
  lastStatus = ftdi::GetQueueStatus(deviceHandle, &queued);
  if (lastStatus != ftdi::kOk) {
    *note = FormatText("\nGetQueueStatus error!! :0x%luX\n", static_cast<unsigned long>(lastStatus));
    return;
  }
  if (queued > 0) {
    // Exactly the number of bytes already queued is requested, so the read need not wait for more
    // to arrive.
    std::vector<std::uint8_t> discard(queued);
    DWORD got = 0;
    ftdi::Read(deviceHandle, discard.data(), queued, &got);
  }
}

// Returns at once when deviceHandle is 0, so a call after a successful close changes nothing. A
// failed drain or reset is only noted and the close is still tried. deviceHandle is cleared only
// when the driver confirms the close.
void CAdapterLink::CloseAdapter() {
  std::vector<std::string> notes;
  {
    std::lock_guard<std::mutex> driver(driverLock);
    if (deviceHandle == 0) return;
    std::string drainNote;
    DrainReceiveQueue(&drainNote);
    if (!drainNote.empty()) notes.push_back(drainNote);
    lastStatus = ftdi::ResetDevice(deviceHandle);
    if (lastStatus != ftdi::kOk) notes.emplace_back("Error: can`t Reset USB chip");
    lastStatus = ftdi::Close(deviceHandle);
    if (lastStatus == ftdi::kOk) {
      deviceHandle = 0;
    } else {
      notes.emplace_back("Error: fault close USB driver");
    }
    openFlag = 0;
    removedFlag = 0;
  }
  ShowAll(notes);
}

void CAdapterLink::CloseUnpluggedAdapter() {
  bool failed = false;
  {
    std::lock_guard<std::mutex> driver(driverLock);
    openFlag = 0;
    lastStatus = ftdi::Close(deviceHandle);
    if (lastStatus == ftdi::kOk) {
      deviceHandle = 0;
    } else {
      failed = true;
    }
  }
  if (failed) LibraryMessageBox("Error: fault close USB driver");
  // Both threads take driverLock for their driver calls, so joining them while holding it could
  // deadlock.
  StopLinkThreads();
}

// adapterCount takes all attached devices, the result only the matching ones: with three attached
// and two beginning with "CAN", adapterCount is 3 and the result 2. The old lists survive a failed
// count, as they are cleared only after it succeeds. A null prefix lists nothing.
int CAdapterLink::EnumerateAdapters(const char* prefix) {
  DWORD count = 0;
  lastStatus = ftdi::CreateDeviceInfoList(&count);
  if (lastStatus != ftdi::kOk) {
    LibraryMessageBox("Can`t get adapters number");
    return -1;
  }
  adapterCount = static_cast<std::int32_t>(count);
  adapterSerials.clear();
  adapterDescriptions.clear();
  adapterRates.clear();
  if (count == 0) {
    selectedIndex = -1;
    // The placeholder goes into all three lists, so that an index into one stays valid in the
    // others.
    adapterDescriptions.emplace_back("No CAN");
    adapterSerials.emplace_back();
    adapterRates.push_back(0);
    if (hotPlugCombo != nullptr) {
      hotPlugCombo->ResetContent();
      hotPlugCombo->AddString("No CAN");
      hotPlugCombo->SetCurSel(0);
    }
    // Has to be started first, because the message box is modal and the next call returns only
    // once it is closed.
    StartMessageBoxCloser(500);
    LibraryMessageBox("No one USB-CAN Adapter\nnot connected to PC.");
    return 0;
  }
  std::vector<ftdi::DeviceInfo> records(count);
  DWORD copied = count;
  lastStatus = ftdi::GetDeviceInfoList(records.data(), &copied);
  if (lastStatus != ftdi::kOk) return 0;
  // The driver rewrites copied; limiting it to count keeps the loop inside the allocated records.
  if (copied > count) copied = count;
  int listed = 0;
  for (DWORD i = 0; i < copied; ++i) {
    const ftdi::DeviceInfo& r = records[i];
    if (prefix != nullptr && StartsWith(r.description, sizeof r.description, prefix)) {
      adapterDescriptions.push_back(FixedString(r.description, sizeof r.description));
      adapterSerials.push_back(FixedString(r.serial, sizeof r.serial));
      adapterRates.push_back(0);
      ++listed;
    }
  }
  return listed;
}

int CAdapterLink::FindAdapterBySerial(const char* serialPrefix, std::string& description) {
  DWORD count = 0;
  lastStatus = ftdi::CreateDeviceInfoList(&count);
  if (lastStatus != ftdi::kOk) return -1;
  std::vector<ftdi::DeviceInfo> records(count);
  DWORD copied = count;
  lastStatus = ftdi::GetDeviceInfoList(records.data(), &copied);
  if (lastStatus != ftdi::kOk) return 0;
  if (copied > count) copied = count;
  int found = 0;
  for (DWORD i = 0; i < copied; ++i) {
    const ftdi::DeviceInfo& r = records[i];
    if (serialPrefix != nullptr && StartsWith(r.serial, sizeof r.serial, serialPrefix)) {
      // The loop runs on after a match, so a later one overwrites this text. Without a match the
      // caller's string is left as it was.
      description = FixedString(r.description, sizeof r.description);
      found = 1;
    }
  }
  return found;
}
