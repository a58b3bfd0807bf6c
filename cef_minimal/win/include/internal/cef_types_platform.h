// Windows form of CEF's main arguments: the module instance handle. CEF reads
// the command line itself through GetCommandLineW.

#ifndef CEF_MINIMAL_WIN_INCLUDE_INTERNAL_CEF_TYPES_PLATFORM_H_
#define CEF_MINIMAL_WIN_INCLUDE_INTERNAL_CEF_TYPES_PLATFORM_H_

#include <windows.h>

#ifndef CEF_EXPORT
#define CEF_EXPORT __declspec(dllimport)
#endif

#define CEF_API_HASH_PLATFORM CEF_API_HASH_WINDOWS

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _cef_main_args_t {
  HINSTANCE instance;
} cef_main_args_t;

#ifdef __cplusplus
}

class CefMainArgs : public cef_main_args_t {
 public:
  CefMainArgs() : cef_main_args_t{nullptr} {}
  explicit CefMainArgs(HINSTANCE hInstance) : cef_main_args_t{hInstance} {}
};
#endif

#endif  // CEF_MINIMAL_WIN_INCLUDE_INTERNAL_CEF_TYPES_PLATFORM_H_
