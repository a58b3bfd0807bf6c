/*
 * Sleeps through Sleep and takes the path from the process's wide command line.
 */
#include <windows.h>

#include <shellapi.h>

#include "tests/helper_programs/lock_holder/settings_lock_holder.h"

void PauseMilliseconds(int milliseconds) {
  Sleep(static_cast<DWORD>(milliseconds));
}

PathString SettingsPathArgument(char*[]) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv)
    return PathString();
  const PathString path = argc > 1 ? argv[1] : PathString();
  // The argument strings live in the block freed here, so path is built first.
  LocalFree(argv);
  return path;
}
