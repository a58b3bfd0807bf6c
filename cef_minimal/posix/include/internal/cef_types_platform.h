// Linux form of CEF's main arguments: the argument count and vector exactly
// as main() received them, which libcef parses itself.

#ifndef CEF_MINIMAL_POSIX_INCLUDE_INTERNAL_CEF_TYPES_PLATFORM_H_
#define CEF_MINIMAL_POSIX_INCLUDE_INTERNAL_CEF_TYPES_PLATFORM_H_

#ifndef CEF_EXPORT
#define CEF_EXPORT __attribute__((visibility("default")))
#endif

#define CEF_API_HASH_PLATFORM CEF_API_HASH_LINUX

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _cef_main_args_t {
  int argc;
  char** argv;
} cef_main_args_t;

#ifdef __cplusplus
}

class CefMainArgs : public cef_main_args_t {
 public:
  CefMainArgs() : cef_main_args_t{0, nullptr} {}
  CefMainArgs(int argc_arg, char** argv_arg)
      : cef_main_args_t{argc_arg, argv_arg} {}
};
#endif

#endif  // CEF_MINIMAL_POSIX_INCLUDE_INTERNAL_CEF_TYPES_PLATFORM_H_
