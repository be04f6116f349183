# uuid_create against the system's libuuid time-based generator, in one run.
add_executable(uuid_bench ${CMAKE_CURRENT_LIST_DIR}/uuid_bench.cpp)
target_link_libraries(uuid_bench PRIVATE tamrisk_uuid benchmark::benchmark uuid Threads::Threads)
