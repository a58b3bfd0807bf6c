# The API hashes the executable's CEF headers expect, for the stand-in
# libcef and the test programs: CEF's cef_version.h, or cef_minimal's
# header. Provides the target expected_api_hashes (the generated header
# tests/test_support/expected_api_hashes.h) and the variables
#   CEF_HEADERS_DIR          the include folder of the route's CEF headers
#   EXPECTED_HASH_WINDOWS    the Windows API hash
#   EXPECTED_HASH_LINUX      the Linux API hash
#   CEF_VERSION_HEADER_TEXT  the header the hashes were read from, as text
#   TESTS_GENERATED_DIR      where generated test sources go

if(CEF_ROOT)
  set(CEF_HEADERS_DIR "${CEF_ROOT}/include")
  set(_hash_source "${CEF_HEADERS_DIR}/cef_version.h")
  set(_windows_pattern
    "defined\\(OS_WIN\\)\n#define CEF_API_HASH_PLATFORM \"([0-9a-f]+)\"")
  set(_linux_pattern
    "defined\\(OS_LINUX\\)\n#define CEF_API_HASH_PLATFORM \"([0-9a-f]+)\"")
else()
  set(CEF_HEADERS_DIR "${PROJECT_SOURCE_DIR}/cef_minimal/include")
  set(_hash_source "${CEF_HEADERS_DIR}/cef_api_hash.h")
  set(_windows_pattern "CEF_API_HASH_WINDOWS \"([0-9a-f]+)\"")
  set(_linux_pattern "CEF_API_HASH_LINUX \"([0-9a-f]+)\"")
endif()
file(READ "${_hash_source}" CEF_VERSION_HEADER_TEXT)
string(REGEX MATCH "${_windows_pattern}" _match "${CEF_VERSION_HEADER_TEXT}")
set(EXPECTED_HASH_WINDOWS "${CMAKE_MATCH_1}")
string(REGEX MATCH "${_linux_pattern}" _match "${CEF_VERSION_HEADER_TEXT}")
set(EXPECTED_HASH_LINUX "${CMAKE_MATCH_1}")
if(NOT EXPECTED_HASH_WINDOWS OR NOT EXPECTED_HASH_LINUX)
  message(FATAL_ERROR "No Windows and Linux API hashes in ${_hash_source}")
endif()

# The names expected_api_hashes.h.in uses.
set(_hash_windows "${EXPECTED_HASH_WINDOWS}")
set(_hash_linux "${EXPECTED_HASH_LINUX}")
if(WIN32)
  set(_hash_platform "${EXPECTED_HASH_WINDOWS}")
else()
  set(_hash_platform "${EXPECTED_HASH_LINUX}")
endif()
set(TESTS_GENERATED_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/expected_api_hashes.h.in"
  "${TESTS_GENERATED_DIR}/tests/test_support/expected_api_hashes.h" @ONLY)
add_library(expected_api_hashes INTERFACE)
target_include_directories(expected_api_hashes INTERFACE
  "${TESTS_GENERATED_DIR}")
