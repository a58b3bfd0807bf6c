#include "subprocess/process_id_handoff.h"

#include <cstdio>

#include "subprocess/settings_access.h"

namespace {

constexpr char kLiveSection[] = "Live";
constexpr char kRequestRaised[] = "1";
constexpr char kRequestAnswered[] = "0";

void AnswerWhileLocked(const std::string& settings_path,
                       const char* flag_key,
                       const char* id_key) {
  if (ReadSettingValue(settings_path, kLiveSection, flag_key) != kRequestRaised)
    return;

  char process_id[16];
  std::snprintf(process_id, sizeof(process_id), "%d", CurrentProcessId());

  // The ID goes in first so that a host that sees the flag lowered finds the
  // answer already stored.
  WriteSettingValue(settings_path, kLiveSection, id_key, process_id);
  WriteSettingValue(settings_path, kLiveSection, flag_key, kRequestAnswered);
}

}  // namespace

std::string SettingsPathForExecutable(const std::string& executable_path,
                                      char separator) {
  const std::string::size_type last_separator =
      executable_path.rfind(separator);
  std::string path = last_separator == std::string::npos
                         ? std::string()
                         : executable_path.substr(0, last_separator + 1);
  path += "Setting";
  path += separator;
  path += "Tessarin.ini";
  return path;
}

std::string SettingsFilePath() {
  // A path that could not be read in full would name some other folder, so
  // the hand-off must not touch any file at all.
  const std::string executable_path = ExecutablePath();
  if (executable_path.empty())
    return std::string();
  return SettingsPathForExecutable(executable_path, kPathSeparator);
}

void AnswerProcessIdRequest(const std::string& settings_path,
                            const char* flag_key,
                            const char* id_key) {
  // Most starts find no request and need no lock. A raised flag is read
  // again under the lock: sibling sub-processes start together, and only
  // the first of them to get the lock still sees it raised. Without the
  // lock the pair is answered anyway.
  if (settings_path.empty() || ReadSettingValue(settings_path, kLiveSection,
                                                flag_key) != kRequestRaised) {
    return;
  }
  const SettingsLock lock = LockSettingsFile(settings_path);
  AnswerWhileLocked(settings_path, flag_key, id_key);
  UnlockSettingsFile(lock);
}
