# The parent watch: a sub-process whose host is gone ends itself on
# Windows, except crashpad's handler, told by the type switch, which is read
# as Windows splits the command line.

# A busy Windows sub-process whose parent is killed: nothing but the
# executable's own watch ends it there. Under Wine only; on Linux, Chromium
# ends such processes itself.
if(WINE_ARCHES)
  add_test_program(parent_watch_test
    "${CMAKE_CURRENT_LIST_DIR}/parent_watch_test.cc")
  add_native_and_wine_test(parent_watch NO_LINUX PROGRAM parent_watch_test
    WINDOWS_ARGS
      "--executable=@BUILD@/subprocess/subprocess.exe"
      "--libcef=@BUILD@/tests/libcef.dll"
      "--parent-launcher=@BUILD@/tests/parent_launcher.exe")
endif()

# The type switch read as Windows splits the command line, against
# CommandLineToArgvW itself, which exists under Wine only.
if(WINE_ARCHES)
  add_test_program(process_type_differential_test
    "${CMAKE_CURRENT_LIST_DIR}/process_type_differential_test.cc")
  add_native_and_wine_test(process_type_differential NO_LINUX
    PROGRAM process_type_differential_test
    WINDOWS_ARGS "--probe=@BUILD@/tests/process_type_probe.exe")
endif()
