/*
 * Turns a serialised block of records, each carrying its depth, into XML text in a buffer that
 * grows on demand. The builder allocates the first kilobyte and starts the conversion, which walks
 * the records once from front to back. Names still open wait on a linked stack, and each accepted
 * record first closes those at its own depth or deeper. The writing helpers share the block's
 * address, its allocated size and the write position; ensureRoom receives all three and may change
 * them, so the position must be read after that call. Text written before a failure is kept.
 */
#include "utilities/xml_text.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "portability/unicode.h"
#include "trace/trace.h"
#include "utilities/names.h"
#include "utilities/record.h"

using namespace tamrisk::utilities;

namespace {

// The text starts at the first byte after the structure, in the same allocation. This holds for
// entries from newTagEntry but not for an anchor, which has no text behind it.
char* tagText(tagEntry_t* entryP) { return reinterpret_cast<char*>(entryP + 1); }

tagEntry_t* newTagEntry(const char* text, int length, int depth) {
  // The extra byte holds the terminator, which the trace of the end tag relies on when it prints
  // the text as a string. The text "doc" takes the structure plus four bytes.
  auto* entryP = static_cast<tagEntry_t*>(malloc(sizeof(tagEntry_t) + length + 1));
  if (entryP == nullptr) return nullptr;
  entryP->olderP = nullptr;
  entryP->newerP = nullptr;
  entryP->depth = depth;
  entryP->tagLength = length;
  memcpy(tagText(entryP), text, static_cast<std::size_t>(length));
  tagText(entryP)[length] = '\0';
  return entryP;
}

// The new entry's newerP stays null, as newTagEntry left it. After pushing a and then b, the
// anchor points to b, b.olderP is a and a.newerP is b.
void pushTag(tagEntry_t* anchorP, tagEntry_t* entryP) {
  entryP->olderP = anchorP->newerP;
  if (anchorP->newerP != nullptr) anchorP->newerP->newerP = entryP;
  anchorP->newerP = entryP;
}

// The stack must not be empty, since the newest entry is used without a check; both callers test
// for that first. The oldest entry has a null olderP, so removing it leaves the anchor empty
// again.
void popTag(tagEntry_t* anchorP) {
  tagEntry_t* newest = anchorP->newerP;
  anchorP->newerP = newest->olderP;
  if (newest->olderP != nullptr) newest->olderP->newerP = nullptr;
  free(newest);
}

// Frees the entries without writing their end tags. It leaves the anchor empty, so a second call
// does nothing.
void releaseTags(tagEntry_t* anchorP) {
  while (anchorP->newerP != nullptr) popTag(anchorP);
}

bool writeText(char** XMLP, int* XMLLengthP, char** currentXMLP, const char* text,
               long long length) {
  // Room comes first because growing the block may move it; the copy then reads the position as it
  // stands afterwards. On failure nothing is copied and the position stays.
  if (!ensureRoom(length, XMLP, currentXMLP, XMLLengthP)) return false;
  memcpy(*currentXMLP, text, static_cast<std::size_t>(length));
  *currentXMLP += length;
  return true;
}

/* Writes the end tags of the open elements at `depth` or deeper, newest first. */
int closeTags(char** XMLP, int* XMLLengthP, char** currentXMLP, tagEntry_t* anchorP, int depth) {
  // Depths rise strictly from the oldest entry to the newest, because an entry is pushed only
  // after everything at its depth or deeper was closed. Looking at the newest is therefore enough.
  // With entries at 0, 1 and 2, a record at depth 1 closes the last two and leaves the first.
  while (anchorP->newerP != nullptr && anchorP->newerP->depth >= depth) {
    // The entry is removed only once its end tag is written. After a failure it is still on the
    // stack, where releaseTags finds it.
    const int rc = processXMLTagEntry(XMLP, XMLLengthP, currentXMLP, anchorP->newerP);
    if (rc != TT_SUCCESS) return rc;
    popTag(anchorP);
  }
  return TT_SUCCESS;
}

/* The record's name as UTF-8; false when it is not valid UTF-16. */
bool tagName(const RecordView& record, std::vector<char>& text, int* length) {
  const std::vector<CciChar> name = recordName(record);
  // Three UTF-8 bytes are the most one 16-bit unit needs: the conversion is never cut.
  text.assign(static_cast<std::size_t>(record.nameUnits) * 3 + 1, '\0');
  int converted = 0;
  // A result that fills the whole vector counts as a failure too. A name of three units gets ten
  // bytes and can use at most nine, so a complete conversion always stays below the size.
  if (UCToStr(name.data(), text.data(), static_cast<int>(text.size()), &converted) == nullptr ||
      converted < 0 || converted >= static_cast<int>(text.size())) {
    return false;
  }
  *length = converted;
  return true;
}

}  // namespace

