/*
 * Runs the thread that turns channel events into display updates. Start opens the channels and
 * launches the thread; Run waits on the channel events and the stop event, collects sample bytes
 * and pushes the latest values; Stop closes the channels, signals the stop event and joins. Start
 * has no effect while a thread exists, and Stop may be called repeatedly.
 */
#include "acquisition.h"

#include "sensor/vocabulary.h"
#include "win/sync.h"

#include <algorithm>

Acquisition::~Acquisition() { Stop(); }

void Acquisition::Start(CAN_HANDLE handle, std::function<void()> lampOn) {
  if (acquisitionThread != nullptr) return;
  handle_ = handle;
  lampOn_ = std::move(lampOn);
  passes_ = 0;
  for (int i = 0; i < kDataChannels; ++i) {
    CAN_RxChannelOpen(handle_, &channelEvent[i], static_cast<std::int16_t>(kFirstDataChannelId + i));
  }
  // A signal left over from earlier would end the new thread at its first idle wait.
  stopEvent.ResetEvent();
  // Created suspended so that auto-delete is off before the thread can finish; otherwise the
  // object could delete itself while Stop still needs it.
  acquisitionThread = AfxBeginThread(&Acquisition::AcquisitionThread, this,
                                     THREAD_PRIORITY_TIME_CRITICAL, 0, CREATE_SUSPENDED);
  if (acquisitionThread == nullptr) return;
  acquisitionThread->m_bAutoDelete = FALSE;
  acquisitionThread->ResumeThread();
}

void Acquisition::Stop() {
  if (handle_ != nullptr) {
    for (int i = 0; i < kDataChannels; ++i) {
      CAN_RxChannelClose(handle_, static_cast<std::int16_t>(kFirstDataChannelId + i));
    }
  }
  if (acquisitionThread != nullptr) {
    stopEvent.SetEvent();
    WaitForSingleObject(acquisitionThread->m_hThread, INFINITE);
    delete acquisitionThread;
    acquisitionThread = nullptr;
  }
  stopEvent.ResetEvent();
  handle_ = nullptr;
}

std::uint64_t Acquisition::passes() const { return passes_.load(std::memory_order_acquire); }

UINT Acquisition::AcquisitionThread(LPVOID self) { return static_cast<Acquisition*>(self)->Run(); }

UINT Acquisition::Run() {
  if (lampOn_) lampOn_();
  HANDLE waits[kDataChannels + 1];
  for (int i = 0; i < kDataChannels; ++i) waits[i] = channelEvent[i].m_hObject;
  waits[kDataChannels] = stopEvent.m_hObject;

  // Samples of 0x81 are assembled from whole reads: a read asks for no more
  // bytes than are queued, so it copies exactly what it asked for, and a
  // sample is decoded only once all six of its bytes are in.
  std::uint8_t pending[sensor::SensorSampleSize] = {};
  int pendingCount = 0;
  std::uint8_t dropped[sensor::SensorSampleSize];
  sensor::SensorSample latest;
  for (;;) {
    // With several events set, the lowest index is returned, so the stop event in the last slot is
    // seen once no channel event is set.
    const DWORD woken = WaitForMultipleObjects(kDataChannels + 1, waits, FALSE, INFINITE);
    // A failed wait returns a value above this bound too, so it also ends the thread.
    if (woken >= WAIT_OBJECT_0 + kDataChannels) return kAcquisitionExitCode;
    const int channel = static_cast<int>(woken - WAIT_OBJECT_0);
    const std::int32_t id = kFirstDataChannelId + channel;
    if (channel == 0) {
      const int queued = CAN_ReadData(handle_, id, pending, 0);
      // With 4 bytes pending and 5 queued, this asks for 2, which completes the sample.
      const int want = std::min(queued, static_cast<int>(sensor::SensorSampleSize) - pendingCount);
      if (want > 0) {
        CAN_ReadData(handle_, id, pending + pendingCount, static_cast<std::uint8_t>(want));
        pendingCount += want;
      }
      if (pendingCount == static_cast<int>(sensor::SensorSampleSize)) {
        latest = sensor::DecodeSample(pending);
        pendingCount = 0;
      }
    } else {
      CAN_ReadData(handle_, id, dropped, sizeof dropped);
    }
    // A wake-up without a complete new sample pushes the previous values again.
    displays_.Push(latest.value1, latest.value2, latest.value3);
    passes_.fetch_add(1, std::memory_order_release);
  }
}
