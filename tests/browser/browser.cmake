# End-to-end: CEF's sample browser, built from the distribution, runs a page
# under Xvfb on the executable with the real libcef, natively and under
# Wine, and browser_test.py checks what happened. The browser also runs the
# minimal route's builds when told where they are, the i686 one among
# them.

set(SUBPROCESS_MINIMAL_ROUTE_LINUX_DIR "" CACHE PATH
    "Build folder of the linux preset, whose executable the browser tests also run")
set(SUBPROCESS_MINIMAL_ROUTE_WIN32_DIR "" CACHE PATH
    "Build folder of the win32 preset (the minimal route's i686 build), for the browser tests")
set(SUBPROCESS_MINIMAL_ROUTE_WIN64_DIR "" CACHE PATH
    "Build folder of the win64 preset, for the browser tests")

find_package(X11 REQUIRED)
add_executable(x11_window_tool "${CMAKE_CURRENT_LIST_DIR}/x11_window_tool.cc")
target_link_libraries(x11_window_tool PRIVATE X11::X11 project_warnings)

# browser_test_command(<out> NAME <entry> CEFSIMPLE <path> PYTHON <python>
#                      {EXECUTABLE <path> CEF_ROOT <distribution> |
#                       INSTALLED <folder>} [GUEST])
# Sets <out> to the command that runs the browser test with the host
# <cefsimple> on <executable> and the distribution's runtime files, or on
# the executable and the runtime files that `cmake --install` laid out in
# <folder> (tests/install/install.cmake). Its first case saves a
# screenshot, screenshots/<entry>.png, which OCR must read the page's
# heading in. Under the QEMU guest (GUEST), a whole browser is slow: the
# case with raised flags runs alone, with a longer wait, and the others are
# reported as skipped.
function(browser_test_command out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GUEST"
                        "NAME;CEFSIMPLE;EXECUTABLE;CEF_ROOT;INSTALLED;PYTHON" "")
  if(arg_INSTALLED)
    set(_runtime "--executable=${arg_INSTALLED}/subprocess.exe"
      "--cef-dir=${arg_INSTALLED}")
  else()
    if(NOT EXISTS "${arg_EXECUTABLE}" AND NOT arg_EXECUTABLE MATCHES "^\\$<")
      message(FATAL_ERROR "No executable ${arg_EXECUTABLE}: build it first")
    endif()
    set(_runtime "--executable=${arg_EXECUTABLE}"
      "--cef-dir=${arg_CEF_ROOT}/Release" "--cef-dir=${arg_CEF_ROOT}/Resources")
  endif()
  set(_command ${arg_PYTHON}
    "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/browser_test.py"
    "--window-tool=$<TARGET_FILE:x11_window_tool>"
    "--profile-reader=$<TARGET_FILE:profile_reader>"
    "--work-dir=${CMAKE_CURRENT_BINARY_DIR}/browser-runs"
    "--screenshot=${CMAKE_CURRENT_BINARY_DIR}/screenshots/${arg_NAME}.png"
    "--cefsimple=${arg_CEFSIMPLE}" ${_runtime})
  if(arg_GUEST)
    list(APPEND _command --guest --timeout=1500)
  endif()
  set(${out} ${_command} PARENT_SCOPE)
endfunction()

browser_test_command(_command NAME browser_linux
  CEFSIMPLE $<TARGET_FILE:cefsimple>
  EXECUTABLE $<TARGET_FILE:subprocess> CEF_ROOT "${CEF_ROOT}"
  PYTHON "${Python3_EXECUTABLE}")
# A kernel without unprivileged user namespaces leaves CEF's Linux sandbox
# nothing to run in; the test then says so and exits as a skip.
add_test(NAME browser_linux COMMAND ${_command})
set_tests_properties(browser_linux PROPERTIES TIMEOUT 900
  SKIP_RETURN_CODE ${SOME_CASES_COULD_NOT_RUN} COST 60
  ${SUBPROCESS_KEEPS_A_CORE_BUSY})
if(SUBPROCESS_MINIMAL_ROUTE_LINUX_DIR)
  browser_test_command(_command NAME browser_linux_minimal_route
    CEFSIMPLE $<TARGET_FILE:cefsimple>
    EXECUTABLE "${SUBPROCESS_MINIMAL_ROUTE_LINUX_DIR}/subprocess/subprocess"
    CEF_ROOT "${CEF_ROOT}" PYTHON "${Python3_EXECUTABLE}")
  add_test(NAME browser_linux_minimal_route COMMAND ${_command})
  set_tests_properties(browser_linux_minimal_route PROPERTIES TIMEOUT 900
    SKIP_RETURN_CODE ${SOME_CASES_COULD_NOT_RUN} COST 60
    ${SUBPROCESS_KEEPS_A_CORE_BUSY})
