#include "profile/leftover_cleaner_posix.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "profile/atomic_file_posix.h"
#include "profile/file_util_posix.h"

namespace profile {

void RemoveTemporaryFilesOfEndedWriters(const std::string& target) {
  const std::string folder = FolderOf(target);
  const std::string prefix = BaseNameOf(TemporaryFilePrefix(target));
  DIR* listing = opendir(folder.c_str());
  if (!listing)
    return;
  while (const struct dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0)
      continue;
    // "<pid>-<random>": a writer that is gone has no process any more.
    char* end = nullptr;
    errno = 0;
    const long writer = strtol(name.c_str() + prefix.size(), &end, 10);
    if (errno != 0 || end == name.c_str() + prefix.size() || *end != '-' ||
        writer <= 0 || writer == getpid()) {
      continue;
    }
    if (kill(static_cast<pid_t>(writer), 0) != 0 && errno == ESRCH)
      unlinkat(dirfd(listing), name.c_str(), 0);
  }
  closedir(listing);
}

}  // namespace profile
