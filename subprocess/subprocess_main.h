#ifndef SUBPROCESS_SUBPROCESS_MAIN_H_
#define SUBPROCESS_SUBPROCESS_MAIN_H_

#include "include/cef_app.h"

// The whole life of a sub-process: answers the host's process-ID requests,
// then runs the secondary process CEF asks for. Returns CEF's exit code.
int RunSubprocess(const CefMainArgs& main_args);

#endif  // SUBPROCESS_SUBPROCESS_MAIN_H_
