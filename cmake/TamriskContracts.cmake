# The published contracts and the build's generated facts, as targets that a library links to say
# what it uses.

# The two contract headers under include/ ("tamrisk/plugin_api.h", "tamrisk/queue_api.h"),
# installed under <prefix>/include and exported as tamrisk::contracts.
add_library(tamrisk_contracts INTERFACE)
target_include_directories(tamrisk_contracts INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(tamrisk_contracts PROPERTIES EXPORT_NAME contracts)

# The cni*/cci* functions of plugin_api.h, defined by the broker runtime (libtamrisk_broker.so) in
# the host process. A library that calls them links this rather than the runtime: the plug-in
# leaves them undefined and they resolve when the host loads it. An executable that links such a
# library (a test, a benchmark) gets the runtime itself from here.
add_library(tamrisk_runtime_at_load INTERFACE)
target_link_libraries(tamrisk_runtime_at_load INTERFACE
  tamrisk_contracts
  $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:tamrisk_broker>)

# The version number, for the programs' --version ("tamrisk_version.h").
configure_file(${CMAKE_CURRENT_LIST_DIR}/tamrisk_version.h.in
               ${PROJECT_BINARY_DIR}/generated/tamrisk_version.h @ONLY)
add_library(tamrisk_version INTERFACE)
target_include_directories(tamrisk_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
