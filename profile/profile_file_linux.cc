#include "profile/profile_file.h"

// The profile policy on top of the in-place edit: what counts as a settings
// file, what a write stores and answers, and how often and for how long it
// is tried.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/file_util_posix.h"
#include "profile/in_place_edit_linux.h"
#include "profile/profile_text.h"

namespace profile {

namespace {

// The first pause between attempts, and the longest: pauses double from
// the one to the other.
constexpr long kFirstPauseMicroseconds = 500;
constexpr long kLongestPauseMicroseconds = 16000;

void PauseMicroseconds(long microseconds) {
  const struct timespec pause = {microseconds / 1000000,
                                 (microseconds % 1000000) * 1000};
  nanosleep(&pause, nullptr);
}

// Opens |path| for reading only if it is a regular file of a sensible size.
// The open never blocks: not on a FIFO, and not on another writer's lease,
// which it waits out until |deadline| at most, a pause at a time. Anything
// but a regular file is closed again unread.
int OpenRegularFile(const std::string& path,
                    struct stat* info,
                    long long deadline) {
  const auto open_now = [&] {
    return base::RetryOnEintr([&] {
      return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    });
  };
  int opened = open_now();
  while (opened < 0 && errno == EWOULDBLOCK &&
         base::MonotonicMilliseconds() < deadline) {
    PauseMicroseconds(kFirstPauseMicroseconds);
    opened = open_now();
  }
  base::ScopedFd fd(opened);
  if (fd.get() < 0 || fstat(fd.get(), info) != 0 || !S_ISREG(info->st_mode) ||
      static_cast<unsigned long long>(info->st_size) > kMaxProfileFileSize) {
    return -1;
  }
  return fd.release();
}

// Whether |key| of |section| reads exactly |value|, through a buffer of
// |buffer_size| bytes, in the text |text| of |size| bytes.
bool KeyReads(const char* section,
              const char* key,
              const char* value,
              size_t buffer_size,
              const ReadTextAt& text,
              uint64_t size,
              bool* read_failed) {
  KeyScan scan = BeginKeyScan(section, key, buffer_size);
  if (!ScanInWindows(&scan, text, kProfileWindowSize, size)) {
    *read_failed = true;
    return false;
  }
  return scan.key_found && scan.value == value;
}

// Whether |request| stands in the text |text| of |size| bytes.
bool RequestStands(const char* section,
                   const ProfileRequest& request,
                   const ReadTextAt& text,
                   uint64_t size,
                   bool* read_failed) {
  return KeyReads(section, request.key, request.value, request.buffer_size,
                  text, size, read_failed) &&
         (!request.stored_key ||
          KeyReads(section, request.stored_key, request.stored_value,
                   request.buffer_size, text, size, read_failed));
}

// The edit that stores |value| under |key| of |section|, answering
// |request| when it is not null.
TextVerdict ComputeValueEdit(const char* section,
                             const char* key,
                             const char* value,
                             const ProfileRequest* request,
                             const ReadTextAt& text,
                             uint64_t size,
                             TextEdit* edit) {
  bool read_failed = false;
  if (request && !RequestStands(section, *request, text, size, &read_failed))
    return read_failed ? TextVerdict::kFailed : TextVerdict::kWithdrawn;
  KeyScan scan = BeginKeyScan(section, key, 0);
  if (!ScanInWindows(&scan, text, kProfileWindowSize, size) ||
      !EditForValue(scan, value, text, size, edit)) {
    return TextVerdict::kFailed;
  }
  return TextVerdict::kEdit;
}

// One attempt: the file edited in place, or created when it is missing
// and no request is answered (a missing file holds none).
EditResult TryWrite(const std::string& path,
                    const char* section,
                    const char* key,
                    const char* value,
                    const ProfileRequest* request) {
  const EditResult result = EditInPlace(
      path, [&](const ReadTextAt& text, uint64_t size, TextEdit* edit) {
        return ComputeValueEdit(section, key, value, request, text, size, edit);
      });
  if (result != EditResult::kMissing)
    return result;
  if (request)
    return EditResult::kWithdrawn;
  TextEdit edit;
  const ReadTextAt empty_text = [](char*, size_t, uint64_t) -> int64_t {
    return 0;
  };
  if (!EditForValue(BeginKeyScan(section, key, 0), value, empty_text, 0,
                    &edit)) {
    return EditResult::kFailed;
  }
  return CreateWithText(path, edit.text);
}

// Stores |value| in as many attempts as the host and |deadline| allow.
bool WriteWithAttempts(const std::string& path,
                       const char* section,
                       const char* key,
                       const char* value,
                       const ProfileRequest* request,
                       long long deadline) {
  if (!IsStorableValue(value))
    return false;
  // The host writes its file without a lock shared with this library: one
  // that has it open is waited for, and one that put another file under
  // its name gets the write made again on that file. Each pause doubles,
  // and none runs past the deadline.
  long pause_microseconds = kFirstPauseMicroseconds;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    switch (TryWrite(path, section, key, value, request)) {
      case EditResult::kWritten:
        return true;
      case EditResult::kBusy:
      case EditResult::kRenamed:
        break;
      case EditResult::kWithdrawn:
      case EditResult::kNoLease:
      case EditResult::kMissing:
      case EditResult::kFailed:
        return false;
    }
    // Looked at in microseconds, so that no pause runs past the deadline
    // by what a millisecond clock leaves out.
    const long long left = deadline * 1000 - base::MonotonicMicroseconds();
    if (attempt + 1 == kWriteAttempts || left <= 0)
      return false;
    PauseMicroseconds(std::min<long long>(pause_microseconds, left));
    pause_microseconds =
        std::min(pause_microseconds * 2, kLongestPauseMicroseconds);
  }
  return false;
}

}  // namespace

std::string ReadProfileString(const std::string& path,
                              const char* section,
                              const char* key,
                              size_t buffer_size,
                              long long deadline_milliseconds) {
  struct stat info;
  base::ScopedFd fd(OpenRegularFile(path, &info, deadline_milliseconds));
  KeyScan scan = BeginKeyScan(section, key, buffer_size);
  if (fd.get() < 0 ||
      !ScanInWindows(&scan, FileText(fd.get()), kProfileWindowSize,
                     static_cast<uint64_t>(info.st_size))) {
    return std::string();
  }
  return scan.value;
}

bool WriteProfileString(const std::string& path,
                        const char* section,
                        const char* key,
                        const char* value) {
  return WriteWithAttempts(
      path, section, key, value, nullptr,
      base::MonotonicMilliseconds() + kWriteWaitMilliseconds);
}

bool WriteProfileStringAnswering(const std::string& path,
                                 const char* section,
                                 const char* key,
                                 const char* value,
                                 const ProfileRequest& request,
                                 long long deadline_milliseconds) {
  return WriteWithAttempts(path, section, key, value, &request,
                           deadline_milliseconds);
}

}  // namespace profile
