/*
 * The broker's C plug-in interface: what a node library calls (cni* for messages, trees, terminals
 * and node classes; cci* for logging, exceptions and character conversion) and what it hands the
 * broker (the node function table).
 *
 * Conventions every operation follows:
 *  - The first argument is a pointer to an int return code. It may be null; then the code is not
 *    reported. 0 (CCI_SUCCESS) is success, 64 (CCI_EXCEPTION) means a broker exception is pending
 *    and can be fetched with cciGetLastExceptionData or passed on with cciRethrowLastException.
 *  - Handles are opaque and owned by the broker. Elements live as long as their message.
 *  - Names are zero-terminated CciChar (UTF-16) strings.
 *  - Readers that fill caller storage never write past the size they are given and report the
 *    full length of the value, also when the storage is smaller; a cut value still answers
 *    CCI_SUCCESS (compare the length with the storage), so a reader can measure first.
 *  - Every operation is thread-safe for distinct messages; one message belongs to one thread.
 */
#ifndef TAMRISK_PLUGIN_API_H
#define TAMRISK_PLUGIN_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types ---------------------------------------------------------------------------- */

typedef uint16_t CciChar; /* one UTF-16 code unit, native byte order */
typedef uint8_t CciByte;
typedef int CciBool; /* 0 false, anything else true */

typedef struct CciFactory CciFactory;
typedef struct CciNode CciNode;
typedef struct CciTerminal CciTerminal;
typedef struct CciMessage CciMessage;
typedef struct CciMessageContext CciMessageContext;
typedef struct CciElement CciElement;
typedef void CciContext; /* a node context: the plug-in's own record, opaque to the broker */

/* ---- Return codes ------------------------------------------------------------------------- */

#define CCI_SUCCESS 0
#define CCI_FAILURE 1          /* the operation could not be done (e.g. element already detached) */
#define CCI_INVALID_ARGUMENT 2 /* a null or foreign handle, a negative size */
#define CCI_BUFFER_TOO_SMALL 3 /* output was cut to the storage offered */
#define CCI_CONVERSION_ERROR 4 /* invalid UTF-8 / UTF-16 input, or an unsupported code page */
#define CCI_WRONG_VALUE_TYPE 5 /* the element holds no value of the type asked for */
#define CCI_NOT_FOUND 6        /* no such parser, library or symbol */
#define CCI_EXCEPTION 64       /* a broker exception is pending */

/* ---- Element types (cniElementType) ------------------------------------------------------- */

#define CCI_ELEMENT_TYPE_UNKNOWN 0x00000000
#define CCI_ELEMENT_TYPE_NAME 0x01000000
#define CCI_ELEMENT_TYPE_VALUE 0x02000000
#define CCI_ELEMENT_TYPE_NAME_VALUE 0x03000000

/* Element types owned by the XML parser. A tag is a plain name element, its character data a plain
 * value element, so path walks and value stores treat XML like any other tree. */
#define CNI_XML_BODY_ELEMENT_TYPE 0x01000010        /* the body folder named "XML" */
#define CNI_XML_ATTRIBUTE_ELEMENT_TYPE 0x03000100   /* name-value: an attribute of its parent tag */
#define CNI_XML_DTD_ELEMENT_TYPE 0x05000018         /* the document type declaration header */
#define CNI_XML_DECLARATION_ELEMENT_TYPE 0x05000020 /* the <?xml ...?> declaration, if kept */
#define CNI_XML_COMMENT_ELEMENT_TYPE 0x05000400     /* a comment: CHAR value, no name */
#define CNI_XML_PROCESSING_INSTRUCTION_ELEMENT_TYPE 0x05000800 /* name = target, CHAR value */

/* ---- Value types (cniElementValueType) ---------------------------------------------------- */

