// A test program that holds the hand-off lock of a settings file, as a
// sibling sub-process in the middle of its hand-off would.

#ifndef TESTS_HELPER_PROGRAMS_LOCK_HOLDER_SETTINGS_LOCK_HOLDER_H_
#define TESTS_HELPER_PROGRAMS_LOCK_HOLDER_SETTINGS_LOCK_HOLDER_H_

#include "subprocess/settings_access.h"

void PauseMilliseconds(int milliseconds);

// The settings path given as the first argument, in the platform's path
// type: on Windows as the wide command line holds it, so that a folder
// outside the ANSI code page is named exactly.
PathString SettingsPathArgument(char* argv[]);

#endif  // TESTS_HELPER_PROGRAMS_LOCK_HOLDER_SETTINGS_LOCK_HOLDER_H_
