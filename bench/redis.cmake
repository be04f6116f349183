# The flow's job written by hand on Redis Streams, a peer that flow_bench.sh runs beside the flow
# host on a private server of its own.
find_package(PkgConfig REQUIRED)
pkg_check_modules(hiredis REQUIRED IMPORTED_TARGET hiredis)
find_package(CLI11 CONFIG REQUIRED)
add_executable(redis_reference_worker ${CMAKE_CURRENT_LIST_DIR}/redis_reference_worker.cpp)
target_link_libraries(redis_reference_worker PRIVATE PkgConfig::hiredis CLI11::CLI11 uuid
                                                     Threads::Threads)
