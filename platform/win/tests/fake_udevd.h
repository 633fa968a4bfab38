// udevd as a test plays it for the udev monitor: its database, which a
// listing shows, and its queue of events.
#pragma once

#include "win/devnotify.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velkon_test {

using win_devnotify_detail::Properties;
using win_devnotify_detail::UdevSource;

// udevd as the monitor sees it: its database (what a listing shows) and its
// queue of events (an empty entry: an overrun, as a receive failing with
// ENOBUFS tells it). A change updates the database before its events are
// queued, as udevd does.
struct Udevd {
  std::mutex mutex;
  std::vector<Properties> database;
  std::deque<std::optional<Properties>> queue;
  int enumerations = 0;
  int failures = 0;  // listings still to fail: they give nothing and say so
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable while the queue is not empty
  ~Udevd() { ::close(fd); }

  void Change(std::optional<std::vector<Properties>> listed, const std::vector<std::optional<Properties>>& events) {
    std::lock_guard lock(mutex);
    if (listed) database = std::move(*listed);
    for (const auto& e : events) queue.push_back(e);
    const std::uint64_t one = 1;
    if (!events.empty() && ::write(fd, &one, sizeof one) < 0) ADD_FAILURE() << "eventfd";
  }
  // Called at each listing, after the database was read (a change racing it).
  std::function<void()> afterListing;
  // Called when a monitor's Start has started its thread, before it returns.
  std::function<void()> started;

  int Enumerations() {
    std::lock_guard lock(mutex);
    return enumerations;
  }
  bool Drained() {
    std::lock_guard lock(mutex);
    return queue.empty();
  }
};

class UdevdSource : public UdevSource {
 public:
  explicit UdevdSource(std::shared_ptr<Udevd> udevd) : udevd_(std::move(udevd)) {}
  bool Open() override { return true; }
  void Close() override {}
  int fd() const override { return udevd_->fd; }
  Received Receive(Properties* event) override {
    std::lock_guard lock(udevd_->mutex);
    if (udevd_->queue.empty()) {
      std::uint64_t n = 0;
      if (::read(udevd_->fd, &n, sizeof n) < 0 && errno != EAGAIN) ADD_FAILURE() << "eventfd";
      return Received::kNone;
    }
    std::optional<Properties> next = std::move(udevd_->queue.front());
    udevd_->queue.pop_front();
    if (!next) return Received::kOverrun;
    *event = std::move(*next);
    return Received::kEvent;
  }
  std::vector<Properties> Enumerate() override {
    std::vector<Properties> listed;
    std::function<void()> after;
    {
      std::lock_guard lock(udevd_->mutex);
      ++udevd_->enumerations;
      failed_ = udevd_->failures > 0;
      if (failed_) --udevd_->failures;
      if (!failed_) listed = udevd_->database;
      after = udevd_->afterListing;
    }
    if (after) after();
    return listed;
  }
  bool EnumerateFailed() const override { return failed_; }
  void Started() override {
    std::function<void()> started;
    {
      std::lock_guard lock(udevd_->mutex);
      started = udevd_->started;
    }
    if (started) started();
  }

 private:
  std::shared_ptr<Udevd> udevd_;
  bool failed_ = false;
};

}  // namespace velkon_test
