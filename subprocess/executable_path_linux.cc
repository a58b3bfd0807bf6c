#include "subprocess/executable_path.h"

#include <limits.h>
#include <unistd.h>

const PathChar kPathSeparator = '/';

PathString ExecutablePath() {
  // /proc/self/exe names the executable itself, whatever argv[0] says.
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
  // readlink truncates silently: a result that fills the buffer may be cut.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(path))
    return PathString();
  return PathString(path, static_cast<size_t>(length));
}
