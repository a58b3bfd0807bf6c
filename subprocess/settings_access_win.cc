#include "subprocess/settings_access.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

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

namespace {

// The mutex name for a settings file: a hash of its full path with letter
// case folded, so that two spellings of one file share one mutex, in the
// session's namespace.
std::string SettingsMutexName(const std::string& path) {
  char full_path[MAX_PATH];
  const DWORD length =
      GetFullPathNameA(path.c_str(), MAX_PATH, full_path, nullptr);
  const std::string name =
      length > 0 && length < MAX_PATH ? std::string(full_path, length) : path;
  // Folded with kernel32's own tables, so that no user32.dll is loaded.
  std::string folded = name;
  if (!name.empty()) {
    LCMapStringA(LOCALE_INVARIANT, LCMAP_LOWERCASE, name.data(),
                 static_cast<int>(name.size()), &folded[0],
                 static_cast<int>(folded.size()));
  }

  // 64-bit FNV-1a: mutex names may hold no backslash and are limited in
  // length, while paths are neither.
  uint64_t hash = 14695981039346656037ull;
  for (const char c : folded) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char mutex_name[64];
  std::snprintf(mutex_name, sizeof(mutex_name),
                "Local\\Tessarin.Settings.%016llx",
                static_cast<unsigned long long>(hash));
  return mutex_name;
}

}  // namespace

SettingsLock LockSettingsFile(const std::string& path) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, SettingsMutexName(path).c_str());
  if (!mutex)
    return kNoSettingsLock;
  // A holder that died without releasing the mutex leaves it abandoned; the
  // file is whole either way, since each write is complete on its own.
  const DWORD wait = WaitForSingleObject(mutex, kSettingsLockWaitMilliseconds);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return kNoSettingsLock;
  }
  return reinterpret_cast<SettingsLock>(mutex);
}

void UnlockSettingsFile(SettingsLock lock) {
  if (lock == kNoSettingsLock)
    return;
  HANDLE mutex = reinterpret_cast<HANDLE>(lock);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}
