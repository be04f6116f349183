# The flow host's end-to-end tests. The host lives in broker/host; add it here when the broker
# folder does not (tests/ is configured after broker/ and queue/).
if(NOT TARGET tamrisk_host_flow)
  add_subdirectory(${PROJECT_SOURCE_DIR}/broker/host ${PROJECT_BINARY_DIR}/broker/host)
endif()
if(NOT TARGET tamrisk-broker)
  return()
endif()

# Bulk puts, drains and timings for the tests and the benchmark.
find_package(CLI11 CONFIG REQUIRED)
find_package(nlohmann_json REQUIRED)
add_executable(flow_feed ${CMAKE_CURRENT_LIST_DIR}/flow/flow_feed.cpp)
target_link_libraries(flow_feed PRIVATE tamrisk_host CLI11::CLI11 nlohmann_json::nlohmann_json)
