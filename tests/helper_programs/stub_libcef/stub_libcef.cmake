# The stand-in libcef (test-only, never shipped). It exports every function
# CEF's headers declare, as the real libcef does: an executable built with
# CEF's wrapper library imports many of them and loads only when all are
# there. Two are implemented. Provides the target stub_libcef and
#   STUB_LIBCEF_EXPORT_NAMES  a file naming every function it exports

file(GLOB_RECURSE _cef_headers CONFIGURE_DEPENDS "${CEF_HEADERS_DIR}/*.h")
set(_stub_exports_source "${TESTS_GENERATED_DIR}/stub_libcef_exports.cc")
set(_stub_exports_def "${TESTS_GENERATED_DIR}/stub_libcef.def")
set(STUB_LIBCEF_EXPORT_NAMES "${TESTS_GENERATED_DIR}/stub_libcef_exports.txt")
add_custom_command(
  OUTPUT "${_stub_exports_source}" "${_stub_exports_def}"
         "${STUB_LIBCEF_EXPORT_NAMES}"
  COMMAND Python3::Interpreter
    "${CMAKE_CURRENT_LIST_DIR}/generate_exports.py"
    --include-dir "${CEF_HEADERS_DIR}"
    --implemented cef_api_hash --implemented cef_execute_process
    --source "${_stub_exports_source}" --def-file "${_stub_exports_def}"
    --names "${STUB_LIBCEF_EXPORT_NAMES}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/generate_exports.py" ${_cef_headers}
  VERBATIM)

add_library(stub_libcef SHARED
  "${CMAKE_CURRENT_LIST_DIR}/stub_libcef.cc"
  "${CMAKE_CURRENT_LIST_DIR}/stub_libcef.h"
  "${CMAKE_CURRENT_LIST_DIR}/stub_libcef_${SUBPROCESS_PLATFORM}.cc"
  "${CMAKE_CURRENT_LIST_DIR}/unexpected_call.h"
  "${_stub_exports_source}")
target_include_directories(stub_libcef PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(stub_libcef PRIVATE cef_headers expected_api_hashes
  project_warnings)
if(NOT CEF_ROOT)
  # cef_minimal's headers would declare the functions imported.
  target_compile_definitions(stub_libcef PRIVATE CEF_EXPORT=)
endif()
set_target_properties(stub_libcef PROPERTIES OUTPUT_NAME cef PREFIX lib)
if(WIN32)
  # Named and exporting exactly as the real libcef.dll does.
  target_sources(stub_libcef PRIVATE "${_stub_exports_def}")
  if(NOT MSVC)
    target_link_options(stub_libcef PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
else()
  target_link_libraries(stub_libcef PRIVATE ${CMAKE_DL_LIBS})
endif()
