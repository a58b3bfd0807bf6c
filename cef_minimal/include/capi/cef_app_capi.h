// The two libcef entry points that CefExecuteProcess needs, as libcef
// exports them.

#ifndef CEF_MINIMAL_INCLUDE_CAPI_CEF_APP_CAPI_H_
#define CEF_MINIMAL_INCLUDE_CAPI_CEF_APP_CAPI_H_

#include "include/internal/cef_types_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opaque here: this layer never passes application callbacks to libcef.
typedef struct _cef_app_t cef_app_t;

// Returns the API hash libcef was built with; entry 0 is the platform hash.
CEF_EXPORT const char* cef_api_hash(int entry);

CEF_EXPORT int cef_execute_process(const cef_main_args_t* args,
                                   cef_app_t* application,
                                   void* windows_sandbox_info);

#ifdef __cplusplus
}
#endif

#endif  // CEF_MINIMAL_INCLUDE_CAPI_CEF_APP_CAPI_H_
