// Removing what writers of a file that were killed left beside it: their
// temporary files (see atomic_file_linux.h).

#ifndef PROFILE_LEFTOVER_CLEANER_POSIX_H_
#define PROFILE_LEFTOVER_CLEANER_POSIX_H_

#include <string>

namespace profile {

// Removes the temporary files beside |target| whose writers are no longer
// running. Meant to run while the writers of the file are serialised, so
// that no running writer is mistaken for a dead one; this process's own
// are kept.
void RemoveTemporaryFilesOfEndedWriters(const std::string& target);

}  // namespace profile

#endif  // PROFILE_LEFTOVER_CLEANER_POSIX_H_
