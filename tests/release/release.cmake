# scripts/release.py. On the minimal route, whose win32 build takes
# seconds: the verdict of anyone's check against a commit and a pinned
# signer, each way it fails, and the options it refuses (release_verdict).
# On the sdk route, the shipped build: its release equals the preset's own
# image, every signing route signs it (PKCS#12 from a file and the
# environment, a PKCS#11 token, an RFC 3161 timestamp), and a third party
# verifies it from another clone at another path (release_shipped); then
# WinVerifyTrust judges it and the signed executable answers the hand-off
# on the real libcef, both under 32-bit Wine.

if(NOT "win32" IN_LIST WINE_ARCHES)
  return()
endif()
find_program(OSSLSIGNCODE_EXECUTABLE osslsigncode REQUIRED)
# The release tests trace every program a release starts, to show that the
# password reaches none.
find_program(STRACE_EXECUTABLE strace REQUIRED)

if(NOT CEF_ROOT)
  # A test of a script: registered once (SUBPROCESS_SCRIPT_TESTS).
  if(SUBPROCESS_SCRIPT_TESTS)
    add_test(NAME release_verdict
      COMMAND ${SUBPROCESS_LOWEST_PRIORITY} "${Python3_EXECUTABLE}"
        "${CMAKE_CURRENT_LIST_DIR}/release_test.py")
    set_tests_properties(release_verdict PROPERTIES TIMEOUT 900 COST 500)
    set_tests_properties(release_verdict PROPERTIES ${SUBPROCESS_COMPILES})
  endif()
  return()
endif()

set(_signed "${CMAKE_CURRENT_BINARY_DIR}/release-signed")
add_test(NAME release_shipped
  COMMAND Python3::Interpreter
    "${CMAKE_CURRENT_LIST_DIR}/shipped_release_test.py"
    "--preset-image=${WINE_win32_BUILD_DIR}/subprocess/subprocess.exe"
    "--cef-root=${WINE_win32_CEF_ROOT}"
    "--keep=${_signed}")
# Builds CEF's wrapper twice: it compiles and keeps a core busy
# (tests/schedule.cmake).
set_tests_properties(release_shipped PROPERTIES
  FIXTURES_SETUP signed_release TIMEOUT 1200 COST 900
  ${SUBPROCESS_KEEPS_A_CORE_BUSY} ${SUBPROCESS_COMPILES})

add_test_program(signature_trust_test
  "${CMAKE_CURRENT_LIST_DIR}/signature_trust_test.cc")
add_wine_test(NAME signature_trust_${WINE_win32_SUFFIX} ARCH win32
  COMMAND $<TARGET_FILE:signature_trust_test>
    "--probe=${WINE_win32_BUILD_DIR}/tests/win_verify_trust_probe.exe"
    "--signed-dir=${_signed}"
    "--unsigned=${WINE_win32_BUILD_DIR}/subprocess/subprocess.exe"
    ${WINE_win32_ARGS}
  FIXTURES signed_release)

add_wine_test(NAME real_cef_signed_${WINE_win32_SUFFIX} ARCH win32
  COMMAND $<TARGET_FILE:real_cef_test>
    "--executable=${_signed}/subprocess.exe"
    "--other-hash-executable=${WINE_win32_BUILD_DIR}/tests/subprocess_other_hash.exe"
    "--probe=${WINE_win32_BUILD_DIR}/tests/cef_api_hash_probe.exe"
    "--cef-dir=${SUBPROCESS_CEF_CACHE_DIR}/win32"
    ${WINE_win32_ARGS}
  FIXTURES signed_release cef_win32)
