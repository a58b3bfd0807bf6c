// The process-ID hand-off: the host raises a request flag in its settings
// file and the next sub-process that starts answers it with its process ID.

#ifndef SUBPROCESS_PROCESS_ID_HANDOFF_H_
#define SUBPROCESS_PROCESS_ID_HANDOFF_H_

#include <string>

#include "subprocess/executable_path.h"

// Names in the host's settings file, spelled as the host stores them.
inline constexpr char kSettingsFolderName[] = "Setting";
inline constexpr char kSettingsFileName[] = "Tessarin.ini";
inline constexpr char kLiveSection[] = "Live";
// The two request flags and the keys their answers go to.
inline constexpr char kClickFlagKey[] = "Click";
inline constexpr char kClickAnswerKey[] = "ProcessId";
inline constexpr char kStartFlagKey[] = "Start";
inline constexpr char kStartAnswerKey[] = "ProcessNew";

// Returns the path of the host's settings file for the running executable
// (see SettingsPathForExecutable), or an empty string when the platform
// could not report the executable's full path.
PathString SettingsFilePath();

// Returns |executable_path| cut after its last |separator| with
// "Setting<separator>Tessarin.ini" appended: the settings file in the
// executable's folder, or the relative path when |executable_path| has no
// separator, which the platform resolves against the current folder.
PathString SettingsPathForExecutable(const PathString& executable_path,
                                     PathChar separator);

// If |flag_key| in section "Live" of |settings_path| reads exactly "1",
// writes this process's ID under |id_key| and then, once the ID is stored,
// "0" under |flag_key|. A failed write leaves the flag raised for the next
// sub-process. Does nothing for an empty |settings_path|.
void AnswerProcessIdRequest(const PathString& settings_path,
                            const char* flag_key,
                            const char* id_key);

// The hand-off of one start: answers the "Click" pair, then the "Start"
// pair. When a flag is raised, both are answered under the lock that
// sibling sub-processes share on the file, so that the first sibling to
// get it answers every raised flag: each flag is answered once, and both
// answers name one process. A holder is waited for a bounded time only;
// without the lock the pairs are answered anyway. The lock's wait and the
// writes together end within 2 seconds.
void AnswerProcessIdRequests(const PathString& settings_path);

#endif  // SUBPROCESS_PROCESS_ID_HANDOFF_H_
