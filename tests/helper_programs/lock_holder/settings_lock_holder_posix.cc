/*
 * Sleeps through nanosleep and passes the path argument on unchanged.
 */
#include <time.h>

#include "tests/helper_programs/lock_holder/settings_lock_holder.h"

void PauseMilliseconds(int milliseconds) {
  struct timespec pause = {milliseconds / 1000,
                           (milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep leaves the remaining time in pause, so the loop sleeps only that.
  while (nanosleep(&pause, &pause) != 0) {
  }
}

PathString SettingsPathArgument(char* argv[]) {
  return argv[1];
}
