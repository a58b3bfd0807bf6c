# The layout a vendor makes with `cmake --install` of a Windows build of the
# sdk route (win32-sdk is the shipped one): checked file by file on this
# machine (install_layout_<arch>), then the shipped executable started from
# the laid-out folder under 32-bit Wine on the real libcef.dll beside it
# (installed_answer_wine32). The browser entries of the sdk route under
# Wine run from these layouts too (browser/browser.cmake). Provides
#   INSTALLED_<arch>_DIR   the folder laid out, for each of WINE_ARCHES
# and the fixture installed_<arch> that lays it out.

if(NOT CEF_ROOT)
  return()
endif()
foreach(_arch ${WINE_ARCHES})
  set(INSTALLED_${_arch}_DIR "${CMAKE_CURRENT_BINARY_DIR}/installed-${_arch}")
  add_test(NAME install_layout_${_arch}
    COMMAND Python3::Interpreter
      "${CMAKE_CURRENT_LIST_DIR}/install_layout_test.py"
      "--build=${WINE_${_arch}_BUILD_DIR}"
      "--prefix=${INSTALLED_${_arch}_DIR}")
  set_tests_properties(install_layout_${_arch} PROPERTIES
    FIXTURES_SETUP installed_${_arch})
endforeach()
if("win32" IN_LIST WINE_ARCHES)
  add_wine_test(NAME installed_answer_${WINE_win32_SUFFIX} ARCH win32
    COMMAND ${WINE_win32_PYTHON}
      "${CMAKE_CURRENT_LIST_DIR}/installed_answer_test.py"
      "--installed=${INSTALLED_win32_DIR}" ${WINE_win32_ARGS}
    FIXTURES installed_win32)
endif()
