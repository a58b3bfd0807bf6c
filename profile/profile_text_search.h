// The byte searches behind a scan of a profile text: the next line that may
// be a wanted section's header, and the next line break. They look at 16 or
// 32 bytes at a time where the processor has SSE2, since they pass over
// every byte of a settings file.

#ifndef PROFILE_PROFILE_TEXT_SEARCH_H_
#define PROFILE_PROFILE_TEXT_SEARCH_H_

#include <cstddef>
#include <string_view>

namespace profile {

// Returns the start of the first line at or after |pos| that may be the
// header of |section|: only blanks before a '[', and a name that is not
// plainly another. Returns npos when there is none. |first_line| is a line
// start at or before |pos|.
size_t NextCandidateHeaderLine(std::string_view window,
                               size_t pos,
                               size_t first_line,
                               std::string_view section);

// Returns the position of the first CR or LF at or after |pos|, or the
// text's size.
size_t FindLineBreak(std::string_view text, size_t pos);

}  // namespace profile

#endif  // PROFILE_PROFILE_TEXT_SEARCH_H_
