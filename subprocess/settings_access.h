// Platform services behind the process-ID hand-off: the profile calls on
// the settings file, the process ID and a lock shared with sibling
// sub-processes. Each platform implements them in
// settings_access_<platform>.cc. Paths are PathStrings (executable_path.h).

#ifndef SUBPROCESS_SETTINGS_ACCESS_H_
#define SUBPROCESS_SETTINGS_ACCESS_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "subprocess/executable_path.h"

// Returns the value of |key| in |section| as read through a buffer of
// |buffer_size| bytes (characters on Windows), terminator included, or an
// empty string when the file, section or key is missing. On Linux a read
// that meets a sibling in the middle of its write waits for it until
// |deadline|, then reads the file as missing; the Windows profile
// functions do not wait.
std::string ReadSettingValue(const PathString& path,
                             const char* section,
                             const char* key,
                             size_t buffer_size,
                             std::chrono::steady_clock::time_point deadline);

// Stores |value| under |key| in |section|; returns whether it was stored.
[[nodiscard]] bool WriteSettingValue(const PathString& path,
                                     const char* section,
                                     const char* key,
                                     const char* value);

// A raised request flag that a write answers: |flag_key| of the written
// section reads |raised| through a buffer of |buffer_size| bytes; and, when
// |answer_key| is set, |answer_key| holds |answer|, the answer this
// process stored.
struct SettingRequest {
  const char* flag_key;
  const char* raised;
  size_t buffer_size;
  const char* answer_key = nullptr;
  const char* answer = nullptr;
};

// How long, in all, the writes of one hand-off may wait for a host that
// holds its settings file, on this platform: the hand-off leaves them this
// much of its time.
extern const int kSettingsWriteWaitMilliseconds;

// Stores |value| under |key| in |section| as the answer to |request|;
// returns whether it was stored. On Linux the request is read again in the
// text each attempt edits, and nothing is stored once it no longer stands;
// attempts end at |deadline|. The Windows profile functions write in place
// right after the hand-off's read, and this is a plain write there, which
// takes no deadline.
[[nodiscard]] bool WriteSettingAnswer(
    const PathString& path,
    const char* section,
    const char* key,
    const char* value,
    const SettingRequest& request,
    std::chrono::steady_clock::time_point deadline);

int CurrentProcessId();

// A cross-process lock on one settings file, held by sub-processes while
// they answer a request so that siblings starting together answer it once.
// Released when it goes out of scope; a default one holds nothing.
class SettingsLock {
 public:
#if defined(_WIN32)
  // A named mutex.
  using Handle = void*;
  static constexpr Handle kNoHandle = nullptr;
#else
  // An open descriptor of the settings folder with an flock on it.
  using Handle = int;
  static constexpr Handle kNoHandle = -1;
#endif

  SettingsLock() = default;
  explicit SettingsLock(Handle handle) : handle_(handle) {}
  SettingsLock(SettingsLock&& other) noexcept
      : handle_(std::exchange(other.handle_, kNoHandle)) {}
  SettingsLock& operator=(SettingsLock&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  ~SettingsLock() {
    Release();
  }

  bool held() const {
    return handle_ != kNoHandle;
  }

 private:
  void Release();

  Handle handle_ = kNoHandle;
};

// Takes the lock of the settings file at |path|, waiting at most
// |wait_milliseconds| for a holder to release it. Returns a lock that holds
// nothing when it could not be had in time or at all.
SettingsLock LockSettingsFile(const PathString& path, int wait_milliseconds);

#endif  // SUBPROCESS_SETTINGS_ACCESS_H_
