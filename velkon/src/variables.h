// The channel table of one adapter handle: (key, channel) entries in the order
// they were added; several entries may share a key. The table owns the
// channels, but destroying the table does not destroy them: whoever removes an
// entry deletes its channel (RemoveChannel, RemoveAllChannels).
//
// Locking: `lock` guards keys, channels and count; it is held only while one
// entry is read or the arrays change, and released before a channel is used.
// Callers that use a channel found here, or that change the table, hold the
// link's dispatch lock from the lookup to the end of the use (see channels.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

class CRxBufferUSB;

class CVariables {
 public:
  CVariables();
  virtual ~CVariables();
  CVariables(const CVariables&) = delete;
  CVariables& operator=(const CVariables&) = delete;

  std::int32_t Count() const;
  // False for an index outside the table.
  bool Entry(std::int32_t index, std::int64_t* key, CRxBufferUSB** channel) const;
  void Append(std::int64_t key, CRxBufferUSB* channel);
  void RemoveAt(std::int32_t index);
  // Empties the table without destroying channels; returns what it held.
  std::vector<CRxBufferUSB*> Clear();

 private:
  mutable std::mutex lock;
  std::vector<std::int64_t> keys;         // guarded by lock
  std::vector<CRxBufferUSB*> channels;    // guarded by lock
  std::int32_t count = 0;                 // guarded by lock
};
