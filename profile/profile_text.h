// Reading and editing the text of a Windows-style profile (.ini) file, with
// the rules GetPrivateProfileString and WritePrivateProfileString follow.
// Edits change one value and keep every other byte of the text.
//
// The text can be scanned a window at a time (BeginKeyScan, ScanWindow), so
// that a file is never held in memory whole; ReadValue and SetValue do the
// same for a text that is.

#ifndef PROFILE_PROFILE_TEXT_H_
#define PROFILE_PROFILE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "profile/text_edit.h"

namespace profile {

// What a scan found out about one key. Offsets count from the start of the
// whole text.
struct KeyScan {
  std::string section;
  std::string key;
  size_t buffer_size = 0;

  // Nothing further in the text can change the result.
  bool finished = false;
  bool in_section = false;
  // The previous window ended inside a line that does not matter.
  bool inside_skipped_line = false;

  bool section_found = false;
  bool key_found = false;
  // With |key_found|: the stored value without surrounding blanks, and the
  // value as read through the buffer.
  uint64_t value_begin = 0;
  uint64_t value_end = 0;
  std::string value;
  // Without |key_found| but with |section_found|: the end of the section's
  // last key line (or of its header), line break included.
  uint64_t insert_at = 0;
  bool insert_after_unbroken_line = false;
};

KeyScan BeginKeyScan(std::string_view section,
                     std::string_view key,
                     size_t buffer_size);

// Scans the complete lines of |window|, which holds the text from |offset|
// on; |offset| is 0 or a position returned earlier. |at_end| says the text
// ends with the window. Returns how far the window was consumed: the next
// window starts there. A return of 0 without |at_end| means the window must
// grow to hold a whole line.
size_t ScanWindow(KeyScan* scan,
                  std::string_view window,
                  uint64_t offset,
                  bool at_end);

// Reads up to |size| bytes of the text at |offset| into |buffer|; returns
// how many (0 at the end of the text), or -1 on failure.
using ReadTextAt =
    std::function<int64_t(char* buffer, size_t size, uint64_t offset)>;

// Scans a text of |text_size| bytes through windows of |window_size| bytes,
// read with |read_at|; a window grows only to hold a longer line that the
// scan must see whole. A text that turns out shorter ends early. Returns
// false when reading fails.
bool ScanInWindows(KeyScan* scan,
                   const ReadTextAt& read_at,
                   size_t window_size,
                   uint64_t text_size);

// Computes in |edit| the edit that stores |value| under the scanned key: a
// new value in place, a new key line after the section's last key line, or
// a new section at the end. New lines use the line break of the text's
// first line, or LF when it has none. The text has |text_size| bytes; what
// new lines need of it (its first line break, its last byte) is read with
// |read_at|. Returns false when that read fails.
bool EditForValue(const KeyScan& scan,
                  std::string_view value,
                  const ReadTextAt& read_at,
                  uint64_t text_size,
                  TextEdit* edit);

// Values that hold a line break or a NUL byte cannot be stored.
bool IsStorableValue(std::string_view value);

// Returns the value of the first |key| in the first section named |section|
// (names compared without regard to ASCII letter case), with surrounding
// blanks and one pair of matching outer quotes removed, ending at a NUL
// byte, and cut to |buffer_size| - 1 bytes. Empty when there is no such key.
std::string ReadValue(std::string_view text,
                      std::string_view section,
                      std::string_view key,
                      size_t buffer_size);

// Sets |key| of |section| to |value| in |text| with the edit EditForValue
// computes. Returns false, leaving |text| as it was, for a value that is not
// storable.
bool SetValue(std::string* text,
              std::string_view section,
              std::string_view key,
              std::string_view value);

}  // namespace profile

#endif  // PROFILE_PROFILE_TEXT_H_
