/* Gives the linker the two libcef.so symbols the executable imports, as an
 * import library does on Windows. It is never installed or loaded: the
 * executable finds the real libcef.so next to itself at run time. */

#include <stdlib.h>

#include "include/capi/cef_app_capi.h"

const char* cef_api_hash(int entry) {
  (void)entry;
  abort();
}

int cef_execute_process(const cef_main_args_t* args,
                        cef_app_t* application,
                        void* windows_sandbox_info) {
  (void)args;
  (void)application;
  (void)windows_sandbox_info;
  abort();
}
