# The flow host's end-to-end tests.

# Bulk puts, drains and timings for the tests and the benchmark.
find_package(CLI11 CONFIG REQUIRED)
find_package(nlohmann_json REQUIRED)
add_executable(flow_feed ${CMAKE_CURRENT_LIST_DIR}/flow/flow_feed.cpp)
target_link_libraries(flow_feed PRIVATE tamrisk_host CLI11::CLI11 nlohmann_json::nlohmann_json)

# A plug-in that arms a runtime fault in the host process (see the file).
add_library(flow_test_faults MODULE ${CMAKE_CURRENT_LIST_DIR}/flow/fault_plugin.cpp)
target_link_libraries(flow_test_faults PRIVATE tamrisk_broker)

# One CTest entry per case of the driver; each case makes its own temporary TAMRISK_DATA_DIR.
# The volume and crash runs move thousands of messages: too slow under the sanitizers.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(flow_cases demo putget_uuid failures deploy_errors log_json metrics sigterm volume crash batch_poison
               batch_sigterm batch_crash metrics_crowd health_stalled_store
               full_output_queue commit_bytes sighup service_notify)
foreach(case ${flow_cases})
  add_test(NAME flow_e2e_${case}
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/flow/e2e.py ${case}
                   --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR})
  set(labels e2e)
  if(case MATCHES "^(volume|crash|batch_crash)$")
    list(APPEND labels no_sanitizer)
  endif()
  set_tests_properties(flow_e2e_${case} PROPERTIES LABELS "${labels}" TIMEOUT 1200)
  tamrisk_stops_servers(flow_e2e_${case})
endforeach()

# The endpoints while the RabbitMQ node of a broker-bound queue manager is frozen: a private
# node of the test's own (scripts/amqp-node.sh), which keeps two cores busy as it starts.
add_test(NAME flow_e2e_health_frozen_node
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/flow/e2e.py health_frozen_node
                 --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR})
set_tests_properties(flow_e2e_health_frozen_node PROPERTIES LABELS "e2e;no_sanitizer" TIMEOUT 1200
                                                            PROCESSORS 2)
tamrisk_stops_servers(flow_e2e_health_frozen_node)
