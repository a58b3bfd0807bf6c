#include "profile/profile_file.h"

// The profile policy on top of the atomic-file unit: which write a value
// takes, how often a write starts again, and what counts as a settings
// file.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "profile/atomic_file_linux.h"
#include "profile/content_digest.h"
#include "profile/file_util_posix.h"
#include "profile/leftover_cleaner_posix.h"
#include "profile/profile_text.h"

namespace profile {

namespace {

// The file behind |fd| as a text the profile rules can read.
ReadTextAt FileReader(int fd) {
  return [fd](char* buffer, size_t wanted, uint64_t offset) -> int64_t {
    return ReadAt(fd, buffer, wanted, offset);
  };
}

// Reads the file behind |fd|, of |size| bytes when it was opened, for the
// profile rules and keeps a digest of what they read, so that a write can
// check that it lands on the content it was computed from. The digest
// covers the file from its start on: bytes read again are not added twice,
// and a read beyond what was taken in takes in the bytes before it first.
// A file that ends before |size| was changed by someone else meanwhile:
// the reader says so and reads as ended there, and the write starts again.
class DigestingFileReader {
 public:
  DigestingFileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  DigestingFileReader(const DigestingFileReader&) = delete;
  DigestingFileReader& operator=(const DigestingFileReader&) = delete;

  // Valid as long as this object.
  ReadTextAt reader() {
    return [this](char* buffer, size_t size, uint64_t offset) {
      return Read(buffer, size, offset);
    };
  }

  // Takes in the rest of the file's first |size| bytes and returns the
  // digest in |digest|; false when reading fails.
  bool Finish(uint64_t* digest) {
    if (!TakeIn(size_))
      return false;
    *digest = digest_.Finish();
    return true;
  }

  // Whether the file was seen to end before the size it was opened with.
  bool saw_change() const { return saw_change_ || digest_.length() < size_; }

 private:
  int64_t Read(char* buffer, size_t size, uint64_t offset) {
    if (offset > digest_.length() && !TakeIn(offset))
      return -1;
    const uint64_t taken = digest_.length();
    if (offset > taken) {
      // The file ended before |offset|, so the bytes in between were never
      // seen; whatever is there now is not the text the scan began on.
      saw_change_ = true;
      return 0;
    }
    const ssize_t n = ReadAt(fd_, buffer, size, offset);
    if (n < 0)
      return -1;
    if (offset + static_cast<uint64_t>(n) > taken) {
      const size_t seen = static_cast<size_t>(taken - offset);
      digest_.Add(buffer + seen, static_cast<size_t>(n) - seen);
    }
    if (static_cast<size_t>(n) < size && offset + n < size_)
      saw_change_ = true;
    return n;
  }

