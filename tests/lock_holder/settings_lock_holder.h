// A test program that holds the hand-off lock of a settings file, as a
// sibling sub-process in the middle of its hand-off would.

#ifndef TESTS_LOCK_HOLDER_SETTINGS_LOCK_HOLDER_H_
#define TESTS_LOCK_HOLDER_SETTINGS_LOCK_HOLDER_H_

void PauseMilliseconds(int milliseconds);

#endif  // TESTS_LOCK_HOLDER_SETTINGS_LOCK_HOLDER_H_
