# Queue manager shared by processes, crash recovery, and putget as a black box.
if(NOT (TARGET tamrisk_queue AND TARGET putget AND TARGET tamrisk-qm))
  return()
endif()

add_executable(queue_peer ${CMAKE_CURRENT_LIST_DIR}/queue/queue_peer.cpp)
target_link_libraries(queue_peer PRIVATE tamrisk_queue)

set(queue_programs
  TAMRISK_QUEUE_PEER="$<TARGET_FILE:queue_peer>"
  TAMRISK_PUTGET="$<TARGET_FILE:putget>"
  TAMRISK_QM="$<TARGET_FILE:tamrisk-qm>")

# Its concurrency is between processes, which the thread sanitizer cannot see: not marked.
tamrisk_test(queue_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue/queue_process_test.cpp
  LIBS tamrisk_queue
  DEPENDS queue_peer)
target_compile_definitions(queue_process_test PRIVATE ${queue_programs})

tamrisk_test(putget_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue/putget_test.cpp
  LIBS tamrisk_queue
  DEPENDS queue_peer putget tamrisk-qm)
target_compile_definitions(putget_test PRIVATE ${queue_programs})
