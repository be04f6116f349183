/*
 * Turns a message subtree into a flat block of records and builds elements from such a block.
 * Writing starts at serialiseSyntaxElements(), which creates the block and has
 * deflateAllSyntaxElements() walk the tree, one deflateSyntaxElement() call per record. Block,
 * write position and length travel by pointer, because growing the block may move it. Reading
 * starts at inflateSerialisedBlock(), which passes the records in order to inflateSyntaxElement();
 * a record's depth against the running depth decides where its element goes. The layouts in
 * deflateBinaryValue(), checkBinaryRecord() and inflateValue() must change together.
 * getSharedSegmentSize() stands apart from all this.
 */
#include "utilities/serialise.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "portability/unicode.h"
#include "trace/trace.h"
#include "utilities/names.h"
#include "utilities/record.h"
#include "utilities/value_text.h"

using namespace tamrisk::utilities;

namespace tamrisk::utilities {

// Takes long long so that callers can add up sizes without overflow before the range is tested.
bool ensureRoom(long long required, char** bufferP, char** currentPosP, int* bufferLengthP) {
  if (required < 0 || required > INT_MAX) return false;
  extendBufferIfRequired(static_cast<int>(required), bufferP, currentPosP, bufferLengthP);
  // The room is measured again because extendBufferIfRequired() returns FALSE both when nothing
  // had to grow and when growing failed.
  return *bufferLengthP - (*currentPosP - *bufferP) >= required;
}

}  // namespace tamrisk::utilities

