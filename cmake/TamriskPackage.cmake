# What a system installation adds to the programs and libraries: manual pages (made from the
# programs' own --help), bash completion, the systemd template unit, the licence; and the Debian
# package of all of it (`cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr,
# see scripts/package.sh).

# Manual pages, when help2man is there to write them.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(man_pages)
  foreach(entry "tamrisk-broker|run message flows of plug-in nodes over queues"
                "tamrisk-qm|administer queue managers, their queues and messages"
                "putget|send a request through a message flow and print the reply")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 description)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${PROJECT_SOURCE_DIR}/packaging/make-man.sh $<TARGET_FILE:${program}> "${description}"
              ${page}
      COMMAND gzip -9nf ${page}
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/packaging/make-man.sh
      COMMENT "Manual page of ${program}" VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no manual pages")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/completions/tamrisk-qm
              ${PROJECT_SOURCE_DIR}/packaging/completions/tamrisk-broker
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

configure_file(${PROJECT_SOURCE_DIR}/packaging/tamrisk-broker@.service
               ${PROJECT_BINARY_DIR}/package/tamrisk-broker@.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/tamrisk-broker@.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)

set(TAMRISK_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/tamrisk)
# The package's changelog: history lives in git, so it carries this version's line alone.
set(TAMRISK_PACKAGE_MAINTAINER "tamrisk maintainers <maintainers@tamrisk.example.org>"
    CACHE STRING "The Maintainer field of the Debian package: set your own when you ship it")
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/package/changelog
  "tamrisk (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- ${TAMRISK_PACKAGE_MAINTAINER}  ${changelog_date}\n")
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package/changelog.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/package/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/package/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/package/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
              ${PROJECT_BINARY_DIR}/package/changelog.gz
        DESTINATION ${TAMRISK_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamrisk)
set(CPACK_PACKAGE_VENDOR "tamrisk")
set(CPACK_PACKAGE_CONTACT "${TAMRISK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "message flows that stamp every message with a time-based UUID")
set(CPACK_PACKAGE_DESCRIPTION "A flow host that runs message flows of plug-in nodes over
queues, with the UuidCreateNode plug-in, an embedded crash-safe message
store or a RabbitMQ cluster for the queues, the queue administration
command tamrisk-qm, the putget client, a systemd template unit, and the
headers, CMake package and pkg-config file for writing nodes.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
                                       ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
