// One change to a text or a file: a byte range replaced by new bytes. The
// .ini rules compute it and the file code applies it, so it lives below
// both.

#ifndef PROFILE_TEXT_EDIT_H_
#define PROFILE_TEXT_EDIT_H_

#include <cstdint>
#include <string>

namespace profile {

// Replaces [begin, end) of the text with |text|.
struct TextEdit {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::string text;
};

}  // namespace profile

#endif  // PROFILE_TEXT_EDIT_H_
