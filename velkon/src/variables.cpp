/*
 * Keeps the receive channels in two parallel vectors, where one index gives both a key and its
 * channel, and count follows their length. Each method takes the lock for itself, so an index
 * obtained from one call holds for the next only while the caller keeps other changes out.
 */
#include "variables.h"

CVariables::CVariables() { Clear(); }

CVariables::~CVariables() { Clear(); }

std::int32_t CVariables::Count() const {
  std::lock_guard<std::mutex> guard(lock);
  return count;
}

bool CVariables::Entry(std::int32_t index, std::int64_t* key, CRxBufferUSB** channel) const {
  std::lock_guard<std::mutex> guard(lock);
  if (index < 0 || index >= count) return false;
  *key = keys[static_cast<std::size_t>(index)];
  *channel = channels[static_cast<std::size_t>(index)];
  return true;
}

void CVariables::Append(std::int64_t key, CRxBufferUSB* channel) {
  std::lock_guard<std::mutex> guard(lock);
  keys.push_back(key);
  channels.push_back(channel);
  ++count;
}

// Later entries move down by one, so a loop that removes while counting upwards must look at the
// same index again.
void CVariables::RemoveAt(std::int32_t index) {
  std::lock_guard<std::mutex> guard(lock);
  if (index < 0 || index >= count) return;
  keys.erase(keys.begin() + index);
  channels.erase(channels.begin() + index);
  keys.shrink_to_fit();
  channels.shrink_to_fit();
  --count;
}

std::vector<CRxBufferUSB*> CVariables::Clear() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<CRxBufferUSB*> held;
  // The swap hands the pointers to the caller and leaves channels empty in one step.
  held.swap(channels);
  keys.clear();
  count = 0;
  return held;
}
