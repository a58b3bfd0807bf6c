#ifndef SUBPROCESS_PARENT_PROCESS_WATCH_H_
#define SUBPROCESS_PARENT_PROCESS_WATCH_H_

// Makes this process end soon after the process that started it is gone.
//
// On Windows an idle secondary process ends by itself once its browser
// process died, but nothing ends a busy one: without CEF's sandbox there is
// no job object, and a child that is busy, such as a renderer running a
// script, never notices that its connection to the browser broke. It would
// run on, often at full CPU, until the user ends it by hand. Where the
// platform already ends such children (Chromium's zygote and its children
// on Linux), this does nothing.
//
// Every secondary process is watched but crashpad's handler (--type=
// crashpad-handler), which ends by itself once the last process it serves
// is gone and must not be cut short in an upload. The watch costs nothing
// while the parent lives, reads only the process type from the command line
// and never touches the settings file. A process whose parent cannot be
// identified is not watched.
void WatchParentProcess();

#endif  // SUBPROCESS_PARENT_PROCESS_WATCH_H_
