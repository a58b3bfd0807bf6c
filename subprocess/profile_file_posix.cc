#include "subprocess/profile_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool WriteAll(int fd, const std::string& data) {
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, size_t expected_size, std::string* content) {
  content->clear();
  content->reserve(expected_size);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    // The file may have grown since it was measured.
    if (content->size() + static_cast<size_t>(n) > kMaxProfileFileSize)
      return false;
    content->append(buffer, static_cast<size_t>(n));
  }
}

// Opens |path| for reading only if it is a regular file of a sensible size.
// A FIFO or device is never opened in a way that could block.
int OpenRegularFile(const std::string& path, struct stat* info) {
  if (stat(path.c_str(), info) != 0 || !S_ISREG(info->st_mode))
    return -1;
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

// Writes |content| to a new file beside |target| and renames it over
// |target|, so that |target| is never seen half written. |existing| gives
// the mode and owner to keep, or is null for a new file.
bool ReplaceFile(const std::string& target,
                 const std::string& content,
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

  bool ok = WriteAll(fd.get(), content);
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

bool ReadProfileFile(const std::string& path, std::string* content) {
  struct stat info;
  ScopedFd fd(OpenRegularFile(path, &info));
  if (fd.get() < 0)
    return false;
  return ReadAll(fd.get(), static_cast<size_t>(info.st_size), content);
}

std::string ReadProfileString(const std::string& path,
                              const char* section,
                              const char* key,
                              size_t buffer_size) {
  std::string content;
  if (!ReadProfileFile(path, &content))
    return std::string();
  return ReadValue(content, section, key, buffer_size);
}

bool WriteProfileString(const std::string& path,
                        const char* section,
                        const char* key,
                        const char* value) {
  std::string target;
  if (!ResolveWriteTarget(path, &target))
    return false;

  std::string content;
  struct stat info;
  const bool exists = lstat(target.c_str(), &info) == 0;
  if (exists) {
    ScopedFd fd(OpenRegularFile(target, &info));
    if (fd.get() < 0 ||
        !ReadAll(fd.get(), static_cast<size_t>(info.st_size), &content)) {
      return false;
    }
  }

  std::string updated = content;
  if (!SetValue(&updated, section, key, value))
    return false;
  if (exists && updated == content)
    return true;
  return ReplaceFile(target, updated, exists ? &info : nullptr);
}

}  // namespace profile
