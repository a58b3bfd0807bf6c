#include "subprocess/process_id_linux.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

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

