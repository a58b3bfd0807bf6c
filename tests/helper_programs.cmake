# Programs the tests run beside the executable, built for every platform:
# the libcef probe, the executable built to expect another API hash, the
# lock holder and (Windows) the profile probe and the parent launcher.

# Reports cef_api_hash(0) and the version of a real libcef.
add_executable(cef_api_hash_probe
  cef_probe/cef_api_hash_probe.cc
  cef_probe/cef_api_hash_probe.h
  cef_probe/cef_api_hash_probe_${SUBPROCESS_PLATFORM}.cc)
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
  lock_holder/settings_lock_holder.cc
  lock_holder/settings_lock_holder.h
  lock_holder/settings_lock_holder_${SUBPROCESS_PLATFORM}.cc)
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
  add_executable(profile_probe profile_probe/profile_probe_win.cc)
  target_link_libraries(profile_probe PRIVATE project_warnings)
  if(NOT MSVC)
    target_link_options(profile_probe PRIVATE -static)
  endif()
endif()

if(WIN32)
  # Splits command lines with CommandLineToArgvW and with the executable's
  # own reading, for the differential test of the type switch.
  add_executable(process_type_probe process_type_probe/process_type_probe_win.cc)
  target_link_libraries(process_type_probe PRIVATE process_type shell32
    project_warnings)
  if(NOT MSVC)
    target_link_options(process_type_probe PRIVATE -static)
  endif()
endif()

if(WIN32)
  # Starts the executable as a browser process would and waits for it, for
  # the tests that kill a sub-process's parent.
  add_executable(parent_launcher parent_launcher/parent_launcher_win.cc)
  target_link_libraries(parent_launcher PRIVATE shell32 project_warnings)
  if(NOT MSVC)
    target_link_options(parent_launcher PRIVATE -static)
  endif()
endif()