namespace {

/* Bytes of the binary value area of the fixed-size value types; -1 for the others. */
int fixedValueSize(int valueType) {
  // These sizes must equal sizeof of the types copied in deflateBinaryValue() and inflateValue():
  // the copies there go by sizeof, while the position moves on by this number.
  switch (valueType) {
    case CCI_VALUE_TYPE_BOOL:
      return 1;
    case CCI_VALUE_TYPE_INTEGER:
    case CCI_VALUE_TYPE_REAL:
      return 8;
    case CCI_VALUE_TYPE_TIME:
    case CCI_VALUE_TYPE_GMTTIME:
    case CCI_VALUE_TYPE_DATE:
      return 12;
    case CCI_VALUE_TYPE_TIMESTAMP:
    case CCI_VALUE_TYPE_GMTTIMESTAMP:
      return 24;
    default:
      return -1;
  }
}

/* Writes the binary value area of elementP at the position. */
int deflateBinaryValue(CciElement* elementP, int valueType, char** bufferP, char** currentPosP,
                       int* bufferLengthP) {
  int rc = 0;
  const int fixedSize = fixedValueSize(valueType);
  if (fixedSize > 0) {
    // 24 bytes hold the largest fixed-size value, a timestamp. The value is gathered here first,
    // so a failed read leaves the block untouched.
    unsigned char value[24];
    switch (valueType) {
      case CCI_VALUE_TYPE_BOOL:
        // Stored as exactly 0 or 1, whatever non-zero value the reader returns.
        value[0] = cniElementBooleanValue(&rc, elementP) != 0 ? 1 : 0;
        break;
      case CCI_VALUE_TYPE_INTEGER: {
        const int64_t v = cniElementIntegerValue(&rc, elementP);
        memcpy(value, &v, sizeof v);
        break;
      }
      case CCI_VALUE_TYPE_REAL: {
        const double v = cniElementRealValue(&rc, elementP);
        memcpy(value, &v, sizeof v);
        break;
      }
      case CCI_VALUE_TYPE_TIME:
      case CCI_VALUE_TYPE_GMTTIME: {
        const CciTime v = valueType == CCI_VALUE_TYPE_TIME ? cniElementTimeValue(&rc, elementP)
                                                           : cniElementGmtTimeValue(&rc, elementP);
        memcpy(value, &v, sizeof v);
        break;
      }
      case CCI_VALUE_TYPE_DATE: {
        const CciDate v = cniElementDateValue(&rc, elementP);
        memcpy(value, &v, sizeof v);
        break;
      }
      // Only the two timestamp types get here, as fixedValueSize() returned a positive size. A new
      // fixed-size type needs its own case, or it would be read as a timestamp.
      default: {
        const CciTimestamp v = valueType == CCI_VALUE_TYPE_TIMESTAMP
                                   ? cniElementTimestampValue(&rc, elementP)
                                   : cniElementGmtTimestampValue(&rc, elementP);
        memcpy(value, &v, sizeof v);
        break;
      }
    }
    if (rc != CCI_SUCCESS) return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    if (!ensureRoom(fixedSize, bufferP, currentPosP, bufferLengthP)) {
      return TT_INSUFFICIENT_GLOBAL_STORAGE;
    }
    memcpy(*currentPosP, value, static_cast<std::size_t>(fixedSize));
    *currentPosP += fixedSize;
    return TT_SUCCESS;
  }

  if (valueType == CCI_VALUE_TYPE_CHAR || valueType == CCI_VALUE_TYPE_DECIMAL) {
    const bool decimal = valueType == CCI_VALUE_TYPE_DECIMAL;
    CciChar scratch[1] = {0};
    // The first read, into a single unit, is made for its result: the length in units with the
    // terminator. The size arguments are in bytes.
    int units = decimal ? cniElementDecimalValue(&rc, elementP, scratch, sizeof scratch)
                        : cniElementCharacterValue(&rc, elementP, scratch, sizeof scratch);
    // The upper limit keeps units * 2, and the 4 bytes of a length field on top, within an int.
    if (!readerOk(rc) || units < 0 || units > INT_MAX / 4) {
      return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    }
    if (units < 1) units = 1;  // the empty text still carries its terminator
    // Records carry no alignment: the characters are read into aligned storage and copied.
    WorkArea<CciChar, 500> area;
    CciChar* characters = area.reserve(static_cast<std::size_t>(units));
    if (characters == nullptr) return TT_INSUFFICIENT_GLOBAL_STORAGE;
    // A text of one unit is not read a second time, so its terminator is set here.
    characters[0] = 0;
    if (units > 1) {
      const int again = decimal ? cniElementDecimalValue(&rc, elementP, characters, units * 2)
                                : cniElementCharacterValue(&rc, elementP, characters, units * 2);
      // The second read must report the same length as the first, since the sizes below are
      // derived from it.
      if (!readerOk(rc) || again != units) return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    }
    // The reading side depends on this terminator: checkBinaryRecord() refuses a decimal without
    // one and finds the end of a character value by it.
    characters[units - 1] = 0;
    const int dataBytes = units * 2;
    // Only a decimal is preceded by its byte count. The decimal 1.5 has 4 units with the
    // terminator, so 8 data bytes, and takes 12 bytes; the character value "1.5" takes 8.
    const int lengthField = decimal ? 4 : 0;
    if (!ensureRoom(static_cast<long long>(lengthField) + dataBytes, bufferP, currentPosP,
                    bufferLengthP)) {
      return TT_INSUFFICIENT_GLOBAL_STORAGE;
    }
    if (decimal) memcpy(*currentPosP, &dataBytes, 4);
    memcpy(*currentPosP + lengthField, characters, static_cast<std::size_t>(dataBytes));
    *currentPosP += lengthField + dataBytes;
    return TT_SUCCESS;
  }

  if (valueType == CCI_VALUE_TYPE_BYTEARRAY || valueType == CCI_VALUE_TYPE_BITARRAY) {
    const bool bits = valueType == CCI_VALUE_TYPE_BITARRAY;
    CciByte scratch[1];
    // A size of 0 asks for the count alone.
    const int count = readArrayValue(elementP, bits, scratch, 0, &rc);
    if (!readerOk(rc) || count < 0) return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    // 4LL makes the sum long long, so a count near INT_MAX is refused by ensureRoom() instead of
    // overflowing.
    if (!ensureRoom(4LL + count, bufferP, currentPosP, bufferLengthP)) {
      return TT_INSUFFICIENT_GLOBAL_STORAGE;
    }
    // Bytes need no alignment: the broker writes them straight into the block.
    if (count > 0) {
      // The address is formed after ensureRoom(), as the block may have moved. The 4 bytes skipped
      // are for the count.
      const int again =
          readArrayValue(elementP, bits, reinterpret_cast<CciByte*>(*currentPosP + 4), count, &rc);
      if (!readerOk(rc) || again != count) return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    }
    // The count and the new position are written only after the data has arrived, so a failed read
    // leaves the position where it was.
    memcpy(*currentPosP, &count, 4);
    *currentPosP += 4 + count;
    return TT_SUCCESS;
  }
  return TT_SUCCESS;  // a value type without a binary form: an empty value area
}

/* Everything about a record that can be checked before an element is made: the header, the name
 * and the value area by its type. The length of the value area goes to *valueBytes. */
bool checkBinaryRecord(const char* end, RecordView& record, int* valueBytes) {
  // Must come first: it sets valueArea, from which everything below is measured.
  if (!checkHeader(end, record)) return false;
  *valueBytes = 0;
  // With no value, the next record starts directly behind the header.
  if ((record.header.flags & SERIALISED_FLAG_VALUE) == 0) return true;
  const std::ptrdiff_t available = end - record.valueArea;
  const int valueType = record.header.valueType;
  const int fixedSize = fixedValueSize(valueType);
  if (fixedSize > 0) {
    *valueBytes = fixedSize;
    return available >= fixedSize;
  }
  switch (valueType) {
    case CCI_VALUE_TYPE_DECIMAL:
    case CCI_VALUE_TYPE_BYTEARRAY:
    case CCI_VALUE_TYPE_BITARRAY: {
      if (available < 4) return false;
      const int32_t count = readInt32(record.valueArea);
      // The 4 is taken from available rather than added to count, which could overflow for a count
      // near INT_MAX.
      if (count < 0 || count > available - 4) return false;
      if (valueType == CCI_VALUE_TYPE_DECIMAL) {
        // The setter reads the decimal up to its terminator: it must be there.
        if (count < 2 || count % 2 != 0) return false;
        CciChar terminator = 1;
        // With a count of 8 the data lies at offsets 4 to 11 of the value area and the last unit
        // at 4 + 8 - 2 = 10.
        memcpy(&terminator, record.valueArea + 4 + count - 2, sizeof terminator);
        if (terminator != 0) return false;
      }
      *valueBytes = 4 + count;
      return true;
    }
    case CCI_VALUE_TYPE_CHAR: {
      // A character value has no length field, so its end is searched unit by unit. For "ab" the
      // zero unit is found at offset 4, giving 6 value bytes. The loop condition keeps a single
      // odd byte at the end of the block from being read as half a unit.
      for (std::ptrdiff_t offset = 0; offset + 2 <= available; offset += 2) {
        CciChar unit = 0;
        memcpy(&unit, record.valueArea + offset, sizeof unit);
        if (unit == 0) {
          *valueBytes = static_cast<int>(offset + 2);
          return true;
        }
      }
      return false;
    }
    // Matches deflateBinaryValue(), which writes an empty value area for these types; *valueBytes
    // stays 0.
    default:
      return true;
  }
}

/* Stores the checked binary value area of the record into the target element. */
void inflateValue(CciElement* target, const RecordView& record) {
  int rc = 0;
  // No bounds are tested from here on. checkBinaryRecord() must have accepted the record, or the
  // copies and the search for the terminator could run past the block.
  const char* area = record.valueArea;
  switch (record.header.valueType) {
    case CCI_VALUE_TYPE_BOOL:
      cniSetElementBooleanValue(&rc, target, static_cast<unsigned char>(area[0]));
      break;
    case CCI_VALUE_TYPE_INTEGER: {
      int64_t value;
      // Copied into a local because the area may start at any address; reading an int64_t through
      // a cast pointer would need alignment.
      memcpy(&value, area, sizeof value);
      cniSetElementIntegerValue(&rc, target, value);
      break;
    }
    case CCI_VALUE_TYPE_REAL: {
      double value;
      memcpy(&value, area, sizeof value);
      cniSetElementRealValue(&rc, target, value);
      break;
    }
    case CCI_VALUE_TYPE_TIME:
    case CCI_VALUE_TYPE_GMTTIME: {
      CciTime value;
      memcpy(&value, area, sizeof value);
      if (record.header.valueType == CCI_VALUE_TYPE_TIME) {
        cniSetElementTimeValue(&rc, target, value);
      } else {
        cniSetElementGmtTimeValue(&rc, target, value);
      }
      break;
    }
    case CCI_VALUE_TYPE_DATE: {
      CciDate value;
      memcpy(&value, area, sizeof value);
      cniSetElementDateValue(&rc, target, value);
      break;
    }
    case CCI_VALUE_TYPE_TIMESTAMP:
    case CCI_VALUE_TYPE_GMTTIMESTAMP: {
      CciTimestamp value;
      memcpy(&value, area, sizeof value);
      if (record.header.valueType == CCI_VALUE_TYPE_TIMESTAMP) {
        cniSetElementTimestampValue(&rc, target, value);
      } else {
        cniSetElementGmtTimestampValue(&rc, target, value);
      }
      break;
    }
    case CCI_VALUE_TYPE_DECIMAL:
    case CCI_VALUE_TYPE_CHAR: {
      const bool decimal = record.header.valueType == CCI_VALUE_TYPE_DECIMAL;
      const char* text = decimal ? area + 4 : area;
      std::size_t units = 0;
      if (decimal) {
        // The stored count is in bytes and includes the terminator: 8 bytes give 4 units.
        units = static_cast<std::size_t>(readInt32(area)) / 2;
      } else {
        // unit starts at 1 so that the loop runs at least once, and the terminator is counted too:
        // "ab" gives 3 units.
        for (CciChar unit = 1; unit != 0; ++units) memcpy(&unit, text + units * 2, sizeof unit);
      }
      std::vector<CciChar> characters(units, 0);
      memcpy(characters.data(), text, units * 2);
      if (decimal) {
        cniSetElementDecimalValue(&rc, target, characters.data());
      } else {
        // The character setter gets its length without the terminator, so 2 for the 3 units of
        // "ab". The decimal setter above gets no length and relies on the terminator.
        cniSetElementCharacterValue(&rc, target, characters.data(), static_cast<int>(units - 1));
      }
      break;
    }
    case CCI_VALUE_TYPE_BYTEARRAY: {
      // The descriptor points straight into the block, behind the 4-byte count. The cast is there
      // because its data pointer is not const, while the block is.
      CciByteArray value{reinterpret_cast<CciByte*>(const_cast<char*>(area + 4)), readInt32(area)};
      cniSetElementByteArrayValue(&rc, target, &value);
      break;
    }
    case CCI_VALUE_TYPE_BITARRAY: {
      CciBitArray value{reinterpret_cast<CciByte*>(const_cast<char*>(area + 4)), readInt32(area)};
      cniSetElementBitArrayValue(&rc, target, &value);
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Grows the block so that storageRequired bytes fit behind the current position. TRUE means only
// that the block has grown: FALSE covers both enough room and a refused or failed extension, so a
// caller has to measure the room to tell them apart. The block must come from malloc or realloc.
// Its address, the position and the length change together, and only after success.
extern "C" bool_t extendBufferIfRequired(int storageRequired, char** bufferP, char** currentPosP,
                                         int* bufferLengthP) {
  TRACE_FUNCTION("extendBufferIfRequired");
  TRACE_ENTRY("storageRequired=%d, bufferP=%.8x, currentPosP=%.8x, bufferLength=%d",
              storageRequired, TRACE_PTR(*bufferP), TRACE_PTR(*currentPosP), *bufferLengthP);
  bool_t result = FALSE;
  // The position is kept as an offset, since realloc may move the block and leave the old pointer
  // dangling.
  const long long offset = *currentPosP - *bufferP;
  const long long room = *bufferLengthP - offset;
  if (room >= storageRequired) {
    TRACE_RETURN_TYPE(1, "bool_t", &result);
    return result;
  }
  const long long shortfall = storageRequired - room;
  // Grows in whole kilobytes. With 1024 bytes, offset 1000 and 100 required, the shortfall is 76
  // and the block grows by 1024. A shortfall of 3000 gives (2 + 1) * 1024 = 3072; one of exactly
  // 2048 also gives 3072.
  const long long increment =
      shortfall <= ONE_KBYTE ? ONE_KBYTE : (shortfall / ONE_KBYTE + 1) * ONE_KBYTE;
  const long long newLength = *bufferLengthP + increment;
  // Lengths are passed around as int, so a block beyond INT_MAX could not be described to the
  // callers.
  if (newLength > INT_MAX) {
    TRACE_ERROR_LINE("Buffer of %d bytes cannot grow by %d bytes: refused", *bufferLengthP,
                     static_cast<int>(increment > INT_MAX ? INT_MAX : increment));
    TRACE_RETURN_TYPE(2, "bool_t", &result);
    return result;
  }
  // The result goes into its own variable: when realloc fails, the old block is still valid and
  // *bufferP must go on pointing to it.
  char* grown = static_cast<char*>(realloc(*bufferP, static_cast<std::size_t>(newLength)));
  if (grown == nullptr) {
    TRACE_ERROR_LINE("Failed to extend buffer to %d bytes", static_cast<int>(newLength));
    TRACE_RETURN_TYPE(3, "bool_t", &result);
    return result;
  }
  TRACE_INFO_LINE("Buffer extended from %d to %d bytes, now at %.8x", *bufferLengthP,
                  static_cast<int>(newLength), TRACE_PTR(grown));
  *bufferP = grown;
  *currentPosP = grown + offset;
  *bufferLengthP = static_cast<int>(newLength);
  result = TRUE;
  TRACE_RETURN_TYPE(4, "bool_t", &result);
  return result;
}

extern "C" bool_t isElementDTD(CciElement* elementP) {
  TRACE_FUNCTION("isElementDTD");
  TRACE_ENTRY("elementP=%.8x", TRACE_PTR(elementP));
  int rc = 0;
  bool_t result = FALSE;
  if (cniElementType(&rc, elementP) == CNI_XML_DTD_ELEMENT_TYPE) {
    TRACE_INFO_LINE("element type is DTD header");
    result = TRUE;
  }
  TRACE_RETURN_TYPE(1, "bool_t", &result);
  return result;
}

// Appends one record: the fixed header, the name with its terminator if there is one, then the
// value. Children are only flagged, and the depth is only read. If the value fails, the position
// already stands behind the header, so the block then ends in an incomplete record and should be
// discarded, as serialiseSyntaxElements() does.
extern "C" int deflateSyntaxElement(CciElement* elementP, int storeAsXML, char** bufferP,
                                    char** currentPosP, int* bufferLengthP, int* treeDepthP) {
  TRACE_FUNCTION("deflateSyntaxElement");
  TRACE_ENTRY("elementP=%.8x, storeAsXML=%s, currentPosP=%.8x, bufferLength=%d, treeDepth=%d",
              TRACE_PTR(elementP), TRACE_BOOL(storeAsXML), TRACE_PTR(*currentPosP), *bufferLengthP,
              *treeDepthP);
  int rc = 0;
  const int elementType = cniElementType(&rc, elementP);
  const ElementName name(elementP);
  const bool hasChild = cniFirstChild(&rc, elementP) != nullptr;

  bool hasValue = false;
  switch (elementType) {
    case CCI_ELEMENT_TYPE_VALUE:
    case CCI_ELEMENT_TYPE_NAME_VALUE:
      hasValue = true;
      break;
    case CCI_ELEMENT_TYPE_NAME:
    case CNI_XML_BODY_ELEMENT_TYPE:
    case CNI_XML_DTD_ELEMENT_TYPE:
      break;
    // A type not named above is accepted only if it holds character data, and is then written as
    // an element with a value.
    default:
      if (cniElementValueType(&rc, elementP) != CCI_VALUE_TYPE_CHAR) {
        TRACE_ERROR_LINE("UNKNOWN element type with non CHAR value");
        TRACE_RETURN_INT(1, TT_UNKNOWN_ELEMENT_TYPE);
        return TT_UNKNOWN_ELEMENT_TYPE;
      }
      hasValue = true;
  }

  serialisedElementHeader_t header{};
  // Worked out in long long so that the test below sees the true size. A name of 3 characters adds
  // 2 * (3 + 1) = 8 bytes.
  const long long headerLength =
      SERIALISED_HEADER_SIZE + (name.present() ? 2LL * (name.length() + 1) : 0);
  if (headerLength > INT_MAX) {
    TRACE_ERROR_LINE("Element name of %d characters cannot be serialised", name.length());
    TRACE_RETURN_INT(2, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
  }
  header.headerLength = static_cast<int32_t>(headerLength);
  header.depth = *treeDepthP;
  header.flags = (name.present() ? SERIALISED_FLAG_NAME : 0) |
                 (hasValue ? SERIALISED_FLAG_VALUE : 0) | (hasChild ? SERIALISED_FLAG_CHILDREN : 0);
  header.elementType = elementType;
  header.valueType = hasValue ? cniElementValueType(&rc, elementP) : 0;

  if (!ensureRoom(headerLength, bufferP, currentPosP, bufferLengthP)) {
    TRACE_ERROR_LINE("No room for a record of %d bytes", header.headerLength);
    TRACE_RETURN_INT(3, TT_INSUFFICIENT_GLOBAL_STORAGE);
    return TT_INSUFFICIENT_GLOBAL_STORAGE;
  }
  memcpy(*currentPosP, &header, SERIALISED_HEADER_SIZE);
  if (name.present()) {
    // Copies length() + 1 units; checkHeader() refuses a name whose last unit is not zero.
    memcpy(*currentPosP + SERIALISED_HEADER_SIZE, name.get(),
           static_cast<std::size_t>(headerLength - SERIALISED_HEADER_SIZE));
  }
  *currentPosP += headerLength;
  if (!hasValue) {
    TRACE_RETURN_INT(4, TT_SUCCESS);
    return TT_SUCCESS;
  }

  if (storeAsXML) {
    int length = 0;
    // The call without a buffer only determines the length. Room is then made for it and the
    // closing NUL, and the second call writes the text. *currentPosP is read again for that call,
    // as the block may have moved in between.
    rc = formatDataValueForXML(elementP, nullptr, 0, &length);
    if (rc == TT_SUCCESS && !ensureRoom(length + 1LL, bufferP, currentPosP, bufferLengthP)) {
      rc = TT_INSUFFICIENT_GLOBAL_STORAGE;
    }
    if (rc == TT_SUCCESS) rc = formatDataValueForXML(elementP, *currentPosP, length, &length);
    if (rc != TT_SUCCESS) {
      TRACE_ERROR_LINE("Error formatting data");
      TRACE_RETURN_INT(5, rc);
      return rc;
    }
    (*currentPosP)[length] = '\0';
    *currentPosP += length + 1;
    TRACE_RETURN_INT(6, TT_SUCCESS);
    return TT_SUCCESS;
  }

  rc = deflateBinaryValue(elementP, header.valueType, bufferP, currentPosP, bufferLengthP);
  if (rc != TT_SUCCESS) TRACE_ERROR_LINE("Failed to write value of type %d", header.valueType);
  TRACE_RETURN_INT(7, rc);
  return rc;
}

// Writes the records of elementP and everything below it, but not of its siblings. On every return
// *treeDepthP has its value from the call: the walk undoes each step down when it ends normally,
// and the error paths restore it.
extern "C" int deflateAllSyntaxElements(CciElement* elementP, int storeAsXML, int ignoreDTD,
                                        char** bufferP, char** currentPosP, int* bufferLengthP,
                                        int* treeDepthP) {
  TRACE_FUNCTION("deflateAllSyntaxElements");
  TRACE_ENTRY("elementP=%.8x, storeAsXML=%s, ignoreDTD=%s, treeDepth=%d", TRACE_PTR(elementP),
              TRACE_BOOL(storeAsXML), TRACE_BOOL(ignoreDTD), *treeDepthP);
  // The subtree is walked in document order without recursion, so that no depth of tree can
  // exhaust the stack: down to a first child, else on to the next sibling, else back up.
  const int startDepth = *treeDepthP;
  CciElement* current = elementP;
  int rc = 0;
  // For A with children B and C, where B has a child D, the records come out as A 0, B 1, D 2, C 1
  // when the depth starts at 0. After D the walk climbs to B and finds its sibling C; after C it
  // climbs to A and ends.
  for (;;) {
    bool descend = false;
    // descend stays false, so the subtree below a DTD element is left out along with it.
    if (ignoreDTD && isElementDTD(current)) {
      TRACE_INFO_LINE("Ignoring DTD element");
    } else {
      const int deflateRc = deflateSyntaxElement(current, storeAsXML, bufferP, currentPosP,
                                                 bufferLengthP, treeDepthP);
      if (deflateRc != TT_SUCCESS) {
        *treeDepthP = startDepth;
        TRACE_RETURN_INT(1, deflateRc);
        return deflateRc;
      }
      descend = true;
    }
    if (descend) {
      if (CciElement* child = cniFirstChild(&rc, current); child != nullptr) {
        ++*treeDepthP;
        current = child;
        continue;
      }
    }
    // No subtree left below `current`: its next sibling, or that of the nearest ancestor.
    for (;;) {
      // Has to come before the sibling lookup, or the walk would run on into the siblings of
      // elementP.
      if (current == elementP) {
        TRACE_RETURN_INT(2, TT_SUCCESS);
        return TT_SUCCESS;
      }
      if (CciElement* sibling = cniNextSibling(&rc, current); sibling != nullptr) {
        current = sibling;
        break;
      }
      current = cniParent(&rc, current);
      --*treeDepthP;
      if (current == nullptr) {
        *treeDepthP = startDepth;
        TRACE_ERROR_LINE("Element without a parent inside the subtree");
        TRACE_RETURN_INT(3, TT_FAILED_TO_GET_PARENT_ELEMENT);
        return TT_FAILED_TO_GET_PARENT_ELEMENT;
      }
    }
  }
}

// On success the caller owns *outputBufferP and must release it with free(). On failure the block
// is freed here and neither output is written.
extern "C" int serialiseSyntaxElements(CciElement* copyFromElement, int storeAsXML, int ignoreDTD,
                                       char** outputBufferP, int* dataLengthP) {
  TRACE_FUNCTION("serialiseSyntaxElements");
  TRACE_ENTRY("copyFromElement=%.8x, storeAsXML=%s, ignoreDTD=%s", TRACE_PTR(copyFromElement),
              TRACE_BOOL(storeAsXML), TRACE_BOOL(ignoreDTD));
  char* block = static_cast<char*>(malloc(ONE_KBYTE));
  if (block == nullptr) {
    TRACE_ERROR_LINE("Failed to allocate the serialisation buffer");
    TRACE_RETURN_INT(1, TT_INSUFFICIENT_GLOBAL_STORAGE);
    return TT_INSUFFICIENT_GLOBAL_STORAGE;
  }
  char* position = block;
  int allocated = ONE_KBYTE;
  int depth = 0;
  // block and position are passed by address, so after the call they describe the block wherever
  // it has moved to. That makes the free() below correct as well.
  const int rc = deflateAllSyntaxElements(copyFromElement, storeAsXML, ignoreDTD, &block, &position,
                                          &allocated, &depth);
  if (rc != TT_SUCCESS) {
    free(block);
    TRACE_RETURN_INT(2, rc);
    return rc;
  }
  const int dataLength = static_cast<int>(position - block);
  // The length is 0 when the top element is a DTD that is being ignored. realloc is not called
  // with size 0, which might free the block; the caller then gets the full block with length 0.
  if (dataLength > 0 && dataLength < allocated) {
    // Shrinking cannot really fail; if it does, the larger block serves as well.
    if (char* shrunk = static_cast<char*>(realloc(block, static_cast<std::size_t>(dataLength)));
        shrunk != nullptr) {
      block = shrunk;
    }
  }
  TRACE_INFO_LINE("Serialised %d bytes at %.8x", dataLength, TRACE_PTR(block));
  *outputBufferP = block;
  *dataLengthP = dataLength;
  TRACE_RETURN_INT(3, TT_SUCCESS);
  return TT_SUCCESS;
}

// The new element is placed directly after the first argument, on the same level, and not below
// it. A null name is replaced by EMPTY_VAL. The result is null if creating, naming or typing the
// element fails.
extern "C" CciElement* createSiblingElement(CciElement* parentElementP, const CciChar* elementName,
                                            int elementType) {
  TRACE_FUNCTION("createSiblingElement");
  TRACE_ENTRY("parentElementP=%.8x, elementName=%S, elementType=0x%.8x", TRACE_PTR(parentElementP),
              traceText(elementName), static_cast<unsigned int>(elementType));
  CciElement* result = nullptr;
  int rc = 0;
  CciElement* sibling = cniCreateElementAfter(&rc, parentElementP);
  if (rc != CCI_SUCCESS || sibling == nullptr) {
    TRACE_ERROR_LINE("Failed to create sibling element (cniCreateElementAfter rc=%d)", rc);
    TRACE_RETURN_TYPE(1, "CciElement *", &result);
    return nullptr;
  }
  cniSetElementName(&rc, sibling, elementName != nullptr ? elementName : EMPTY_VAL);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to set child element name (cniSetElementName rc=%d)", rc);
    TRACE_RETURN_TYPE(2, "CciElement *", &result);
    return nullptr;
  }
  cniSetElementType(&rc, sibling, elementType);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to set child element type (cniSetElementType rc=%d)", rc);
    TRACE_RETURN_TYPE(3, "CciElement *", &result);
    return nullptr;
  }
  result = sibling;
  TRACE_RETURN_TYPE(4, "CciElement *", &result);
  return result;
}

// Reads the record at *currentPosP. On entry *elementPP is the reference element and *treeDepthP
// its depth. Both are worked on as local copies and written back together with the new position
// only on success, so a failing call leaves all three as they were.
extern "C" int inflateSyntaxElement(CciElement** elementPP, const char* buffer, int bufferLength,
                                    const char** currentPosP, int* treeDepthP, int firstElement,
                                    int includeFirstElement) {
  TRACE_FUNCTION("inflateSyntaxElement");
  TRACE_ENTRY(
      "elementP=%.8x, buffer=%.8x, bufferLength=%d, currentPos=%.8x, treeDepth=%d, "
      "firstElement=%s, includeFirstElement=%s",
      TRACE_PTR(*elementPP), TRACE_PTR(buffer), bufferLength, TRACE_PTR(*currentPosP), *treeDepthP,
      TRACE_BOOL(firstElement), TRACE_BOOL(includeFirstElement));
  const char* end = buffer != nullptr && bufferLength > 0 ? buffer + bufferLength : buffer;
  const char* position = *currentPosP;
  RecordView record;
  int valueBytes = 0;
  // The whole record is checked before the tree is touched, so a malformed one creates no element.
  // The position is compared with the start of the block first, since readFixedPart() tests only
  // against the end.
  if (buffer == nullptr || position < buffer || !readFixedPart(position, end, record) ||
      !checkBinaryRecord(end, record, &valueBytes)) {
    TRACE_ERROR_LINE("Record at offset %d does not lie wholly inside the block of %d bytes",
                     buffer != nullptr ? static_cast<int>(position - buffer) : 0, bufferLength);
    TRACE_RETURN_INT(1, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
  }

  CciElement* reference = *elementPP;
  int depth = *treeDepthP;
  CciElement* target = reference;
  // When the first record is not to be included, no element is made for it: its value goes to the
  // reference itself, and its name and type are not used.
  if (!firstElement || includeFirstElement) {
    const int recordDepth = record.header.depth;
    int rc = 0;
    // Climbs until the reference is no deeper than the record. With the reference at depth 3 and a
    // record of depth 1, two steps up reach the element after which the new one belongs.
    while (recordDepth < depth) {
      reference = cniParent(&rc, reference);
      --depth;
      if (reference == nullptr) {
        TRACE_ERROR_LINE("Failed to get parent element (cniParent rc=%d)", rc);
        TRACE_RETURN_INT(2, TT_FAILED_TO_GET_PARENT_ELEMENT);
        return TT_FAILED_TO_GET_PARENT_ELEMENT;
      }
    }
    const std::vector<CciChar> name = recordName(record);
    CciElement* created = nullptr;
    if (recordDepth == depth) {
      // Same depth: the new element follows the reference and becomes the reference, so a further
      // record of this depth lands behind it and keeps the order.
      created = createSiblingElement(reference, name.data(), record.header.elementType);
      reference = created;
    } else {
      created = createChildElement(reference, name.data(), record.header.elementType);
      // Only a child that has children itself becomes the reference. After a leaf the reference
      // stays at the parent, so the next record of the leaf's depth is again deeper than the
      // reference and is also created as a child.
      if (created != nullptr && (record.header.flags & SERIALISED_FLAG_CHILDREN) != 0) {
        reference = created;
        ++depth;
      }
    }
    if (created == nullptr) {
      TRACE_ERROR_LINE("Failed to create new element");
      TRACE_RETURN_INT(3, TT_FAILED_TO_CREATE_NEW_ELEMENT);
      return TT_FAILED_TO_CREATE_NEW_ELEMENT;
    }
    target = created;
  }

  if ((record.header.flags & SERIALISED_FLAG_VALUE) != 0) inflateValue(target, record);
  *currentPosP = record.valueArea + valueBytes;
  *elementPP = reference;
  *treeDepthP = depth;
  TRACE_RETURN_INT(4, TT_SUCCESS);
  return TT_SUCCESS;
}

// Rebuilds the elements of a block below targetP. An empty block succeeds and creates nothing,
// even with a null buffer. If a later record fails, the elements made from earlier ones remain in
// the tree.
extern "C" int inflateSerialisedBlock(CciElement* targetP, const char* buffer, int bufferLength,
                                      int includeFirstElement) {
  TRACE_FUNCTION("inflateSerialisedBlock");
  TRACE_ENTRY("targetP=%.8x, buffer=%.8x, bufferLength=%d, includeFirstElement=%s",
              TRACE_PTR(targetP), TRACE_PTR(buffer), bufferLength, TRACE_BOOL(includeFirstElement));
  if (bufferLength < 0 || (buffer == nullptr && bufferLength > 0)) {
    TRACE_ERROR_LINE("Invalid block length %d", bufferLength);
    TRACE_RETURN_INT(1, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
  }
  // With the first element included the top record becomes a child of targetP (reference depth
  // -1); without, targetP stands for it (depth 0). Later records must stay below that level.
  CciElement* reference = targetP;
  int depth = includeFirstElement ? -1 : 0;
  // Example with the top record at 0: when it is included, a later record may also have depth 0
  // and become its sibling; when targetP stands for it, later records need depth 1 or more.
  const int lowestDepth = includeFirstElement ? 0 : 1;
  const char* position = buffer;
  const char* end = buffer != nullptr ? buffer + bufferLength : nullptr;
  bool first = true;
  while (position != end) {
    RecordView record;
    // The header is read here just for its depth; inflateSyntaxElement() reads and checks the
    // record again in full.
    if (!readFixedPart(position, end, record)) {
      TRACE_ERROR_LINE("Truncated record at offset %d", static_cast<int>(position - buffer));
      TRACE_RETURN_INT(2, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
      return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    }
    // Tested before the call, because the climb in inflateSyntaxElement() would otherwise go above
    // the permitted level. The first record is exempt when targetP stands for it, as its depth is
    // then not used.
    if ((!first || includeFirstElement) && record.header.depth < lowestDepth) {
      TRACE_ERROR_LINE("Record at offset %d climbs out of the target (depth %d)",
                       static_cast<int>(position - buffer), record.header.depth);
      TRACE_RETURN_INT(3, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
      return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    }
    // Success moves position past at least a header, so the loop always makes progress and ends
    // exactly at end or with an error.
    const int rc = inflateSyntaxElement(&reference, buffer, bufferLength, &position, &depth,
                                        first ? TRUE : FALSE, includeFirstElement);
    if (rc != TT_SUCCESS) {
      TRACE_RETURN_INT(4, rc);
      return rc;
    }
    first = false;
  }
  TRACE_RETURN_INT(5, TT_SUCCESS);
  return TT_SUCCESS;
}

// Returns a size in bytes, while the variable and defaultSize are in kilobytes and defaultSize is
// also the minimum. With a default of 100, the value "250" gives 256000 and "50" gives 102400.
// Text without leading digits counts as 0.
extern "C" int getSharedSegmentSize(const char* environmentVariableName, int defaultSize) {
  TRACE_FUNCTION("getSharedSegmentSize");
  TRACE_ENTRY("environmentVariableName=%s, defaultSize=%d",
              environmentVariableName != nullptr ? environmentVariableName : "null", defaultSize);
  constexpr long long kMaxKilobytes = INT_MAX / ONE_KBYTE;  // 2097151
  long long kilobytes = defaultSize;
  const char* value =
      environmentVariableName != nullptr ? getenv(environmentVariableName) : nullptr;
  if (value == nullptr) {
    TRACE_INFO_LINE("Environment variable %s not specified - default value of %dK will be used",
                    environmentVariableName != nullptr ? environmentVariableName : "null",
                    defaultSize);
  } else {
    // Leading digits as atoi reads them, without its overflow: far too large stays too large.
    long long requested = strtoll(value, nullptr, 10);
    if (requested < defaultSize) {
      TRACE_INFO_LINE(
          "Requested size %dK is less than minimum size %dK - resetting to minimum size",
          static_cast<int>(requested < INT_MIN ? INT_MIN : requested), defaultSize);
      requested = defaultSize;
    }
    kilobytes = requested;
  }
  // Applies to the default as well as to a requested size.
  if (kilobytes > kMaxKilobytes) {
    TRACE_INFO_LINE("Size %dK does not fit a 32-bit byte count - using %dK",
                    static_cast<int>(kilobytes > INT_MAX ? INT_MAX : kilobytes),
                    static_cast<int>(kMaxKilobytes));
    kilobytes = kMaxKilobytes;
  }
  // Only a negative defaultSize can get here; the limit keeps the product below within an int.
  if (kilobytes < -kMaxKilobytes) kilobytes = -kMaxKilobytes;
  // At the upper limit this is 2097151 * 1024 = 2147482624, just below INT_MAX.
  const int result = static_cast<int>(kilobytes * ONE_KBYTE);
  TRACE_RETURN_INT(1, result);
  return result;
}
