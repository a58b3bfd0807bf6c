#include "profile/in_place_edit_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/file_util_posix.h"
#include "profile/profile_file.h"

namespace profile {

namespace {

// What a settings file must be to be read for an edit at all.
bool IsSettingsFile(const struct stat& info) {
  return S_ISREG(info.st_mode) &&
         static_cast<unsigned long long>(info.st_size) <= kMaxProfileFileSize;
}

bool IsSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the write lease on |fd|. A lease's holder is told of an open() by
// a signal, by default SIGIO, which would end this process; SIGURG's
// default is to ignore it. The edit asks F_GETLEASE instead of waiting for
// the signal.
EditResult TakeWriteLease(int fd) {
  if (fcntl(fd, F_SETSIG, SIGURG) != 0)
    return EditResult::kNoLease;
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0)
    return EditResult::kWritten;
  // EAGAIN: another descriptor of the file is open. EACCES: another user's
  // file, without CAP_LEASE. EINVAL: a file system without leases, or
  // leases switched off.
  return errno == EAGAIN ? EditResult::kBusy : EditResult::kNoLease;
}

// Whether someone began to open (or truncate) the file since the lease was
// taken: the lease then reads as the type it is being broken to.
bool LeaseBroken(int fd) {
  return fcntl(fd, F_GETLEASE) != F_WRLCK;
}

// Reads [begin, end) of |fd| into |bytes|.
bool ReadRange(int fd, uint64_t begin, uint64_t end, std::string* bytes) {
  bytes->assign(static_cast<size_t>(end - begin), '\0');
  for (size_t done = 0; done < bytes->size();) {
    const ssize_t n =
        base::ReadAt(fd, &(*bytes)[done], bytes->size() - done, begin + done);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool CutTo(int fd, uint64_t size) {
  return base::RetryOnEintr(
             [&] { return ftruncate(fd, static_cast<off_t>(size)); }) == 0;
}

// Writes |edit| into the file |fd| of |size| bytes, whose lease is held.
// The order keeps every host byte where a reader finds it until the one
// write that moves them, and leaves the file as it was when a write fails.
EditResult WriteEdit(int fd, uint64_t size, const TextEdit& edit) {
  // A value of the same length as the old one moves nothing.
  if (edit.end - edit.begin == edit.text.size()) {
    std::string old_value;
    if (!ReadRange(fd, edit.begin, edit.end, &old_value))
      return EditResult::kFailed;
    if (old_value == edit.text)
      return EditResult::kWritten;
    if (base::WriteAllAt(fd, edit.text.data(), edit.text.size(), edit.begin))
      return EditResult::kWritten;
    // Put back what a short write may have changed of the value.
    (void)base::WriteAllAt(fd, old_value.data(), old_value.size(), edit.begin);
    return EditResult::kFailed;
  }

  // The bytes from the edit's start to the end, before and after.
  std::string old_bytes;
  if (!ReadRange(fd, edit.begin, size, &old_bytes))
    return EditResult::kFailed;
  std::string new_bytes = edit.text;
  new_bytes.append(old_bytes, static_cast<size_t>(edit.end - edit.begin),
                   std::string::npos);
  const uint64_t new_size = edit.begin + new_bytes.size();

  // Grown first, with blanks, so that a full disk fails here, before any
  // byte has moved, and the growth is undone.
  if (new_size > size) {
    const std::string blanks(static_cast<size_t>(new_size - size), ' ');
    if (!base::WriteAllAt(fd, blanks.data(), blanks.size(), size)) {
      (void)CutTo(fd, size);
      return EditResult::kFailed;
    }
  } else {
    // Blanks over the old tail's last bytes, until the file is cut.
    new_bytes.append(static_cast<size_t>(size - new_size), ' ');
  }
  // The move, in one write within the file's extent.
  if (!base::WriteAllAt(fd, new_bytes.data(), new_bytes.size(), edit.begin)) {
    (void)base::WriteAllAt(fd, old_bytes.data(), old_bytes.size(), edit.begin);
    (void)CutTo(fd, size);
    return EditResult::kFailed;
  }
  // The edit is in; a failure to cut leaves blanks after the last line.
  if (new_size < size)
    (void)CutTo(fd, new_size);
  return EditResult::kWritten;
}

}  // namespace

ReadTextAt FileText(int fd) {
  return [fd](char* buffer, size_t wanted, uint64_t offset) -> int64_t {
    return base::ReadAt(fd, buffer, wanted, offset);
  };
}

EditResult EditInPlace(const std::string& path, const ComputeEdit& compute) {
  // Looked at before the open, so that nothing but a regular file is ever
  // opened for writing.
  struct stat named;
  if (stat(path.c_str(), &named) != 0)
    return errno == ENOENT ? EditResult::kMissing : EditResult::kFailed;
  if (!IsSettingsFile(named))
    return EditResult::kFailed;
  // O_NONBLOCK: an open() that meets another writer's lease fails at once
  // instead of waiting for it.
  base::ScopedFd fd(base::RetryOnEintr([&] {
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }));
  if (fd.get() < 0) {
    if (errno == EWOULDBLOCK)
      return EditResult::kBusy;
    return errno == ENOENT ? EditResult::kMissing : EditResult::kFailed;
  }
  const EditResult lease = TakeWriteLease(fd.get());
  if (lease != EditResult::kWritten)
    return lease;
  // From here on no one else has the file open, and whoever opens it waits;
  // closing the descriptor gives the lease up.
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !IsSettingsFile(info) ||
      (info.st_mode & 0222) == 0) {
    return EditResult::kFailed;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  TextEdit edit;
  switch (compute(FileText(fd.get()), size, &edit)) {
    case TextVerdict::kEdit:
      break;
    case TextVerdict::kWithdrawn:
      return EditResult::kWithdrawn;
    case TextVerdict::kFailed:
      return EditResult::kFailed;
  }
  if (edit.begin > edit.end || edit.end > size)
    return EditResult::kFailed;
  // Someone who began to open the file while it was read goes first: the
  // write starts again after them, and their open() waits no longer.
  if (LeaseBroken(fd.get()))
    return EditResult::kBusy;
  const EditResult written = WriteEdit(fd.get(), size, edit);
  if (written != EditResult::kWritten)
    return written;
  // A lease does not hold the name: a host that put another file under it
  // meanwhile has its text there, and the edit went to a file the name no
  // longer leads to.
  struct stat now_named;
  if (stat(path.c_str(), &now_named) != 0 || !IsSameFile(now_named, info))
    return EditResult::kRenamed;
  return EditResult::kWritten;
}

EditResult CreateWithText(const std::string& path, const std::string& text) {
  struct stat link_info;
  if (lstat(path.c_str(), &link_info) == 0)
    return S_ISLNK(link_info.st_mode) ? EditResult::kFailed : EditResult::kBusy;
  // The mode a new file gets from the umask, as any program's.
  base::ScopedFd fd(base::RetryOnEintr([&] {
    return open(path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                0666);
  }));
  if (fd.get() < 0)
    return errno == EEXIST ? EditResult::kBusy : EditResult::kFailed;
  if (base::WriteAll(fd.get(), text.data(), text.size()))
    return EditResult::kWritten;
  // The file is this write's own, while the name still leads to it: a full
  // disk leaves none.
  struct stat created, named;
  if (fstat(fd.get(), &created) == 0 && lstat(path.c_str(), &named) == 0 &&
      IsSameFile(created, named)) {
    unlink(path.c_str());
  }
  return EditResult::kFailed;
}

}  // namespace profile
