#include "profile/atomic_file_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "profile/content_digest.h"
#include "profile/file_util_posix.h"
#include "profile/process_id_linux.h"

namespace profile {

namespace {

// What a copy of a byte range came to.
enum class CopyResult {
  kCopied,
  // The file ended before the range did: someone shortened it.
  kEndedEarly,
  // Someone began to open the leased file for writing.
  kLeaseBroken,
  kFailed,
};

// Copies [begin, end) of |from|, or to its end when |end| is UINT64_MAX,
// to |to| (when it is not -1), adding what it read to |digest|. With
// |leased| not -1, the lease on it is looked at before each chunk, so that
// a host whose open() waits on it is let go at once.
CopyResult CopyRange(int from,
                     uint64_t begin,
                     uint64_t end,
                     int to,
                     ContentDigest* digest,
                     int leased = -1) {
  char buffer[64 * 1024];
  while (begin < end) {
    if (leased >= 0 && LeaseBroken(leased))
      return CopyResult::kLeaseBroken;
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), end - begin));
    const ssize_t n = ReadAt(from, buffer, wanted, begin);
    if (n < 0)
      return CopyResult::kFailed;
    if (n == 0)
      return end == UINT64_MAX ? CopyResult::kCopied : CopyResult::kEndedEarly;
    digest->Add(buffer, static_cast<size_t>(n));
    if (to >= 0 && !WriteAll(to, buffer, static_cast<size_t>(n)))
      return CopyResult::kFailed;
    begin += static_cast<uint64_t>(n);
  }
  return CopyResult::kCopied;
}

std::string RandomHex() {
  uint64_t random = 0;
  if (getrandom(&random, sizeof(random), 0) != sizeof(random)) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    random ^= static_cast<uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15ull;
  }
  char hex[17];
  snprintf(hex, sizeof(hex), "%016llx",
           static_cast<unsigned long long>(random));
  return hex;
}

// Creates a new, empty temporary file beside |target| that only its owner
// may read; returns its descriptor and name, or -1 with errno set.
int CreateTemporaryFile(const std::string& target, std::string* name) {
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    *name = TemporaryFilePrefix(target) + std::to_string(ProcessIdInProcfs()) +
            "-" + RandomHex();
    const int fd = RetryOnEintr([&] {
      return open(name->c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    });
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  errno = EEXIST;
  return -1;
}

// A temporary file beside the file it is to replace, removed again unless
// it was renamed into place.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0)
      close(fd_);
    if (!name_.empty())
      unlink(name_.c_str());
  }

  // Creates it beside |target|; false with errno set when it cannot be.
  bool Create(const std::string& target) {
    fd_ = CreateTemporaryFile(target, &name_);
    if (fd_ < 0)
      name_.clear();
    return fd_ >= 0;
  }
  int fd() const { return fd_; }

  // Removes the file this name holds now, while the name is this
  // object's.
  void Remove() {
    if (!name_.empty())
      unlink(name_.c_str());
    name_.clear();
  }

  // Flushes the content to disk and closes the file.
  bool Flush() {
    const bool flushed = RetryOnEintr([&] { return fsync(fd_); }) == 0;
    const bool closed = close(std::exchange(fd_, -1)) == 0;
    return flushed && closed;
  }

  // Renames the file over |target| (with |flags| of renameat2); false with
  // errno set when that fails.
  bool RenameOnto(const std::string& target, unsigned int flags) {
    if (renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(), flags) !=
        0) {
      return false;
    }
    name_.clear();
    return true;
  }

  // Swaps this name and |target|'s: each then names the other's file, and
  // what this name holds is removed with it. False with errno set when
  // the swap fails.
  bool ExchangeWith(const std::string& target) {
    return renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(),
                     RENAME_EXCHANGE) == 0;
  }

  const std::string& name() const { return name_; }

  // Leaves whatever this name holds in place.
  void Keep() { name_.clear(); }

 private:
  int fd_ = -1;
  std::string name_;
};

// Whether |now| is still the file that was read as |read|: the same inode
// with the same size and times. A host that wrote it in place meanwhile
// changed them.
bool IsSameFileState(const struct stat& now, const struct stat& read) {
  return now.st_dev == read.st_dev && now.st_ino == read.st_ino &&
         now.st_size == read.st_size &&
         now.st_mtim.tv_sec == read.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == read.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == read.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == read.st_ctim.tv_nsec;
}

