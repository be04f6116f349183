# Messages per second through the loaded plug-in's evaluate, for the client's request, on 1 and 8
# threads, tracing off.
add_executable(node_bench ${CMAKE_CURRENT_LIST_DIR}/node_bench.cpp)
# The plug-in is loaded at run time; the generator and the lock are linked in for the measurement
# of the serialised section alone.
target_link_libraries(node_bench PRIVATE tamrisk_uuid tamrisk_portability tamrisk_broker
                                         benchmark::benchmark Threads::Threads)
add_dependencies(node_bench tamrisk)
target_compile_definitions(node_bench PRIVATE TAMRISK_PLUGIN_PATH="$<TARGET_FILE:tamrisk>")
