# scripts/release.py: a vendor's signed release of the win32 build, and
# anyone's check of it against its commit (release_test.py); then the
# signed executable answers the hand-off and runs the real libcef under
# 32-bit Wine (real_cef_signed_wine32). On the minimal route only: the
# release builds the commit again from git, and on the sdk route each
# build would compile CEF's wrapper library again.

if(NOT CEF_ROOT AND "win32" IN_LIST WINE_ARCHES)
  find_program(OSSLSIGNCODE_EXECUTABLE osslsigncode REQUIRED)
  set(_signed "${CMAKE_CURRENT_BINARY_DIR}/release-signed")
  add_test(NAME release_signing
    COMMAND Python3::Interpreter "${CMAKE_CURRENT_LIST_DIR}/release_test.py"
      --keep-signed "${_signed}")
  set_tests_properties(release_signing PROPERTIES
    FIXTURES_SETUP signed_release TIMEOUT 900 COST 500)
  # Compiles: see handoff/handoff.cmake.
  set_property(TEST release_signing APPEND PROPERTY RESOURCE_LOCK compiling)
  add_wine_test(NAME real_cef_signed_${WINE_win32_SUFFIX} ARCH win32
    COMMAND $<TARGET_FILE:real_cef_test>
      "--executable=${_signed}/subprocess.exe"
      "--other-hash-executable=${WINE_win32_BUILD_DIR}/tests/subprocess_other_hash.exe"
      "--probe=${WINE_win32_BUILD_DIR}/tests/cef_api_hash_probe.exe"
      "--cef-dir=${SUBPROCESS_CEF_CACHE_DIR}/win32"
      ${WINE_win32_ARGS}
    FIXTURES signed_release cef_win32)
endif()
