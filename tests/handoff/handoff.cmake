# The hand-off, end to end: programs that start the executable in scratch
# installations, natively and as the Windows builds under Wine, for each
# case (handoff_test.cc) and for many starts at once and the lock
# (handoff_concurrency_test.cc).

# The concurrent starts run once the builds are done, and never beside a
# compiler (tests/schedule.cmake).
foreach(_test handoff handoff_concurrency)
  set(_properties)
  if(_test STREQUAL handoff_concurrency)
    set(_properties ${SUBPROCESS_AFTER_BUILDS} ${SUBPROCESS_COMPILES})
  endif()
  add_test_program(${_test}_test "${CMAKE_CURRENT_LIST_DIR}/${_test}_test.cc")
  add_dependencies(${_test}_test subprocess stub_libcef settings_lock_holder
    write_fault_injector)
  add_native_and_wine_test(${_test} PROGRAM ${_test}_test
    LINUX_ARGS
      "--executable=$<TARGET_FILE:subprocess>"
      "--libcef=$<TARGET_FILE:stub_libcef>"
      "--lock-holder=$<TARGET_FILE:settings_lock_holder>"
      "--fault-injector=$<TARGET_FILE:write_fault_injector>"
    WINDOWS_ARGS
      "--executable=@BUILD@/subprocess/subprocess.exe"
      "--libcef=@BUILD@/tests/libcef.dll"
      "--lock-holder=@BUILD@/tests/settings_lock_holder.exe"
    ${_properties})
endforeach()