endif()

# The longest entries, started first in this order by their COST (about
# their seconds, CTest's order without timings of an earlier run): the
# tests of one Wine prefix run one at a time, so that its browsers start
# first and the native ones fill the other job beside them.
foreach(_arch ${WINE_ARCHES})
  set(_guest)
  if(WINE_${_arch}_LAUNCH)
    set(_guest GUEST)
  endif()
  string(TOUPPER "${_arch}" _upper)
  set(_minimal_route_dir "${SUBPROCESS_MINIMAL_ROUTE_${_upper}_DIR}")
  # This build's own route, the sdk route, from the layout that
  # `cmake --install` made of it, and the minimal route's build when it is
  # known.
  foreach(_route sdk minimal)
    if(_route STREQUAL sdk)
      set(_name browser_${WINE_${_arch}_SUFFIX})
      set(_runtime INSTALLED "${INSTALLED_${_arch}_DIR}")
      set(_fixtures installed_${_arch})
    elseif(_minimal_route_dir)
      set(_name browser_${WINE_${_arch}_SUFFIX}_minimal_route)
      set(_runtime
        EXECUTABLE "${_minimal_route_dir}/subprocess/subprocess.exe"
        CEF_ROOT "${WINE_${_arch}_CEF_ROOT}")
      set(_fixtures)
    else()
      continue()
    endif()
    browser_test_command(_command NAME ${_name}
      CEFSIMPLE "${WINE_${_arch}_BUILD_DIR}/tests/cefsimple/cefsimple.exe"
      ${_runtime} PYTHON "${WINE_${_arch}_PYTHON}" ${_guest})
    add_wine_test(NAME ${_name} ARCH ${_arch}
      COMMAND ${_command} ${WINE_${_arch}_ARGS} TIMEOUT 900
      FIXTURES ${_fixtures})
    set_tests_properties(${_name} PROPERTIES
      SKIP_RETURN_CODE ${SOME_CASES_COULD_NOT_RUN} COST 80
      ${SUBPROCESS_KEEPS_A_CORE_BUSY})
  endforeach()

  # The same browser with the executable as crashpad's handler, on this
  # build's own route. Too slow for the QEMU guest, where it says so and
  # is skipped.
  set(_crash_command ${WINE_${_arch}_PYTHON}
    "${CMAKE_CURRENT_LIST_DIR}/crash_handler_test.py"
    "--window-tool=$<TARGET_FILE:x11_window_tool>"
    "--profile-reader=$<TARGET_FILE:profile_reader>"
    "--work-dir=${CMAKE_CURRENT_BINARY_DIR}/crash-handler-runs"
    "--cefsimple=${WINE_${_arch}_BUILD_DIR}/tests/cefsimple/cefsimple.exe"
    "--executable=${WINE_${_arch}_BUILD_DIR}/subprocess/subprocess.exe"
    "--cef-dir=${WINE_${_arch}_CEF_ROOT}/Release"
    "--cef-dir=${WINE_${_arch}_CEF_ROOT}/Resources")
  if(_guest)
    list(APPEND _crash_command
      "--skip=a whole browser with crash reports is too slow in the QEMU guest")
  endif()
  add_wine_test(NAME crash_handler_${WINE_${_arch}_SUFFIX} ARCH ${_arch}
    COMMAND ${_crash_command} ${WINE_${_arch}_ARGS} TIMEOUT 600)
  set_tests_properties(crash_handler_${WINE_${_arch}_SUFFIX} PROPERTIES
    SKIP_RETURN_CODE ${SOME_CASES_COULD_NOT_RUN} COST 20
    ${SUBPROCESS_KEEPS_A_CORE_BUSY})
endforeach()

# The README's first command on this build's programs: the hand-off by
# hand, the sandboxed Linux browser, then the shipped executable laid out
# by cmake --install in CEF's browser for Windows under 32-bit Wine, each
# screenshot read by OCR (scripts/demo.sh). It uses the Wine prefix of
# this build's win32 tests, and so takes its lock; it skips (77) where the
# shipped executable cannot run here.
if(SUBPROCESS_MINIMAL_ROUTE_LINUX_DIR AND "win32" IN_LIST WINE_ARCHES)
  add_test(NAME demo
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/demo.sh" --reuse-builds
      "${SUBPROCESS_MINIMAL_ROUTE_LINUX_DIR}" "${CMAKE_BINARY_DIR}"
      "${WINE_win32_BUILD_DIR}")
  set_tests_properties(demo PROPERTIES TIMEOUT 900 COST 40
    SKIP_RETURN_CODE ${SOME_CASES_COULD_NOT_RUN}
    RESOURCE_LOCK wineprefix-win32 ${SUBPROCESS_KEEPS_A_CORE_BUSY})
endif()
