#include "subprocess/settings_access.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "base/file_util_posix.h"
#include "subprocess/process_id_linux.h"
#include "profile/profile_file.h"

const int kSettingsWriteWaitMilliseconds = profile::kWriteWaitMilliseconds;

namespace {

// |deadline| on the profile library's clock, CLOCK_MONOTONIC in
// milliseconds.
long long ProfileDeadline(std::chrono::steady_clock::time_point deadline) {
  return base::MonotonicMilliseconds() +
         std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now())
             .count();
}

}  // namespace

std::string ReadSettingValue(const PathString& path,
                             const char* section,
                             const char* key,
                             size_t buffer_size,
                             std::chrono::steady_clock::time_point deadline) {
  return profile::ReadProfileString(path, section, key, buffer_size,
                                    ProfileDeadline(deadline));
}

bool WriteSettingValue(const PathString& path,
                       const char* section,
                       const char* key,
                       const char* value) {
  return profile::WriteProfileString(path, section, key, value);
}

bool WriteSettingAnswer(const PathString& path,
                        const char* section,
                        const char* key,
                        const char* value,
                        const SettingRequest& request,
                        std::chrono::steady_clock::time_point deadline) {
  return profile::WriteProfileStringAnswering(
      path, section, key, value,
      {request.flag_key, request.raised, request.buffer_size,
       request.answer_key, request.answer},
      ProfileDeadline(deadline));
}

int CurrentProcessId() {
  // The ID the host sees: CEF's sandbox starts the zygote in a PID namespace
  // of its own, where getpid() is 1, but main() still sees the host's /proc.
  return ProcessIdInProcfs();
}

void SettingsLock::Release() {
  // Closing the folder releases the flock.
  if (handle_ != kNoHandle)
    close(std::exchange(handle_, kNoHandle));
}

SettingsLock LockSettingsFile(const PathString& path, int wait_milliseconds) {
  // The lock is held on the settings folder, so that no lock file needs to
  // be created beside the host's.
  const std::string::size_type slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return SettingsLock();
  // Owns the descriptor from here on, and closes it unless it is returned.
  SettingsLock lock(fd);

  const long long deadline =
      base::MonotonicMilliseconds() + wait_milliseconds;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      return lock;
    if ((errno != EWOULDBLOCK && errno != EINTR) ||
        base::MonotonicMilliseconds() >= deadline) {
      return SettingsLock();
    }
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}