// Whether the open file |fd| still holds the content |read| describes.
// File times show a host write in place only to the clock tick, so the
// content itself is compared as well.
bool HoldsReadContent(int fd, const ReadState& read) {
  struct stat now;
  ContentDigest content;
  return fstat(fd, &now) == 0 && IsSameFileState(now, read.info) &&
         CopyRange(fd, 0, UINT64_MAX, -1, &content) == CopyResult::kCopied &&
         content.Finish() == read.digest &&
         // A host write during the read above shows in the size or times;
         // looking again leaves unseen only what lands after this call.
         fstat(fd, &now) == 0 && IsSameFileState(now, read.info);
}

// Whether |target| still holds the content |read| describes, looked at
// through one new descriptor, so that the state and the content belong to
// the same file; and whether the name still leads to that file, which a
// host that replaced it by rename meanwhile has changed.
bool StillHolds(const std::string& target, const ReadState& read) {
  ScopedFd fd(RetryOnEintr([&] {
    return open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }));
  struct stat named;
  return fd.get() >= 0 && HoldsReadContent(fd.get(), read) &&
         stat(target.c_str(), &named) == 0 && IsSameFileState(named, read.info);
}

// What giving a new file its owner, group and mode came to.
enum class OwnershipResult {
  kTaken,
  // The owner or group cannot be given; a replacement would take the file
  // from its owner.
  kOwnerCannotBeKept,
  kFailed,
};

// Gives the new file |fd| the owner, group and mode of |existing|, or the
// mode a new file gets, before any content is written, so that the
// content is never readable by more users than the file allows.
OwnershipResult TakeOwnerAndMode(int fd, const struct stat* existing) {
  if (!existing) {
    const mode_t mask = umask(0);
    umask(mask);
    return RetryOnEintr([&] { return fchmod(fd, 0666 & ~mask); }) == 0
               ? OwnershipResult::kTaken
               : OwnershipResult::kFailed;
  }
  struct stat created;
  if (fstat(fd, &created) != 0)
    return OwnershipResult::kFailed;
  if ((created.st_uid != existing->st_uid ||
       created.st_gid != existing->st_gid) &&
      RetryOnEintr([&] {
        return fchown(fd, existing->st_uid, existing->st_gid);
      }) != 0) {
    // A file the host owns stays the host's: where its owner or group
    // cannot be kept, the file is written in place instead.
    return errno == EPERM ? OwnershipResult::kOwnerCannotBeKept
                          : OwnershipResult::kFailed;
  }
  return RetryOnEintr([&] { return fchmod(fd, existing->st_mode & 07777); }) ==
                 0
             ? OwnershipResult::kTaken
             : OwnershipResult::kFailed;
}

// Writes |source|, leased, with |edit| applied to |to|; |digest| gets
// every byte of the source, the replaced range too.
CopyResult WriteEditedContent(int source,
                              const TextEdit& edit,
                              int to,
                              ContentDigest* digest) {
  if (source >= 0) {
    CopyResult copied = CopyRange(source, 0, edit.begin, to, digest, source);
    if (copied == CopyResult::kCopied)
      copied = CopyRange(source, edit.begin, edit.end, -1, digest, source);
    if (copied != CopyResult::kCopied)
      return copied;
  }
  if (!WriteAll(to, edit.text.data(), edit.text.size()))
    return CopyResult::kFailed;
  return source < 0
             ? CopyResult::kCopied
             : CopyRange(source, edit.end, UINT64_MAX, to, digest, source);
}

// Makes a rename in |target|'s folder durable.
void SyncFolderOf(const std::string& target) {
  ScopedFd folder(RetryOnEintr([&] {
    return open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }));
  if (folder.get() >= 0)
    RetryOnEintr([&] { return fsync(folder.get()); });
}

// Moves [from, size) of the file to start at |to|, a chunk at a time, in
// the order that never overwrites bytes still to be moved.
bool MoveTail(int fd, uint64_t from, uint64_t to, uint64_t size) {
  char buffer[64 * 1024];
  if (to > from) {
    for (uint64_t end = size; end > from;) {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), end - from));
      end -= n;
      if (ReadAt(fd, buffer, n, end) != static_cast<ssize_t>(n) ||
          !WriteAllAt(fd, buffer, n, end + (to - from))) {
        return false;
      }
    }
    return true;
  }
  for (uint64_t begin = from; begin < size;) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), size - begin));
    if (ReadAt(fd, buffer, n, begin) != static_cast<ssize_t>(n) ||
        !WriteAllAt(fd, buffer, n, begin - (from - to))) {
      return false;
    }
    begin += n;
  }
  return true;
}

