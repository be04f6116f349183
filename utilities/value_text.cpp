/*
 * Turns the value of a syntax element into text and hands it out either in the caller's buffer or
 * in a newly allocated block. The value's type selects how the text is made; it is built in a
 * local work area first, so a failed read copies nothing to the caller. The allocating route
 * formats twice, first with a null buffer to learn the length and then into a block of that size,
 * and a lookup by name can be put in front of it. Failures travel up as TT_ codes.
 */
#include "utilities/value_text.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "portability/unicode.h"
#include "trace/trace.h"
#include "utilities/hex.h"
#include "utilities/names.h"

using namespace tamrisk::utilities;

namespace {

/* Work areas of 1000 bytes stay on the stack; longer texts take the heap for the call. */
constexpr std::size_t kWorkBytes = 1000;

/* The text of one value, made in a work area. */
struct ValueText {
  WorkArea<char, kWorkBytes> area;
  // Points into area or at a string literal, so it is valid only as long as this object lives. Use
  // it together with length: a cut text has no terminator at its end, and a measured byte array
  // has a length but no text.
  const char* text = nullptr;
  int length = 0;
};

// The attribute lets the compiler check the arguments against the format, which is the third
// parameter; it has to go on a separate declaration because GCC does not accept it on a
// definition.
int formatted(ValueText& out, int length, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Prints into the work area; `length` < 0 keeps the whole text, otherwise cuts it there. */
int formatted(ValueText& out, int length, const char* format, ...) {
  constexpr int kRoom = 128;  // the longest form, a timestamp of five full ints, needs under 80
  // 128 bytes is below kWorkBytes, so this stays on the stack, and the result is not tested for
  // null as the larger reservations are.
  char* area = out.area.reserve(kRoom);
  va_list args;
  va_start(args, format);
  const int printed = vsnprintf(area, kRoom, format, args);
  va_end(args);
  if (printed < 0) return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  out.text = area;
  // vsnprintf returns the length the full text would have had, not what it stored, so the value is
  // limited to the 127 characters that fit beside the terminator.
  out.length = printed < kRoom ? printed : kRoom - 1;
  if (length >= 0 && out.length > length) out.length = length;
  return TT_SUCCESS;
}

/* CHAR and DECIMAL: the 16-bit text read whole and converted to UTF-8. */
int characterText(CciElement* elementP, bool decimal, ValueText& out) {
  int rc = 0;
  // The first read only learns how many units the value has; a one-unit buffer is enough because
  // its content is not used. The count includes the terminator.
  CciChar scratch[1] = {0};
  const int units = decimal ? cniElementDecimalValue(&rc, elementP, scratch, sizeof scratch)
                            : cniElementCharacterValue(&rc, elementP, scratch, sizeof scratch);
  // The limit keeps the later int arithmetic from overflowing, both units * 2 and (units - 1) * 3
  // + 1.
  if (!readerOk(rc) || units < 0 || units > INT_MAX / 6) return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  // A lone terminator is an empty text and a success, not a missing value.
  if (units <= 1) {
    out.text = "";
    out.length = 0;
    return TT_SUCCESS;
  }
  WorkArea<CciChar, kWorkBytes / 2> characters;
  CciChar* value = characters.reserve(static_cast<std::size_t>(units));
  if (value == nullptr) return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  const int again = decimal ? cniElementDecimalValue(&rc, elementP, value, units * 2)
                            : cniElementCharacterValue(&rc, elementP, value, units * 2);
  if (!readerOk(rc) || again < 1) return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  // The value may differ between the two reads, so the smaller count decides where the text ends.
  // With units 6 and again 9, value[5] becomes the terminator and nothing past the buffer is
  // touched.
  value[(again < units ? again : units) - 1] = 0;
  // Three UTF-8 bytes are the most one 16-bit unit can need, so the conversion is never cut.
  const int textBytes = (units - 1) * 3 + 1;
  char* text = out.area.reserve(static_cast<std::size_t>(textBytes));
  int converted = 0;
  if (text == nullptr || UCToStr(value, text, textBytes, &converted) == nullptr || converted < 0 ||
      converted >= textBytes) {
    return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  }
  out.text = text;
  out.length = converted;
  return TT_SUCCESS;
}

/* BYTEARRAY and BITARRAY: two hex digits a byte. Only the count is read when measuring. */
int byteText(CciElement* elementP, bool bits, bool measureOnly, ValueText& out) {
  int rc = 0;
  CciByte scratch[2];
  // A length of 0 asks for the count alone; scratch merely supplies a valid address.
  const int count = readArrayValue(elementP, bits, scratch, 0, &rc);
  // Bounds the count so that both count * 2 and the extra byte that retrieveElementValue adds to
  // the length still fit an int.
  if (!readerOk(rc) || count < 0 || count > (INT_MAX - 1) / 2) {
    return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  }
  out.length = count * 2;
  // When measuring, length is already right but text is empty, so the two must not be used
  // together for a copy; formatDataValueForXML returns before its memcpy in that case.
  if (measureOnly || count == 0) {
    out.text = "";
    return TT_SUCCESS;
  }
  WorkArea<CciByte, kWorkBytes> bytesArea;
  CciByte* bytes = bytesArea.reserve(static_cast<std::size_t>(count));
  char* text = out.area.reserve(static_cast<std::size_t>(count) * 2 + 1);
  if (bytes == nullptr || text == nullptr) return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  const int again = readArrayValue(elementP, bits, bytes, count, &rc);
  // The count must match exactly, because length and both work areas were sized from the first
  // read.
  if (!readerOk(rc) || again != count) return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  dispHex(bytes, count, text);
  out.text = text;
  return TT_SUCCESS;
}

/* The text of the element's value; with measureOnly, byte arrays are only counted. */
int valueText(CciElement* elementP, bool measureOnly, ValueText& out) {
  int rc = 0;
  // Cases that format numbers or dates return straight from formatted; a failed read breaks out
  // instead and ends at the common check of rc after the switch.
  const int valueType = cniElementValueType(&rc, elementP);
  switch (valueType) {
    case CCI_VALUE_TYPE_BOOL: {
      const CciBool value = cniElementBooleanValue(&rc, elementP);
      out.text = value ? "TRUE" : "FALSE";
      out.length = value ? 4 : 5;
      break;
    }
    case CCI_VALUE_TYPE_INTEGER: {
      const long long value = cniElementIntegerValue(&rc, elementP);
      if (rc == CCI_SUCCESS) return formatted(out, -1, "%lld", value);
      break;
    }
    case CCI_VALUE_TYPE_REAL: {
      const double value = cniElementRealValue(&rc, elementP);
      // %g keeps six significant digits and drops trailing zeros: 0.1 gives "0.1", 1234567.0 gives
      // "1.23457e+06".
      if (rc == CCI_SUCCESS) return formatted(out, -1, "%g", value);
      break;
    }
    case CCI_VALUE_TYPE_TIME:
    case CCI_VALUE_TYPE_GMTTIME: {
      const CciTime value = valueType == CCI_VALUE_TYPE_TIME
                                ? cniElementTimeValue(&rc, elementP)
                                : cniElementGmtTimeValue(&rc, elementP);
      if (rc == CCI_SUCCESS) {
        // Hours and minutes are padded to two digits but seconds are not: 1, 2, 3.5 gives
        // "01:02:3.5".
        return formatted(out, -1, "%.2d:%.2d:%g", value.hour, value.minute,
                         static_cast<double>(value.seconds));
      }
      break;
    }
    case CCI_VALUE_TYPE_DATE: {
      const CciDate value = cniElementDateValue(&rc, elementP);
      if (rc == CCI_SUCCESS) {
        // The 10 cuts the text to the width of yyyy-mm-dd; a five-digit year would lose the last
        // digit of the day.
        return formatted(out, 10, "%.4d-%.2d-%.2d", value.year, value.month, value.day);
      }
      break;
    }
    case CCI_VALUE_TYPE_TIMESTAMP:
    case CCI_VALUE_TYPE_GMTTIMESTAMP: {
      const CciTimestamp value = valueType == CCI_VALUE_TYPE_TIMESTAMP
                                     ? cniElementTimestampValue(&rc, elementP)
                                     : cniElementGmtTimestampValue(&rc, elementP);
      if (rc == CCI_SUCCESS) {
        return formatted(out, -1, "%.4d-%.2d-%.2d %.2d:%.2d:%g", value.date.year, value.date.month,
                         value.date.day, value.time.hour, value.time.minute,
                         static_cast<double>(value.time.seconds));
      }
      break;
    }
    case CCI_VALUE_TYPE_DECIMAL:
      return characterText(elementP, true, out);
    case CCI_VALUE_TYPE_CHAR:
      return characterText(elementP, false, out);
    case CCI_VALUE_TYPE_BYTEARRAY:
      return byteText(elementP, false, measureOnly, out);
    case CCI_VALUE_TYPE_BITARRAY:
      return byteText(elementP, true, measureOnly, out);
    default:
      TRACE_INFO_LINE("element value type is (default) UNKNOWN");
      return TT_ELEMENT_HAS_NO_VALUE;
  }
  return rc == CCI_SUCCESS ? TT_SUCCESS : TT_ELEMENT_VALUE_NOT_RETRIEVED;
}

}  // namespace

// A null buffer means measure only: the length is reported and nothing is copied. Otherwise
// exactly the text's bytes are written without a terminator, so a caller that wants a C string
// must add the zero itself.
extern "C" int formatDataValueForXML(CciElement* elementP, char* buffer, int bufferLength,
                                     int* lengthP) {
  TRACE_FUNCTION("formatDataValueForXML");
  TRACE_ENTRY("elementP=%.8x, buffer=%.8x, bufferLength=%d, lengthP=%.8x", TRACE_PTR(elementP),
              TRACE_PTR(buffer), bufferLength, TRACE_PTR(lengthP));
  ValueText text;
  int rc = valueText(elementP, buffer == nullptr, text);
  if (rc != TT_SUCCESS) {
    TRACE_RETURN_INT(1, rc);
    return rc;
  }
  // Set before the size check, so a caller whose buffer is too small still learns the length it
  // needs.
  if (lengthP != nullptr) *lengthP = text.length;
  if (buffer == nullptr) {
    TRACE_RETURN_INT(2, TT_SUCCESS);
    return TT_SUCCESS;
  }
  // An exact fit is enough, as no terminator is stored: "TRUE" needs 4 bytes.
  if (bufferLength < text.length) {
    TRACE_ERROR_LINE("Buffer size (%d) too small to return data (%d)", bufferLength, text.length);
    TRACE_RETURN_INT(3, TT_BUFFER_TOO_SMALL);
    return TT_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, text.text, static_cast<std::size_t>(text.length));
  TRACE_RETURN_INT(4, TT_SUCCESS);
  return TT_SUCCESS;
}

// Hands out the value as a new zero-terminated block that the caller must free; the returned
// length counts the terminator, so "TRUE" gives 5. Both outputs are set only on success. A name
// element has no value of its own, so on request its first child is used instead.
extern "C" int retrieveElementValue(CciElement* elementP, bool_t lookForChildValueElement,
                                    char** valuePP, int* valueLengthP) {
  TRACE_FUNCTION("retrieveElementValue");
  TRACE_ENTRY("elementP=%.8x, lookForChildValueElement=%s, valuePP=%.8x, valueLengthP=%.8x",
              TRACE_PTR(elementP), TRACE_BOOL(lookForChildValueElement), TRACE_PTR(valuePP),
              TRACE_PTR(valueLengthP));
  int rc = 0;
  const int elementType = cniElementType(&rc, elementP);
  // The name is only needed for the trace line, so it is fetched only when that level is on.
  if (TRACE_ON(TRACE_INFO)) {
    const ElementName name(elementP);
    TraceMidArgs("Element name is '%S'", name.get());
  }

  if (elementType == CCI_ELEMENT_TYPE_NAME) {
    if (!lookForChildValueElement) {
      TRACE_RETURN_INT(1, TT_ELEMENT_HAS_NO_VALUE);
      return TT_ELEMENT_HAS_NO_VALUE;
    }
    CciElement* child = cniFirstChild(&rc, elementP);
    if (child == nullptr) {
      TRACE_INFO_LINE("Node has no VALUE type child node");
      TRACE_RETURN_INT(2, TT_ELEMENT_HAS_NO_VALUE);
      return TT_ELEMENT_HAS_NO_VALUE;
    }
    // Just the first child is considered; a value element further along the siblings is not
    // searched for.
    if (cniElementType(&rc, child) != CCI_ELEMENT_TYPE_VALUE) {
      TRACE_INFO_LINE("Child node is not a VALUE type");
      TRACE_RETURN_INT(3, TT_ELEMENT_HAS_NO_VALUE);
      return TT_ELEMENT_HAS_NO_VALUE;
    }
    // The child is known to be a VALUE element, so the recursion goes one level deep and cannot
    // enter this branch again.
    const int childRc = retrieveElementValue(child, FALSE, valuePP, valueLengthP);
    TRACE_RETURN_INT(4, childRc);
    return childRc;
  }

  if (elementType != CCI_ELEMENT_TYPE_VALUE && elementType != CCI_ELEMENT_TYPE_NAME_VALUE) {
    TRACE_ERROR_LINE("element type is (default) UNKNOWN");
    TRACE_RETURN_INT(5, TT_UNKNOWN_ELEMENT_TYPE);
    return TT_UNKNOWN_ELEMENT_TYPE;
  }

  int length = 0;
  int formatRc = formatDataValueForXML(elementP, nullptr, 0, &length);
  if (formatRc != TT_SUCCESS) {
    TRACE_RETURN_INT(6, formatRc);
    return formatRc;
  }
  // calloc supplies the terminator, since formatDataValueForXML writes none. The extra byte also
  // means an empty value still gets a real block of 1 byte.
  char* value = static_cast<char*>(calloc(static_cast<std::size_t>(length) + 1, 1));
  if (value == nullptr) {
    TRACE_ERROR_LINE("Failed to allocate %d bytes for the value", length + 1);
    TRACE_RETURN_INT(7, TT_ELEMENT_VALUE_NOT_RETRIEVED);
    return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  }
  TRACE_INFO_LINE("Output buffer of %d bytes allocated at %.8x", length + 1, TRACE_PTR(value));
  int written = 0;
  // Passing length rather than length + 1 keeps the final zero byte untouched. If the value has
  // grown since it was measured, the call fails with TT_BUFFER_TOO_SMALL instead of overrunning
  // the block.
  formatRc = formatDataValueForXML(elementP, value, length, &written);
  if (formatRc != TT_SUCCESS) {
    // The value changed between the two reads: hand out nothing rather than a partial text.
    free(value);
    TRACE_RETURN_INT(8, formatRc);
    return formatRc;
  }
  TRACE_INFO_LINE("Returning %d bytes of data", length + 1);
  *valuePP = value;
  *valueLengthP = length + 1;
  TRACE_RETURN_INT(9, TT_SUCCESS);
  return TT_SUCCESS;
}

// Locates the element by name and leaves the rest to retrieveElementValue, including ownership of
// the returned block. TT_ELEMENT_NOT_FOUND means the lookup failed; an element that exists without
// a usable value gives the code of the second step.
extern "C" int getValueFromSyntaxTree(CciMessage* message, const CciChar* elementName,
                                      bool_t lookForChildValueElement, char** valuePP,
                                      int* valueLengthP) {
  TRACE_FUNCTION("getValueFromSyntaxTree");
  TRACE_ENTRY("message=%.8x, elementName=%S, lookForChildValueElement=%s", TRACE_PTR(message),
              traceText(elementName), TRACE_BOOL(lookForChildValueElement));
  CciElement* element = locateElementInMessage(message, elementName, FALSE, nullptr, nullptr);
  if (element == nullptr) {
    TRACE_INFO_LINE("Failed to locate specified element in tree");
    TRACE_RETURN_INT(1, TT_ELEMENT_NOT_FOUND);
    return TT_ELEMENT_NOT_FOUND;
  }
  const int rc = retrieveElementValue(element, lookForChildValueElement, valuePP, valueLengthP);
  if (rc != TT_SUCCESS) TRACE_INFO_LINE("Failed to extract value from specified element in tree");
  TRACE_RETURN_INT(2, rc);
  return rc;
}
