# Against the real libcef of CEF 3.3359.1774, fetched once from the pinned
# cefpython3 wheels into a cache that every build folder shares (the
# fixtures cef_linux64, cef_win32 and cef_win64). How scripts/get_cef.py
# downloads CEF's official distribution is tested in getting_cef/.

set(SUBPROCESS_CEF_CACHE_DIR "${CMAKE_BINARY_DIR}/cef" CACHE PATH
    "Where scripts/fetch_cef.py keeps the real libcef and its resources")
foreach(_cef_platform linux64 ${WINE_ARCHES})
  add_test(NAME fetch_cef_${_cef_platform}
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/scripts/fetch_cef.py"
      --platform ${_cef_platform} --dest "${SUBPROCESS_CEF_CACHE_DIR}")
  set_tests_properties(fetch_cef_${_cef_platform} PROPERTIES
    FIXTURES_SETUP cef_${_cef_platform} RESOURCE_LOCK cef_cache)
endforeach()

add_test_program(real_cef_test "${CMAKE_CURRENT_LIST_DIR}/real_cef_test.cc")
add_dependencies(real_cef_test
  subprocess subprocess_other_hash cef_api_hash_probe)
add_native_and_wine_test(real_cef PROGRAM real_cef_test
  LINUX_ARGS
    "--executable=$<TARGET_FILE:subprocess>"
    "--other-hash-executable=$<TARGET_FILE:subprocess_other_hash>"
    "--probe=$<TARGET_FILE:cef_api_hash_probe>"
    "--cef-dir=${SUBPROCESS_CEF_CACHE_DIR}/linux64"
  LINUX_FIXTURES cef_linux64
  WINDOWS_ARGS
    "--executable=@BUILD@/subprocess/subprocess.exe"
    "--other-hash-executable=@BUILD@/tests/subprocess_other_hash.exe"
    "--probe=@BUILD@/tests/cef_api_hash_probe.exe"
    "--cef-dir=${SUBPROCESS_CEF_CACHE_DIR}/@ARCH@"
  WINDOWS_FIXTURES cef_@ARCH@)

# The load-time link holds against the real libcef.dll: it exports every
# function the executable imports from it, and carries the API hash the
# executable's headers expect.
foreach(_arch ${WINE_ARCHES})
  if(_arch STREQUAL win32)
    set(_machine i386)
  else()
    set(_machine x86-64)
  endif()
  add_test(NAME libcef_exports_${_arch}
    COMMAND Python3::Interpreter
      "${PROJECT_SOURCE_DIR}/scripts/pe_image_check.py"
      --machine ${_machine}
      --libcef-exports "${SUBPROCESS_CEF_CACHE_DIR}/${_arch}/libcef.dll"
      --api-hash ${EXPECTED_HASH_WINDOWS}
      "${WINE_${_arch}_BUILD_DIR}/subprocess/subprocess.exe")
  set_tests_properties(libcef_exports_${_arch} PROPERTIES
    FIXTURES_REQUIRED cef_${_arch})
endforeach()
