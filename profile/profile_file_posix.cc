#include "profile/profile_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "profile/profile_text.h"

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

ReadTextAt FileReader(int fd) {
  return [fd](char* buffer, size_t wanted, uint64_t offset) -> int64_t {
    return ReadAt(fd, buffer, wanted, offset);
  };
}

// Scans the file, of |size| bytes when it was opened, a window at a time.
bool ScanFile(int fd, uint64_t size, KeyScan* scan) {
  return ScanInWindows(scan, FileReader(fd), kProfileWindowSize, size);
}

bool RangeEquals(int fd, uint64_t begin, std::string_view expected) {
  std::string bytes(expected.size(), '\0');
  return ReadAt(fd, &bytes[0], bytes.size(), begin) ==
             static_cast<ssize_t>(bytes.size()) &&
         bytes == expected;
}

// A running digest of file content, to tell whether a file still holds the
// bytes a write was built from. Eight bytes at a time, since it runs over
// the whole file twice per write.
class ContentDigest {
 public:
  // The same bytes give the same digest however they are split into calls:
  // words are the bytes in order, least significant first, as a
  // little-endian load reads them.
  void Add(const char* data, size_t size) {
    length_ += size;
    while (pending_bytes_ != 0 && size > 0) {
      AddByte(static_cast<unsigned char>(*data++));
      --size;
    }
    for (; size >= 8; data += 8, size -= 8) {
      uint64_t word = 0;
      for (int i = 0; i < 8; ++i)
        word |= uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
      Mix(word);
    }
    for (; size > 0; ++data, --size)
      AddByte(static_cast<unsigned char>(*data));
  }
  uint64_t Finish() const {
    uint64_t hash = hash_;
    if (pending_bytes_ != 0)
      hash = (hash ^ pending_) * kMultiplier;
    return hash ^ length_;
  }

 private:
  static constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;

  void AddByte(unsigned char byte) {
    pending_ |= uint64_t{byte} << (8 * pending_bytes_);
    if (++pending_bytes_ == 8) {
      Mix(pending_);
      pending_ = 0;
      pending_bytes_ = 0;
    }
  }
  void Mix(uint64_t word) {
    hash_ = (hash_ ^ word) * kMultiplier;
    hash_ ^= hash_ >> 29;
  }

  uint64_t hash_ = 14695981039346656037ull;
  uint64_t length_ = 0;
  uint64_t pending_ = 0;
  int pending_bytes_ = 0;
};

// Copies [begin, end) of |from|, or to its end when |end| is UINT64_MAX,
// to |to| (when it is not -1), adding what it read to |digest|.
bool CopyRange(int from,
               uint64_t begin,
               uint64_t end,
               int to,
               ContentDigest* digest) {
  char buffer[64 * 1024];
  while (begin < end) {
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), end - begin));
    const ssize_t n = ReadAt(from, buffer, wanted, begin);
    if (n < 0)
      return false;
    if (n == 0)
      return end == UINT64_MAX;
    digest->Add(buffer, static_cast<size_t>(n));
    if (to >= 0 && !WriteAll(to, buffer, static_cast<size_t>(n)))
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

std::string BaseNameOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files are named "<file>.tmp-<pid>-<random>": the random part
// keeps the name from being guessed or met again when a process ID comes
// back, and the process ID tells whether the writer is still alive.
constexpr char kTemporaryInfix[] = ".tmp-";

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
    *name =
        target + kTemporaryInfix + std::to_string(getpid()) + "-" + RandomHex();
    const int fd =
        open(name->c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  errno = EEXIST;
  return -1;
}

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

