# The flow host's end-to-end benchmark is a script (it needs real processes and queues):
#   bench/flow_bench.sh [BUILD_DIR]
# `ninja flow_bench` runs it on this build tree.
add_custom_target(flow_bench
  COMMAND ${PROJECT_SOURCE_DIR}/bench/flow_bench.sh ${PROJECT_BINARY_DIR}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  USES_TERMINAL)