#define CCI_VALUE_TYPE_UNKNOWN 0
#define CCI_VALUE_TYPE_BOOL 1
#define CCI_VALUE_TYPE_INTEGER 2
#define CCI_VALUE_TYPE_REAL 3
#define CCI_VALUE_TYPE_DECIMAL 4
#define CCI_VALUE_TYPE_CHAR 5
#define CCI_VALUE_TYPE_TIME 6
#define CCI_VALUE_TYPE_GMTTIME 7
#define CCI_VALUE_TYPE_DATE 8
#define CCI_VALUE_TYPE_TIMESTAMP 9
#define CCI_VALUE_TYPE_GMTTIMESTAMP 10
#define CCI_VALUE_TYPE_BYTEARRAY 12
#define CCI_VALUE_TYPE_BITARRAY 13

/* Compare-mode bits for the searches: 4 compares the name, 2 the element type. Mode 4 alone
 * matches on the name whatever the element type. */
#define CCI_COMPARE_MODE_TYPE 2
#define CCI_COMPARE_MODE_NAME 4
#define CCI_COMPARE_MODE_NAME_TYPE 6

/* Log entry types for cciLog. */
#define CCI_LOG_ERROR 0
#define CCI_LOG_WARNING 1
#define CCI_LOG_INFORMATION 2

/* Exception types for cciThrowException. */
#define CCI_FATAL_EXCEPTION 0
#define CCI_RECOVERABLE_EXCEPTION 1
#define CCI_CONFIGURATION_EXCEPTION 2
#define CCI_PARSER_EXCEPTION 3
#define CCI_CONVERSION_EXCEPTION 4
#define CCI_DATABASE_EXCEPTION 5
#define CCI_USER_EXCEPTION 6

/* The only code page the conversions know: UTF-8. */
#define CCI_CODEPAGE_UTF8 1208

/* ---- Value records ----------------------------------------------------------------------------
 */

typedef struct CciTime {
  int32_t hour;
  int32_t minute;
  float seconds;
} CciTime; /* 12 bytes */

typedef struct CciDate {
  int32_t year;
  int32_t month;
  int32_t day;
} CciDate; /* 12 bytes */

typedef struct CciTimestamp {
  CciDate date;
  CciTime time;
} CciTimestamp; /* 24 bytes: year, month, day, hour, minute, seconds */

/* Pointer-and-size record for byte and bit arrays: size counts bytes. A reader fills at most
 * `size` bytes at `pointer`; a setter copies `size` bytes from `pointer`. */
typedef struct CciByteArray {
  CciByte* pointer;
  int32_t size;
} CciByteArray;

typedef struct CciBitArray {
  CciByte* pointer;
  int32_t size;
} CciBitArray;

/* ---- Broker identity ------------------------------------------------------------------------ */

/* One name the broker fills: `buffer` holds `bufferSize` bytes (not units); the broker writes the
 * name and its terminator as far as they fit and stores the name's full length in units in
 * `dataLength`. */
typedef struct CniNameBuffer {
  CciChar* buffer;
  int32_t bufferSize;
  int32_t dataLength;
} CniNameBuffer;

typedef struct CniBrokerInfo {
  CniNameBuffer brokerName;
  CniNameBuffer executionGroupName;
  CniNameBuffer messageFlowName;
  CniNameBuffer queueManagerName;
} CniBrokerInfo;

/* ---- Exception data ------------------------------------------------------------------------- */

#define CCI_EXCEPTION_DATA_MAX_INSERTS 16

/* Filled by cciGetLastExceptionData; at most 576 bytes. Every pointer refers to storage the
 * broker keeps for the calling thread until the next exception is raised or cleared. */
typedef struct CciExceptionData {
  int32_t type; /* CCI_*_EXCEPTION */
  int32_t line;
  const char* file;
  const char* function;
  const char* catalogue; /* the message catalogue as 8-bit (UTF-8) text */
  int32_t messageNumber;
  int32_t insertCount;
  const char* traceText; /* 8-bit text of the exception */
  const char* inserts[CCI_EXCEPTION_DATA_MAX_INSERTS];
} CciExceptionData;

/* ---- The node function table ---------------------------------------------------------------- */

