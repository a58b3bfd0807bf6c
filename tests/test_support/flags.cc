/*
 * Requires every argument to match a known flag; parsing stops at the first unknown one, and
 * values stored before it stay set.
 */
#include "tests/test_support/flags.h"

#include <cstdio>

namespace testing_support {

bool ParseFlags(int argc, char** argv, const std::vector<Flag>& flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    bool taken = false;
    for (const Flag& flag : flags) {
      // With "=" in the prefix, "--output=x" cannot match a flag named "out".
      const std::string prefix = std::string("--") + flag.name + "=";
      if (arg.compare(0, prefix.size(), prefix) == 0) {
        *flag.value = arg.substr(prefix.size());
        taken = true;
        break;
      }
    }
    if (!taken) {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

}  // namespace testing_support
