# Programs the tests run in place of CEF or of the host, or beside the
# executable; none is a test, and none is shipped. Built for every platform
# unless said otherwise:
#
#   stub_libcef/          the stand-in libcef (its own test beside it)
#   cef_probe/            reports a real libcef's API hash and version
#   (subprocess_other_hash) the executable expecting another API hash
#   lock_holder/          holds the hand-off lock of a settings file
#   profile_probe/        Windows: reads through the profile functions
#   process_type_probe/   Windows: splits command lines as Windows does
#   parent_launcher/      Windows: starts the executable as a browser would
#   trust_probe/          Windows: asks WinVerifyTrust about a signed file
#   write_fault_injector/ Linux: a preloaded library staging faults, kills
#                         and a host's save in the calls on the settings
#                         file, and logging them
#   profile_reader/       Linux: the settings file's values, as read by the
#                         profile library, for the browser harness
#   cefsimple/            CEF's sample browser, the host of the browser
#                         tests (with CEF's distribution)

set(_helpers "${CMAKE_CURRENT_LIST_DIR}")
include("${_helpers}/stub_libcef/stub_libcef.cmake")

# Reports cef_api_hash(0) and the version of a real libcef.
add_executable(cef_api_hash_probe
  "${_helpers}/cef_probe/cef_api_hash_probe.cc"
  "${_helpers}/cef_probe/cef_api_hash_probe.h"
  "${_helpers}/cef_probe/cef_api_hash_probe_${SUBPROCESS_PLATFORM}.cc")
target_include_directories(cef_api_hash_probe PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(cef_api_hash_probe PRIVATE project_warnings)
if(WIN32 AND NOT MSVC)
  target_link_options(cef_api_hash_probe PRIVATE -static)
elseif(NOT WIN32)
  target_link_libraries(cef_api_hash_probe PRIVATE ${CMAKE_DL_LIBS})
endif()

# The executable built from the same sources with a wrapper that expects
# another API hash, to show what a mismatch does against the real libcef.
# Test-only: the shipped executable knows one hash.
set(_other_hash "0000000000000000000000000000000000000000")
if(CEF_ROOT)
  # CEF's wrapper source that holds CefExecuteProcess, built against a copy
  # of cef_version.h with the other hash and linked ahead of the wrapper.
  string(REPLACE "${EXPECTED_HASH_WINDOWS}" "${_other_hash}" _version_text
         "${CEF_VERSION_HEADER_TEXT}")
  string(REPLACE "${EXPECTED_HASH_LINUX}" "${_other_hash}" _version_text
         "${_version_text}")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/other_hash/include/cef_version.h"
       "${_version_text}")
  add_library(libcef_dll_wrapper_other_hash STATIC
    "${CEF_ROOT}/libcef_dll/wrapper/libcef_dll_wrapper.cc")
  target_link_libraries(libcef_dll_wrapper_other_hash PRIVATE
    cef_library_settings)
  target_compile_definitions(libcef_dll_wrapper_other_hash PRIVATE
    WRAPPING_CEF_SHARED)
  target_include_directories(libcef_dll_wrapper_other_hash BEFORE PRIVATE
    "${CMAKE_CURRENT_BINARY_DIR}/other_hash")
  target_link_libraries(libcef_dll_wrapper_other_hash PUBLIC
    libcef_dll_wrapper)
else()
  add_library(libcef_dll_wrapper_other_hash STATIC
    "${PROJECT_SOURCE_DIR}/cef_minimal/cef_execute_process.cc")
  target_compile_definitions(libcef_dll_wrapper_other_hash PRIVATE
    CEF_MINIMAL_EXPECTED_API_HASH="${_other_hash}")
  target_link_libraries(libcef_dll_wrapper_other_hash PRIVATE
    project_warnings)
  target_link_libraries(libcef_dll_wrapper_other_hash PUBLIC
    cef_headers libcef_lib)
endif()
add_subprocess_executable(subprocess_other_hash libcef_dll_wrapper_other_hash)

# Holds the hand-off lock of a settings file for the lock tests.
add_executable(settings_lock_holder
  "${_helpers}/lock_holder/settings_lock_holder.cc"
  "${_helpers}/lock_holder/settings_lock_holder.h"
  "${_helpers}/lock_holder/settings_lock_holder_${SUBPROCESS_PLATFORM}.cc")
target_link_libraries(settings_lock_holder PRIVATE process_id_handoff
  project_warnings)
if(WIN32)
  # CommandLineToArgvW, for the path as the wide command line holds it.
  target_link_libraries(settings_lock_holder PRIVATE shell32)
endif()
if(WIN32 AND NOT MSVC)
  target_link_options(settings_lock_holder PRIVATE -static)
endif()

if(WIN32)
  # Reads settings through the Windows profile functions, for comparison
  # with the project's own profile module.
  add_executable(profile_probe
    "${_helpers}/profile_probe/profile_probe_win.cc")
  target_link_libraries(profile_probe PRIVATE project_warnings)
  if(NOT MSVC)
    target_link_options(profile_probe PRIVATE -static)
  endif()
endif()

if(WIN32)
  # Whether Windows trusts a signed release, for the release tests.
  add_executable(win_verify_trust_probe
    "${_helpers}/trust_probe/win_verify_trust_probe_win.cc")
  target_link_libraries(win_verify_trust_probe PRIVATE wintrust crypt32
    project_warnings)
  if(NOT MSVC)
    target_link_options(win_verify_trust_probe PRIVATE -static)
  endif()
endif()

if(WIN32)
  # Splits command lines with CommandLineToArgvW and with the executable's
  # own reading, for the differential test of the type switch.
  add_executable(process_type_probe
    "${_helpers}/process_type_probe/process_type_probe_win.cc")
  target_link_libraries(process_type_probe PRIVATE process_type shell32
    project_warnings)
  if(NOT MSVC)
    target_link_options(process_type_probe PRIVATE -static)
  endif()
endif()

if(WIN32)
  # Starts the executable as a browser process would and waits for it, for
  # the tests that kill a sub-process's parent.
  add_executable(parent_launcher
    "${_helpers}/parent_launcher/parent_launcher_win.cc")
  target_link_libraries(parent_launcher PRIVATE shell32 project_warnings)
  if(NOT MSVC)
    target_link_options(parent_launcher PRIVATE -static)
  endif()
endif()

if(NOT WIN32)
  # Preloaded by the write-fault, kill, concurrency and PID namespace tests:
  # stages faults in the calls on the settings file, and logs them.
  add_library(write_fault_injector SHARED
    "${_helpers}/write_fault_injector/write_fault_injector_posix.cc")
  target_link_libraries(write_fault_injector PRIVATE ${CMAKE_DL_LIBS}
    project_warnings)
endif()

if(NOT WIN32 AND CEF_ROOT)
  # The settings file's values as the profile library reads them, for the
  # browser tests' harness, written in Python. Static, since the QEMU guest
  # runs the harness too.
  add_executable(profile_reader
    "${_helpers}/profile_reader/profile_reader_posix.cc")
  target_link_libraries(profile_reader PRIVATE profile project_warnings)
  target_link_options(profile_reader PRIVATE -static)
endif()

# CEF's sample browser, the host of the end-to-end tests; built in
# build/<preset>/tests/cefsimple, where the browser tests find it.
if(CEF_ROOT)
  add_subdirectory("${_helpers}/cefsimple" cefsimple)
endif()