extern "C" int processXMLTagEntry(char** XMLP, int* XMLLengthP, char** currentXMLP,
                                  tagEntry_t* tagEntryP) {
  TRACE_FUNCTION("processXMLTagEntry");
  TRACE_ENTRY("tagEntryP=%.8x, tag=%s", TRACE_PTR(tagEntryP), tagText(tagEntryP));
  // The three extra bytes are the two angle brackets and the slash: "doc" becomes the six bytes of
  // </doc>. The LL suffix makes the sum a long long, so it cannot overflow an int.
  if (!ensureRoom(tagEntryP->tagLength + 3LL, XMLP, currentXMLP, XMLLengthP)) {
    TRACE_ERROR_LINE("No room for the end tag");
    TRACE_RETURN_INT(1, TT_INSUFFICIENT_GLOBAL_STORAGE);
    return TT_INSUFFICIENT_GLOBAL_STORAGE;
  }
  char* out = *currentXMLP;
  out[0] = '<';
  out[1] = '/';
  memcpy(out + 2, tagText(tagEntryP), static_cast<std::size_t>(tagEntryP->tagLength));
  out[2 + tagEntryP->tagLength] = '>';
  *currentXMLP += tagEntryP->tagLength + 3;
  TRACE_RETURN_INT(2, TT_SUCCESS);
  return TT_SUCCESS;
}

extern "C" int processXMLTagList(char** XMLP, int* XMLLengthP, char** currentXMLP,
                                 tagEntry_t* tagEntryAnchorP) {
  TRACE_FUNCTION("processXMLTagList");
  TRACE_ENTRY("tagEntryAnchorP=%.8x", TRACE_PTR(tagEntryAnchorP));
  // INT_MIN is no deeper than any entry, so every one of them is closed.
  const int rc = closeTags(XMLP, XMLLengthP, currentXMLP, tagEntryAnchorP, INT_MIN);
  // Needed when closeTags stopped early: the entries it did not reach are freed here, and the
  // caller gets an empty stack either way.
  releaseTags(tagEntryAnchorP);
  TRACE_RETURN_INT(1, rc);
  return rc;
}

// *currentPosP moves on only when a record is accepted. When a record is refused, or is shallower
// than the level, it still points to that record's start, and this is how the caller sees that
// input was left over.
extern "C" int convertSyntaxElementsToXML(char** XMLP, int* XMLLengthP, char** currentXMLP,
                                          const char* buffer, int bufferLength,
                                          const char** currentPosP, const char* endPos,
                                          int* treeDepthP) {
  TRACE_FUNCTION("convertSyntaxElementsToXML");
  TRACE_ENTRY("buffer=%.8x, bufferLength=%d, currentPos=%.8x, endPos=%.8x, treeDepth=%d",
              TRACE_PTR(buffer), bufferLength, TRACE_PTR(*currentPosP), TRACE_PTR(endPos),
              *treeDepthP);
  // One stack of open tags, each with its depth, does the work of a stack per level: a record at
  // depth d first closes every open element at d or deeper, innermost first. No recursion, so no
  // depth of nesting in the block can exhaust the call stack.
  tagEntry_t anchor{};
  const int levelDepth = *treeDepthP;
  int rc = TT_SUCCESS;
  std::vector<char> name;
  for (;;) {
    const char* position = *currentPosP;
    if (position == endPos) {
      TRACE_INFO_LINE("End of serialised buffer reached");
      rc = processXMLTagList(XMLP, XMLLengthP, currentXMLP, &anchor);
      break;
    }
    RecordView record;
    // The fixed part is read first because the element type lies in it. The type is judged before
    // the rest of the record is checked, so an unknown type is reported as such even if its name
    // is malformed.
    if (!readFixedPart(position, endPos, record)) {
      TRACE_ERROR_LINE("Truncated record at offset %d", static_cast<int>(position - buffer));
      rc = TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
      break;
    }
    const int elementType = record.header.elementType;
    if (elementType != CCI_ELEMENT_TYPE_NAME && elementType != CCI_ELEMENT_TYPE_VALUE &&
        elementType != CCI_ELEMENT_TYPE_NAME_VALUE) {
      TRACE_ERROR_LINE("element type is (default) UNKNOWN");
      rc = TT_UNKNOWN_ELEMENT_TYPE;
      break;
    }
    // A name-value element is neither of the two excluded types, so both flags are true and it
    // gets a tag as well as text.
    const bool hasValue = elementType != CCI_ELEMENT_TYPE_NAME;
    const bool hasTag = elementType != CCI_ELEMENT_TYPE_VALUE;
    const char* valueText = nullptr;
    const char* valueEnd = nullptr;
    int nameLength = 0;
    // The order matters: a record that fails checkHeader goes no further, so memchr and tagName
    // work only on lengths that passed. The search for the value's zero byte ends at endPos, which
    // turns an unterminated value into a malformed record.
    if (!checkHeader(endPos, record) ||
        (hasValue && (valueEnd = static_cast<const char*>(memchr(
                          record.valueArea, 0,
                          static_cast<std::size_t>(endPos - record.valueArea)))) == nullptr) ||
        (hasTag && !tagName(record, name, &nameLength))) {
      TRACE_ERROR_LINE("Malformed record at offset %d", static_cast<int>(position - buffer));
      rc = TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
      break;
    }
    valueText = record.valueArea;

    const int depth = record.header.depth;
    // The record is not consumed. The elements opened at this level are complete, so their end
    // tags are written before returning.
    if (depth < levelDepth) {
      TRACE_INFO_LINE("Rewinding tree - return to caller");
      rc = processXMLTagList(XMLP, XMLLengthP, currentXMLP, &anchor);
      break;
    }
    if (anchor.newerP != nullptr && depth > anchor.newerP->depth) {
      TRACE_INFO_LINE("Recursing down one more level");
    }
    // Must come before the record's own text, or a sibling would end up inside the element before
    // it.
    rc = closeTags(XMLP, XMLLengthP, currentXMLP, &anchor, depth);
    if (rc != TT_SUCCESS) break;

    tagEntry_t* entryP = nullptr;
    if (hasTag) {
      // Allocated before the start tag is written, so a failure here adds nothing to the text.
      entryP = newTagEntry(name.data(), nameLength, depth);
      if (entryP == nullptr || !writeText(XMLP, XMLLengthP, currentXMLP, "<", 1) ||
          !writeText(XMLP, XMLLengthP, currentXMLP, name.data(), nameLength) ||
          !writeText(XMLP, XMLLengthP, currentXMLP, ">", 1)) {
        // The entry is not on the stack yet, so the final releaseTags would miss it. Freeing null
        // is harmless.
        free(entryP);
        rc = TT_INSUFFICIENT_GLOBAL_STORAGE;
        break;
      }
      if (!hasValue) {
        // The stack owns the entry from here on, and the pointer is cleared so that the code below
        // cannot free it.
        pushTag(&anchor, entryP);
        TRACE_INFO_LINE("Tag added to stack");
        entryP = nullptr;
      }
    }
    *currentPosP = record.valueArea;
    if (hasValue) {
      if (!writeText(XMLP, XMLLengthP, currentXMLP, valueText, valueEnd - valueText)) {
        free(entryP);
        rc = TT_INSUFFICIENT_GLOBAL_STORAGE;
        break;
      }
      *currentPosP = valueEnd + 1;
      // Only a name-value element still has an entry here. Its end tag follows the value at once,
      // as in <id>7</id>, and it never enters the stack.
      if (entryP != nullptr) {
        rc = processXMLTagEntry(XMLP, XMLLengthP, currentXMLP, entryP);
        free(entryP);
        if (rc != TT_SUCCESS) break;
      }
    }
  }
  // Matters after a failure, when elements may still be open: they are freed and their end tags
  // stay unwritten.
  releaseTags(&anchor);
  TRACE_RETURN_INT(1, rc);
  return rc;
}