// Whether |name| names the file |read| describes.
bool NamesFile(const std::string& name, const struct stat& read) {
  struct stat now;
  return stat(name.c_str(), &now) == 0 && now.st_dev == read.st_dev &&
         now.st_ino == read.st_ino;
}

// Whether anyone has begun to open the file leased through |fd| for
// writing: one whose open() waits on the lease, or one that a permission
// hook holds up before it gets there.
bool WriterComing(int fd) {
  return LeaseBroken(fd) || WriterOpen(fd);
}

// Puts |temporary|'s file under |target|'s name, which holds the file that
// was read as |read| through |source|, leased. The swap keeps the old file
// reachable under the temporary name until it is known that no one writes
// it: someone whose open() for writing found the old file before the swap
// is counted as its writer, whether their open() waits on the lease or a
// permission hook holds it up, and a host that put another file under the
// name shows as a file other than the one read. Either way the swap is
// undone, so that what they write lands in the file the name holds.
//
// What stays unseen is an open() for writing that found the old file by
// name before the swap and had not yet taken write access to it (its path
// walk done, its permission check under way) when the look after the swap
// ran: only then can it go on to write a file that no name holds.
WriteResult SwapInto(TemporaryFile* temporary,
                     const std::string& target,
                     int source,
                     const struct stat& read) {
  if (!temporary->ExchangeWith(target)) {
    // A file system without the swap: a rename over the file could not be
    // undone for someone who opens it meanwhile, so it is written in place.
    return errno == EINVAL ? WriteResult::kNeedsInPlace : WriteResult::kFailed;
  }
  // The writer count is looked at first: how long after the swap that
  // look comes is how long an open() that found the old file can go
  // unseen.
  if (!WriterComing(source) && NamesFile(temporary->name(), read)) {
    // The old file goes while it is still leased: anyone who opens it
    // from now on waits on the lease, and finds it removed.
    temporary->Remove();
    return WriteResult::kWritten;
  }
  if (!temporary->ExchangeWith(target)) {
    // The file the name held stays under the temporary name rather than
    // being removed with it.
    temporary->Keep();
    return WriteResult::kFailed;
  }
  return WriterComing(source) ? WriteResult::kWriterOpen
                              : WriteResult::kChangedMeanwhile;
}

}  // namespace

LeaseResult TakeReadLease(int fd) {
  // A lease's holder is signalled when someone opens the file for writing,
  // by default with SIGIO, which would end this process. SIGURG's default
  // is to ignore it; the write asks F_GETLEASE instead of waiting for it.
  if (fcntl(fd, F_SETSIG, SIGURG) != 0)
    return LeaseResult::kUnavailable;
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
    return LeaseResult::kHeld;
  return errno == EAGAIN ? LeaseResult::kWriterOpen : LeaseResult::kUnavailable;
}

bool LeaseBroken(int fd) {
  // A lease whose break has begun reads as the type it is being broken to.
  return fcntl(fd, F_GETLEASE) != F_RDLCK;
}

bool WriterOpen(int fd) {
  // Asking again for the lease held changes nothing when it is granted.
  return fcntl(fd, F_SETLEASE, F_RDLCK) != 0;
}

void ReleaseLease(int fd) {
  fcntl(fd, F_SETLEASE, F_UNLCK);
}

std::string TemporaryFilePrefix(const std::string& target) {
  return target + ".tmp-";
}