typedef CciContext* (*CniCreateNodeContextFn)(CciFactory* factoryObject, CciChar* nodeName,
                                              CciNode* nodeObject);
typedef void (*CniDeleteNodeContextFn)(CciContext* context);
typedef int (*CniGetAttributeNameFn)(CciContext* context, int index, CciChar* buffer,
                                     int bufferSize);
typedef int (*CniSetAttributeFn)(CciContext* context, CciChar* attributeName,
                                 CciChar* attributeValue);
typedef int (*CniGetAttributeFn)(CciContext* context, CciChar* attributeName, CciChar* buffer,
                                 int bufsize);
typedef void (*CniEvaluateFn)(CciContext* context, CciMessage* destinationList,
                              CciMessage* exceptionList, CciMessage* message);
typedef void (*CniReservedFn)(void);

/* Handed to cniDefineNodeClass. The broker checks `reserved` == 0, `eyeCatcher` == "NVFT" and
 * `version` == 1, and keeps the pointer: the table must outlive the class. */
typedef struct CniNodeFunctionTable {
  int32_t reserved;
  char eyeCatcher[4];
  int32_t version;
  CniCreateNodeContextFn createNodeContext;
  CniDeleteNodeContextFn deleteNodeContext;
  CniGetAttributeNameFn getAttributeName;
  CniSetAttributeFn setAttribute;
  CniGetAttributeFn getAttribute;
  CniEvaluateFn evaluate;
  CniReservedFn reservedSlot; /* stays null */
} CniNodeFunctionTable;

/* Answers of the attribute functions (getAttributeName, setAttribute, getAttribute) besides 0:
 *  CNI_ATTRIBUTE_BUFFER_TOO_SMALL  the caller's buffer cannot hold the name or value and its
 *                                  terminator; nothing was written, the broker asks again with a
 *                                  larger one.
 *  CNI_ATTRIBUTE_NOT_FOUND         no such attribute in the class, the attribute has no value, or
 *                                  no attribute at that index (getAttributeName's end of list). */
#define CNI_ATTRIBUTE_BUFFER_TOO_SMALL 22
#define CNI_ATTRIBUTE_NOT_FOUND 65

#define CNI_FUNCTION_TABLE_EYECATCHER "NVFT"
#define CNI_FUNCTION_TABLE_VERSION 1

/* The one symbol a plug-in library exports; the broker calls it once after loading it. */
typedef CciFactory* (*CniGetFactoryFn)(void);
#define CNI_ENTRY_POINT_NAME "bipGetMessageflowNodeFactory"

/* ---- Factories, node classes, terminals -------------------------------------------------------
 */

CciFactory* cniCreateNodeFactory(int* returnCode, const CciChar* factoryName);
void cniDefineNodeClass(int* returnCode, CciFactory* factoryObject, const CciChar* nodeClassName,
                        CniNodeFunctionTable* functionTable);
/* Fills the four names from the host's configuration; `returnCode` may be null. */
void cniGetBrokerInfo(int* returnCode, CciNode* nodeObject, CniBrokerInfo* brokerInfo);

CciTerminal* cniCreateInputTerminal(int* returnCode, CciNode* nodeObject, const CciChar* name);
CciTerminal* cniCreateOutputTerminal(int* returnCode, CciNode* nodeObject, const CciChar* name);
/* Non-zero when something is attached to the output terminal. */
int cniIsTerminalAttached(int* returnCode, CciTerminal* terminal);
/* Runs the nodes attached to the terminal with `message`. A broker exception raised downstream
 * comes back as CCI_EXCEPTION with the exception pending. An unattached terminal is a no-op. */
void cniPropagate(int* returnCode, CciTerminal* terminal, CciMessage* destinationList,
                  CciMessage* exceptionList, CciMessage* message);

/* ---- Messages ----------------------------------------------------------------------------- */

