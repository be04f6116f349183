# The queuing layer: put+get throughput (1 and 4 processes, 256-byte messages, both durability
# settings) and the request/reply round trip between two processes.
if(TARGET tamrisk_queue)
  add_executable(queue_bench ${CMAKE_CURRENT_LIST_DIR}/queue_bench.cpp)
  target_link_libraries(queue_bench PRIVATE tamrisk_queue benchmark::benchmark)
endif()
