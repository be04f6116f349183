// A message's descriptor as its row stores it. Most of a descriptor is zeros and blanks (unset
// numbers, blank-padded names): stored whole it was three quarters of a typical row, and so of
// what every put writes to the log. A row therefore holds it packed: which of its 4-byte words
// are all zeros and which all blanks, then the other words as they are. A descriptor that packs
// to no less than its own size is stored whole, as rows of earlier versions hold every
// descriptor; the two tell apart by length. Internal to the queuing library.
#ifndef TAMRISK_QUEUE_STORED_DESCRIPTOR_H
#define TAMRISK_QUEUE_STORED_DESCRIPTOR_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "tamrisk/queue_api.h"

namespace tamrisk::queue::embedded {

// A descriptor ready to store: `bytes()` stays valid as long as this does.
class StoredDescriptor {
 public:
  StoredDescriptor() = default;
  explicit StoredDescriptor(const MQMD& md) { pack(md); }
  void pack(const MQMD& md);
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  // Packing is used only when it is shorter, so the whole descriptor is the most it holds.
  std::uint8_t data_[sizeof(MQMD)]{};
  std::size_t size_ = 0;
};

// Reads a stored descriptor, packed or whole, into `md`; false when the bytes are neither.
bool unpackDescriptor(const void* stored, std::size_t size, MQMD& md);

}  // namespace tamrisk::queue::embedded

#endif
