// Writing a file so that a reader or a crash never finds it torn: the new
// content goes to a temporary file beside it, which is flushed and renamed
// over it once the file is seen to still hold what the content was built
// from. Where a replacement cannot keep what a file relies on, the file is
// written in place instead, which is not crash-safe. The job of
// leftover_cleaner_posix.h, removing what killed writers left, is apart.

#ifndef PROFILE_ATOMIC_FILE_LINUX_H_
#define PROFILE_ATOMIC_FILE_LINUX_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "profile/text_edit.h"

namespace profile {

// What a write of a file came to.
enum class WriteResult {
  kWritten,
  kFailed,
  // The file changed between the read and the write; build the write again
  // from the new content.
  kChangedMeanwhile,
  // A replacement cannot keep what the file's owner relies on; write in
  // place.
  kNeedsInPlace,
};

// The state a file was read in: its status, and the digest of its content
// as read when the write was computed, every byte from the start to its
// size then. A write lands only on a file that still holds that content.
struct ReadState {
  struct stat info;
  uint64_t digest = 0;
};

// Temporary files are named "<file>.tmp-<pid>-<random>": the random part
// keeps the name from being guessed or met again when a process ID comes
// back, and the process ID (as /proc names it, see process_id_linux.h)
// tells whether the writer is still alive. This is the part before the
// process ID.
std::string TemporaryFilePrefix(const std::string& target);

// Writes the file |source| (or nothing, for a new file, with |source| -1)
// with |edit| applied to a new file beside |target| and renames it over
// |target|, so that |target| is never seen half written. |read| is the
// state |target| was read in, whose mode and owner the new file takes, or
// null for a new file, which never replaces one made meanwhile. The bytes
// copied from |source| and the file renamed over must both still be the
// content |read| describes.
WriteResult ReplaceFile(const std::string& target,
                        int source,
                        const TextEdit& edit,
                        const ReadState* read);

// Applies |edit| to |target|, read in state |read|, in place, as the
// Windows profile functions write: the bytes from the first changed one to
// the end are rewritten and flushed. Not crash-safe (a writer killed in the
// middle leaves the tail half moved), so it is only the fallback where a
// replacement would lose what the file's owner relies on.
WriteResult WriteInPlace(const std::string& target,
                         const TextEdit& edit,
                         const ReadState& read);

}  // namespace profile

#endif  // PROFILE_ATOMIC_FILE_LINUX_H_
