#include "live_handles.h"

#include <mutex>
#include <unordered_set>

namespace {

struct LiveHandles {
  std::mutex lock;
  std::unordered_set<const CCanHandle*> handles;  // guarded by lock
};

// Never destroyed: a host may free its last handle from an exit handler.
LiveHandles& Live() {
  static LiveHandles* live = new LiveHandles;
  return *live;
}

}  // namespace

void RegisterLiveHandle(const CCanHandle* handle) {
  LiveHandles& live = Live();
  std::lock_guard<std::mutex> guard(live.lock);
  live.handles.insert(handle);
}

bool UnregisterLiveHandle(const CCanHandle* handle) {
  LiveHandles& live = Live();
  std::lock_guard<std::mutex> guard(live.lock);
  return live.handles.erase(handle) == 1;
}

bool IsLiveHandle(const CCanHandle* handle) {
  LiveHandles& live = Live();
  std::lock_guard<std::mutex> guard(live.lock);
  return live.handles.count(handle) == 1;
}
