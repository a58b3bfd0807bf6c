// Profile (.ini) file access for platforms without the Windows profile
// functions. Files are read a window at a time, so memory stays bounded
// whatever their size. Reads never create anything; writes replace the
// file atomically so that a reader sees either the old or the new content.

#ifndef SUBPROCESS_PROFILE_FILE_H_
#define SUBPROCESS_PROFILE_FILE_H_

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

// As WritePrivateProfileString for one key. Returns false, leaving the file
// byte for byte as it was, when the value cannot be stored.
bool WriteProfileString(const std::string& path,
                        const char* section,
                        const char* key,
                        const char* value);

}  // namespace profile

#endif  // SUBPROCESS_PROFILE_FILE_H_
