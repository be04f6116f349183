# Fails unless the plug-in library's dynamic symbol table defines exactly the entry point and the
# trace variable name, and leaves undefined only the broker functions (cni*, cci*, resolved from
# the host process at load time) and versioned symbols of the system's libraries: any other name
# left open would fail only when the broker loads the plug-in. Run with -DNM=<nm>
# -DLIBRARY=<libtamrisk.so>.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  # The address sanitizer adds an ODR indicator beside each exported variable.
  if(NOT name MATCHES "^__odr_asan")
    list(APPEND names ${name})
  endif()
endforeach()
list(SORT names)
set(expected bipGetMessageflowNodeFactory callersTraceEnvironmentVariable)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} exports: ${names}\nexpected exactly: ${expected}")
endif()
message(STATUS "exports: ${names}")

# Undefined strong symbols: versioned ones (name@VERSION) come from the system's libraries, the
# instrumented builds' run-time functions from the sanitizer's library in the host.
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
if(undefined MATCHES " U __(asan|tsan)_")
  # An instrumented build leaves the system's functions unversioned for the sanitizer's
  # interceptors: the check means something in the plain build only.
  message(STATUS "instrumented build: undefined names not checked")
  return()
endif()
string(REGEX MATCHALL "[^\n]+" lines "${undefined}")
set(unexpected)
foreach(line ${lines})
  if(NOT line MATCHES "^ *U ")
    continue()  # weak references may stay open
  endif()
  string(REGEX REPLACE "^.* " "" name "${line}")
  if(name MATCHES "@" OR name MATCHES "^(cni|cci)[A-Z]" OR
     name MATCHES "^__(asan|ubsan|tsan|lsan|sanitizer|sancov)")
    continue()
  endif()
  list(APPEND unexpected ${name})
endforeach()
if(unexpected)
  message(FATAL_ERROR "${LIBRARY} leaves undefined: ${unexpected}\n"
                      "only the broker functions (cni*, cci*) may resolve at load time")
endif()
