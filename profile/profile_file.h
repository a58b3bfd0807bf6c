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

// As WritePrivateProfileString for one key. Returns false when the value
// cannot be stored. A failed replacement leaves the file byte for byte as it
// was; a failed in-place write (see below) may leave it partly written.
//
// The new text goes to a temporary file beside the old one, which is then
// swapped in under its name, so that a reader or a crash sees the old or
// the new file, never a mix. A host write that lands meanwhile makes the
// write start again from the new content, a few times at most. A read
// lease on the file shows whether anyone opens it for writing meanwhile;
// the name never moves away from a file that someone has open for writing,
// since what they write through that descriptor would go to a file no name
// holds.
//
// The file is written in place instead, as the Windows profile functions
// always write, where a replacement cannot keep what the host relies on:
// the folder may not be written, the file has other hard links, or its
// owner or group cannot be kept; and where no lease can be had, so that no
// one can tell whether a writer has it open. An in-place write is not
// crash-safe. While someone has the file open for writing, it is written
// in place only when the value keeps its length, so that no byte moves
// under what they may go on writing; otherwise the write starts again, and
// fails when they still have it open. A file that no one may write (no
// write permission bit) is not written at all, as Windows leaves a
// read-only file alone.
[[nodiscard]] bool WriteProfileString(const std::string& path,
                                      const char* section,
                                      const char* key,
                                      const char* value);

// A request that a write answers: |key| of the written section must read
// exactly |value|, through a buffer of |buffer_size| bytes.
struct ProfileRequest {
  const char* key;
  const char* value;
  size_t buffer_size;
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
