# A server-starting test killed by ctest's timeout leaves no process behind (tests/support.py's
# guard), checked with a ctest run of its own.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME timeout_leaves_no_process
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/cleanup/timeout_cleanup.py
                 --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR})
set_tests_properties(timeout_leaves_no_process PROPERTIES LABELS "e2e;no_sanitizer" TIMEOUT 1800)
