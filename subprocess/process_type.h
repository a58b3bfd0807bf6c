// The kind of secondary process CEF asked for, as Chromium tells it from
// the command line.

#ifndef SUBPROCESS_PROCESS_TYPE_H_
#define SUBPROCESS_PROCESS_TYPE_H_

#include <string>
#include <string_view>
#include <vector>

// The --type value of crashpad's handler, which CEF starts from the
// executable that crash_reporter.cfg names as its ExternalHandler.
inline constexpr wchar_t kCrashpadHandlerProcessType[] = L"crashpad-handler";

// The value of the "type" switch on |command_line|, a whole Windows command
// line as GetCommandLineW() gives it, or empty when there is none. Read as
// Chromium 66's CommandLine reads it on Windows (ParseFromString and
// AppendSwitchesAndArguments): the whole line trimmed of whitespace, then
// split into arguments exactly as CommandLineToArgvW splits them, each
// argument trimmed of whitespace, switches introduced by "--", "-" or "/"
// with their names narrowed to ASCII by each unit's low byte and read in
// any letter case, the value after the first '=', none after an argument
// "--", and the last of repeated switches counting.
std::wstring ProcessTypeFromCommandLine(std::wstring_view command_line);

// The two halves of ProcessTypeFromCommandLine: |command_line| split into
// arguments as CommandLineToArgvW splits it, the program name first; and
// the "type" switch read from such |arguments|.
std::vector<std::wstring> CommandLineArguments(std::wstring_view command_line);
std::wstring ProcessTypeFromArguments(
    const std::vector<std::wstring>& arguments);

#endif  // SUBPROCESS_PROCESS_TYPE_H_