// Whether |target| still holds what was read as |read| with content
// |digest|. File times show a host write in place only to the clock tick,
// so the content itself is compared as well. Both are taken through one
// new descriptor, so that they describe the same file.
bool StillHolds(const std::string& target,
                const struct stat& read,
                uint64_t digest) {
  ScopedFd fd(
      open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat now;
  ContentDigest content;
  return fd.get() >= 0 && fstat(fd.get(), &now) == 0 &&
         IsSameFileState(now, read) &&
         CopyRange(fd.get(), 0, UINT64_MAX, -1, &content) &&
         content.Finish() == digest;
}

// The file's own write permission, honoured as Windows honours a read-only
// file: even where this process could replace it through its folder, and
// even for root, a file that no one may write is not written.
bool MayWriteFile(const std::string& target, const struct stat& info) {
  return (info.st_mode & 0222) != 0 &&
         faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
}

enum class WriteResult {
  kWritten,
  kFailed,
  // The file changed between the read and the replacement; build the
  // replacement again from the new content.
  kChangedMeanwhile,
  // A replacement cannot keep what the host relies on; write in place.
  kNeedsInPlace,
};

// Writes the file |source| (or nothing, for a new file) with |edit| applied
// to a new file beside |target| and renames it over |target|, so that
// |target| is never seen half written. |existing| is the state |target| was
// read in, whose mode and owner the new file takes, or null for a new
// file.
WriteResult ReplaceFile(const std::string& target,
                        int source,
                        const TextEdit& edit,
                        const struct stat* existing) {
  // Another name for the same file would keep the old content.
  if (existing && existing->st_nlink > 1)
    return WriteResult::kNeedsInPlace;

  std::string temporary;
  ScopedFd fd(CreateTemporaryFile(target, &temporary));
  if (fd.get() < 0) {
    // A folder this process may not write can still hold a file it may.
    return errno == EACCES || errno == EPERM ? WriteResult::kNeedsInPlace
                                             : WriteResult::kFailed;
  }
  // Owner and mode are set before any content is written, so the host's
  // text is never readable by more users than the host's file allows.
  WriteResult failure = WriteResult::kFailed;
  bool ok = true;
  if (existing) {
    struct stat created;
    ok = fstat(fd.get(), &created) == 0;
    if (ok &&
        (created.st_uid != existing->st_uid ||
         created.st_gid != existing->st_gid) &&
        fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) {
      // A file the host owns stays the host's: where its owner or group
      // cannot be kept, the file is written in place instead.
      ok = false;
      if (errno == EPERM)
        failure = WriteResult::kNeedsInPlace;
    }
    ok = ok && fchmod(fd.get(), existing->st_mode & 07777) == 0;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    ok = fchmod(fd.get(), 0666 & ~mask) == 0;
  }

  // The digest covers every byte of the source, the replaced range too.
  ContentDigest source_digest;
  ok = ok && (source < 0 ||
              (CopyRange(source, 0, edit.begin, fd.get(), &source_digest) &&
               CopyRange(source, edit.begin, edit.end, -1, &source_digest)));
  ok = ok && WriteAll(fd.get(), edit.text.data(), edit.text.size());
  ok = ok && (source < 0 || CopyRange(source, edit.end, UINT64_MAX, fd.get(),
                                      &source_digest));
  ok = ok && fsync(fd.get()) == 0;
  ok = close(fd.release()) == 0 && ok;
  if (ok && existing &&
      !StillHolds(target, *existing, source_digest.Finish())) {
    ok = false;
    failure = WriteResult::kChangedMeanwhile;
  }
  // A new file must not replace one the host created meanwhile.
  if (ok && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(),
                      existing ? 0 : RENAME_NOREPLACE) != 0) {
    ok = false;
    if (!existing && errno == EEXIST)
      failure = WriteResult::kChangedMeanwhile;
  }
  if (!ok) {
    unlink(temporary.c_str());
    return failure;
  }

  // Makes the rename itself durable; the content is already on disk.
  ScopedFd folder(
      open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0)
    fsync(folder.get());
  return WriteResult::kWritten;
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
          pwrite(fd, buffer, n, static_cast<off_t>(end + (to - from))) !=
              static_cast<ssize_t>(n)) {
        return false;
      }
    }
    return true;
  }
  for (uint64_t begin = from; begin < size;) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), size - begin));
    if (ReadAt(fd, buffer, n, begin) != static_cast<ssize_t>(n) ||
        pwrite(fd, buffer, n, static_cast<off_t>(begin - (from - to))) !=
            static_cast<ssize_t>(n)) {
      return false;
    }
    begin += n;
  }
  return true;
}

