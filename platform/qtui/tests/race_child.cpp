// A race of our own under Qt's event loop, made on purpose: a thread of ours
// writes a plain counter that a timer slot of ours then reads, with nothing
// ordering the two. ThreadSanitizer must report it whatever it is told to
// leave out for Qt's own threads; prints "read=<value>" when the slot ran.
#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

int g_counter = 0;
// Relaxed on both sides: tells the slot that the write has happened without
// ordering it before the read, as a lock or an acquire would.
std::atomic<bool> g_written{false};
std::atomic<bool> g_read{false};

__attribute__((noinline)) void WriteCounterOnOurThread() { g_counter = 42; }

__attribute__((noinline)) int ReadCounterInOurSlot() { return g_counter; }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The thread stays until the slot has read, so its end (a join) orders
  // nothing before the read.
  std::thread writer([] {
    WriteCounterOnOurThread();
    g_written.store(true, std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_read.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!g_written.load(std::memory_order_relaxed)) return;
    poll.stop();
    std::printf("read=%d\n", ReadCounterInOurSlot());
    std::fflush(stdout);
    g_read.store(true, std::memory_order_relaxed);
    QCoreApplication::quit();
  });
  poll.start(5);
  // Gives up rather than hang if the write never shows.
  QTimer::singleShot(20000, &app, &QCoreApplication::quit);
  const int status = app.exec();
  writer.join();
  return status;
}
