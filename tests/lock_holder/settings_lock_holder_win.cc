/*
 * Implements the lock holder's pause with Sleep, which already counts in milliseconds.
 */
#include <windows.h>

#include "tests/lock_holder/settings_lock_holder.h"

void PauseMilliseconds(int milliseconds) {
  Sleep(static_cast<DWORD>(milliseconds));
}
