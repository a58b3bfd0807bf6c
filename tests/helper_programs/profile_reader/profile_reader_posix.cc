// Prints values of a settings file as the profile library reads them, with
// the rules real Windows reads by (the first section of a name, the first
// of repeated keys), for the test harnesses written in Python, so that
// they judge a run on the line the host reads and need no reader of their
// own. Usage: profile_reader FILE SECTION KEY...
// Prints "KEY=VALUE" for each KEY, with an empty value for a missing key,
// as GetPrivateProfileString gives it.

#include <cstdio>

#include "profile/profile_file.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE SECTION KEY...\n", argv[0]);
    return 2;
  }
  // As large a buffer as a value may fill, so that no stored value is cut.
  constexpr size_t kBufferSize = 65536;
  for (int i = 3; i < argc; ++i) {
    std::printf(
        "%s=%s\n", argv[i],
        profile::ReadProfileString(argv[1], argv[2], argv[i], kBufferSize)
            .c_str());
  }
  return 0;
}
