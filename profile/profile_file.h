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
// renamed over it, so that a reader or a crash sees the old or the new
// file, never a mix. The file is written in place instead, as the Windows
// profile functions always write, where a replacement cannot keep what the
// host relies on: the folder may not be written, the file has other hard
// links, or its owner or group cannot be kept. An in-place write is not
// crash-safe. A file that no one may write (no write permission bit) is
// not written at all, as Windows leaves a read-only file alone. A host write
// that lands between the read and the replacement makes the write start
// again from the new content, a few times at most.
[[nodiscard]] bool WriteProfileString(const std::string& path,
                                      const char* section,
                                      const char* key,
                                      const char* value);

// Removes the temporary files that writers which are no longer running left
// beside the file at |path|. Meant to run while the writers of the file are
// serialised, so that no running writer is mistaken for a dead one.
void RemoveLeftoverTemporaryFiles(const std::string& path);

}  // namespace profile

#endif  // PROFILE_PROFILE_FILE_H_
