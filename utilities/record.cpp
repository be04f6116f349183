/*
 * Parses a record header in two steps that must run in order: readFixedPart() copies the fixed
 * part and clears the derived fields, then checkHeader() validates the length and fills in
 * valueArea and nameUnits. recordName() relies on both having succeeded.
 */
#include "utilities/record.h"

#include <cstring>

namespace tamrisk::utilities {

bool readFixedPart(const char* pos, const char* end, RecordView& record) {
  if (pos == nullptr || end == nullptr || pos > end || end - pos < SERIALISED_HEADER_SIZE) {
    return false;
  }
  memcpy(&record.header, pos, SERIALISED_HEADER_SIZE);
  record.start = pos;
  record.valueArea = nullptr;
  record.nameUnits = 0;
  return true;
}

bool checkHeader(const char* end, RecordView& record) {
  const int32_t headerLength = record.header.headerLength;
  const std::ptrdiff_t available = end - record.start;
  if (headerLength < SERIALISED_HEADER_SIZE || headerLength > available) return false;
  // Without the name flag no extra header bytes are allowed.
  if ((record.header.flags & SERIALISED_FLAG_NAME) == 0) {
    if (headerLength != SERIALISED_HEADER_SIZE) return false;
  } else {
    const int32_t nameBytes = headerLength - SERIALISED_HEADER_SIZE;
    if (nameBytes < 2 || nameBytes % 2 != 0) return false;
    CciChar terminator = 1;
    memcpy(&terminator, record.start + headerLength - 2, sizeof terminator);
    if (terminator != 0) return false;
    // The terminator is not counted: 8 name bytes are 4 units, so nameUnits is 3.
    record.nameUnits = nameBytes / 2 - 1;
  }
  record.valueArea = record.start + headerLength;
  return true;
}

std::vector<CciChar> recordName(const RecordView& record) {
  // The extra zeroed unit is the terminator, as only nameUnits units are copied.
  std::vector<CciChar> name(static_cast<std::size_t>(record.nameUnits) + 1, 0);
  if (record.nameUnits > 0) {
    memcpy(name.data(), record.start + SERIALISED_HEADER_SIZE,
           static_cast<std::size_t>(record.nameUnits) * 2);
  }
  return name;
}

int32_t readInt32(const char* pos) {
  int32_t value = 0;
  memcpy(&value, pos, sizeof value);
  return value;
}

}  // namespace tamrisk::utilities
