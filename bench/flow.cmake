# The flow host's end-to-end benchmark is a script (it needs real processes and queues):
#   bench/flow_bench.sh [BUILD_DIR]
# `ninja flow_bench` runs it on this build tree.
add_custom_target(flow_bench
  COMMAND ${PROJECT_SOURCE_DIR}/bench/flow_bench.sh ${PROJECT_BINARY_DIR}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  USES_TERMINAL)

# The flow's job written by hand on plain SQLite, a peer that flow_bench.sh runs beside the flow
# host.
find_package(SQLite3 REQUIRED)
add_executable(sqlite_raw ${CMAKE_CURRENT_LIST_DIR}/sqlite_raw.cpp)
target_link_libraries(sqlite_raw PRIVATE SQLite::SQLite3 uuid Threads::Threads)
