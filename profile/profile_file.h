// Profile (.ini) file access for platforms without the Windows profile
// functions. Files are read a window at a time; a write holds in memory the
// bytes from the changed value to the file's end, which the edit moves (at
// most kMaxProfileFileSize). Reads never create anything.

#ifndef PROFILE_PROFILE_FILE_H_
#define PROFILE_PROFILE_FILE_H_

#include <cstddef>
#include <string>

namespace profile {

// Settings files larger than this are not settings files: they read as
// missing and are never written.
constexpr size_t kMaxProfileFileSize = 64 * 1024 * 1024;

// How much of a file is held in memory at a time. A window grows only for
// a single line longer than this that a scan must see whole (a section
// header, or a line of the wanted section).
constexpr size_t kProfileWindowSize = 64 * 1024;

// As GetPrivateProfileString with an empty default and a buffer of
// |buffer_size| bytes. A read that meets another writer of this library
// editing the file (under its write lease, see in_place_edit_linux.h,
// which is held for microseconds unless its holder is stopped or starved
// of the CPU) waits for it until |deadline_milliseconds|
// (base::MonotonicMilliseconds()'s clock), a pause at a time, and then
// reads the file as missing; without a deadline, it does not wait.
std::string ReadProfileString(const std::string& path,
                              const char* section,
                              const char* key,
                              size_t buffer_size,
                              long long deadline_milliseconds = 0);

// How many times a write is tried at most, and for how long by default,
// while the host has the file open or puts another file under its name.
constexpr int kWriteAttempts = 16;
constexpr int kWriteWaitMilliseconds = 100;

// As WritePrivateProfileString for one key, trying for at most
// kWriteWaitMilliseconds. Returns false when the value was not stored; the
// file is then byte for byte as it was. (A shortening that fails once the
// value is in reports it stored, with blanks after the last line: see
// in_place_edit_linux.h.)
//
// The file is edited in place, as the Windows profile functions edit it,
// under a write lease: only while no one else has it open, and with
// whoever opens it meanwhile waiting until the edit is in. A file that
// someone holds open is not read or written: they may be in the middle of
// writing it. The write tries again, pausing longer each time, and stores
// nothing when they still hold it at the deadline or after kWriteAttempts.
// A file on which no lease can be had at all (another user's, without
// CAP_LEASE; a file system without leases) is never written, since no one
// can tell whether a writer has it open. A missing file is created; a
// missing folder is not.
[[nodiscard]] bool WriteProfileString(const std::string& path,
                                      const char* section,
                                      const char* key,
                                      const char* value);

// A request that a write answers: |key| of the written section must read
// exactly |value|, through a buffer of |buffer_size| bytes; and, when
// |stored_key| is set, so must |stored_key| read |stored_value|: the
// answer stored before, which the write must not be taken for an answer
// to when it is no longer there.
struct ProfileRequest {
  const char* key;
  const char* value;
  size_t buffer_size;
  const char* stored_key = nullptr;
  const char* stored_value = nullptr;
};

// As WriteProfileString, but stores |value| only while |request| stands in
// the text the edit is computed from, read under the lease on every
// attempt; a missing file holds no request. Attempts end at
// |deadline_milliseconds| (base::MonotonicMilliseconds()'s clock): the
// first one is always made, none starts after it, and no pause runs past
// it.
[[nodiscard]] bool WriteProfileStringAnswering(const std::string& path,
                                               const char* section,
                                               const char* key,
                                               const char* value,
                                               const ProfileRequest& request,
                                               long long deadline_milliseconds);

}  // namespace profile

#endif  // PROFILE_PROFILE_FILE_H_
