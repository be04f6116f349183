# `cmake --install` into a temporary prefix, the sample node built against it alone, and a flow
# of the sample node and UuidCreateNode run by the installed host.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME install_sample_node
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/install/install_test.py
                 --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR}
                 --version ${PROJECT_VERSION} --generator ${CMAKE_GENERATOR})
# Not under the sanitizers: the sample node and its test are built against the installed tree
# without them, and would load sanitized libraries.
set_tests_properties(install_sample_node PROPERTIES LABELS "e2e;no_sanitizer" TIMEOUT 1200)
tamrisk_stops_servers(install_sample_node)
