#include "profile/process_id_linux.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace profile {

namespace {

constexpr char kProcSelf[] = "/proc/self";

}  // namespace

int ProcessIdInProcfs() {
  // /proc/self links to this process's entry, named by its ID in the PID
  // namespace the procfs belongs to.
  char link[32];
  const ssize_t length = readlink(kProcSelf, link, sizeof(link) - 1);
  if (length > 0) {
    link[length] = '\0';
    char* end = nullptr;
    errno = 0;
    const long id = strtol(link, &end, 10);
    if (errno == 0 && end != link && *end == '\0' && id > 0 && id <= INT_MAX)
      return static_cast<int>(id);
  }
  return static_cast<int>(getpid());
}

bool HasProcessEnded(int process_id) {
  if (process_id <= 0)
    return false;
  struct stat info;
  if (stat(kProcSelf, &info) != 0) {
    // Without /proc the IDs are getpid()'s, which signals reach.
    return kill(static_cast<pid_t>(process_id), 0) != 0 && errno == ESRCH;
  }
  const std::string entry = "/proc/" + std::to_string(process_id);
  // Any answer but "no such entry" leaves the writer alive.
  if (stat(entry.c_str(), &info) == 0 || errno != ENOENT)
    return false;
  // A process that /proc hides from this user (hidepid) still answers a
  // signal, but only where signals and /proc name processes alike: in
  // another PID namespace the same number may be another process.
  if (ProcessIdInProcfs() != static_cast<int>(getpid()))
    return true;
  return kill(static_cast<pid_t>(process_id), 0) != 0 && errno == ESRCH;
}

}  // namespace profile
