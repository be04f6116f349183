// The trace variable of the utilities' test programs: set it to trace a test run.
#include "trace/trace.h"

const char* callersTraceEnvironmentVariable = "TAMRISK_UTILITIES_TEST_TRACE";
