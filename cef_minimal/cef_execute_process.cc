// CefExecuteProcess as CEF's wrapper library provides it: refuse a libcef of
// another API version, otherwise hand the process to cef_execute_process.

#include <cstring>

#include "include/capi/cef_app_capi.h"
#include "include/cef_api_hash.h"
#include "include/cef_app.h"

// Test builds may stand in another expected hash to show what a mismatch
// does against a real libcef; shipped builds never define this.
#ifdef CEF_MINIMAL_EXPECTED_API_HASH
#undef CEF_API_HASH_PLATFORM
#define CEF_API_HASH_PLATFORM CEF_MINIMAL_EXPECTED_API_HASH
#endif

int CefExecuteProcess(const CefMainArgs& args,
                      CefRefPtr<CefApp> application,
                      void* windows_sandbox_info) {
  const char* api_hash = cef_api_hash(0);
  if (!api_hash || std::strcmp(api_hash, CEF_API_HASH_PLATFORM) != 0)
    return 0;

  // This layer has no bridge that would expose CefApp callbacks to libcef;
  // refuse an application object rather than silently dropping it.
  if (application)
    return 0;

  return cef_execute_process(&args, nullptr, windows_sandbox_info);
}
