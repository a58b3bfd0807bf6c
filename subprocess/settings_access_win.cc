#include "subprocess/settings_access.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Values read from the file are handed on as UTF-8.
std::string WideToUtf8(const wchar_t* text, size_t length) {
  if (length == 0)
    return std::string();
  const int size = WideCharToMultiByte(
      CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return std::string();
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &narrow[0],
                      size, nullptr, nullptr);
  return narrow;
}

std::wstring AsciiToWide(const char* text) {
  return std::wstring(text, text + strlen(text));
}

}  // namespace

std::string ReadSettingValue(const PathString& path,
                             const char* section,
                             const char* key,
                             size_t buffer_size,
                             std::chrono::steady_clock::time_point) {
  if (path.empty() || buffer_size == 0)
    return std::string();
  std::vector<wchar_t> value(buffer_size);
  const DWORD length = GetPrivateProfileStringW(
      AsciiToWide(section).c_str(), AsciiToWide(key).c_str(), L"", value.data(),
      static_cast<DWORD>(buffer_size), path.c_str());
  return WideToUtf8(value.data(), length);
}

// The Windows profile functions do not wait: the lock may take the whole
// of the hand-off's time.
const int kSettingsWriteWaitMilliseconds = 0;

bool WriteSettingValue(const PathString& path,
                       const char* section,
                       const char* key,
                       const char* value) {
  if (path.empty())
    return false;
  // Windows keeps an ANSI file ANSI when it writes through the wide
  // functions, so the host reads its file as before.
  return WritePrivateProfileStringW(
             AsciiToWide(section).c_str(), AsciiToWide(key).c_str(),
             AsciiToWide(value).c_str(), path.c_str()) != 0;
}

bool WriteSettingAnswer(const PathString& path,
                        const char* section,
                        const char* key,
                        const char* value,
                        const SettingRequest&,
                        std::chrono::steady_clock::time_point) {
  return WriteSettingValue(path, section, key, value);
}

int CurrentProcessId() {
  return static_cast<int>(GetCurrentProcessId());
}

namespace {

// The full path of |path| with letter case folded, so that two spellings of
// one file give one name. When the full path cannot be had, |path| itself
// is folded; when folding fails, the unfolded path is returned.
std::wstring FoldedFullPath(const std::wstring& path) {
  std::wstring full_path = path;
  const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length > 0) {
    std::vector<wchar_t> buffer(length);
    const DWORD written =
        GetFullPathNameW(path.c_str(), length, buffer.data(), nullptr);
    if (written > 0 && written < length)
      full_path.assign(buffer.data(), written);
  }
  // Folded with kernel32's own tables, so that no user32.dll is loaded.
  // Lower-casing keeps the length of every UTF-16 string, but the result is
  // checked rather than assumed.
  std::wstring folded(full_path.size(), L'\0');
  const int folded_length =
      LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, full_path.data(),
                   static_cast<int>(full_path.size()), &folded[0],
                   static_cast<int>(folded.size()));
  if (full_path.empty() ||
      folded_length != static_cast<int>(full_path.size())) {
    return full_path;
  }
  return folded;
}

// The mutex name for a settings file: a hash of its folded full path, under
// Local\, the namespace of the user's session. Mutex names may hold no
// backslash after it and are limited in length, while paths are neither.
std::wstring SettingsMutexName(const PathString& path) {
  // 64-bit FNV-1a over the UTF-16 code units.
  uint64_t hash = 14695981039346656037ull;
  for (const wchar_t c : FoldedFullPath(path)) {
    const uint16_t unit = static_cast<uint16_t>(c);
    hash ^= unit & 0xff;
    hash *= 1099511628211ull;
    hash ^= unit >> 8;
    hash *= 1099511628211ull;
  }
  std::wstring name = L"Local\\Tessarin.Settings.";
  for (int shift = 60; shift >= 0; shift -= 4)
    name += L"0123456789abcdef"[(hash >> shift) & 0xf];
  return name;
}

}  // namespace

void SettingsLock::Release() {
  if (handle_ == kNoHandle)
    return;
  HANDLE mutex = static_cast<HANDLE>(std::exchange(handle_, kNoHandle));
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

SettingsLock LockSettingsFile(const PathString& path, int wait_milliseconds) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, SettingsMutexName(path).c_str());
  if (!mutex)
    return SettingsLock();
  // A holder that died without releasing the mutex leaves it abandoned. It
  // is taken all the same: the dead holder never releases it, and declining
  // it would only make this answer wait the whole time and then go on
  // without the lock. What the holder left in the file is not repaired
  // either way (the profile functions rewrite the file in place, so a
  // holder killed in the middle of a write can leave it short); this answer
  // starts from what the file holds now.
  const DWORD wait =
      WaitForSingleObject(mutex, static_cast<DWORD>(wait_milliseconds));
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return SettingsLock();
  }
  return SettingsLock(mutex);
}
