# The layout a vendor makes with `cmake --install` of the shipped win32-sdk
# build: checked file by file on this machine (install_layout_win32), then
# its executable started from the laid-out folder under 32-bit Wine on the
# real libcef.dll beside it (installed_answer_wine32).

if(NOT CEF_ROOT OR NOT "win32" IN_LIST WINE_ARCHES)
  return()
endif()
set(_installed "${CMAKE_CURRENT_BINARY_DIR}/installed-win32")
add_test(NAME install_layout_win32
  COMMAND Python3::Interpreter
    "${CMAKE_CURRENT_LIST_DIR}/install_layout_test.py"
    "--build=${WINE_win32_BUILD_DIR}" "--prefix=${_installed}")
set_tests_properties(install_layout_win32 PROPERTIES
  FIXTURES_SETUP installed_win32)
add_wine_test(NAME installed_answer_${WINE_win32_SUFFIX} ARCH win32
  COMMAND ${WINE_win32_PYTHON}
    "${CMAKE_CURRENT_LIST_DIR}/installed_answer_test.py"
    "--installed=${_installed}" ${WINE_win32_ARGS}
  FIXTURES installed_win32)
