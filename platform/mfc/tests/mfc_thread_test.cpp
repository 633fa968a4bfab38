/*
 * Runs small worker functions on real threads to check the thread, event and critical section
 * wrappers. A Work on the test's stack carries shared state to the workers. Tests that keep a
 * CWinThread create it suspended, clear m_bAutoDelete, resume it, wait on its handle and then
 * delete it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "mfc/sync.h"
#include "mfc/thread.h"

namespace {

struct Work {
  std::atomic<int> runs{0};
  CEvent* done = nullptr;
  CCriticalSection* lock = nullptr;
  // Not atomic, so AddUnderLock changes it only while holding the lock.
  long counter = 0;
};

UINT CountOnce(LPVOID p) {
  auto* w = static_cast<Work*>(p);
  // Counted before the event is set, so a test woken by it already reads 1.
  w->runs.fetch_add(1);
  if (w->done != nullptr) w->done->SetEvent();
  return 17;
}

UINT AddUnderLock(LPVOID p) {
  auto* w = static_cast<Work*>(p);
  for (int i = 0; i < 1000; ++i) {
    w->lock->Lock();
    w->lock->Lock();  // recursive, as the framework's
    ++w->counter;
    w->lock->Unlock();
    w->lock->Unlock();
  }
  return 0;
}

TEST(MfcThreadTest, KeptThreadStartsOnResumeAndIsJoinedThroughItsHandle) {
  Work work;
  CWinThread* thread =
      AfxBeginThread(CountOnce, &work, THREAD_PRIORITY_TIME_CRITICAL, 0, CREATE_SUSPENDED);
  ASSERT_NE(thread, nullptr);
  // Cleared while the thread is still suspended; otherwise the object could delete itself on
  // finishing, taking the handle used below with it.
  thread->m_bAutoDelete = FALSE;
  EXPECT_EQ(WaitForSingleObject(thread->m_hThread, 20), WAIT_TIMEOUT);
  EXPECT_EQ(work.runs.load(), 0);
  thread->ResumeThread();
  ASSERT_EQ(WaitForSingleObject(thread->m_hThread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(work.runs.load(), 1);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(*thread, &code));
  EXPECT_EQ(code, 17u);
  delete thread;
}

TEST(MfcThreadTest, AutoDeletingThreadRunsAndCleansUp) {
  CEvent done;
  Work work;
  work.done = &done;
  // The pointer is only compared with null, because the object may be gone once the thread has
  // run.
  ASSERT_NE(AfxBeginThread(CountOnce, &work), nullptr);
  EXPECT_TRUE(done.Lock(10000));
  EXPECT_EQ(work.runs.load(), 1);
  EXPECT_EQ(AfxBeginThread(nullptr, &work), nullptr);
}

TEST(MfcThreadTest, EventsResetAsConstructed) {
  CEvent autoReset;
  ASSERT_NE(static_cast<HANDLE>(autoReset), nullptr);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);
  autoReset.SetEvent();
  EXPECT_EQ(WaitForSingleObject(autoReset.m_hObject, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset.m_hObject, 0), WAIT_TIMEOUT);  // consumed

  // Starts signalled and resets manually, so both waits succeed until ResetEvent.
  CEvent manual(TRUE, TRUE);
  EXPECT_TRUE(manual.Lock(0));
  EXPECT_TRUE(manual.Lock(0));
  manual.ResetEvent();
  EXPECT_FALSE(manual.Lock(0));
}

TEST(MfcThreadTest, CriticalSectionSerialisesThreads) {
  CCriticalSection lock;
  Work work;
  work.lock = &lock;
  std::vector<CWinThread*> threads;
  for (int i = 0; i < 4; ++i) {
    CWinThread* t =
        AfxBeginThread(AddUnderLock, &work, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    ASSERT_NE(t, nullptr);
    t->m_bAutoDelete = FALSE;
    t->ResumeThread();
    threads.push_back(t);
  }
  for (CWinThread* t : threads) {
    EXPECT_EQ(WaitForSingleObject(t->m_hThread, INFINITE), WAIT_OBJECT_0);
    delete t;
  }
  // Four threads add 1000 each; all were joined before this read.
  EXPECT_EQ(work.counter, 4000);
}

}  // namespace