CciMessageContext* cniGetMessageContext(int* returnCode, CciMessage* message);
/* A new empty message (a Root with no children) in the context; delete with cniDeleteMessage. */
CciMessage* cniCreateMessage(int* returnCode, CciMessageContext* context);
void cniDeleteMessage(int* returnCode, CciMessage* message);
CciElement* cniRootElement(int* returnCode, CciMessage* message);
CciMessage* cniGetEnvironmentMessage(int* returnCode, CciMessage* message);
/* The message's bit stream as last parsed or written; size 0 when it has none. */
const CciByte* cniBufferPointer(int* returnCode, CciMessage* message);
int cniBufferSize(int* returnCode, CciMessage* message);
/* Writes the message's bit stream (its body by the body's parser) and returns its size. */
int cniWriteBuffer(int* returnCode, CciMessage* message);

/* ---- Syntax elements: navigation ------------------------------------------------------------ */

CciElement* cniParent(int* returnCode, CciElement* element);
CciElement* cniFirstChild(int* returnCode, CciElement* element);
CciElement* cniLastChild(int* returnCode, CciElement* element);
CciElement* cniNextSibling(int* returnCode, CciElement* element);
CciElement* cniPreviousSibling(int* returnCode, CciElement* element);
CciElement* cniSearchFirstChild(int* returnCode, CciElement* element, int mode, int type,
                                const CciChar* name);
CciElement* cniSearchLastChild(int* returnCode, CciElement* element, int mode, int type,
                               const CciChar* name);
CciElement* cniSearchNextSibling(int* returnCode, CciElement* element, int mode, int type,
                                 const CciChar* name);
CciElement* cniSearchPreviousSibling(int* returnCode, CciElement* element, int mode, int type,
                                     const CciChar* name);

/* ---- Syntax elements: structure ---------------------------------------------------------------
 */

CciElement* cniCreateElementAsFirstChild(int* returnCode, CciElement* parent);
CciElement* cniCreateElementAsLastChild(int* returnCode, CciElement* parent);
CciElement* cniCreateElementAfter(int* returnCode, CciElement* element);
CciElement* cniCreateElementBefore(int* returnCode, CciElement* element);
/* Creates the empty body folder of the named parser ("XML", "none" for BLOB, "MQMD",
 * "Properties") as the last child of `parent`. */
CciElement* cniCreateElementAsLastChildUsingParser(int* returnCode, CciElement* parent,
                                                   const CciChar* parserName);
/* Detaches the element (and its subtree) from its tree; it is released with its message. */
void cniDetach(int* returnCode, CciElement* element);
/* Replaces the children of `target` by a deep copy of the children of `source` (and copies the
 * source's name, type and value onto `target`). Source and target may be in different messages. */
void cniCopyElementTree(int* returnCode, CciElement* source, CciElement* target);

/* ---- Syntax elements: name and type ------------------------------------------------------- */

int cniElementType(int* returnCode, CciElement* element);
void cniSetElementType(int* returnCode, CciElement* element, int type);
/* Copies the name into `buffer` (bufferSize in bytes) as far as it fits, terminated when there is
 * room for the terminator; returns the name's length in units plus one (the terminator): 1 for
 * an element with an empty name. */
int cniElementName(int* returnCode, CciElement* element, CciChar* buffer, int bufferSize);
void cniSetElementName(int* returnCode, CciElement* element, const CciChar* name);

/* ---- Syntax elements: values ------------------------------------------------------------------
 */

/* CCI_VALUE_TYPE_UNKNOWN (0) when the element holds no value. */
int cniElementValueType(int* returnCode, CciElement* element);

CciBool cniElementBooleanValue(int* returnCode, CciElement* element);
int64_t cniElementIntegerValue(int* returnCode, CciElement* element);
double cniElementRealValue(int* returnCode, CciElement* element);
CciTime cniElementTimeValue(int* returnCode, CciElement* element);
CciTime cniElementGmtTimeValue(int* returnCode, CciElement* element);
CciDate cniElementDateValue(int* returnCode, CciElement* element);
CciTimestamp cniElementTimestampValue(int* returnCode, CciElement* element);
CciTimestamp cniElementGmtTimestampValue(int* returnCode, CciElement* element);
/* Character and decimal readers: `bufferSize` is the storage in bytes. The value and its
 * terminator are copied as far as whole units fit; the result is the value's full length in units
 * including the terminator. */
