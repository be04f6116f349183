/*
 * Propagation to a named output terminal. Kept apart from the other utilities because it needs the
 * node's terminal lookup and the cached broker name.
 */
#include <cstdio>
#include <cstring>

#include "node/plugin.h"
#include "node/tamrisk.h"
#include "portability/unicode.h"
#include "trace/trace.h"
#include "utilities/message.h"
#include "utilities/names.h"

using namespace tamrisk::utilities;

namespace {

constexpr int kMessageTerminalMissing = 6;
constexpr int kMessageTerminalNotAttached = 7;
constexpr int kMessagePropagationFailed = 8;

/* Log entry 6 or 7: the terminal's name in the text and as the second insert. */
void logTerminalProblem(int line, int messageNumber, const char* format,
                        const CciChar* terminalName) {
  char description[1000];
  char terminalInsert[256];
  UCsnprintf(description, sizeof description, format, traceText(terminalName));
  UCsnprintf(terminalInsert, sizeof terminalInsert, "%S", traceText(terminalName));
  int rc = 0;
  cciLog(&rc, CCI_LOG_ERROR, __FILE__, line, "propagateMessage()", PLUGIN_MESSAGE_CATALOGUE_VAL,
         messageNumber, description, brokerName, terminalInsert, static_cast<const char*>(nullptr));
}

/* Log entry 8: the broker's return code in the text and as the second insert. */
void logPropagationFailure(int line, int brokerRc) {
  char description[1000];
  char rcInsert[20];
  snprintf(description, sizeof description, "Failed to propagate message (rc=%d)", brokerRc);
  snprintf(rcInsert, sizeof rcInsert, "%d", brokerRc);
  int rc = 0;
  cciLog(&rc, CCI_LOG_ERROR, __FILE__, line, "propagateMessage()", PLUGIN_MESSAGE_CATALOGUE_VAL,
         kMessagePropagationFailed, description, brokerName, rcInsert,
         static_cast<const char*>(nullptr));
}

}  // namespace

extern "C" int propagateMessage(nodeContext_t* contextP, const CciChar* terminalName,
                                CciMessage* message, CciMessage* destinationList,
                                CciMessage* exceptionList, bool_t newMessage) {
  TRACE_FUNCTION("propagateMessage");
  TRACE_ENTRY("contextP=%.8x, terminalName=%S, message=%.8x, newMessage=%s", TRACE_PTR(contextP),
              traceText(terminalName), TRACE_PTR(message), TRACE_BOOL(newMessage));

  CciTerminal* terminal = getOutputTerminalHandle(contextP, terminalName);
  if (terminal == nullptr) {
    logTerminalProblem(__LINE__, kMessageTerminalMissing,
                       "Requested terminal %S does not exist in message flow", terminalName);
    TRACE_RETURN_INT(1, TT_TERMINAL_DOES_NOT_EXIST);
    return TT_TERMINAL_DOES_NOT_EXIST;
  }

  int rc = 0;
  const int attached = cniIsTerminalAttached(&rc, terminal);
  // A failed query says nothing about the terminal: its code is looked at before the answer, so
  // that a pending exception is passed on rather than reported as an unattached terminal.
  if (rc == CCI_EXCEPTION) {
    TRACE_RESET_INDENTATION();
    cciRethrowLastException(&rc);
    TRACE_RETURN_INT(2, TT_SUCCESS);
    return TT_SUCCESS;
  }
  if (rc != CCI_SUCCESS) {
    logPropagationFailure(__LINE__, rc);
    TRACE_RETURN_INT(3, TT_SUCCESS);
    return TT_SUCCESS;
  }
  if (attached == 0) {
    logTerminalProblem(__LINE__, kMessageTerminalNotAttached,
                       "Requested terminal %S is not attached in message flow", terminalName);
    TRACE_RETURN_INT(4, TT_TERMINAL_NOT_ATTACHED);
    return TT_TERMINAL_NOT_ATTACHED;
  }

  TRACE_INFO_LINE("About to call cniPropagate");
  cniPropagate(&rc, terminal, destinationList, exceptionList, message);
  TRACE_INFO_LINE("Returned from call to cniPropagate");

  if (rc == CCI_SUCCESS) {
    TRACE_INFO_LINE("Message successfully propagated");
    TRACE_RETURN_INT(5, TT_SUCCESS);
    return TT_SUCCESS;
  }
  if (rc == CCI_EXCEPTION) {
    TRACE_ERROR_LINE("Caught an exception");
    union {
      CciExceptionData data;
      unsigned char bytes[576];
    } exception;
    static_assert(sizeof exception == 576, "the exception record is 576 bytes");
    memset(&exception, 0, sizeof exception);
    int exceptionRc = 0;
    cciGetLastExceptionData(&exceptionRc, &exception.data);
    TRACE_ERROR_LINE("Exception text is '%s'",
                     exception.data.traceText != nullptr ? exception.data.traceText : "");
    TRACE_RETURN_INT(6, TT_PROPAGATION_EXCEPTION);
    return TT_PROPAGATION_EXCEPTION;
  }
  // Any other failure reaches the broker's log; the caller carries on as after a propagation.
  logPropagationFailure(__LINE__, rc);
  TRACE_RETURN_INT(7, TT_SUCCESS);
  return TT_SUCCESS;
}
