# SPDX-License-Identifier: ISC
# The man page and the launcher examples as installed: the files in man/ and
# examples/ name the default install under /usr/local and no version, so
# that they read as they are; the copies that are installed name the
# program's real places and carry the version in the man page's footer.
#
# sntp_generate(IN OUT VERSION SBINDIR DOCDIR UNITDIR), the directories full.
# Also run as a script: cmake -DIN= -DOUT= -DVERSION= -DSBINDIR= -DDOCDIR=
# -DUNITDIR= -P generate.cmake (the man page at build time).
function(sntp_generate in out version sbindir docdir unitdir)
  file(READ "${in}" text)
  string(REPLACE "/usr/local/lib/systemd/system" "${unitdir}" text "${text}")
  string(REPLACE "/usr/local/share/doc/sntp-responder" "${docdir}" text "${text}")
  string(REPLACE "/usr/local/sbin/" "${sbindir}/" text "${text}")
  # .TH NAME SECTION DATE "sntp-responder" ...: the footer's source field.
  string(REGEX REPLACE "(\n\\.TH [^\n\"]*)\"sntp-responder\"" "\\1\"sntp-responder ${version}\""
         text "${text}")
  file(WRITE "${out}" "${text}")
endfunction()

# At install time (cmake --install, DESTDIR): the directories under the
# prefix given then, which may not be the configured one. Reads the
# SNTP_INSTALL_* values that install.cmake puts before it.
function(sntp_install_generated)
  foreach(dir SBINDIR DOCDIR MANDIR UNITDIR)
    set(${dir} "${SNTP_INSTALL_${dir}}")
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
  endforeach()
  set(src "${SNTP_INSTALL_SOURCE_DIR}")
  set(gen "${SNTP_INSTALL_GENERATED_DIR}")
  set(docs inetd.conf sntp-responder.xinetd busybox-inetd.conf)
  set(units sntp-responder.socket sntp-responder.service)
  if(SNTP_INSTALL_NTS)
    list(APPEND docs nts-inetd.conf sntp-responder-nts.xinetd sntp-nts-keys.cron sntp-responder-nts.conf)
    list(APPEND units sntp-nts-ke.socket sntp-nts-ke@.service sntp-nts-keys.service
         sntp-nts-keys.timer)
  endif()
  foreach(f ${docs} ${units})
    sntp_generate("${src}/examples/${f}" "${gen}/${f}" "${SNTP_INSTALL_VERSION}"
                  "${SBINDIR}" "${DOCDIR}" "${UNITDIR}")
  endforeach()
  sntp_generate("${src}/man/sntp-responder.8" "${gen}/sntp-responder.8" "${SNTP_INSTALL_VERSION}"
                "${SBINDIR}" "${DOCDIR}" "${UNITDIR}")
  list(TRANSFORM docs PREPEND "${gen}/")
  list(TRANSFORM units PREPEND "${gen}/")
  file(INSTALL DESTINATION "${DOCDIR}" TYPE FILE FILES ${docs})
  file(INSTALL DESTINATION "${MANDIR}/man8" TYPE FILE FILES "${gen}/sntp-responder.8")
  if(SNTP_INSTALL_UNITS)
    file(INSTALL DESTINATION "${UNITDIR}" TYPE FILE FILES ${units})
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED IN)
  sntp_generate("${IN}" "${OUT}" "${VERSION}" "${SBINDIR}" "${DOCDIR}" "${UNITDIR}")
endif()
