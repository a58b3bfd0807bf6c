// The running executable's path, in the platform's own string type.
//
// Paths are kept as Chromium's FilePath keeps them: UTF-16 on Windows,
// built once from what the wide functions report and handed back to them
// unchanged, so that an install folder outside the ANSI code page is
// found; elsewhere the bytes the platform uses. ExecutablePath() is
// implemented in executable_path_win.cc and, since it reads
// /proc/self/exe, executable_path_linux.cc.

#ifndef SUBPROCESS_EXECUTABLE_PATH_H_
#define SUBPROCESS_EXECUTABLE_PATH_H_

#include <string>

#if defined(_WIN32)
using PathString = std::wstring;
#else
using PathString = std::string;
#endif
using PathChar = PathString::value_type;

// The separator between folders in the executable's path.
extern const PathChar kPathSeparator;

// Returns the running executable's full path, or an empty string when the
// platform failed to report it in full.
PathString ExecutablePath();

#endif  // SUBPROCESS_EXECUTABLE_PATH_H_
