#include "utilities/names.h"

#include <climits>

namespace tamrisk::utilities {

ElementName::ElementName(CciElement* element) {
  int rc = 0;
  inline_[0] = 0;
  size_ = cniElementName(&rc, element, inline_, static_cast<int>(sizeof inline_));
  if (rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL) size_ = 0;
  if (size_ > INT_MAX / 2) size_ = 0;  // no byte count could describe it
  if (size_ > kInlineUnits) {
    heap_.assign(static_cast<std::size_t>(size_), 0);
    const int again = cniElementName(&rc, element, heap_.data(), size_ * 2);
    if (rc != CCI_SUCCESS || again != size_) {
      // The name changed under us or could not be read twice: keep no name rather than a torn one.
      heap_.clear();
      inline_[0] = 0;
      size_ = 0;
      return;
    }
    heap_[static_cast<std::size_t>(size_) - 1] = 0;
    return;
  }
  if (size_ < 1) {
    inline_[0] = 0;
  } else {
    inline_[size_ - 1] = 0;
  }
}

int readArrayValue(CciElement* element, bool bits, CciByte* storage, int size, int* rc) {
  if (bits) {
    CciBitArray value{storage, size};
    return cniElementBitArrayValue(rc, element, &value);
  }
  CciByteArray value{storage, size};
  return cniElementByteArrayValue(rc, element, &value);
}

}  // namespace tamrisk::utilities
