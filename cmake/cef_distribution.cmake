# Builds against a CEF binary distribution in CEF_ROOT, the way CEF's own
# sample projects do: CEF's CMake helpers, libcef_dll_wrapper built from the
# distribution's sources and its libcef. Provides the same targets as
# cef_minimal/: cef_headers, libcef_dll_wrapper and libcef_lib.

list(APPEND CMAKE_MODULE_PATH "${CEF_ROOT}/cmake")
find_package(CEF REQUIRED)

include_directories("${CEF_INCLUDE_PATH}")
add_subdirectory("${CEF_LIBCEF_DLL_WRAPPER_PATH}" libcef_dll_wrapper)

add_library(cef_headers INTERFACE)
target_include_directories(cef_headers INTERFACE "${CEF_INCLUDE_PATH}")

ADD_LOGICAL_TARGET("libcef_lib" "${CEF_LIB_DEBUG}" "${CEF_LIB_RELEASE}")

if(WIN32)
  # The stand-in libcef used by the tests exports what this file lists.
  set(CEF_LIBCEF_DEF "${PROJECT_SOURCE_DIR}/cef_minimal/libcef.def"
      CACHE INTERNAL "Module definition of the libcef.dll exports used")
endif()
