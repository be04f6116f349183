# The flow host's end-to-end tests. The host lives in broker/host; add it here when the broker
# folder does not (tests/ is configured after broker/).
if(NOT TARGET tamrisk_host_flow)
  add_subdirectory(${PROJECT_SOURCE_DIR}/broker/host ${PROJECT_BINARY_DIR}/broker/host)
endif()
