// A stand-in for libcef in tests: it exports every function CEF's headers
// declare, serves the two the sub-process calls (every other one reports
// its name and aborts), reports the API hash and exit code that a test wrote
// into "stub_cef.cfg" beside it, and records each cef_execute_process call
// in "cef_call.txt" beside it, with a copy of the settings file as it was at
// that moment in "cef_call_settings.ini" (with "record_per_process=1" in the
// configuration, "cef_call.<pid>.txt" and "cef_call_settings.<pid>.ini").
// With "hold_seconds=N" it returns from cef_execute_process only N seconds
// after recording the call: a stand-in that holds the call, as a renderer
// running a page does. When loaded it leaves
// "loaded.<pid>" beside it, which shows tests that the process really
// started. Never shipped.

#ifndef TESTS_HELPER_PROGRAMS_STUB_LIBCEF_STUB_LIBCEF_H_
#define TESTS_HELPER_PROGRAMS_STUB_LIBCEF_STUB_LIBCEF_H_

#include <cstdio>
#include <string>

#include "include/capi/cef_app_capi.h"

namespace stub_libcef {

// The folder that holds the stand-in library, with a trailing separator.
// Paths are UTF-8 on Windows, so that installs in any folder are recorded.
std::string LibraryFolder();

std::FILE* OpenFile(const std::string& path, const char* mode);
bool IsRegularFile(const std::string& path);

// The settings file of an installation laid out around the library.
std::string SettingsFileIn(const std::string& folder);

int CurrentProcessId();

void PauseSeconds(int seconds);

// Writes the platform's main-arguments record as "name=value" lines.
void RecordMainArgs(const cef_main_args_t* args, std::FILE* record);

// Leaves the "loaded.<pid>" marker; called by the platform's load hook.
void RecordLoad();

}  // namespace stub_libcef

#endif  // TESTS_HELPER_PROGRAMS_STUB_LIBCEF_STUB_LIBCEF_H_
