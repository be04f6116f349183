# The queuing layer on a RabbitMQ broker: one private node per test run (scripts/amqp-node.sh),
# started by a fixture and shared by the tests, each test in a virtual host of its own. When the
# node cannot start, the tests that need it fail (ctest reports them as not run), never pass.
if(NOT (TARGET tamrisk_queue AND TARGET tamrisk-qm))
  return()
endif()

set(amqp_node_dir ${CMAKE_BINARY_DIR}/amqp-node)
set(amqp_node_script ${PROJECT_SOURCE_DIR}/scripts/amqp-node.sh)
add_test(NAME amqp_node_start
  COMMAND /bin/sh -c "'${amqp_node_script}' stop '${amqp_node_dir}' >/dev/null; exec '${amqp_node_script}' start '${amqp_node_dir}' 1")
add_test(NAME amqp_node_stop COMMAND ${amqp_node_script} stop ${amqp_node_dir})
# A starting node keeps two cores busy for seconds: ctest counts them.
set_tests_properties(amqp_node_start PROPERTIES FIXTURES_SETUP amqp_node TIMEOUT 300 PROCESSORS 2)
set_tests_properties(amqp_node_stop PROPERTIES FIXTURES_CLEANUP amqp_node TIMEOUT 120)

set(amqp_test_definitions
  TAMRISK_AMQP_NODE_DIR="${amqp_node_dir}"
  TAMRISK_AMQP_NODE_SCRIPT="${amqp_node_script}"
  TAMRISK_QM="$<TARGET_FILE:tamrisk-qm>")

tamrisk_test(amqp_binding_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/amqp/amqp_binding_test.cpp
  LIBS tamrisk_queue_static)

add_executable(amqp_backend_test ${CMAKE_CURRENT_LIST_DIR}/amqp/amqp_backend_test.cpp)
target_link_libraries(amqp_backend_test PRIVATE tamrisk_queue_static GTest::gtest GTest::gtest_main
                                                Threads::Threads)
target_compile_definitions(amqp_backend_test PRIVATE ${amqp_test_definitions})
add_dependencies(amqp_backend_test tamrisk-qm)
gtest_discover_tests(amqp_backend_test
  PROPERTIES FIXTURES_REQUIRED amqp_node TIMEOUT 600
  DISCOVERY_TIMEOUT 600)

# A flow host on a three-node cluster whose input queue's leading node is killed and started
# again (nodes of its own, not the fixture's). Thousands of messages: too slow under the
# sanitizers, and minutes on a small machine, so scripts/test.sh runs it only when asked
# (TAMRISK_TEST_CLUSTER=1).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME amqp_cluster_kill
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/amqp/cluster_kill.py
          --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR})
set_tests_properties(amqp_cluster_kill PROPERTIES LABELS "e2e;no_sanitizer;cluster" TIMEOUT 1800
                                                  PROCESSORS 4)
tamrisk_stops_servers(amqp_cluster_kill)

# depth and list while the node leading a queue is frozen (SIGSTOP): the true depth or a failure
# that says so, never a count no leader gave (nodes of its own).
add_test(NAME amqp_depth_frozen_leader
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/amqp/depth_frozen_leader.py
          --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR})
set_tests_properties(amqp_depth_frozen_leader PROPERTIES LABELS "e2e;no_sanitizer" TIMEOUT 1200
                                                         PROCESSORS 4)
tamrisk_stops_servers(amqp_depth_frozen_leader)

# amqps:// with a test certificate, and the reasons a connection is refused (a node of its own,
# with a TLS listener).
add_test(NAME amqp_connect_errors
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/amqp/connect_errors.py
          --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR})
set_tests_properties(amqp_connect_errors PROPERTIES LABELS "e2e;no_sanitizer" TIMEOUT 900
                                                    PROCESSORS 2)
tamrisk_stops_servers(amqp_connect_errors)

# Two flow hosts and a three-node cluster, each in a network namespace of the test's own on
# 198.18.0.0/24: a frozen node, a cut-off node and a cut-off flow host in turn, nothing lost and
# no fault stalling the fleet more than 15 s, with the cluster settings the node script writes.
# Root only (otherwise skipped, exit 77); minutes long, so scripts/test.sh runs it only when asked
# (TAMRISK_TEST_CLUSTER=1), like the cluster test. Killed, it leaves no namespace or process.
add_test(NAME amqp_fleet
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/amqp/fleet.py
          --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR})
set_tests_properties(amqp_fleet PROPERTIES LABELS "e2e;no_sanitizer;fleet" TIMEOUT 1800
                                           PROCESSORS 4 SKIP_RETURN_CODE 77 RUN_SERIAL ON)
tamrisk_stops_servers(amqp_fleet)
