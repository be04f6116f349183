# The queuing layer on a RabbitMQ broker against a worker written by hand with the same client
# library, and the embedded store beside them (real processes and a private node: a script):
#   bench/amqp_bench.sh [BUILD_DIR]
# `ninja amqp_bench` runs it on this build tree.
find_package(CLI11 CONFIG REQUIRED)
find_package(rabbitmq-c CONFIG REQUIRED)
add_executable(amqp_reference_worker ${CMAKE_CURRENT_LIST_DIR}/amqp_reference_worker.cpp)
target_link_libraries(amqp_reference_worker PRIVATE rabbitmq::rabbitmq CLI11::CLI11 uuid
                                                    Threads::Threads)
# The yardstick of `tamrisk-qm put --count` on a broker: a plain publisher, confirms per batch.
add_executable(amqp_reference_publisher ${CMAKE_CURRENT_LIST_DIR}/amqp_reference_publisher.cpp)
target_link_libraries(amqp_reference_publisher PRIVATE rabbitmq::rabbitmq CLI11::CLI11)
add_custom_target(amqp_bench
  COMMAND ${PROJECT_SOURCE_DIR}/bench/amqp_bench.sh ${PROJECT_BINARY_DIR}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  USES_TERMINAL)
