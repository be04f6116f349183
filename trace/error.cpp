// The process-wide error-message list. Unlocked by design: callers that add from several threads
// serialise the calls themselves.
#include "trace/error.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kMessageLimit = 4096;  // characters; the work area holds one more for the terminator
constexpr int kGrowth = 10;

}  // namespace

extern "C" {

char** errorMessages = nullptr;
int numErrorMessages = 0;
int sizeofErrorList = 0;
int processingError = 0;

void TraceGenErrorMessage(const char* format, ...) {
  char work[kMessageLimit + 1];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(work, sizeof work, format, args);
  va_end(args);
  if (length < 0) work[0] = 0;
  if (length > kMessageLimit) {
    // An overlong message is cut, not fatal: one bad caller must not end the whole process.
    fprintf(stderr, "Blown error message buffer with size %d\n", length);
    fflush(stderr);
  }

  if (numErrorMessages == sizeofErrorList) {
    auto* grown = static_cast<char**>(
        realloc(errorMessages, sizeof(char*) * static_cast<size_t>(sizeofErrorList + kGrowth)));
    if (grown == nullptr) return;  // nowhere to keep it
    errorMessages = grown;
    sizeofErrorList += kGrowth;
  }

  if (processingError) {
    fprintf(stderr, "Recursive error: '%s'\n", work);
    return;
  }
  char* copy = strdup(work);
  if (copy == nullptr) return;
  errorMessages[numErrorMessages++] = copy;
}

void TraceSetProcessingError(void) { processingError = 1; }

void TraceUnsetProcessingError(void) { processingError = 0; }

void TraceListErrorMessages(char*** listOut, int* countOut) {
  if (countOut) *countOut = numErrorMessages;
  if (numErrorMessages > 0 && listOut) *listOut = errorMessages;
}

void TraceClearErrorMessages(void) {
  for (int i = 0; i < numErrorMessages; ++i) {
    free(errorMessages[i]);
    errorMessages[i] = nullptr;
  }
  numErrorMessages = 0;
}

}  // extern "C"
