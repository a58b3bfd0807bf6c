# The Windows executables themselves, read from the built files
# (scripts/pe_image_check.py, which a release runs too). The route decides what the executable imports from
# libcef.dll: cef_minimal/ calls two functions; CEF's wrapper library
# imports many more, each of which the real libcef.dll of the same platform
# must export (libcef_exports_*, with the real CEF). The minimal route's
# images are also reproducible: a build from a copy of the sources in
# another folder, at a later time, is the same byte for byte as the
# preset's own build. The shipped sdk build's is proven by release_shipped
# (release/release.cmake), whose release builds from another clone at
# another path equal the preset's image; a third build here would only
# compile CEF's wrapper library once more.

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
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/scripts/pe_image_check.py"
      --machine ${_machine} --route ${_route}
      "${WINE_${_arch}_BUILD_DIR}/subprocess/subprocess.exe")
  if(CEF_ROOT)
    continue()
  endif()
  add_test(NAME reproducible_${_arch}
    COMMAND ${SUBPROCESS_LOWEST_PRIORITY}
      "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/reproducible-${_arch}"
      "-DTOOLCHAIN_FILE=${_toolchain}"
      "-DREFERENCE_IMAGE=${WINE_${_arch}_BUILD_DIR}/subprocess/subprocess.exe"
      -P "${CMAKE_CURRENT_LIST_DIR}/reproducible_build.cmake")
  set_tests_properties(reproducible_${_arch} PROPERTIES
    ${SUBPROCESS_COMPILES})
endforeach()
