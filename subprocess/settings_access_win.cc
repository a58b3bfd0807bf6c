#include "subprocess/settings_access.h"

#include <windows.h>

const char kPathSeparator = '\\';

std::string ExecutablePath() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // On truncation GetModuleFileNameA returns the buffer size.
  if (length == 0 || length >= MAX_PATH)
    return std::string();
  return std::string(path, length);
}

std::string ReadSettingValue(const std::string& path,
                             const char* section,
                             const char* key) {
  char value[kSettingValueBufferSize];
  GetPrivateProfileStringA(section, key, "", value, sizeof(value),
                           path.c_str());
  return value;
}

bool WriteSettingValue(const std::string& path,
                       const char* section,
                       const char* key,
                       const char* value) {
  return WritePrivateProfileStringA(section, key, value, path.c_str()) != 0;
}

int CurrentProcessId() {
  return static_cast<int>(GetCurrentProcessId());
}
