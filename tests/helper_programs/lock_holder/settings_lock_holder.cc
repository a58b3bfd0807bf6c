// Usage: settings_lock_holder SETTINGS HOLD_MS READY_FILE
//
// Takes the hand-off lock of SETTINGS, creates READY_FILE, holds the lock
// for HOLD_MS milliseconds, lowers the "Click" flag as an answering
// sub-process would, and releases the lock. Exits with 1 when the lock
// could not be had.

#include <cstdio>
#include <cstdlib>

#include "subprocess/settings_access.h"
#include "tests/helper_programs/lock_holder/settings_lock_holder.h"

int main(int argc, char* argv[]) {
  if (argc != 4)
    return 2;
  const PathString settings_path = SettingsPathArgument(argv);
  const SettingsLock lock = LockSettingsFile(settings_path, 2000);
  if (!lock.held())
    return 1;
  if (std::FILE* ready = std::fopen(argv[3], "wb"))
    std::fclose(ready);
  PauseMilliseconds(std::atoi(argv[2]));
  return WriteSettingValue(settings_path, "Live", "Click", "0") ? 0 : 3;
}
