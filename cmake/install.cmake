# SPDX-License-Identifier: ISC
# Where the program, its man page, the launcher examples and the systemd
# units go: GNUInstallDirs, and the units where systemd looks for them.
# The man page and the examples are installed as cmake/generate.cmake makes
# them, with the places of the prefix given at install time.
include(GNUInstallDirs)

# systemd's own answer, else under the prefix; a cross build does not ask
# the build machine's systemd.
if(NOT DEFINED SNTP_SYSTEMD_UNITDIR)
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(PkgConfig QUIET)
  endif()
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(unitdir systemd systemdsystemunitdir)
  endif()
  if(NOT unitdir)
    set(unitdir lib/systemd/system)
  endif()
  set(SNTP_SYSTEMD_UNITDIR ${unitdir} CACHE STRING
      "Where the systemd units go (relative: under the prefix)")
endif()

install(TARGETS sntp-responder RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(CODE "set(SNTP_INSTALL_SOURCE_DIR [[${PROJECT_SOURCE_DIR}]])
set(SNTP_INSTALL_GENERATED_DIR [[${PROJECT_BINARY_DIR}/installed]])
set(SNTP_INSTALL_VERSION [[${PROJECT_VERSION}]])
set(SNTP_INSTALL_SBINDIR [[${CMAKE_INSTALL_SBINDIR}]])
set(SNTP_INSTALL_DOCDIR [[${CMAKE_INSTALL_DOCDIR}]])
set(SNTP_INSTALL_MANDIR [[${CMAKE_INSTALL_MANDIR}]])
set(SNTP_INSTALL_UNITDIR [[${SNTP_SYSTEMD_UNITDIR}]])
set(SNTP_INSTALL_UNITS ${SNTP_INSTALL_UNITS})
include([[${PROJECT_SOURCE_DIR}/cmake/generate.cmake]])
sntp_install_generated()")

# The man page with its version, at build time, for the docs test and
# for reading it before it is installed (man build/sntp-responder.8).
set(unitdir ${SNTP_SYSTEMD_UNITDIR})
if(NOT IS_ABSOLUTE "${unitdir}")
  set(unitdir ${CMAKE_INSTALL_PREFIX}/${unitdir})
endif()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/sntp-responder.8
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/man/sntp-responder.8
          -DOUT=${PROJECT_BINARY_DIR}/sntp-responder.8 -DVERSION=${PROJECT_VERSION}
          -DSBINDIR=${CMAKE_INSTALL_FULL_SBINDIR} -DDOCDIR=${CMAKE_INSTALL_FULL_DOCDIR}
          -DUNITDIR=${unitdir} -P ${PROJECT_SOURCE_DIR}/cmake/generate.cmake
  DEPENDS man/sntp-responder.8 cmake/generate.cmake)
add_custom_target(man-page ALL DEPENDS ${PROJECT_BINARY_DIR}/sntp-responder.8)
