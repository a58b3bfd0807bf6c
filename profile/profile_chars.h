// The characters the profile rules tell apart, shared by the .ini rules
// and the search that finds their lines.

#ifndef PROFILE_PROFILE_CHARS_H_
#define PROFILE_PROFILE_CHARS_H_

namespace profile {

// Blanks around names and values: spaces and tabs, the other white space
// that is not a line break, and the DOS end-of-file mark, as Windows does.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a';
}

inline bool IsLineBreak(char c) {
  return c == '\n' || c == '\r';
}

inline char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace profile

#endif  // PROFILE_PROFILE_CHARS_H_
