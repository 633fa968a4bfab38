#include "adapter_link.h"
#include "can_handle.h"
#include "channels.h"
#include "library_message.h"
#include "p_decoder.h"
#include "rx_buffer_usb.h"

#include <algorithm>

namespace {

constexpr DWORD kChunk = 256;

HANDLE StartThread(LPTHREAD_START_ROUTINE body, CAdapterLink* link) {
  HANDLE thread = CreateThread(nullptr, 0, body, link, CREATE_SUSPENDED, nullptr);
  if (thread) {
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(thread);
  }
  return thread;
}

void StopThread(HANDLE* thread, HANDLE stopEvent) {
  if (*thread == nullptr) return;
  SetEvent(stopEvent);
  WaitForSingleObject(*thread, INFINITE);
  CloseHandle(*thread);
  *thread = nullptr;
}

}  // namespace

void CAdapterLink::StartLinkThreads() {
  StopLinkThreads();
  ResetEvent(txStopEvent);
  txThread = StartThread(&CAdapterLink::TransmitThread, this);
  ResetEvent(rxStopEvent);
  rxThread = StartThread(&CAdapterLink::ReceiveThread, this);
}

void CAdapterLink::StopLinkThreads() {
  StopThread(&txThread, txStopEvent);
  StopThread(&rxThread, rxStopEvent);
}

DWORD CAdapterLink::TransmitThread(void* link) {
  static_cast<CAdapterLink*>(link)->TransmitLoop();
  return 0;
}

DWORD CAdapterLink::ReceiveThread(void* link) {
  static_cast<CAdapterLink*>(link)->ReceiveLoop();
  return 0;
}

void CAdapterLink::TransmitLoop() {
  std::uint8_t chunk[kChunk];
  {
    std::lock_guard<std::mutex> driver(driverLock);
    ftdi::Purge(deviceHandle, ftdi::kPurgeRx | ftdi::kPurgeTx);
  }
  const HANDLE waits[2] = {txQueue.dataQueuedEvent, txStopEvent};
  while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
    bool more = true;
    while (more) {
      const std::int32_t n = txQueue.TakeChunk(chunk, kChunk, &more);
      if (n > 0 && removedFlag == 0) {
        std::lock_guard<std::mutex> driver(driverLock);
        DWORD written = 0;
        ftdi::Write(deviceHandle, chunk, static_cast<DWORD>(n), &written);
      }
      SetEvent(txQueue.sentEvent);
      // A host that keeps queueing would otherwise hold the thread for ever.
      if (WaitForSingleObject(txStopEvent, 0) == WAIT_OBJECT_0) return;
    }
  }
}

void CAdapterLink::ReceiveLoop() {
  CPDecoder decoder;
  std::uint8_t chunk[kChunk];
  const HANDLE notify = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  {
    // Reset before the purge: bytes that arrive after it signal an event that
    // nothing clears, so they are read at once rather than with the next ones.
    std::lock_guard<std::mutex> driver(driverLock);
    ftdi::SetEventNotification(deviceHandle, ftdi::kEventRxChar, notify);
    ResetEvent(notify);
    ftdi::Purge(deviceHandle, ftdi::kPurgeRx | ftdi::kPurgeTx);
  }
  const HANDLE waits[2] = {notify, rxStopEvent};
  bool stopping = false;
  while (!stopping && WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
    // The driver signals only when new characters arrive: empty its queue
    // before waiting again. A stop request ends the loop between two reads so
    // that a steady stream cannot hold the thread.
    for (;;) {
      DWORD got = 0;
      ftdi::Status status;
      {
        // The read waits until all the bytes asked for are there, so the query
        // and the read share one hold of the lock: a purge in between (the
        // transmit thread's start-up purge) would leave the read waiting for
        // bytes that are gone, with the lock held.
        std::lock_guard<std::mutex> driver(driverLock);
        DWORD queued = 0;
        status = ftdi::GetQueueStatus(deviceHandle, &queued);
        if (status != ftdi::kOk || queued == 0) break;
        status = ftdi::Read(deviceHandle, chunk, std::min(queued, kChunk), &got);
      }
      if (status != ftdi::kOk) break;
      int missingEvents = 0;
      {
        // A reply of several frames that came in one read reaches its channel
        // whole: a request woken by its first frame must not read between
        // them, take the rest for complete and leave the surplus to the next
        // request on that ID.
        std::lock_guard<std::mutex> dispatch(dispatchLock);
        for (DWORD i = 0; i < got; ++i) {
          decoder.DecodeByte(chunk[i]);
          if (decoder.FrameComplete()) missingEvents += DispatchFrameLocked(decoder);
        }
      }
      for (int i = 0; i < missingEvents; ++i) LibraryMessageBox("Error, Event for Rx buffer not set!", MB_ICONERROR);
      if (WaitForSingleObject(rxStopEvent, 0) == WAIT_OBJECT_0) {
        stopping = true;
        break;
      }
    }
  }
  CloseHandle(notify);
}

int CAdapterLink::DispatchFrame(const CPDecoder& decoder) {
  std::lock_guard<std::mutex> dispatch(dispatchLock);
  return DispatchFrameLocked(decoder);
}

int CAdapterLink::DispatchFrameLocked(const CPDecoder& decoder) {
  CVariables& table = owner->channelTable;
  const std::int32_t count = table.Count();
  if (count < 1) {
    std::lock_guard<std::mutex> driver(driverLock);
    ftdi::Purge(deviceHandle, ftdi::kPurgeRx);
    return 0;
  }
  // A channel takes the frames of its own ID whose sub-address byte is 0. OR-ing
  // any other sub-address into the key could land the frame in another ID's
  // channel (0x80 with sub-address 8 has 0x81's key), so such frames reach none.
  if (decoder.SubAddress() != 0) return 0;
  const std::int64_t frameKey = ChannelKey(decoder.DeviceId());
  int missingEvents = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    std::int64_t key = 0;
    CRxBufferUSB* channel = nullptr;
    if (!table.Entry(i, &key, &channel)) break;
    if (key != frameKey || channel == nullptr) continue;
    bool missing = false;
    channel->ChannelWrite(decoder.Payload(), decoder.PayloadLength(), &missing);
    missingEvents += missing;
  }
  return missingEvents;
}
