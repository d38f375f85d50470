# SPDX-License-Identifier: ISC
# An NTS build (-DSNTP_NTS=ON): the responder with -K, linked statically
# against nettle (AES-SIV-CMAC-256, HKDF), and two programs of their own:
# sntp-nts-ke, the key exchange over TLS 1.3 (GnuTLS, which Debian ships
# only as a shared library: a dynamic program), and sntp-nts-keys, which
# makes and rotates the master-key file.
include(GNUInstallDirs)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SNTP_GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(SNTP_NETTLE REQUIRED IMPORTED_TARGET nettle)
find_library(SNTP_NETTLE_STATIC NAMES libnettle.a HINTS ${SNTP_NETTLE_LIBRARY_DIRS})
if(NOT SNTP_NETTLE_STATIC)
  message(FATAL_ERROR "sntp-responder: no static nettle for the NTS responder: on Debian, "
          "apt-get install nettle-dev")
endif()
message(STATUS "sntp-responder: NTS, nettle ${SNTP_NETTLE_VERSION} (static), "
        "GnuTLS ${SNTP_GNUTLS_VERSION} (shared)")

target_link_libraries(sntp-responder PRIVATE ${SNTP_NETTLE_STATIC})

set(nts_shared ${PROJECT_SOURCE_DIR}/nts.cpp ${PROJECT_SOURCE_DIR}/ntskeys.cpp)
sntp_program(sntp-nts-ke OFF ${PROJECT_SOURCE_DIR}/ntske.cpp ${PROJECT_SOURCE_DIR}/ntskefilter.cpp
             ${nts_shared})
target_link_libraries(sntp-nts-ke PRIVATE PkgConfig::SNTP_GNUTLS PkgConfig::SNTP_NETTLE)
sntp_program(sntp-nts-keys OFF ${PROJECT_SOURCE_DIR}/ntskeytool.cpp ${PROJECT_SOURCE_DIR}/ntskeys.cpp)
target_link_libraries(sntp-nts-keys PRIVATE PkgConfig::SNTP_NETTLE)
install(TARGETS sntp-nts-ke sntp-nts-keys RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
