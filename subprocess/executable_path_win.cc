#include "subprocess/executable_path.h"

#include <windows.h>

#include <algorithm>
#include <vector>

const PathChar kPathSeparator = L'\\';

namespace {

// The longest path the wide functions take, with the "\\?\" prefix.
constexpr DWORD kMaxWidePath = 32768;

}  // namespace

PathString ExecutablePath() {
  // MAX_PATH characters first, as almost every install needs; a longer path
  // gets a larger buffer rather than being cut, up to the longest path
  // Windows has.
  DWORD capacity = MAX_PATH;
  for (;;) {
    std::vector<wchar_t> path(capacity);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), capacity);
    if (length == 0)
      return PathString();
    // On truncation GetModuleFileNameW returns the buffer size.
    if (length < capacity)
      return PathString(path.data(), length);
    if (capacity == kMaxWidePath)
      return PathString();
    capacity = std::min(capacity * 2, kMaxWidePath);
  }
}
