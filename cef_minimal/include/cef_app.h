// The part of CEF's application API that a sub-process executable uses:
// CefApp, CefMainArgs and CefExecuteProcess, with the same names and
// signatures as in a CEF binary distribution.

#ifndef CEF_MINIMAL_INCLUDE_CEF_APP_H_
#define CEF_MINIMAL_INCLUDE_CEF_APP_H_

#include "include/cef_base.h"
#include "include/internal/cef_types_platform.h"

// Application-wide callbacks. This layer defines none of them; it exists so
// that callers can spell an empty CefRefPtr<CefApp> as with CEF itself.
class CefApp : public virtual CefBaseRefCounted {};

// Runs a secondary process when the command line names one and returns its
// exit code; returns -1 for a process that is not a secondary process and 0
// when libcef was built for another API version than these headers.
int CefExecuteProcess(const CefMainArgs& args,
                      CefRefPtr<CefApp> application,
                      void* windows_sandbox_info);

#endif  // CEF_MINIMAL_INCLUDE_CEF_APP_H_
