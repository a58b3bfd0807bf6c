#include "subprocess/parent_process_watch.h"

void WatchParentProcess() {
  // Chromium's POSIX children end themselves when the browser process dies:
  // the zygote and every process it forked see their sockets to the browser
  // close and exit, busy or not.
}