  // Adds the bytes from what was taken in so far up to |end|, or to the
  // file's end when it is shorter now.
  bool TakeIn(uint64_t end) {
    char buffer[64 * 1024];
    while (digest_.length() < end) {
      const size_t wanted = static_cast<size_t>(
          std::min<uint64_t>(sizeof(buffer), end - digest_.length()));
      const ssize_t n = ReadAt(fd_, buffer, wanted, digest_.length());
      if (n < 0)
        return false;
      if (n == 0)
        return true;
      digest_.Add(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  const int fd_;
  const uint64_t size_;
  ContentDigest digest_;
  bool saw_change_ = false;
};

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

// Opens |path| for reading only if it is a regular file of a sensible size.
// The open does not wait, so a FIFO never blocks; anything but a regular
// file is closed again unread.
int OpenRegularFile(const std::string& path, struct stat* info) {
  ScopedFd fd(RetryOnEintr([&] {
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }));
  if (fd.get() < 0 || fstat(fd.get(), info) != 0 || !S_ISREG(info->st_mode) ||
      static_cast<unsigned long long>(info->st_size) > kMaxProfileFileSize) {
    return -1;
  }
  return fd.release();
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

// The file's own write permission, honoured as Windows honours a read-only
// file: even where this process could replace it through its folder, and
// even for root, a file that no one may write is not written.
bool MayWriteFile(const std::string& target, const struct stat& info) {
  return (info.st_mode & 0222) != 0 &&
         faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
}

// Whether |edit| only writes over bytes, as a value of the same length
// does: every other byte stays where it was, and the file keeps its size.
bool KeepsLength(const TextEdit& edit) {
  return edit.end - edit.begin == edit.text.size();
}

// Whether |key| of |section| reads exactly |value|, through a buffer of
// |buffer_size| bytes, in the text |reader| reads, of |size| bytes.
bool KeyReads(const char* section,
              const char* key,
              const char* value,
              size_t buffer_size,
              const ReadTextAt& reader,
              uint64_t size,
              bool* read_failed) {
  KeyScan scan = BeginKeyScan(section, key, buffer_size);
  if (!ScanInWindows(&scan, reader, kProfileWindowSize, size)) {
    *read_failed = true;
    return false;
  }
  return scan.key_found && scan.value == value;
}

// Whether |request| stands in the text |reader| reads, of |size| bytes.
bool RequestStands(const char* section,
                   const ProfileRequest& request,
                   const ReadTextAt& reader,
                   uint64_t size,
                   bool* read_failed) {
  return KeyReads(section, request.key, request.value, request.buffer_size,
                  reader, size, read_failed) &&
         (!request.stored_key ||
          KeyReads(section, request.stored_key, request.stored_value,
                   request.buffer_size, reader, size, read_failed));
}

// One attempt at storing |value|, answering |request| when it is not null:
// reads the file as it is now and writes the edited text.
WriteResult TryWrite(const std::string& target,
                     const char* section,
                     const char* key,
                     const char* value,
                     const ProfileRequest* request) {
  KeyScan scan = BeginKeyScan(section, key, 0);
  ReadState read;
  struct stat& info = read.info;
  if (lstat(target.c_str(), &info) != 0) {
    // A new file in an existing folder, as Windows creates one.
    if (errno != ENOENT)
      return WriteResult::kFailed;
    // A file that is gone holds no request.
    if (request)
      return WriteResult::kRequestWithdrawn;
    TextEdit edit;
    const ReadTextAt empty_text = [](char*, size_t, uint64_t) -> int64_t {
      return 0;
    };
    if (!EditForValue(scan, value, empty_text, 0, &edit))
      return WriteResult::kFailed;
    return ReplaceFile(target, -1, edit, nullptr);
  }
  ScopedFd fd(OpenRegularFile(target, &info));
  if (fd.get() < 0 || !MayWriteFile(target, info))
    return WriteResult::kFailed;
  // Taken before the file is read: whoever opens it for writing after this
  // is seen, and whoever wrote before is in what is read.
  const LeaseResult lease = TakeReadLease(fd.get());
  // A file someone has open for writing may hold their text half flushed,
  // with a value cut short that an edit would take for the whole of it: it
  // is not read until they are done.
  if (lease == LeaseResult::kWriterOpen)
    return WriteResult::kWriterOpen;
  // Everything the edit is computed from is read through one reader, whose
  // digest the write checks against what it copies and replaces.
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  DigestingFileReader file(fd.get(), size);
  TextEdit edit;
  bool read_failed = false;
  const bool computed =
      ScanInWindows(&scan, file.reader(), kProfileWindowSize, size) &&
      EditForValue(scan, value, file.reader(), size, &edit);
  const bool request_stands =
      !request ||
      RequestStands(section, *request, file.reader(), size, &read_failed);
  if (!file.Finish(&read.digest) || read_failed)
    return WriteResult::kFailed;
  // A host that shortened the file meanwhile leaves a scan of another
  // text, or a read of a byte that is no longer there.
  if (file.saw_change())
    return WriteResult::kChangedMeanwhile;
  if (!computed)
    return WriteResult::kFailed;
  if (!request_stands)
    return WriteResult::kRequestWithdrawn;
  // Storing the value the file already holds changes nothing.
  if (scan.key_found && KeepsLength(edit) &&
      RangeEquals(fd.get(), edit.begin, edit.text)) {
    return WriteResult::kWritten;
  }
  if (lease == LeaseResult::kUnavailable)
    return WriteInPlace(target, edit, read, InPlaceLease::kUnavailable);
  const WriteResult result = ReplaceFile(target, fd.get(), edit, &read);
  if (result != WriteResult::kNeedsInPlace)
    return result;
  // The write lease of the in-place write is had only while no other
  // descriptor of the file is open, this one included; someone who began
  // to open the file for writing meanwhile is counted as its writer, and
  // keeps that lease from being had.
  fd.reset();
  return WriteInPlace(target, edit, read, InPlaceLease::kRequired);
}

// Stores |value| in as many attempts as host writes allow.
bool WriteWithAttempts(const std::string& path,
                       const char* section,
                       const char* key,
                       const char* value,
                       const ProfileRequest* request) {
  if (!IsStorableValue(value))
    return false;
  std::string target;
  if (!ResolveWriteTarget(path, &target))
    return false;

  // The host writes its file without a common lock. A write of its that
  // lands between this read and the replacement would be lost, so the
  // replacement is built again from the new content; one that has the file
  // open for writing is waited for. Each pause doubles, and the attempts
  // end after kWriteAttempts or once kWriteWaitMilliseconds have passed,
  // with nothing stored.
  const long long deadline = MonotonicMilliseconds() + kWriteWaitMilliseconds;
  long pause_microseconds = 500;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    switch (TryWrite(target, section, key, value, request)) {
      case WriteResult::kWritten:
        return true;
      case WriteResult::kChangedMeanwhile:
      case WriteResult::kWriterOpen:
        break;
      case WriteResult::kFailed:
      case WriteResult::kNeedsInPlace:
      case WriteResult::kRequestWithdrawn:
        return false;
    }
    // No pause after the last attempt, or past the deadline.
    if (attempt + 1 == kWriteAttempts || MonotonicMilliseconds() >= deadline)
      return false;
    const struct timespec pause = {0, pause_microseconds * 1000};
    nanosleep(&pause, nullptr);
    pause_microseconds = std::min(pause_microseconds * 2, 64000L);
  }
  return false;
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
  return WriteWithAttempts(path, section, key, value, nullptr);
}

bool WriteProfileStringAnswering(const std::string& path,
                                 const char* section,
                                 const char* key,
                                 const char* value,
                                 const ProfileRequest& request) {
  return WriteWithAttempts(path, section, key, value, &request);
}

void RemoveLeftoverTemporaryFiles(const std::string& path) {
  std::string target;
  if (ResolveWriteTarget(path, &target))
    RemoveTemporaryFilesOfEndedWriters(target);
}

}  // namespace profile
