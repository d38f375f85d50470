# SPDX-License-Identifier: ISC
# Where the program, its man page, the launcher examples and the systemd
# units go: GNUInstallDirs, and the units where systemd looks for them
# under the prefix of the install. The man page and the examples are
# installed as cmake/generate.cmake makes them, with the places of the
# prefix given at install time.
include(GNUInstallDirs)

# The launcher examples: the doc directory itself, or (Debian)
# its examples/.
set(SNTP_EXAMPLESDIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING
    "Where the launcher examples go (relative: under the prefix)")

# The units' directory is systemd's own variable with its prefixes
# redefined as the install's, so that an install under any prefix stays
# there. Where the install's prefix is systemd's own, systemd's answer is
# taken as it is: on Debian 12 that is /lib/systemd/system for /usr, where
# debhelper and systemd look. A unit file is the same for every
# architecture, so a cross build may ask too (through its own pkg-config).
if(NOT DEFINED SNTP_SYSTEMD_UNITDIR)
  set(unitdir lib/systemd/system)
  set(own_prefix "")
  set(own_unitdir "")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix=@P@
                            --define-variable=root_prefix=@P@ --define-variable=rootprefix=@P@
                            --variable=systemdsystemunitdir systemd
                    OUTPUT_VARIABLE relative OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(relative MATCHES "^@P@/(.+)")
      set(unitdir ${CMAKE_MATCH_1})
    endif()
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=prefix systemd
                    OUTPUT_VARIABLE own_prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=systemdsystemunitdir systemd
                    OUTPUT_VARIABLE own_unitdir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(SNTP_SYSTEMD_UNITDIR ${unitdir} CACHE STRING
      "Where the systemd units go (relative: under the prefix)")
  set(SNTP_SYSTEMD_PREFIX "${own_prefix}" CACHE STRING
      "systemd's own prefix, where its own unit directory is taken")
  set(SNTP_SYSTEMD_OWN_UNITDIR "${own_unitdir}" CACHE STRING
      "systemd's own unit directory, for an install under its prefix")
endif()

install(TARGETS sntp-responder RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(CODE "set(SNTP_INSTALL_SOURCE_DIR [[${PROJECT_SOURCE_DIR}]])
set(SNTP_INSTALL_GENERATED_DIR [[${PROJECT_BINARY_DIR}/installed]])
set(SNTP_INSTALL_VERSION [[${PROJECT_VERSION}]])
set(SNTP_INSTALL_SBINDIR [[${CMAKE_INSTALL_SBINDIR}]])
set(SNTP_INSTALL_DOCDIR [[${SNTP_EXAMPLESDIR}]])
set(SNTP_INSTALL_MANDIR [[${CMAKE_INSTALL_MANDIR}]])
set(SNTP_INSTALL_UNITDIR [[${SNTP_SYSTEMD_UNITDIR}]])
if(CMAKE_INSTALL_PREFIX STREQUAL [[${SNTP_SYSTEMD_PREFIX}]] AND
   NOT [[${SNTP_SYSTEMD_OWN_UNITDIR}]] STREQUAL \"\")
  set(SNTP_INSTALL_UNITDIR [[${SNTP_SYSTEMD_OWN_UNITDIR}]])
endif()
set(SNTP_INSTALL_UNITS ${SNTP_INSTALL_UNITS})
set(SNTP_INSTALL_NTS ${SNTP_NTS})
include([[${PROJECT_SOURCE_DIR}/cmake/generate.cmake]])
sntp_install_generated()")

# The man page with its version, at build time, for the docs test and
# for reading it before it is installed (man build/sntp-responder.8).
set(unitdir ${SNTP_SYSTEMD_UNITDIR})
if(CMAKE_INSTALL_PREFIX STREQUAL SNTP_SYSTEMD_PREFIX AND SNTP_SYSTEMD_OWN_UNITDIR)
  set(unitdir ${SNTP_SYSTEMD_OWN_UNITDIR})
endif()
if(NOT IS_ABSOLUTE "${unitdir}")
  set(unitdir ${CMAKE_INSTALL_PREFIX}/${unitdir})
endif()
set(docdir ${SNTP_EXAMPLESDIR})
if(NOT IS_ABSOLUTE "${docdir}")
  set(docdir ${CMAKE_INSTALL_PREFIX}/${docdir})
endif()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/sntp-responder.8
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/man/sntp-responder.8
          -DOUT=${PROJECT_BINARY_DIR}/sntp-responder.8 -DVERSION=${PROJECT_VERSION}
          -DSBINDIR=${CMAKE_INSTALL_FULL_SBINDIR} -DDOCDIR=${docdir}
          -DUNITDIR=${unitdir} -P ${PROJECT_SOURCE_DIR}/cmake/generate.cmake
  DEPENDS man/sntp-responder.8 cmake/generate.cmake)
add_custom_target(man-page ALL DEPENDS ${PROJECT_BINARY_DIR}/sntp-responder.8)
