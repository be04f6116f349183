# tamrisk_test(<name> SOURCES ... [LIBS ...] [DEPENDS targets...] [LABELS ...] [CONCURRENCY])
#
# One GoogleTest executable, its cases registered with CTest one by one. CONCURRENCY marks a test
# that the ThreadSanitizer run builds and runs (target concurrency_tests); DEPENDS names targets
# the test needs built first (a plug-in it loads, a program it starts).
add_custom_target(concurrency_tests)
# Put in add_executable() of a program that only the tests use, so that users' builds skip it.
if(BUILD_TESTING)
  set(TAMRISK_TEST_ONLY "")
else()
  set(TAMRISK_TEST_ONLY EXCLUDE_FROM_ALL)
endif()

function(tamrisk_test name)
  cmake_parse_arguments(T "CONCURRENCY" "" "SOURCES;LIBS;DEPENDS;LABELS" ${ARGN})
  if(NOT BUILD_TESTING)
    # Declared, so that a folder may still set its properties, but never built or registered.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(labels ${T_LABELS})
  if(T_CONCURRENCY)
    list(APPEND labels concurrency)
    add_dependencies(concurrency_tests ${name})
    if(T_DEPENDS)
      add_dependencies(concurrency_tests ${T_DEPENDS})
    endif()
  endif()
  # An empty LABELS value would shift the property list, so it is passed only when set.
  # Only a hang is stopped: well over twice the longest case on two busy cores.
  set(properties TIMEOUT 900)
  if(labels)
    string(REPLACE ";" "\\;" labels "${labels}")
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 600)
endfunction()

# tamrisk_stops_servers(<test>...): tests that start servers. On a timeout, ctest kills such a
# test and its process tree, and the test's watchdog stops whatever left that tree (see
# tests/support.py). Where CMake can (3.27 and later), ctest first sends SIGTERM and waits, so that
# the test stops its servers itself, the usual way.
function(tamrisk_stops_servers)
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.27)
    set_tests_properties(${ARGN} PROPERTIES TIMEOUT_SIGNAL_NAME SIGTERM
                                            TIMEOUT_SIGNAL_GRACE_PERIOD 30)
  endif()
endfunction()
