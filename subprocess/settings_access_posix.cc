#include "subprocess/settings_access.h"

#include <limits.h>
#include <unistd.h>

#include "subprocess/profile_file.h"

const char kPathSeparator = '/';

std::string ExecutablePath() {
  // /proc/self/exe names the executable itself, whatever argv[0] says.
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
  // readlink truncates silently: a result that fills the buffer may be cut.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(path))
    return std::string();
  return std::string(path, static_cast<size_t>(length));
}

std::string ReadSettingValue(const std::string& path,
                             const char* section,
                             const char* key) {
  return profile::ReadProfileString(path, section, key,
                                    kSettingValueBufferSize);
}

bool WriteSettingValue(const std::string& path,
                       const char* section,
                       const char* key,
                       const char* value) {
  return profile::WriteProfileString(path, section, key, value);
}

int CurrentProcessId() {
  return static_cast<int>(getpid());
}
