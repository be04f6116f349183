# Where `cmake --install` puts things, and how installed programs find their libraries and the
# plug-ins. Included before the folders, which use these names.
include(GNUInstallDirs)

# Plug-in libraries (libtamrisk.so, nodes of other authors): the flow host's default folder.
set(TAMRISK_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/tamrisk/plugins)
# The trace start-up object module.
set(TAMRISK_INSTALL_OBJECTDIR ${CMAKE_INSTALL_LIBDIR}/tamrisk)
set(TAMRISK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tamrisk)

# Relative to the installed programs, so that a tree installed under any prefix (also one given
# to `cmake --install --prefix` later) runs where it lies.
file(RELATIVE_PATH tamrisk_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH TAMRISK_BIN_TO_PLUGINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${TAMRISK_INSTALL_PLUGINDIR})
# A system prefix needs no search path (and a package must carry none).
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${tamrisk_bin_to_lib}")
endif()
