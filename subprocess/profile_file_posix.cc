#include "subprocess/profile_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "subprocess/profile_text.h"

namespace profile {

namespace {

// Closes a descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0)
      close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, const char* data, size_t size) {
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to |size| bytes at |offset|; returns how many, or -1.
ssize_t ReadAt(int fd, char* buffer, size_t size, uint64_t offset) {
  for (;;) {
    const ssize_t n = pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR)
      return n;
  }
}

// Scans the file, of |size| bytes when it was opened, a window at a time.
bool ScanFile(int fd, uint64_t size, KeyScan* scan) {
  return ScanInWindows(
      scan,
      [fd](char* buffer, size_t wanted, uint64_t offset) -> int64_t {
        return ReadAt(fd, buffer, wanted, offset);
      },
      kProfileWindowSize, size);
}

// The line break of the file's first line, or LF when it has none.
std::string FirstLineBreak(int fd) {
  char buffer[4096];
  uint64_t offset = 0;
  for (;;) {
    const ssize_t n = ReadAt(fd, buffer, sizeof(buffer), offset);
    if (n <= 0)
      return "\n";
    const std::string_view chunk(buffer, static_cast<size_t>(n));
    const size_t line_break = FindLineBreak(chunk, 0);
    if (line_break < chunk.size()) {
      if (chunk[line_break] == '\n')
        return "\n";
      char next = 0;
      ReadAt(fd, &next, 1, offset + line_break + 1);
      return next == '\n' ? "\r\n" : "\r";
    }
    offset += static_cast<uint64_t>(n);
  }
}

bool EndsWithLineBreak(int fd, uint64_t size) {
  char last = 0;
  return size > 0 && ReadAt(fd, &last, 1, size - 1) == 1 &&
         (last == '\n' || last == '\r');
}

bool RangeEquals(int fd, uint64_t begin, std::string_view expected) {
  std::string bytes(expected.size(), '\0');
  return ReadAt(fd, &bytes[0], bytes.size(), begin) ==
             static_cast<ssize_t>(bytes.size()) &&
         bytes == expected;
}

// Copies [begin, end) of |from|, or to its end when |end| is UINT64_MAX.
bool CopyRange(int from, uint64_t begin, uint64_t end, int to) {
  char buffer[64 * 1024];
  while (begin < end) {
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), end - begin));
    const ssize_t n = ReadAt(from, buffer, wanted, begin);
    if (n < 0)
      return false;
    if (n == 0)
      return end == UINT64_MAX;
    if (!WriteAll(to, buffer, static_cast<size_t>(n)))
      return false;
    begin += static_cast<uint64_t>(n);
  }
  return true;
}

// Opens |path| for reading only if it is a regular file of a sensible size.
// The open does not wait, so a FIFO never blocks; anything but a regular
// file is closed again unread.
int OpenRegularFile(const std::string& path, struct stat* info) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0 || fstat(fd.get(), info) != 0 || !S_ISREG(info->st_mode) ||
      static_cast<unsigned long long>(info->st_size) > kMaxProfileFileSize) {
    return -1;
  }
  return fd.release();
}

std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a write replaces: the target of a symbolic link, so that the
// link itself stays, or |path| when nothing is there yet.
bool ResolveWriteTarget(const std::string& path, std::string* target) {
  struct stat link_info;
  if (lstat(path.c_str(), &link_info) != 0) {
    *target = path;
    return errno == ENOENT;
  }
  if (!S_ISLNK(link_info.st_mode)) {
    *target = path;
    return true;
  }
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved))
    return false;
  *target = resolved;
  return true;
}

// Writes the file |source| (or nothing, for a new file) with |edit| applied
// to a new file beside |target| and renames it over |target|, so that
// |target| is never seen half written. |existing| gives the mode and owner
// to keep, or is null for a new file.
bool ReplaceFile(const std::string& target,
                 int source,
                 const TextEdit& edit,
                 const struct stat* existing) {
  static unsigned attempt = 0;
  char suffix[48];
  snprintf(suffix, sizeof(suffix), ".tmp-%ld-%u", static_cast<long>(getpid()),
           attempt++);
  const std::string temporary = target + suffix;

  ScopedFd fd(open(temporary.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0)
    return false;

  bool ok = source < 0 || CopyRange(source, 0, edit.begin, fd.get());
  ok = ok && WriteAll(fd.get(), edit.text.data(), edit.text.size());
  ok = ok && (source < 0 || CopyRange(source, edit.end, UINT64_MAX, fd.get()));
  if (ok && existing) {
    ok = fchmod(fd.get(), existing->st_mode & 07777) == 0;
    // Keeps the host's ownership where this process may; a plain user
    // cannot give files away and keeps its own.
    if (ok && fchown(fd.get(), existing->st_uid, existing->st_gid) != 0 &&
        errno != EPERM) {
      ok = false;
    }
  }
  ok = ok && fsync(fd.get()) == 0;
  ok = close(fd.release()) == 0 && ok;
  ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }

  // Makes the rename itself durable; the content is already on disk.
  ScopedFd folder(
      open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0)
    fsync(folder.get());
  return true;
}

}  // namespace

std::string ReadProfileString(const std::string& path,
                              const char* section,
                              const char* key,
                              size_t buffer_size) {
  struct stat info;
  ScopedFd fd(OpenRegularFile(path, &info));
  KeyScan scan = BeginKeyScan(section, key, buffer_size);
  if (fd.get() < 0 ||
      !ScanFile(fd.get(), static_cast<uint64_t>(info.st_size), &scan)) {
    return std::string();
  }
  return scan.value;
}

bool WriteProfileString(const std::string& path,
                        const char* section,
                        const char* key,
                        const char* value) {
  if (!IsStorableValue(value))
    return false;
  std::string target;
  if (!ResolveWriteTarget(path, &target))
    return false;

  KeyScan scan = BeginKeyScan(section, key, 0);
  struct stat info;
  if (lstat(target.c_str(), &info) != 0) {
    // A new file in an existing folder, as Windows creates one.
    return ReplaceFile(target, -1, EditForValue(scan, value, "\n", 0, false),
                       nullptr);
  }
  ScopedFd fd(OpenRegularFile(target, &info));
  if (fd.get() < 0 ||
      !ScanFile(fd.get(), static_cast<uint64_t>(info.st_size), &scan)) {
    return false;
  }

  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const TextEdit edit = EditForValue(scan, value, FirstLineBreak(fd.get()),
                                     size, EndsWithLineBreak(fd.get(), size));
  // Storing the value the file already holds changes nothing.
  if (scan.key_found && edit.end - edit.begin == edit.text.size() &&
      RangeEquals(fd.get(), edit.begin, edit.text)) {
    return true;
  }
  return ReplaceFile(target, fd.get(), edit, &info);
}

}  // namespace profile
