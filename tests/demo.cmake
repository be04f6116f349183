# scripts/demo.sh, when the flow fails, shows the cause the flow host logged.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME demo_explains_failure
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/demo/demo_failure_test.py
                 --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR})
# Timeouts here and in the other tests only stop a hang: well over twice the longest run on two
# busy cores.
set_tests_properties(demo_explains_failure PROPERTIES LABELS e2e TIMEOUT 900)
tamrisk_stops_servers(demo_explains_failure)
