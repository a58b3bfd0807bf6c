#include "subprocess/settings_access.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <time.h>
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

namespace {

long long MonotonicMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

SettingsLock LockSettingsFile(const std::string& path) {
  // The lock is held on the settings folder: atomic replacement swaps the
  // file itself, and no lock file needs to be created.
  const std::string::size_type slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return kNoSettingsLock;

  const long long deadline =
      MonotonicMilliseconds() + kSettingsLockWaitMilliseconds;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      return fd;
    if ((errno != EWOULDBLOCK && errno != EINTR) ||
        MonotonicMilliseconds() >= deadline) {
      close(fd);
      return kNoSettingsLock;
    }
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void UnlockSettingsFile(SettingsLock lock) {
  // Closing the folder releases the lock.
  if (lock != kNoSettingsLock)
    close(static_cast<int>(lock));
}