int cniElementCharacterValue(int* returnCode, CciElement* element, CciChar* buffer, int bufferSize);
int cniElementDecimalValue(int* returnCode, CciElement* element, CciChar* buffer, int bufferSize);
/* Byte and bit array readers: at most value->size bytes are copied; the result is the full byte
 * count. */
int cniElementByteArrayValue(int* returnCode, CciElement* element, CciByteArray* value);
int cniElementBitArrayValue(int* returnCode, CciElement* element, CciBitArray* value);

void cniSetElementBooleanValue(int* returnCode, CciElement* element, CciBool value);
void cniSetElementIntegerValue(int* returnCode, CciElement* element, int64_t value);
void cniSetElementRealValue(int* returnCode, CciElement* element, double value);
void cniSetElementTimeValue(int* returnCode, CciElement* element, CciTime value);
void cniSetElementGmtTimeValue(int* returnCode, CciElement* element, CciTime value);
void cniSetElementDateValue(int* returnCode, CciElement* element, CciDate value);
void cniSetElementTimestampValue(int* returnCode, CciElement* element, CciTimestamp value);
void cniSetElementGmtTimestampValue(int* returnCode, CciElement* element, CciTimestamp value);
/* `length` counts units, without a terminator; the text need not be terminated. */
void cniSetElementCharacterValue(int* returnCode, CciElement* element, const CciChar* value,
                                 int length);
/* A zero-terminated decimal text such as "12.5". */
void cniSetElementDecimalValue(int* returnCode, CciElement* element, const CciChar* value);
void cniSetElementByteArrayValue(int* returnCode, CciElement* element, const CciByteArray* value);
void cniSetElementBitArrayValue(int* returnCode, CciElement* element, const CciBitArray* value);

/* ---- Log and exceptions ---------------------------------------------------------------------- */

/* Writes one log entry. The inserts are 8-bit strings ended by a null pointer. */
void cciLog(int* returnCode, int type, const char* file, int line, const char* function,
            const CciChar* messageSource, int messageNumber, const char* traceText, ...);
/* Raises a broker exception; does not return. The inserts are 8-bit strings ended by null. */
void cciThrowException(int* returnCode, int type, const char* file, int line, const char* function,
                       const CciChar* messageSource, int messageNumber, const char* traceText, ...)
#ifdef __cplusplus
    noexcept(false)
#endif
        __attribute__((noreturn));
/* Copies the calling thread's pending exception into `data`; CCI_FAILURE when none is pending. */
void cciGetLastExceptionData(int* returnCode, CciExceptionData* data);
/* Raises the calling thread's pending exception again; does not return when one is pending. */
void cciRethrowLastException(int* returnCode)
#ifdef __cplusplus
    noexcept(false)
#endif
        ;

/* ---- Character conversion (code page 1208 only) ------------------------------------------- */

/* Converts the zero-terminated UTF-16 `source` to UTF-8 into `target` (targetSize bytes). Never
 * writes past the target; terminates it when there is room. Returns the full length of the
 * converted text in bytes without the terminator. CCI_BUFFER_TOO_SMALL when it was cut (at a
 * character boundary), CCI_CONVERSION_ERROR (result -1) for an unpaired surrogate or another code
 * page. */
int cciUcsToMbs(int* returnCode, const CciChar* source, char* target, int targetSize, int codepage);
/* Converts the zero-terminated UTF-8 `source` to UTF-16 into `target` (targetLength units).
 * Returns the full length in units without the terminator; errors as cciUcsToMbs. */
int cciMbsToUcs(int* returnCode, const char* source, CciChar* target, int targetLength,
                int codepage);

#ifdef __cplusplus
}
#endif

#endif
