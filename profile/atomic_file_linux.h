// Writing a file so that a reader or a crash never finds it torn: the new
// content goes to a temporary file beside it, which is flushed and swapped
// in under the file's name once the file is seen to still hold what the
// content was built from. A read lease on the file, and the kernel's count
// of its writers, tell whether anyone has it open for writing or begins to
// open it so, so that the name is never moved away from a file someone
// writes through a descriptor. Where a replacement cannot keep what a file
// relies on, the file is written in place instead, under a write lease,
// which is not crash-safe. The job of leftover_cleaner_posix.h, removing
// what killed writers left, is apart.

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
  // The request the value answers no longer stands in the file: nothing
  // was written.
  kRequestWithdrawn,
  // Someone has the file open for writing, or is opening it so: what it
  // holds may be a text half flushed, and nothing was written. Try again
  // once they are done.
  kWriterOpen,
};

// What asking for a read lease on a file came to.
enum class LeaseResult {
  // Held: anyone who opens the file for writing (or truncates it) from now
  // on waits until it is released, and LeaseBroken() tells of it.
  kHeld,
  // Someone has the file open for writing now.
  kWriterOpen,
  // No lease can be had here: the file is another user's and this process
  // may not lease it (no CAP_LEASE), or its file system has no leases. No
  // one can tell whether a writer has it open.
  kUnavailable,
};

// Takes a read lease on |fd|, which must be open for reading only.
LeaseResult TakeReadLease(int fd);

// Whether someone began to open the file leased through |fd| for writing
// since the lease was taken; they wait in their open() until the lease is
// released.
bool LeaseBroken(int fd);

// Whether anyone has the file leased through |fd| open for writing, or has
// begun to open it for writing, now; the lease stays held. An open() for
// writing counts as the file's writer (the kernel's i_writecount) before
// it reaches the permission hooks and the lease break, and a read lease is
// refused while any writer is counted, so this sees an open() that a
// permission hook holds up, which LeaseBroken() does not see yet.
bool WriterOpen(int fd);

// Gives the lease on |fd| up, so that this process may open the file for
// writing itself.
void ReleaseLease(int fd);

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
// with |edit| applied to a new file beside |target| and puts it under
// |target|'s name, so that |target| is never seen half written. |read| is
// the state |target| was read in, whose mode and owner the new file takes,
// or null for a new file, which never replaces one made meanwhile. The
// bytes copied from |source| and the file replaced must both still be the
// content |read| describes. |source| holds a read lease (TakeReadLease),
// held again after the new file's flush, which a host's open() must not
// wait behind: the new file is swapped with the old one, and the old one
// is put back when, by then, someone had begun to open it for writing or
// had put another file under the name. Returns kNeedsInPlace where a
// replacement cannot keep what the file relies on, or cannot be undone.
WriteResult ReplaceFile(const std::string& target,
                        int source,
                        const TextEdit& edit,
                        const ReadState* read);

// Whether WriteInPlace() may tell that no one else has the file open.
enum class InPlaceLease {
  // Only under a write lease: no one else has the file open while the
  // bytes move, and whoever opens it meanwhile waits until they have.
  kRequired,
  // No lease can be had on this file (TakeReadLease() said so); no one
  // can tell whether a writer has it open.
  kUnavailable,
};

// Applies |edit| to |target|, read in state |read|, in place, as the
// Windows profile functions write: the bytes from the first changed one to
// the end are rewritten and flushed. Not crash-safe (a writer killed in the
// middle leaves the tail half moved), so it is only the fallback where a
// replacement would lose what the file's owner relies on. This process
// must hold no other descriptor of |target| for a write lease to be had.
WriteResult WriteInPlace(const std::string& target,
                         const TextEdit& edit,
                         const ReadState& read,
                         InPlaceLease lease);

}  // namespace profile

#endif  // PROFILE_ATOMIC_FILE_LINUX_H_