WriteResult ReplaceFile(const std::string& target,
                        int source,
                        const TextEdit& edit,
                        const ReadState* read) {
  const struct stat* existing = read ? &read->info : nullptr;
  // Another name for the same file would keep the old content.
  if (existing && existing->st_nlink > 1)
    return WriteResult::kNeedsInPlace;

  TemporaryFile temporary;
  if (!temporary.Create(target)) {
    // A folder this process may not write can still hold a file it may.
    return errno == EACCES || errno == EPERM ? WriteResult::kNeedsInPlace
                                             : WriteResult::kFailed;
  }
  switch (TakeOwnerAndMode(temporary.fd(), existing)) {
    case OwnershipResult::kTaken:
      break;
    case OwnershipResult::kOwnerCannotBeKept:
      return WriteResult::kNeedsInPlace;
    case OwnershipResult::kFailed:
      return WriteResult::kFailed;
  }
  ContentDigest copied;
  switch (WriteEditedContent(source, edit, temporary.fd(), &copied)) {
    case CopyResult::kCopied:
      break;
    case CopyResult::kEndedEarly:
      // The file is shorter than the text the edit was computed from.
      return WriteResult::kChangedMeanwhile;
    case CopyResult::kLeaseBroken:
      return WriteResult::kWriterOpen;
    case CopyResult::kFailed:
      return WriteResult::kFailed;
  }
  if (!read) {
    if (!temporary.Flush())
      return WriteResult::kFailed;
    // A new file must not replace one the host created meanwhile.
    if (!temporary.RenameOnto(target, RENAME_NOREPLACE)) {
      return errno == EEXIST ? WriteResult::kChangedMeanwhile
                             : WriteResult::kFailed;
    }
    SyncFolderOf(target);
    return WriteResult::kWritten;
  }
  // A host's open() must not wait behind the flush, which can take
  // seconds on a busy disk: the lease is let go meanwhile and taken again
  // after it. A host that wrote the file in between changed its content,
  // and one that still has it open for writing keeps the lease from being
  // had.
  if (LeaseBroken(source))
    return WriteResult::kWriterOpen;
  ReleaseLease(source);
  if (!temporary.Flush())
    return WriteResult::kFailed;
  switch (TakeReadLease(source)) {
    case LeaseResult::kHeld:
      break;
    case LeaseResult::kWriterOpen:
      return WriteResult::kWriterOpen;
    case LeaseResult::kUnavailable:
      return WriteResult::kFailed;
  }
  // The copy is read apart from the read the edit was computed from: a host
  // rewrite of the same size between the two, within one tick of the file
  // times, shows only in the content. The edit's offsets fit the content
  // that was read, and only that content may be copied and replaced.
  if (copied.Finish() != read->digest || !StillHolds(target, *read))
    return WriteResult::kChangedMeanwhile;
  if (WriterComing(source))
    return WriteResult::kWriterOpen;
  const WriteResult result = SwapInto(&temporary, target, source, read->info);
  if (result == WriteResult::kWritten) {
    // The content is on disk already; this makes the rename itself
    // durable, with no one held up by the lease meanwhile.
    ReleaseLease(source);
    SyncFolderOf(target);
  }
  return result;
}

WriteResult WriteInPlace(const std::string& target,
                         const TextEdit& edit,
                         const ReadState& read,
                         InPlaceLease lease) {
  ScopedFd fd(RetryOnEintr([&] {
    return open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  }));
  if (fd.get() < 0)
    return WriteResult::kFailed;
  if (lease == InPlaceLease::kRequired) {
    // A write lease is granted only while no one else has the file open;
    // whoever opens it afterwards waits until it is given up, so no byte
    // moves under anyone's descriptor. Its break is not waited for: the
    // edit below only moves bytes in the page cache, and stopping half way
    // would leave the file torn.
    if (fcntl(fd.get(), F_SETSIG, SIGURG) != 0)
      return WriteResult::kFailed;
    if (fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0) {
      return errno == EAGAIN ? WriteResult::kWriterOpen : WriteResult::kFailed;
    }
  }
  // The edit's offsets fit only the content it was computed from.
  if (!HoldsReadContent(fd.get(), read))
    return WriteResult::kChangedMeanwhile;
  const uint64_t size = static_cast<uint64_t>(read.info.st_size);
  const uint64_t new_end = edit.begin + edit.text.size();
  const uint64_t new_size = new_end + (size - edit.end);
  // A value of the same length moves nothing: only its own bytes are
  // written, so that no other byte is read and written back.
  if ((new_end != edit.end && !MoveTail(fd.get(), edit.end, new_end, size)) ||
      !WriteAllAt(fd.get(), edit.text.data(), edit.text.size(), edit.begin)) {
    return WriteResult::kFailed;
  }
  // A shorter text leaves the old tail's last bytes beyond the new end.
  if (new_size < size && RetryOnEintr([&] {
                           return ftruncate(fd.get(),
                                            static_cast<off_t>(new_size));
                         }) != 0) {
    return WriteResult::kFailed;
  }
  // A lease does not hold the name: a host that put another file under it
  // meanwhile has the text the name leads to, and the answer went to a
  // file it no longer names.
  if (!NamesFile(target, read.info))
    return WriteResult::kChangedMeanwhile;
  // Whoever waits to open the file goes on now, not after the flush.
  if (lease == InPlaceLease::kRequired)
    fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return RetryOnEintr([&] { return fsync(fd.get()); }) == 0
             ? WriteResult::kWritten
             : WriteResult::kFailed;
}

}  // namespace profile
