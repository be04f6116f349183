# Queue manager shared by processes, crash recovery, and putget as a black box.

find_package(SQLite3 REQUIRED)
add_executable(queue_peer ${CMAKE_CURRENT_LIST_DIR}/queue/queue_peer.cpp)
target_link_libraries(queue_peer PRIVATE tamrisk_queue_static SQLite::SQLite3)

set(queue_programs
  TAMRISK_QUEUE_PEER="$<TARGET_FILE:queue_peer>"
  TAMRISK_PUTGET="$<TARGET_FILE:putget>"
  TAMRISK_QM="$<TARGET_FILE:tamrisk-qm>")

# Its concurrency is between processes, which the thread sanitizer cannot see: not marked.
tamrisk_test(queue_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue/queue_process_test.cpp
  LIBS tamrisk_queue_static
  DEPENDS queue_peer)
target_compile_definitions(queue_process_test PRIVATE ${queue_programs})

tamrisk_test(putget_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue/putget_test.cpp
  LIBS tamrisk_queue_static
  DEPENDS queue_peer putget tamrisk-qm)
target_compile_definitions(putget_test PRIVATE ${queue_programs})

# The store under sustained load, damaged files, a stopped lock holder, a full disk: each case
# runs programs for several seconds, too long under the sanitizers.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(case sustained damage_locks damage_notify damage_conns damage_shm modes delete_damaged
             stopped_holder purge_under_load full_disk)
  add_test(NAME store_safety_${case}
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/queue/store_safety.py ${case}
                   --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR})
  # (77: the machine offers no mount namespace for the full disk's small file system)
  set_tests_properties(store_safety_${case} PROPERTIES LABELS "no_sanitizer" TIMEOUT 900
                                                       SKIP_RETURN_CODE 77)
  tamrisk_stops_servers(store_safety_${case})
endforeach()

# tamrisk-qm's administration through the binary: status during a unit of work, bulk put and
# drain, delete-queue and alter, the list of managers, usage, a store older than handle records,
# JSON output, mistyped subcommands, the data folder named, help and -V.
foreach(case status bulk delete_alter usage old_store json did_you_mean data_folder help_version)
  add_test(NAME qm_admin_${case}
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/queue/qm_admin_test.py ${case}
                   --build ${PROJECT_BINARY_DIR})
  set_tests_properties(qm_admin_${case} PROPERTIES LABELS "e2e" TIMEOUT 900)
  tamrisk_stops_servers(qm_admin_${case})
endforeach()

# The store among its neighbours: stray closes of its files within the process, many
# short-lived processes at once, planted /dev/shm objects, SQLite without the store's layer.
tamrisk_test(neighbour_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue/neighbour_test.cpp
  LIBS tamrisk_queue_static SQLite::SQLite3
  DEPENDS queue_peer)
target_compile_definitions(neighbour_test PRIVATE ${queue_programs})

# Private files under umask 000, and another local user swapping the data folder or planting the
# files the programs open (those cases need root, amqp_modes a RabbitMQ node; 77 skips them).
foreach(case modes amqp_modes swap planted)
  add_test(NAME privacy_${case}
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/queue/privacy_test.py ${case}
                   --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR})
  set_tests_properties(privacy_${case} PROPERTIES LABELS "e2e" TIMEOUT 900 SKIP_RETURN_CODE 77)
  tamrisk_stops_servers(privacy_${case})
endforeach()
# Power loss under the store: a test file layer below the store's keeps what syncs made durable;
# the power goes at chosen writes and the store is opened afresh (units of 1 and 100 messages,
# `full` and `normal` durability).
add_executable(power_loss_peer ${CMAKE_CURRENT_LIST_DIR}/queue/power_loss_peer.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/queue/power_loss_vfs.cpp)
target_link_libraries(power_loss_peer PRIVATE tamrisk_queue_static SQLite::SQLite3)
tamrisk_test(power_loss_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue/power_loss_test.cpp
  LIBS tamrisk_queue_static
  DEPENDS power_loss_peer)
target_compile_definitions(power_loss_test PRIVATE
  TAMRISK_POWER_LOSS_PEER="$<TARGET_FILE:power_loss_peer>")
