// Reading and editing the text of a Windows-style profile (.ini) file, with
// the rules GetPrivateProfileString and WritePrivateProfileString follow.
// Edits change one value and keep every other byte of the text.

#ifndef SUBPROCESS_PROFILE_TEXT_H_
#define SUBPROCESS_PROFILE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace profile {

// Returns the value of the first |key| in the first section named |section|
// (names compared without regard to ASCII letter case), with surrounding
// blanks and one pair of matching outer quotes removed, ending at a NUL
// byte, and cut to |buffer_size| - 1 bytes. Empty when there is no such key.
std::string ReadValue(std::string_view text,
                      std::string_view section,
                      std::string_view key,
                      size_t buffer_size);

// Sets |key| of |section| to |value| in |text|: replaces the existing value,
// or adds the key after the last key line of the section, or adds the
// section at the end. Returns false, leaving |text| as it was, for a value
// that holds a line break or a NUL byte.
bool SetValue(std::string* text,
              std::string_view section,
              std::string_view key,
              std::string_view value);

}  // namespace profile

#endif  // SUBPROCESS_PROFILE_TEXT_H_