extern "C" int buildXMLFromSerialisedTree(const char* serialisedData, int serialisedDataLength,
                                          char** XMLP, int* XMLLengthP) {
  TRACE_FUNCTION("buildXMLFromSerialisedTree");
  TRACE_ENTRY("serialisedData=%.8x, serialisedDataLength=%d", TRACE_PTR(serialisedData),
              serialisedDataLength);
  *XMLP = static_cast<char*>(malloc(ONE_KBYTE));
  if (*XMLP == nullptr) {
    *XMLLengthP = 0;
    TRACE_ERROR_LINE("Failed to allocate the XML buffer");
    TRACE_RETURN_INT(1, TT_INSUFFICIENT_GLOBAL_STORAGE);
    return TT_INSUFFICIENT_GLOBAL_STORAGE;
  }
  *XMLLengthP = ONE_KBYTE;
  char* currentXML = *XMLP;
  int rc = TT_SUCCESS;
  // Checked before the end pointer is computed from the length. A null block is accepted only with
  // length 0 and yields an empty text.
  if (serialisedDataLength < 0 || (serialisedData == nullptr && serialisedDataLength > 0)) {
    TRACE_ERROR_LINE("Invalid block length %d", serialisedDataLength);
    rc = TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
  } else {
    const char* position = serialisedData;
    const char* end = serialisedData != nullptr ? serialisedData + serialisedDataLength : nullptr;
    // Level 0 admits every record of depth 0 or more, so several top records may follow one
    // another; a negative depth stops the walk.
    int depth = 0;
    rc = convertSyntaxElementsToXML(XMLP, XMLLengthP, &currentXML, serialisedData,
                                    serialisedDataLength, &position, end, &depth);
    if (rc == TT_SUCCESS && position != end) {
      // A record shallower than the first level would be silently dropped: refuse the block.
      TRACE_ERROR_LINE("Record at offset %d lies above the block's top level",
                       static_cast<int>(position - serialisedData));
      rc = TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    }
  }
  *XMLLengthP = static_cast<int>(currentXML - *XMLP);
  // Until the conversion returned, *XMLLengthP held the allocated size; now it holds the bytes of
  // text, after a failure as well.
  TRACE_INFO_LINE("Calculated XML message length is %d", *XMLLengthP);
  TRACE_RETURN_INT(2, rc);
  return rc;
}
