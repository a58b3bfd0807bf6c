// Editing a settings file in place, as the Windows profile functions do:
// the file keeps its inode, and so its owner, mode, ACL, extended
// attributes, flags and hard links; a watch set on it sees the edit, and a
// descriptor someone holds on it reads what its name reads. Nothing is
// made beside it.
//
// The kernel keeps everyone else out while the edit is made. A write lease
// (F_SETLEASE with F_WRLCK) is granted only while no other descriptor of
// the file is open, for reading or writing, in any process (fs/locks.c,
// check_conflicting_open(): the file's i_writecount and i_readcount must be
// this descriptor's own); from then on, anyone's open() or truncate() of
// the file waits in the kernel (break_lease()) until the lease is given up,
// or until the kernel's lease-break-time (/proc/sys/fs/lease-break-time, 45
// s by default) has passed, when the kernel takes the lease away. The edit
// is read, computed and written under the lease; then a look at the name
// and the close that gives the lease up. No flush is made under it.
//
// Not promised: that a host that opens the file while the lease is held
// waits for less than lease-break-time when the editing process is stopped
// (SIGSTOP, a debugger, a frozen cgroup) in the middle; that the edit
// reaches the disk (it is left to the page cache, as the Windows profile
// functions leave theirs); and, where the edit changes the file's length
// and the bytes it moves span more than one page, that a kill never cuts
// the move between two pages (the kernel looks for a fatal signal before
// each page it copies).

#ifndef PROFILE_IN_PLACE_EDIT_LINUX_H_
#define PROFILE_IN_PLACE_EDIT_LINUX_H_

#include <cstdint>
#include <functional>
#include <string>

#include "profile/profile_text.h"
#include "profile/text_edit.h"

namespace profile {

// What the caller makes of the file's text.
enum class TextVerdict {
  // Make the edit it computed.
  kEdit,
  // The request the edit would answer no longer stands in the text: write
  // nothing.
  kWithdrawn,
  // The text could not be read or the edit not computed.
  kFailed,
};

// The file open as |fd| as a text the profile rules read, valid while |fd|
// stays open.
ReadTextAt FileText(int fd);

// Computes |edit| from the file's text of |size| bytes, read through
// |text|. Called with the write lease held: the text cannot change under it.
using ComputeEdit = std::function<
    TextVerdict(const ReadTextAt& text, uint64_t size, TextEdit* edit)>;

// What an edit came to.
enum class EditResult {
  // The edit is in the file that the name led to, or the file held its
  // bytes already.
  kWritten,
  // Someone else has the file open, for reading or writing, or holds a
  // lease on it, or began to open it while the text was read: nothing was
  // written. A file someone has open for writing may hold their text half
  // flushed, ending inside a value. Try again once they are done.
  kBusy,
  // Once the edit was in, the name led to another file: someone put a file
  // under it meanwhile, by rename. Try again on that file.
  kRenamed,
  // The computation said so: nothing was written.
  kWithdrawn,
  // No lease can be had on this file: it is another user's and this
  // process may not lease it (no CAP_LEASE), its file system has no
  // leases, or leases are off (fs.leases-enable). No one can tell whether
  // a writer has it open, so nothing was read or written.
  kNoLease,
  // There is no file under the name.
  kMissing,
  // Not a settings file (not a regular file, larger than
  // kMaxProfileFileSize), one that no one may write (no write permission
  // bit, which holds even for root, as Windows leaves a read-only file
  // alone), or a failed read or write, which leaves the file byte for byte
  // as it was. (A shortening that fails once the edit is in is kWritten:
  // the file then ends in blanks after its last line.)
  kFailed,
};

// Edits the file that |path| leads to (through symbolic links) with the
// edit |compute| makes of its text.
//
// The bytes from the edit's start to the file's end are rewritten in one
// write, once the file has grown to its new size: a full disk fails the
// growth, which is then undone, before any byte of the host's has moved.
// A shorter text is written with blanks over the old tail's last bytes
// before the file is cut to its new size. A value of the same length as
// the one it replaces writes only its own bytes. So a kill leaves the
// file as it was, with the edit in it, or, between those steps, with
// blanks at its end, which no reading of the file sees (trailing blanks
// are trimmed from every line); the one exception is the limit named at
// the top of this file.
EditResult EditInPlace(const std::string& path, const ComputeEdit& compute);

// Creates the missing file |path| with |text|, as the Windows profile
// functions create a file that is not there; never over an existing one
// (kBusy then: try again on it), and never through a dangling symbolic
// link (kFailed). A reader that comes between the creation and the write
// finds it empty.
EditResult CreateWithText(const std::string& path, const std::string& text);

}  // namespace profile

#endif  // PROFILE_IN_PLACE_EDIT_LINUX_H_
