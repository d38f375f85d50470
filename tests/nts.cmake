# SPDX-License-Identifier: ISC
# An NTS build's own tests: the codec, cipher and keys, the responder
# with -K and the key exchange's records, which a cross build also runs
# under its emulator; then, native only, chrony and ntpsec against the
# key exchange and the responder under each launcher with a private CA,
# the rotation cases, and the shipped units under systemd.

# nts.cpp and ntskeys.cpp themselves: AES-SIV against RFC 5297's vectors
# (through OpenSSL's implementation, in this test alone), the cookies, the
# tampering table, every truncation, the reply and the keys.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_executable(nts_unit_test nts_unit_test.cpp ${PROJECT_SOURCE_DIR}/nts.cpp
               ${PROJECT_SOURCE_DIR}/ntskeys.cpp)
target_include_directories(nts_unit_test PRIVATE ${PROJECT_SOURCE_DIR}/harness)
target_link_libraries(nts_unit_test PRIVATE sntp PkgConfig::SNTP_NETTLE OpenSSL::Crypto
                      GTest::gtest_main)
gtest_discover_tests(nts_unit_test PROPERTIES LABELS nts)

# The responder with -K on a fresh socket, one-shot and lingering: an
# end-to-end test as e2e_test makes them, labelled nts as the one above
# is (a cross build's NTS run takes the label; the glibc stage's e2e runs
# build no NTS).
add_executable(nts_serve_test nts_serve_test.cpp ${PROJECT_SOURCE_DIR}/nts.cpp
               ${PROJECT_SOURCE_DIR}/ntskeys.cpp)
target_link_libraries(nts_serve_test PRIVATE e2e_support PkgConfig::SNTP_NETTLE)
gtest_discover_tests(nts_serve_test PROPERTIES LABELS nts TIMEOUT 600)

# The key exchange's answers and refusals, record by record; in a cross
# build the programs run in its emulator, openssl's client and
# systemd-socket-activate on the build machine.
add_test(NAME nts.exchange COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ntske_test.sh
         $<TARGET_FILE:sntp-nts-ke> $<TARGET_FILE:sntp-nts-keys> $<TARGET_FILE:sntp_client>)
set_tests_properties(nts.exchange PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS nts)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  set_tests_properties(nts.exchange PROPERTIES ENVIRONMENT "SNTP_EMULATOR=${emulator}")
endif()

# The scripts below run the build machine's launchers, clients and
# container against the programs: as in CMakeLists.txt, native only.
if(CMAKE_CROSSCOMPILING)
  return()
endif()

function(nts_e2e name mode launcher family)
  add_test(NAME ${name} COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nts_test.sh ${mode} ${launcher} ${family}
           $<TARGET_FILE:sntp-responder> $<TARGET_FILE:sntp-nts-ke> $<TARGET_FILE:sntp-nts-keys>
           $<TARGET_FILE:sntp_client>)
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS nts)
endfunction()
# chrony authenticating through each launcher's example, over each family.
foreach(launcher openbsd-inetd xinetd busybox-inetd)
  foreach(family 4 6)
    nts_e2e(nts.${launcher}.${family} auth ${launcher} ${family})
  endforeach()
endforeach()
foreach(mode kept dropped ntpsec)
  nts_e2e(nts.${mode} ${mode} openbsd-inetd 4)
endforeach()

# The shipped NTS units under systemd as PID 1, in a container.
add_test(NAME nts.systemd COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nts_systemd_test.sh
         $<TARGET_FILE:sntp-responder> $<TARGET_FILE:sntp-nts-ke> $<TARGET_FILE:sntp-nts-keys>)
set_tests_properties(nts.systemd PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS "nts;systemd")
