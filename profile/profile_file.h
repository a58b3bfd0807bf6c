// Profile (.ini) file access for platforms without the Windows profile
// functions. Files are read a window at a time, so memory stays bounded
// whatever their size. Reads never create anything.

#ifndef PROFILE_PROFILE_FILE_H_
#define PROFILE_PROFILE_FILE_H_

#include <cstddef>
#include <string>

namespace profile {

// Settings files larger than this are not settings files: they read as
// missing and are never rewritten.
constexpr size_t kMaxProfileFileSize = 64 * 1024 * 1024;

// How much of a file is held in memory at a time. A window grows only for
// a single line longer than this that a scan must see whole (a section
// header, or a line of the wanted section).
constexpr size_t kProfileWindowSize = 64 * 1024;

// As GetPrivateProfileString with an empty default and a buffer of
// |buffer_size| bytes.
std::string ReadProfileString(const std::string& path,
                              const char* section,
                              const char* key,
                              size_t buffer_size);

// How many times a write is tried at most, and for how long, while host
// writes land meanwhile or the host has the file open for writing.
constexpr int kWriteAttempts = 16;
constexpr int kWriteWaitMilliseconds = 500;

// As WritePrivateProfileString for one key. Returns false when the value
// cannot be stored. A failed replacement leaves the file byte for byte as it
// was; a failed in-place write (see below) may leave it partly written.
//
// The new text goes to a temporary file beside the old one, which is then
// swapped in under its name, so that a reader or a crash sees the old or
// the new file, never a mix. A host write that lands meanwhile makes the
// write start again from the new content. A read lease on the file, and
// the kernel's count of its writers, show whether anyone opens it for
// writing meanwhile; the name never moves away from a file that someone
// has open for writing, or is opening so, since what they write through
// that descriptor would go to a file no name holds.
//
// A file that someone has open for writing is never read for a write: it
// may hold their text half flushed. The write waits for them, pausing
// longer each time, for kWriteWaitMilliseconds and kWriteAttempts at most,
// and then stores nothing.
//
// The file is written in place instead, as the Windows profile functions
// always write, where a replacement cannot keep what the host relies on:
// the folder may not be written, the file has other hard links, its owner
// or group cannot be kept, or its file system cannot swap two names. That
// write is done under a write lease, only while no one else has the file
// open. Where no lease can be had at all, so that no one can tell whether
// a writer has it open, the file is written in place as it is. An in-place
// write is not crash-safe. A file that no one may write (no write
// permission bit) is not written at all, as Windows leaves a read-only
// file alone.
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

// As WriteProfileString, but stores |value| only while |request| still
// stands in the text each attempt edits. A write that starts again after a
// host write and finds the request withdrawn (the key changed, or the file
// emptied or without the section) writes nothing and returns false.
[[nodiscard]] bool WriteProfileStringAnswering(const std::string& path,
                                               const char* section,
                                               const char* key,
                                               const char* value,
                                               const ProfileRequest& request);

// Removes the temporary files that writers which are no longer running left
// beside the file at |path|. Meant to run while the writers of the file are
// serialised, so that no running writer is mistaken for a dead one.
void RemoveLeftoverTemporaryFiles(const std::string& path);

}  // namespace profile

#endif  // PROFILE_PROFILE_FILE_H_
