// The kind of secondary process CEF asked for, as Chromium tells it from
// the command line.

#ifndef SUBPROCESS_PROCESS_TYPE_H_
#define SUBPROCESS_PROCESS_TYPE_H_

#include <string>
#include <string_view>

// The --type value of crashpad's handler, which CEF starts from the
// executable that crash_reporter.cfg names as its ExternalHandler.
inline constexpr wchar_t kCrashpadHandlerProcessType[] = L"crashpad-handler";

// The value of the "type" switch on |command_line|, a whole Windows command
// line as GetCommandLineW() gives it, or empty when there is none. Read as
// Chromium's CommandLine reads it: split into arguments by
// CommandLineToArgvW's rules, switches introduced by "--", "-" or "/" with
// their names in any letter case, the value after the first '=', none after
// an argument "--", and the last of repeated switches counting.
std::wstring ProcessTypeFromCommandLine(std::wstring_view command_line);

#endif  // SUBPROCESS_PROCESS_TYPE_H_
