# The settings file under faults: injected write failures and a host
# writing during an answer, the Linux build in a PID namespace of its own,
# hostile files and kills during writes, and the Linux profile library
# against the Windows profile functions under Wine.

# Injected write failures and a host writing during an answer; natively
# with a preloaded library that fails a chosen edit's write, and under Wine
# for the cases that exist on Windows.
add_test_program(write_fault_test
  "${CMAKE_CURRENT_LIST_DIR}/write_fault_test.cc")
add_dependencies(write_fault_test subprocess stub_libcef write_fault_injector)
add_native_and_wine_test(write_fault PROGRAM write_fault_test
  LINUX_ARGS
    "--executable=$<TARGET_FILE:subprocess>"
    "--libcef=$<TARGET_FILE:stub_libcef>"
    "--fault-injector=$<TARGET_FILE:write_fault_injector>"
  WINDOWS_ARGS
    "--executable=@BUILD@/subprocess/subprocess.exe"
    "--libcef=@BUILD@/tests/libcef.dll")

# The Linux build in a PID namespace of its own, as CEF's sandbox starts
# its zygote: the ID it answers with.
if(NOT WIN32)
  add_test_program(pid_namespace_test
    "${CMAKE_CURRENT_LIST_DIR}/pid_namespace_test.cc")
  add_dependencies(pid_namespace_test subprocess stub_libcef
    write_fault_injector)
  add_test(NAME pid_namespace_linux
    COMMAND pid_namespace_test
      "--executable=$<TARGET_FILE:subprocess>"
      "--libcef=$<TARGET_FILE:stub_libcef>"
      "--fault-injector=$<TARGET_FILE:write_fault_injector>")
  set_tests_properties(pid_namespace_linux PROPERTIES
    SKIP_RETURN_CODE ${SOME_CASES_COULD_NOT_RUN})
endif()

# Hostile settings files and faults during writes, for the Linux build's own
# profile module: kills at every step of an answer (through the preloaded
# fault injector), and, when root, a full tmpfs and a read-only folder.
add_test_program(settings_fault_test
  "${CMAKE_CURRENT_LIST_DIR}/settings_fault_test.cc")
add_dependencies(settings_fault_test subprocess stub_libcef
  write_fault_injector)
add_test(NAME settings_fault_linux
  COMMAND settings_fault_test
    "--executable=$<TARGET_FILE:subprocess>"
    "--libcef=$<TARGET_FILE:stub_libcef>"
    "--fault-injector=$<TARGET_FILE:write_fault_injector>")
set_tests_properties(settings_fault_linux PROPERTIES TIMEOUT 300
  SKIP_RETURN_CODE ${SOME_CASES_COULD_NOT_RUN})

# The Linux profile library against the Windows profile functions, which
# exist under Wine only.
if(WINE_ARCHES)
  add_test_program(profile_differential_test
    "${CMAKE_CURRENT_LIST_DIR}/profile_differential_test.cc")
  add_native_and_wine_test(profile_differential NO_LINUX
    PROGRAM profile_differential_test
    WINDOWS_ARGS "--probe=@BUILD@/tests/profile_probe.exe")
endif()
