/*
 * Internal to the utilities: reading records of a serialised block that may have come from
 * anywhere. Every check is made against the block's end before a byte is read, and every field is
 * copied out, as records carry no alignment.
 */
#ifndef TAMRISK_UTILITIES_RECORD_H
#define TAMRISK_UTILITIES_RECORD_H

#include <cstddef>
#include <vector>

#include "utilities/serialise.h"

namespace tamrisk::utilities {

struct RecordView {
  serialisedElementHeader_t header{};
  const char* start = nullptr;
  const char* valueArea = nullptr; /* start + headerLength, once the header length is checked */
  int nameUnits = 0;               /* units before the name's terminator; 0 without a name */
};

/* Copies the fixed part of the record at pos; false when it does not lie wholly before end. */
bool readFixedPart(const char* pos, const char* end, RecordView& record);

/* Checks the header length against the flags and the block's end, and that a name ends with its
 * terminator; sets valueArea and nameUnits. False for a malformed or truncated header. */
bool checkHeader(const char* end, RecordView& record);

/* The record's name, aligned and terminated (the empty name without SERIALISED_FLAG_NAME). */
std::vector<CciChar> recordName(const RecordView& record);

/* A 32-bit integer read from unaligned storage. */
int32_t readInt32(const char* pos);

}  // namespace tamrisk::utilities

#endif
