# The Windows executables themselves, read from the built files
# (pe_image_check.py). The route decides what the executable imports from
# libcef.dll: cef_minimal/ calls two functions; CEF's wrapper library
# imports many more, each of which the real libcef.dll of the same platform
# must export (libcef_exports_*, with the real CEF). The images are also
# reproducible: a build from a copy of the sources in another folder, at a
# later time, is the same byte for byte as the preset's own build.

if(CEF_ROOT)
  set(_route sdk)
else()
  set(_route minimal)
endif()
foreach(_arch ${WINE_ARCHES})
  if(_arch STREQUAL win32)
    set(_machine i386)
    set(_toolchain cmake/mingw-w64-i686.cmake)
  else()
    set(_machine x86-64)
    set(_toolchain cmake/mingw-w64-x86_64.cmake)
  endif()
  add_test(NAME pe_image_${_arch}
    COMMAND Python3::Interpreter "${CMAKE_CURRENT_LIST_DIR}/pe_image_check.py"
      --machine ${_machine} --route ${_route}
      "${WINE_${_arch}_BUILD_DIR}/subprocess/subprocess.exe")
  # On the sdk route only the deliverable, win32: the build compiles CEF's
  # wrapper library again.
  if(CEF_ROOT AND NOT _arch STREQUAL win32)
    continue()
  endif()
  set(_cef_root)
  if(CEF_ROOT)
    set(_cef_root "-DCEF_ROOT=${WINE_${_arch}_CEF_ROOT}")
  endif()
  add_test(NAME reproducible_${_arch}
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/reproducible-${_arch}"
      "-DTOOLCHAIN_FILE=${_toolchain}" ${_cef_root}
      "-DREFERENCE_IMAGE=${WINE_${_arch}_BUILD_DIR}/subprocess/subprocess.exe"
      -P "${CMAKE_CURRENT_LIST_DIR}/reproducible_build.cmake")
  # Compiles: see handoff/handoff.cmake.
  set_tests_properties(reproducible_${_arch} PROPERTIES
    RESOURCE_LOCK compiling)
  if(CEF_ROOT)
    # A build of the wrapper: started first, beside the short entries.
    set_tests_properties(reproducible_${_arch} PROPERTIES TIMEOUT 1800
      COST 2000)
  endif()
endforeach()
