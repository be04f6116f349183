# The cost of a trace point with tracing off, and of an entry/return pair written to a file.
add_executable(trace_bench ${CMAKE_CURRENT_LIST_DIR}/trace_bench.cpp)
# The broker runtime last: only the portability layer's conversions need it.
target_link_libraries(trace_bench PRIVATE tamrisk_tracing tamrisk_trace tamrisk_portability
                                          tamrisk_broker benchmark::benchmark Threads::Threads)
# Counts heap allocations per trace point (see the benchmark).
target_link_options(trace_bench PRIVATE -Wl,--wrap=malloc)
