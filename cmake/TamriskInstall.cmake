# `cmake --install`: the programs, the broker runtime and queuing libraries, the plug-in, the trace
# start-up object, the two contract headers, a CMake package (find_package(tamrisk)) and tamrisk.pc.
include(CMakePackageConfigHelpers)

# The libraries programs link carry a versioned SONAME; before 1.0 a new minor version may change
# the contracts, so the minor version is part of it.
set_target_properties(tamrisk_broker tamrisk_queue tamrisk_node_test PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

install(TARGETS tamrisk-broker tamrisk-qm putget RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tamrisk_contracts tamrisk_broker tamrisk_queue
        EXPORT tamriskTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The node test helper (tamrisk/node_test.h) for node authors' own tests.
install(TARGETS tamrisk_node_test EXPORT tamriskTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS tamrisk LIBRARY DESTINATION ${TAMRISK_INSTALL_PLUGINDIR})
install(FILES $<TARGET_OBJECTS:trace_startup> DESTINATION ${TAMRISK_INSTALL_OBJECTDIR}
        RENAME trace_startup.o)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tamrisk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT tamriskTargets NAMESPACE tamrisk:: DESTINATION ${TAMRISK_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tamriskConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/tamriskConfig.cmake
  INSTALL_DESTINATION ${TAMRISK_INSTALL_CMAKEDIR}
  PATH_VARS TAMRISK_INSTALL_PLUGINDIR TAMRISK_INSTALL_OBJECTDIR)
# Before 1.0 a new minor version may change the contracts.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tamriskConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/tamriskConfig.cmake
              ${PROJECT_BINARY_DIR}/package/tamriskConfigVersion.cmake
        DESTINATION ${TAMRISK_INSTALL_CMAKEDIR})

# pkg-config: prefix relative to the .pc file, so the installed tree can move.
file(RELATIVE_PATH tamrisk_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" tamrisk_pc_to_prefix "${tamrisk_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tamrisk.pc.in ${PROJECT_BINARY_DIR}/package/tamrisk.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/tamrisk.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(${CMAKE_CURRENT_LIST_DIR}/TamriskPackage.cmake)
