#include "profile/leftover_cleaner_posix.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "profile/atomic_file_linux.h"
#include "profile/file_util_posix.h"
#include "profile/process_id_linux.h"

namespace profile {

void RemoveTemporaryFilesOfEndedWriters(const std::string& target) {
  const std::string folder = FolderOf(target);
  const std::string prefix = BaseNameOf(TemporaryFilePrefix(target));
  DIR* listing = opendir(folder.c_str());
  if (!listing)
    return;
  const int self = ProcessIdInProcfs();
  while (const struct dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0)
      continue;
    // "<pid>-<random>", with the writer's ID in the PID namespace of the
    // /proc it saw. Writers of one file see the same /proc as long as they
    // run in one installation's processes (a sandboxed zygote keeps its
    // host's until its main() returns), so the IDs are compared in that
    // namespace, whatever namespace getpid() answers in.
    char* end = nullptr;
    errno = 0;
    const long writer = strtol(name.c_str() + prefix.size(), &end, 10);
    if (errno != 0 || end == name.c_str() + prefix.size() || *end != '-' ||
        writer <= 0 || writer > INT_MAX || writer == self) {
      continue;
    }
    if (HasProcessEnded(static_cast<int>(writer)))
      unlinkat(dirfd(listing), name.c_str(), 0);
  }
  closedir(listing);
}

}  // namespace profile
