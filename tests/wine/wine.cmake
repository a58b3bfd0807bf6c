# Running the Windows builds' executables under Wine: the i686 build (the
# shipped one on the sdk route) under 32-bit Wine and the x86_64 build under
# wine64. A build folder that
# is given is always tested: when Wine cannot run its executables here, its
# tests fail rather than vanish. Provides
#   WINE_ARCHES               the architectures with a build to test:
#                             win32, win64, both or none
#   WINE_<arch>_BUILD_DIR     that build's folder
#   WINE_<arch>_CEF_ROOT      the CEF distribution it was built against
#   WINE_<arch>_SUFFIX        the suffix of its test names: wine32, wine64
#   WINE_<arch>_LAUNCH        what goes before a test program's command:
#                             nothing, or the QEMU guest's runner
#   WINE_<arch>_ARGS          the test programs' arguments for Wine
#   WINE_<arch>_PYTHON        the Python that runs scripts there
# and add_wine_test(), which registers a test of one architecture.

set(SUBPROCESS_WIN32_BUILD_DIR "" CACHE PATH
    "Build folder of an i686 build (win32, or win32-sdk, the shipped one), run under 32-bit Wine")
set(SUBPROCESS_WIN64_BUILD_DIR "" CACHE PATH
    "Build folder of the win64 preset, run under wine64")
set(WINE32_LOADER "/usr/lib/wine/wine" CACHE FILEPATH "Wine's 32-bit loader")
set(WINE64_LOADER "/usr/lib/wine/wine64" CACHE FILEPATH "Wine's 64-bit loader")
# "direct" runs the i686 build under this machine's 32-bit Wine; "guest"
# inside a QEMU guest (scripts/wine32_guest.py), for kernels that cannot run
# 32-bit programs. The environment variable of the same name sets the
# default.
if(DEFINED ENV{SUBPROCESS_WINE32_WAY})
  set(_wine32_way_default "$ENV{SUBPROCESS_WINE32_WAY}")
else()
  set(_wine32_way_default direct)
endif()
set(SUBPROCESS_WINE32_WAY "${_wine32_way_default}" CACHE STRING
    "How the i686 build runs under 32-bit Wine: direct or guest")
set_property(CACHE SUBPROCESS_WINE32_WAY PROPERTY STRINGS direct guest)
if(NOT SUBPROCESS_WINE32_WAY MATCHES "^(direct|guest)$")
  message(FATAL_ERROR "SUBPROCESS_WINE32_WAY must be direct or guest")
endif()

set(WINE_ARCHES)
foreach(_arch win32 win64)
  string(TOUPPER "${_arch}" _upper)
  set(_build_dir "${SUBPROCESS_${_upper}_BUILD_DIR}")
  if(NOT _build_dir)
    continue()
  endif()
  list(APPEND WINE_ARCHES ${_arch})
  if(NOT EXISTS "${_build_dir}/subprocess/subprocess.exe")
    # The preset that builds into that folder: its name on the presets'
    # layout (build/<preset>), or the architecture's on this route.
    get_filename_component(_preset "${_build_dir}" NAME)
    if(NOT _preset MATCHES "^${_arch}(-sdk)?$")
      set(_preset "${_arch}")
      if(CEF_ROOT)
        set(_preset "${_arch}-sdk")
      endif()
    endif()
    message(FATAL_ERROR "No ${_arch} build in ${_build_dir}: build the "
      "${_preset} preset first (cmake --preset ${_preset} && cmake --build "
      "--preset ${_preset}), or configure with -DSUBPROCESS_${_upper}"
      "_BUILD_DIR= to leave its tests out.")
  endif()
  # The Windows builds are tested as builds of the same route as this one.
  file(STRINGS "${_build_dir}/CMakeCache.txt" _their_cef_root
       REGEX "^CEF_ROOT:")
  string(REGEX REPLACE "^CEF_ROOT:[A-Z]+=" "" _their_cef_root
         "${_their_cef_root}")
  if((_their_cef_root AND NOT CEF_ROOT) OR (CEF_ROOT AND NOT _their_cef_root))
    message(FATAL_ERROR "The ${_arch} build in ${_build_dir} was configured "
      "with CEF_ROOT='${_their_cef_root}', this one with CEF_ROOT="
      "'${CEF_ROOT}': both must build against a CEF distribution, or neither.")
  endif()

  set(WINE_${_arch}_BUILD_DIR "${_build_dir}")
  set(WINE_${_arch}_CEF_ROOT "${_their_cef_root}")
  set(WINE_${_arch}_LAUNCH)
  set(WINE_${_arch}_PYTHON "${Python3_EXECUTABLE}")
  set(_prefix "${CMAKE_BINARY_DIR}/wineprefix-${_arch}")
  if(_arch STREQUAL win32)
    set(WINE_${_arch}_SUFFIX wine32)
    set(_loader "${WINE32_LOADER}")
    if(SUBPROCESS_WINE32_WAY STREQUAL guest)
      set(WINE_${_arch}_LAUNCH "${Python3_EXECUTABLE}"
        "${PROJECT_SOURCE_DIR}/scripts/wine32_guest.py" run
        "--share=${PROJECT_SOURCE_DIR}" --)
      set(WINE_${_arch}_PYTHON python3)
      set(_loader /usr/lib/wine/wine)
      set(_prefix /opt/wineprefix-win32)
    endif()
  else()
    set(WINE_${_arch}_SUFFIX wine64)
    set(_loader "${WINE64_LOADER}")
  endif()
  set(WINE_${_arch}_ARGS
    "--wine=${_loader}" "--wineprefix=${_prefix}" "--winearch=${_arch}")
endforeach()

if(SUBPROCESS_WIN32_BUILD_DIR AND SUBPROCESS_WINE32_WAY STREQUAL guest)
  add_test(NAME wine32_guest_image
    COMMAND Python3::Interpreter
      "${PROJECT_SOURCE_DIR}/scripts/wine32_guest.py" image)
  set_tests_properties(wine32_guest_image PROPERTIES
    FIXTURES_SETUP wine32_guest TIMEOUT 3600)
endif()

# add_wine_test(NAME <name> ARCH <arch> COMMAND <command...>
#               [FIXTURES <fixtures...>] [TIMEOUT <seconds>])
# Registers test <name> of architecture <arch>, its command started through
# WINE_<arch>_LAUNCH. Tests of one prefix run one at a time; under the QEMU
# guest, one guest at a time (each keeps both cores busy), after the guest's
# image is ready, and with an hour to run.
function(add_wine_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;ARCH;TIMEOUT"
                        "COMMAND;FIXTURES")
  add_test(NAME ${arg_NAME} COMMAND ${WINE_${arg_ARCH}_LAUNCH} ${arg_COMMAND})
  set(_fixtures ${arg_FIXTURES})
  if(WINE_${arg_ARCH}_LAUNCH)
    set_tests_properties(${arg_NAME} PROPERTIES
      RESOURCE_LOCK wine32-guest TIMEOUT 3600)
    list(APPEND _fixtures wine32_guest)
  else()
    set_tests_properties(${arg_NAME} PROPERTIES
      RESOURCE_LOCK wineprefix-${arg_ARCH})
    if(arg_TIMEOUT)
      set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT})
    endif()
  endif()
  if(_fixtures)
    set_tests_properties(${arg_NAME} PROPERTIES FIXTURES_REQUIRED "${_fixtures}")
  endif()
endfunction()