// Applies |edit| to |target| in place, as the Windows profile functions
// write: the bytes from the first changed one to the end are rewritten and
// flushed. Not crash-safe (a writer killed in the middle leaves the tail
// half moved), so it is only the fallback where a replacement would lose
// what the host relies on.
WriteResult WriteInPlace(const std::string& target,
                         const TextEdit& edit,
                         const struct stat& read) {
  ScopedFd fd(open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  struct stat opened;
  if (fd.get() < 0 || fstat(fd.get(), &opened) != 0)
    return WriteResult::kFailed;
  if (!IsSameFileState(opened, read))
    return WriteResult::kChangedMeanwhile;
  const uint64_t size = static_cast<uint64_t>(read.st_size);
  const uint64_t new_end = edit.begin + edit.text.size();
  const bool ok =
      MoveTail(fd.get(), edit.end, new_end, size) &&
      pwrite(fd.get(), edit.text.data(), edit.text.size(),
             static_cast<off_t>(edit.begin)) ==
          static_cast<ssize_t>(edit.text.size()) &&
      (new_end + (size - edit.end) >= size ||
       ftruncate(fd.get(), static_cast<off_t>(new_end + (size - edit.end))) ==
           0) &&
      fsync(fd.get()) == 0;
  return ok ? WriteResult::kWritten : WriteResult::kFailed;
}

// One attempt at storing |value|: reads the file as it is now and writes
// the edited text.
WriteResult TryWrite(const std::string& target,
                     const char* section,
                     const char* key,
                     const char* value) {
  KeyScan scan = BeginKeyScan(section, key, 0);
  struct stat info;
  if (lstat(target.c_str(), &info) != 0) {
    // A new file in an existing folder, as Windows creates one.
    if (errno != ENOENT)
      return WriteResult::kFailed;
    TextEdit edit;
    const ReadTextAt empty_text = [](char*, size_t, uint64_t) -> int64_t {
      return 0;
    };
    if (!EditForValue(scan, value, empty_text, 0, &edit))
      return WriteResult::kFailed;
    return ReplaceFile(target, -1, edit, nullptr);
  }
  ScopedFd fd(OpenRegularFile(target, &info));
  if (fd.get() < 0 || !MayWriteFile(target, info) ||
      !ScanFile(fd.get(), static_cast<uint64_t>(info.st_size), &scan)) {
    return WriteResult::kFailed;
  }

  TextEdit edit;
  if (!EditForValue(scan, value, FileReader(fd.get()),
                    static_cast<uint64_t>(info.st_size), &edit)) {
    return WriteResult::kFailed;
  }
  // Storing the value the file already holds changes nothing.
  if (scan.key_found && edit.end - edit.begin == edit.text.size() &&
      RangeEquals(fd.get(), edit.begin, edit.text)) {
    return WriteResult::kWritten;
  }
  const WriteResult result = ReplaceFile(target, fd.get(), edit, &info);
  if (result == WriteResult::kNeedsInPlace)
    return WriteInPlace(target, edit, info);
  return result;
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

  // The host writes its file without a common lock. A write of its that
  // lands between this read and the replacement would be lost, so the
  // replacement is built again from the new content.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    switch (TryWrite(target, section, key, value)) {
      case WriteResult::kWritten:
        return true;
      case WriteResult::kChangedMeanwhile:
        continue;
      case WriteResult::kFailed:
      case WriteResult::kNeedsInPlace:
        return false;
    }
  }
  return false;
}

void RemoveLeftoverTemporaryFiles(const std::string& path) {
  std::string target;
  if (!ResolveWriteTarget(path, &target))
    return;
  const std::string folder = FolderOf(target);
  const std::string prefix = BaseNameOf(target) + kTemporaryInfix;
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
