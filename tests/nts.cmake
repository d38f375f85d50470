# SPDX-License-Identifier: ISC
# NTS end to end: chrony and ntpsec against the key exchange and the
# responder under openbsd-inetd, with a private CA; the rotation cases.
foreach(mode inetd kept dropped ntpsec)
  add_test(NAME nts.${mode} COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nts_test.sh ${mode}
           $<TARGET_FILE:sntp-responder> $<TARGET_FILE:sntp-nts-ke> $<TARGET_FILE:sntp-nts-keys>
           $<TARGET_FILE:sntp_client>)
  set_tests_properties(nts.${mode} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS nts)
endforeach()

# The key exchange's answers and refusals, record by record.
add_test(NAME nts.exchange COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ntske_test.sh
         $<TARGET_FILE:sntp-nts-ke> $<TARGET_FILE:sntp-nts-keys> $<TARGET_FILE:sntp_client>)
set_tests_properties(nts.exchange PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS nts)
