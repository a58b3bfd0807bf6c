// The process-ID hand-off: the host raises a request flag in its settings
// file and the next sub-process that starts answers it with its process ID.

#ifndef SUBPROCESS_PROCESS_ID_HANDOFF_H_
#define SUBPROCESS_PROCESS_ID_HANDOFF_H_

#include <string>

// Returns "Setting\Tessarin.ini" (with the platform's path separator) in the
// folder of the running executable, or an empty string when the platform
// could not report the executable's full path.
std::string SettingsFilePath();

// If |flag_key| in section "Live" of |settings_path| reads exactly "1",
// writes this process's ID under |id_key| and then "0" under |flag_key|.
// Does nothing for an empty |settings_path|. Write failures are ignored.
void AnswerProcessIdRequest(const std::string& settings_path,
                            const char* flag_key,
                            const char* id_key);

#endif  // SUBPROCESS_PROCESS_ID_HANDOFF_H_
