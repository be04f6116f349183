# Fails unless the plug-in library's dynamic symbol table defines exactly the entry point and the
# trace variable name. Run with -DNM=<nm> -DLIBRARY=<libtamrisk.so>.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected bipGetMessageflowNodeFactory callersTraceEnvironmentVariable)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} exports: ${names}\nexpected exactly: ${expected}")
endif()
message(STATUS "exports: ${names}")
