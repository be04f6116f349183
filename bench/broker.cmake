# The broker runtime: parsing a 1 KB XML message, copying its tree, writing it back, and the
# message path of a node (create, copy, search, set, propagate, delete) on 1 to 8 threads.
add_executable(broker_bench ${CMAKE_CURRENT_LIST_DIR}/broker_bench.cpp)
target_link_libraries(broker_bench PRIVATE tamrisk_broker benchmark::benchmark Threads::Threads)
