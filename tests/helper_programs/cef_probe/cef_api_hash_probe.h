// Loads a libcef given on the command line and prints what it reports of
// itself: an "api_hash=<cef_api_hash(0)>" line and, where libcef exports
// cef_version_info, "cef_version=<major>.<revision>" and
// "chromium_version=<a.b.c.d>" lines.

#ifndef TESTS_HELPER_PROGRAMS_CEF_PROBE_CEF_API_HASH_PROBE_H_
#define TESTS_HELPER_PROGRAMS_CEF_PROBE_CEF_API_HASH_PROBE_H_

using ApiHashFunction = const char* (*)(int entry);
using VersionInfoFunction = int (*)(int entry);

// Prints the report; returns the process exit code.
int PrintLibcefReport(ApiHashFunction api_hash,
                      VersionInfoFunction version_info);

#endif  // TESTS_HELPER_PROGRAMS_CEF_PROBE_CEF_API_HASH_PROBE_H_
