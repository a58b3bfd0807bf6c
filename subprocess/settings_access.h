// Platform services behind the process-ID hand-off. Each platform implements
// them in settings_access_<platform>.cc.

#ifndef SUBPROCESS_SETTINGS_ACCESS_H_
#define SUBPROCESS_SETTINGS_ACCESS_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Values are read through a buffer of this many bytes, terminator included.
constexpr size_t kSettingValueBufferSize = 30;

// The separator between folders in the executable's path.
extern const char kPathSeparator;

// Returns the running executable's full path, or an empty string when the
// platform failed to report it or reported it cut to fit its buffer.
std::string ExecutablePath();

// Returns the value of |key| in |section|, cut to fit the value buffer, or
// an empty string when the file, section or key is missing.
std::string ReadSettingValue(const std::string& path,
                             const char* section,
                             const char* key);

// Stores |value| under |key| in |section|; returns whether it was stored.
bool WriteSettingValue(const std::string& path,
                       const char* section,
                       const char* key,
                       const char* value);

int CurrentProcessId();

// A cross-process lock that serialises the hand-off on one settings file, so
// that sub-processes starting together answer a raised flag once.
using SettingsLock = intptr_t;
constexpr SettingsLock kNoSettingsLock = -1;

// How long a sub-process waits for the lock before it answers without it.
constexpr int kSettingsLockWaitMilliseconds = 2000;

// Returns the held lock, or kNoSettingsLock when it could not be had in time
// or at all; the caller then goes on without it.
SettingsLock LockSettingsFile(const std::string& path);
void UnlockSettingsFile(SettingsLock lock);

// Returns |executable_path| cut after its last |separator| (or to nothing
// when it has none) with "Setting<separator>Tessarin.ini" appended.
std::string SettingsPathForExecutable(const std::string& executable_path,
                                      char separator);

#endif  // SUBPROCESS_SETTINGS_ACCESS_H_
