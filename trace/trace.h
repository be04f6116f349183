/*
 * The trace facility: process-wide switches, the trace operations, and the calling protocol every
 * traced function follows, wrapped in the TRACE_* macros below.
 *
 * Usage in a traced function:
 *
 *   int getAttribute(void* contextP, ...) {
 *     TRACE_FUNCTION("getAttribute");
 *     TRACE_ENTRY("contextP=%.8x, attributeName=%S", TRACE_PTR(contextP), attributeName);
 *     ...
 *     TRACE_INFO_LINE("Found matching entry at %.8x", TRACE_PTR(entryP));
 *     TRACE_ERROR_LINE("Type not recognised");
 *     TRACE_RETURN_INT(1, rc);
 *     return rc;
 *   }
 *
 * With tracing off a trace point costs the tests of traceInitialised, traceEnabled and one bit of
 * traceFlags: the arguments are not evaluated, nothing is formatted or allocated. Formats follow
 * printf; a format holding the exact pair "%S" takes CciChar strings for those conversions.
 * Pointers print through "%.8x" as their low 32 bits: pass them with TRACE_PTR.
 */
#ifndef TAMRISK_TRACE_TRACE_H
#define TAMRISK_TRACE_TRACE_H

#include <stdint.h>

#include "trace/retcodes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits of traceFlags. */
#define TRACE_ENTRY_EXIT 0x0002
#define TRACE_ERROR 0x0004
#define TRACE_INFO 0x0008
#define TRACE_WARNING 0x0010
#define TRACE_ALL_LEVELS 0x7FFE

/* Switches: 0 at load, set once by the start-up, read without locking afterwards. */
extern int traceInitialised;
extern int traceEnabled;
extern int traceFlags;

/* Defined by the program that links the trace facility: the name of the environment variable
 * holding its trace specification. */
extern const char* callersTraceEnvironmentVariable;

/* Start-up (traceinit): runs the process start-up once; 0, or 1 when it failed. */
int TraceInit(void);

/* Record operations (trace). Function names are cut to 100 characters. */
void TraceEntry(const char* functionName);
void TraceEntryArgs(const char* format, ...);
void TraceMidArgs(const char* format, ...);
void TraceReturnVoid(const char* functionName, unsigned int rsn);
void TraceReturnInteger(const char* functionName, unsigned int rsn, int value);
/* typeName such as "void *", "bool_t", "int", "char *" chooses how *valueP prints. */
void TraceReturnType(const char* functionName, unsigned int rsn, const char* typeName,
                     const void* valueP);
/* Writes an exit record, flushes and ends the process (not when the thread has no block). */
void TraceExit(const char* functionName, unsigned int rsn, int exitCode);
void TraceHexDump(const void* buffer, int length);
/* Sets the calling thread's indentation, at most 200; creates its block if needed. */
void TraceSetIndentationValue(int value);
/* The name of a return code; "TRACE_INVALID_RETURN_CODE" outside 0..63. */
const char* RetCodeToString(int code);
const char* TraceTranslateRetcode(int code);

#ifdef __cplusplus
}
#endif

/* ---- The calling protocol ------------------------------------------------------------------- */

/* traceInitialised is read with acquire order (a plain load on common hardware): a thread that
 * sees it set also sees every switch and setting the start-up wrote before it. */
#define TRACE_ON(flag)                                                                           \
  ((__atomic_load_n(&traceInitialised, __ATOMIC_ACQUIRE) || (TraceInit(), 1)) && traceEnabled && \
   (traceFlags & (flag)))

#define TRACE_PTR(p) ((unsigned int)(uintptr_t)(p))
#define TRACE_BOOL(b) ((b) ? "TRUE" : "FALSE")

/* The function's name buffer (at most 100 characters are used). */
#define TRACE_FUNCTION(name) static const char traceFunctionName_[] = name

#define TRACE_ENTRY(...)              \
  do {                                \
    if (TRACE_ON(TRACE_ENTRY_EXIT)) { \
      TraceEntry(traceFunctionName_); \
      TraceEntryArgs(__VA_ARGS__);    \
    }                                 \
  } while (0)

#define TRACE_INFO_LINE(...)                             \
  do {                                                   \
    if (TRACE_ON(TRACE_INFO)) TraceMidArgs(__VA_ARGS__); \
  } while (0)

#define TRACE_ERROR_LINE(...)                             \
  do {                                                    \
    if (TRACE_ON(TRACE_ERROR)) TraceMidArgs(__VA_ARGS__); \
  } while (0)

#define TRACE_HEX_DUMP(buffer, length)                          \
  do {                                                          \
    if (TRACE_ON(TRACE_INFO)) TraceHexDump((buffer), (length)); \
  } while (0)

#define TRACE_RETURN_VOID(rsn)                                                  \
  do {                                                                          \
    if (TRACE_ON(TRACE_ENTRY_EXIT)) TraceReturnVoid(traceFunctionName_, (rsn)); \
  } while (0)

#define TRACE_RETURN_INT(rsn, value)                                                        \
  do {                                                                                      \
    if (TRACE_ON(TRACE_ENTRY_EXIT)) TraceReturnInteger(traceFunctionName_, (rsn), (value)); \
  } while (0)

#define TRACE_RETURN_TYPE(rsn, typeName, valueP)                        \
  do {                                                                  \
    if (TRACE_ON(TRACE_ENTRY_EXIT))                                     \
      TraceReturnType(traceFunctionName_, (rsn), (typeName), (valueP)); \
  } while (0)

/* Before handing a broker exception on: unguarded, as the protocol asks. */
#define TRACE_RESET_INDENTATION() TraceSetIndentationValue(0)

#endif
