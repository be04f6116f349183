# The queuing layer: put+get throughput (1 and 4 processes, 256-byte messages, both durability
# settings), the request/reply round trip between two processes, and the flow host's unit of
# work on 1 and 4 threads of one process.
add_executable(queue_bench ${CMAKE_CURRENT_LIST_DIR}/queue_bench.cpp)
target_link_libraries(queue_bench PRIVATE tamrisk_queue_static benchmark::benchmark)
