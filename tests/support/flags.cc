/*
 * Matches one argument against one flag; "--name=" yields an empty value, and a mismatch leaves
 * |value| untouched.
 */
#include "tests/support/flags.h"

namespace testing_support {

bool TakeFlag(const std::string& arg, const char* name, std::string* value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0)
    return false;
  *value = arg.substr(prefix.size());
  return true;
}

}  // namespace testing_support
