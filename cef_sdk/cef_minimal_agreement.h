// Compile-time checks that cef_minimal/ describes libcef's entry points as
// CEF's own headers do: the executable built without a CEF distribution
// passes libcef the same main-arguments record, calls the same two
// functions the same way and expects the same API hash. Included by the
// platform's checks, which add the record's members.

#ifndef CEF_SDK_CEF_MINIMAL_AGREEMENT_H_
#define CEF_SDK_CEF_MINIMAL_AGREEMENT_H_

#include <stddef.h>

#include <type_traits>

// cef_minimal's declarations first, renamed so that CEF's own can follow in
// the same translation unit. The relative path keeps CEF's include/capi/
// from answering for cef_minimal's.
#define cef_api_hash minimal_cef_api_hash
#define cef_execute_process minimal_cef_execute_process
#define _cef_main_args_t minimal_cef_main_args_s
#define cef_main_args_t minimal_cef_main_args_t
#define _cef_app_t minimal_cef_app_s
#define cef_app_t minimal_cef_app_t
#define CefMainArgs MinimalCefMainArgs
#include "../cef_minimal/include/capi/cef_app_capi.h"
#include "../cef_minimal/include/cef_api_hash.h"
#undef cef_api_hash
#undef cef_execute_process
#undef _cef_main_args_t
#undef cef_main_args_t
#undef _cef_app_t
#undef cef_app_t
#undef CefMainArgs

namespace cef_minimal_agreement {
constexpr char kMinimalApiHash[] = CEF_API_HASH_PLATFORM;
}  // namespace cef_minimal_agreement
#undef CEF_API_HASH_PLATFORM
#undef CEF_API_HASH_WINDOWS
#undef CEF_API_HASH_LINUX
#undef CEF_EXPORT

#include "include/capi/cef_app_capi.h"
#include "include/cef_version.h"

namespace cef_minimal_agreement {

constexpr bool SameText(const char* a, const char* b) {
  return *a == *b && (*a == '\0' || SameText(a + 1, b + 1));
}

static_assert(SameText(kMinimalApiHash, CEF_API_HASH_PLATFORM),
              "cef_minimal expects another API hash than CEF's headers");

// Function pointer types carry the calling convention, so each side is
// compared with the default (cdecl) one that libcef's exports use.
static_assert(std::is_same<decltype(&minimal_cef_api_hash),
                           decltype(&cef_api_hash)>::value,
              "cef_api_hash is declared differently");
static_assert(
    std::is_same<decltype(&cef_api_hash), const char* (*)(int)>::value,
    "cef_api_hash is not a cdecl function of an int");
static_assert(
    std::is_same<decltype(&cef_execute_process),
                 int (*)(const cef_main_args_t*, cef_app_t*, void*)>::value,
    "CEF's cef_execute_process has another type");
static_assert(std::is_same<decltype(&minimal_cef_execute_process),
                           int (*)(const minimal_cef_main_args_t*,
                                   minimal_cef_app_t*,
                                   void*)>::value,
              "cef_minimal's cef_execute_process has another type");

static_assert(sizeof(minimal_cef_main_args_t) == sizeof(cef_main_args_t),
              "cef_main_args_t has another size");
static_assert(alignof(minimal_cef_main_args_t) == alignof(cef_main_args_t),
              "cef_main_args_t has another alignment");

}  // namespace cef_minimal_agreement

// A member of the main-arguments record at the same offset with the same type.
#define CEF_MINIMAL_AGREES_ON_MEMBER(member)                                \
  static_assert(offsetof(minimal_cef_main_args_t, member) ==                \
                        offsetof(cef_main_args_t, member) &&                \
                    std::is_same<decltype(minimal_cef_main_args_t::member), \
                                 decltype(cef_main_args_t::member)>::value, \
                "cef_main_args_t::" #member " differs")

#endif  // CEF_SDK_CEF_MINIMAL_AGREEMENT_H_
